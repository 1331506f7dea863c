#pragma once
// CI-V: the byte-framed command protocol of Icom and Xiegu radios. Frames and their packed-BCD
// fields, and the link that owns one byte stream to one radio.
//
//   auto link = CivTransport::open_serial(rt, "/dev/ttyUSB0", 19200, civ::kIc7300, false, false);
//   auto f = co_await link->query(0x03);           // the reply frame, Nak, Timeout, Io or Closed
//   co_await link->command_sub(0x0F, 0x01);        // split on
//   auto rx = link->subscribe();                   // the radio's unsolicited frames
//
// One I/O task keeps one request in flight and waits 500 ms after the write for the reply;
// clones share the link, which ends on end of stream, a read error or when the last clone goes.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tamrix/cat/error.hpp"
#include "tamrix/cat/serial.hpp"
#include "tamrix/cat/transceiver.hpp"
#include "tamrix/cat/types.hpp"
#include "tamrix/runtime/broadcast.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/pipe.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::cat {

namespace civ {

inline constexpr std::uint8_t kController = 0xE0;  // this program
inline constexpr std::uint8_t kBroadcast = 0x00;   // destination of transceive reports
inline constexpr std::uint8_t kOk = 0xFB;
inline constexpr std::uint8_t kNg = 0xFA;
inline constexpr std::uint8_t kPreamble = 0xFE;
inline constexpr std::uint8_t kTerminator = 0xFD;

inline constexpr std::uint8_t kG90 = 0x70;
inline constexpr std::uint8_t kX6100 = 0xA4;
inline constexpr std::uint8_t kIc705 = 0xA4;
inline constexpr std::uint8_t kIc7300 = 0x94;

inline constexpr std::uint64_t kMaxBcdFrequency = 9'999'999'999ULL;
// A partial frame longer than this is garbage (scope frames are about 500 bytes).
inline constexpr std::size_t kMaxPartialFrame = 4096;

}  // namespace civ

struct CivFrame {
  std::uint8_t to = 0;
  std::uint8_t from = 0;
  std::uint8_t cmd = 0;
  std::vector<std::uint8_t> data;  // sub-command and payload

  // FE FE to from cmd data FD. Data holding FD or FE would end the frame early and let the rest
  // pass as a second command, so such a frame is refused (OutOfRange) and nothing is sent.
  CatResult<std::vector<std::uint8_t>> encode() const;
  bool operator==(const CivFrame&) const = default;
};

namespace civ {

// Takes every complete frame and the garbage before it off the front of `buffer`; an incomplete
// frame stays. Never fails; a partial frame beyond kMaxPartialFrame is dropped with a warning.
std::vector<CivFrame> parse_frames(std::vector<std::uint8_t>& buffer);

// Ten decimal digits, lowest pair first (14 074 000 -> 00 40 07 14 00). Digits beyond ten are
// dropped: callers refuse frequencies above kMaxBcdFrequency first.
std::array<std::uint8_t, 5> bcd_le_encode_freq(std::uint64_t hz) noexcept;
// Malformed "BCD-LE non-decimal nibble" on a bad digit.
CatResult<std::uint64_t> bcd_le_decode(std::span<const std::uint8_t, 5> bytes);
// `nbytes` bytes of big-endian packed BCD of value mod 10^(2 nbytes) (255, 2 -> 02 55).
std::vector<std::uint8_t> bcd_be_encode(std::uint32_t value, std::size_t nbytes);
// One big-endian BCD byte, 0..99; Malformed "BCD-BE non-decimal nibble" on a bad digit.
CatResult<std::uint8_t> bcd_be_decode_byte(std::uint8_t byte);

// "frequency exceeds 10-digit BCD" above kMaxBcdFrequency.
CatResult<void> check_bcd_frequency(std::uint64_t hz);

}  // namespace civ

struct ControlLineCommand {
  CwKeyLine line = CwKeyLine::Dtr;
  bool level = false;  // true: asserted
};

// The stream a host serial provider hands out for a port (nothing in this program installs a
// provider; an embedding application may).
class SerialHostStream {
 public:
  virtual ~SerialHostStream() = default;
  // Bytes read (at least one), 0 at end of stream, or an I/O error.
  virtual runtime::Task<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t> out) = 0;
  // Bytes written (part of `in`), or an I/O error.
  virtual runtime::Task<Result<std::size_t, std::error_code>> write(std::span<const std::uint8_t> in) = 0;
  virtual Result<void, std::error_code> set_dtr(bool level) = 0;
  virtual Result<void, std::error_code> set_rts(bool level) = 0;
};

// What the link's I/O task drives: one of a serial port, a host stream or a network pipe.
class CivLinkPort {
 public:
  virtual ~CivLinkPort() = default;
  // At least one byte, 0 at end of stream, or an I/O error. Runs beside write_all and the line
  // setters (on its own task).
  virtual runtime::Task<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t> out) = 0;
  virtual runtime::Task<Result<void, std::error_code>> write_all(std::span<const std::uint8_t> in) = 0;
  // The error text on failure.
  virtual Result<void, std::string> set_line(CwKeyLine line, bool level) = 0;
  // False on the network pipe: line commands are drained and count as done.
  virtual bool has_lines() const noexcept = 0;

  // A serial port; `lines`, when given, replaces the port's own modem lines (tests).
  static std::unique_ptr<CivLinkPort> serial(serial::SerialPort port, std::unique_ptr<serial::LineControl> lines = nullptr);
  static std::unique_ptr<CivLinkPort> host_stream(std::unique_ptr<SerialHostStream> stream);
  static std::unique_ptr<CivLinkPort> pipe(runtime::PipeEnd end);
};

// The link's constants; tests shorten the reply time.
struct CivConstants {
  static constexpr std::size_t kRequestQueue = 16;
  static constexpr std::size_t kControlQueue = 64;
  static constexpr std::size_t kFrameBroadcast = 64;
  static constexpr std::size_t kReadBlock = 512;
  static constexpr std::size_t kInitialBuffer = 1024;

  runtime::Duration reply_timeout = std::chrono::milliseconds(500);  // counted from the end of the write
};

// Where CivTransport::write_now puts an encoded frame, past the link's task: a duplicate of a
// serial port's descriptor, or a network session's CI-V socket.
class CivLastResort {
 public:
  virtual ~CivLastResort() = default;
  // False when the frame could not be sent.
  virtual bool write(std::span<const std::uint8_t> frame) const noexcept = 0;
};

struct CivRequest {
  std::vector<std::uint8_t> bytes;  // the encoded frame, for power-on after its preamble
  bool has_sub = false;
  std::uint8_t sub = 0;
  std::uint8_t cmd = 0;
  runtime::OneShotSender<CatResult<CivFrame>> reply;
};

class CivTransport {
 public:
  // Opens the port (8N1, exclusive, DTR low while opening), then sets DTR and RTS to the levels
  // (failures are logged at debug: ptys and some adapters have no lines). Serial on failure.
  static CatResult<CivTransport> open_serial(const runtime::RuntimeHandle& rt, std::string_view path,
                                             std::uint32_t baud, std::uint8_t radio_addr, bool dtr, bool rts,
                                             const CivConstants& constants = {});
  // A host provider's stream: DTR and RTS go low first.
  static CivTransport spawn_on_stream(const runtime::RuntimeHandle& rt, std::unique_ptr<SerialHostStream> stream,
                                      std::uint8_t radio_addr, const CivConstants& constants = {});
  // The network CI-V sub-stream's pipe: no lines. `last_resort` is the session's, for write_now.
  static CivTransport spawn_on_pipe(const runtime::RuntimeHandle& rt, runtime::PipeEnd end, std::uint8_t radio_addr,
                                    const CivConstants& constants = {},
                                    std::shared_ptr<const CivLastResort> last_resort = nullptr);
  // Any port, as it is (no line set-up).
  static CivTransport spawn(const runtime::RuntimeHandle& rt, std::unique_ptr<CivLinkPort> port,
                            std::uint8_t radio_addr, const CivConstants& constants = {});

  std::uint8_t radio_addr() const noexcept { return radio_addr_; }
  // False on the network pipe, where line changes go nowhere.
  bool has_control_lines() const noexcept { return has_lines_; }

  // The frame to the radio, from 0xE0; the reply frame, or Closed, Timeout, Io, OutOfRange
  // (a frame that cannot be encoded).
  CatTask<CivFrame> exchange(CivFrame frame) const;
  // As exchange; an NG reply is Nak, every other reply (OK included) is returned.
  CatTask<CivFrame> query(std::uint8_t cmd) const;
  CatTask<CivFrame> query_sub(std::uint8_t cmd, std::uint8_t sub) const;
  // OK succeeds; NG, or a reply whose last data byte is NG, is Nak; anything else succeeds.
  CatTask<void> command_sub(std::uint8_t cmd, std::uint8_t b) const;
  CatTask<void> command_sub2(std::uint8_t cmd, std::uint8_t b1, std::uint8_t b2) const;
  CatTask<void> command_data(std::uint8_t cmd, std::vector<std::uint8_t> data) const;
  // The byte after `sub` of a reply cmd sub b.
  CatTask<std::uint8_t> read_sub_byte(std::uint8_t cmd, std::uint8_t sub) const;
  // The two BCD bytes after `sub`: 0..9999.
  CatTask<std::uint16_t> read_pair_bcd(std::uint8_t cmd, std::uint8_t sub) const;
  // `preamble` 0xFE bytes, then the frame; no reply counts as sent (power commands).
  CatTask<void> command_with_preamble(std::uint8_t cmd, std::vector<std::uint8_t> data, std::size_t preamble) const;

  // Queues a DTR or RTS change, waiting for room; Closed once the link has ended.
  CatTask<void> set_control_line(ControlLineCommand command) const;
  // A receiver of the radio's frames that were not replies, from now on.
  runtime::BroadcastReceiver<CivFrame> subscribe() const { return frames_tx_.subscribe(); }

  // Writes the frame (to the radio, from 0xE0) straight to a serial port (waiting at most 200 ms)
  // or the network session's socket, past the I/O task: the last resort when the program ends
  // while the radio transmits and no task runs any more. False on other ports, or when it could
  // not be written.
  bool write_now(CivFrame frame) const noexcept;

 private:
  CivTransport(runtime::Sender<CivRequest> requests, runtime::Sender<ControlLineCommand> control,
               runtime::BroadcastSubscriber<CivFrame> frames, std::uint8_t radio_addr, bool has_lines) noexcept
      : request_tx_(std::move(requests)),
        control_tx_(std::move(control)),
        frames_tx_(std::move(frames)),
        radio_addr_(radio_addr),
        has_lines_(has_lines) {}

  runtime::Sender<CivRequest> request_tx_;
  runtime::Sender<ControlLineCommand> control_tx_;
  // Only the I/O task sends: the frames close when it ends, and with them the drivers' events.
  runtime::BroadcastSubscriber<CivFrame> frames_tx_;
  std::uint8_t radio_addr_ = 0;
  bool has_lines_ = true;
  std::shared_ptr<const CivLastResort> last_resort_;  // serial ports and network sessions only
};

namespace civ {

// Sets the line on the port; the first failure of a run is warned, later ones are silent until
// a success re-arms the warning. A port without lines counts every call as done.
void set_control_lines(CivLinkPort& port, CwKeyLine line, bool level, bool& warned);

// Turns the link's transceive frequency reports (cmd 0x00, 5 data bytes) into Frequency events
// on `events`. Subscribes before returning; ends when the link's frames end.
void spawn_civ_event_listener(const runtime::RuntimeHandle& rt, const CivTransport& link,
                              runtime::BroadcastSender<CatEvent> events, std::string name);

// Reassembles band-scope sweeps (cmd 0x27 0x00, parts p of n) into lines.
class ScopeAssembler {
 public:
  explicit ScopeAssembler(std::uint8_t max_amplitude = 160) : max_amplitude_(max_amplitude) {}
  // The finished line when this frame completes a sweep.
  std::optional<ScopeLine> push(const CivFrame& frame);

 private:
  std::vector<std::uint8_t> buffer_;  // [size: <= ScopeLine::kMaxPoints]
  std::uint64_t center_ = 0;
  std::uint64_t span_ = 0;
  std::uint8_t receiver_ = 0;
  std::uint8_t count_ = 0;
  std::uint8_t expected_ = 0;  // 0: no sweep in progress
  std::uint8_t max_amplitude_;
};

// Publishes every finished sweep as a Scope event; the subscription is taken here.
void spawn_civ_scope_listener(const runtime::RuntimeHandle& rt, const CivTransport& link,
                              runtime::BroadcastSender<CatEvent> events, std::string name);

}  // namespace civ
}  // namespace tamrix::cat

template <>
struct fmt::formatter<tamrix::cat::CivFrame> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::cat::CivFrame& f, Ctx& ctx) const {
    std::string data;
    for (std::size_t i = 0; i < f.data.size(); ++i) data += fmt::format("{}{}", i ? ", " : "", unsigned{f.data[i]});
    return fmt::format_to(ctx.out(), "CivFrame {{ to: {}, from: {}, cmd: {}, data: [{}] }}", unsigned{f.to},
                          unsigned{f.from}, unsigned{f.cmd}, data);
  }
};
