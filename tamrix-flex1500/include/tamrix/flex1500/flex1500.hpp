#pragma once
// The FLEX-1500's command channel over USB: identity and endpoints, request framing and
// sequence-matched replies, tuning words, filter selection, keying and memory reads.
#include <array>
#include <chrono>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/flex1500/error.hpp"
#include "tamrix/tarsel/device.hpp"
#include "tamrix/tarsel/enumeration.hpp"
#include "tamrix/tarsel/transfer.hpp"

namespace tamrix::flex1500 {

inline constexpr std::uint16_t kVendorId = 0x2192;
// Both products are the same radio; lists name 0x1502 first.
inline constexpr std::array<usb::VidPid, 2> kUsbIds = {{{kVendorId, 0x1502}, {kVendorId, 0x1501}}};

inline constexpr std::uint8_t kInterface = 3;
inline constexpr std::uint8_t kCommandEndpoint = 0x04;   // interrupt OUT
inline constexpr std::uint8_t kResponseEndpoint = 0x83;  // interrupt IN
inline constexpr std::uint8_t kRxEndpoint = 0x82;        // isochronous IN
inline constexpr std::uint8_t kTxEndpoint = 0x01;        // isochronous OUT

inline constexpr double kDdsClockHz = 384'000'000.0;
inline constexpr std::size_t kPrimedReads = 4;
inline constexpr std::size_t kMemoryTableBytes = 44;
inline constexpr std::size_t kMemoryChunkMax = 38;
inline constexpr std::chrono::milliseconds kWriteTimeout{400};
inline constexpr std::chrono::milliseconds kReplySlice{50};

// What the system sends. Values are the radio's opcodes.
enum class Opcode : std::uint32_t {
  FirmwareQuery = 0x04B0,
  ReadMemory = 0x0566,
  RxAntenna = 0x04FE,
  TxAntenna = 0x04FF,
  GainStep = 0x04DF,
  RxFilter = 0x04E9,
  RxDds = 0x0543,
  TxFilter = 0x04EC,
  TxDds = 0x0545,
  PttPrepare = 0x0519,
  Key = 0x04FC,
  ReinitReceiver = 0x04C3,
};

struct OpcodeInfo {
  Opcode opcode;
  std::optional<std::uint8_t> reply_class;  // none: the reply is not awaited
  std::chrono::milliseconds reply_timeout;
};

inline constexpr std::array<OpcodeInfo, 12> kOpcodes = {{
    {Opcode::FirmwareQuery, 1, std::chrono::milliseconds(400)},
    {Opcode::ReadMemory, 2, std::chrono::milliseconds(750)},
    {Opcode::RxAntenna, std::nullopt, {}},
    {Opcode::TxAntenna, std::nullopt, {}},
    {Opcode::GainStep, std::nullopt, {}},
    {Opcode::RxFilter, std::nullopt, {}},
    {Opcode::RxDds, std::nullopt, {}},
    {Opcode::TxFilter, std::nullopt, {}},
    {Opcode::TxDds, std::nullopt, {}},
    {Opcode::PttPrepare, std::nullopt, {}},
    {Opcode::Key, std::nullopt, {}},
    {Opcode::ReinitReceiver, std::nullopt, {}},
}};

const OpcodeInfo& opcode_info(Opcode op);

// The arguments of the first PTT step: a register and its value for each direction.
inline constexpr std::uint32_t kPttRegister = 0x30;
inline constexpr std::uint32_t kPttTransmitValue = 0x25C0;
inline constexpr std::uint32_t kPttReceiveValue = 0x2500;

// The 20-byte command: seq, 0, 0, 0, opcode, a, b, 0 (big-endian words).
std::array<std::uint8_t, 20> command_bytes(std::uint8_t seq, std::uint32_t opcode, std::uint32_t a, std::uint32_t b);
// The 8-byte memory-read request: seq, address, length, opcode 0x0566.
std::array<std::uint8_t, 8> memory_read_bytes(std::uint8_t seq, std::uint16_t address, std::uint8_t length);

// trunc(f × (2^32 − 1) × 2 / 384e6), 0 when not above 0, saturated at 2^32 − 1.
std::uint32_t tuning_word(std::uint64_t hz);
// Receive band-pass code 0-11 for a DDS frequency; transmit low-pass code 1-7 (0: bypass).
std::uint8_t rx_filter_code(std::uint64_t hz);
std::uint8_t tx_filter_code(std::uint64_t hz);

struct Flex1500Calibration;

// What the calibration turns into for the sample streams.
struct Flex1500Corrections {
  std::complex<double> rx_w{0.0, 0.0};  // (0, 0): no correction
  double tx_gain = 1.0;
  double tx_phase = 0.0;
};

// The opened command channel. Owned by one thread at a time; move-only.
class Flex1500 {
 public:
  static Result<Flex1500, Flex1500Error> open_interface(const usb::Device& device);

  Flex1500(Flex1500&&) noexcept = default;
  Flex1500& operator=(Flex1500&&) noexcept = default;

  // Writes one request and waits up to 400 ms for the write to complete.
  Result<void, Flex1500Error> write_command(std::span<const std::uint8_t> request);
  // A 20-byte command with a fresh sequence number; no reply is read.
  Result<void, Flex1500Error> send(Opcode opcode, std::uint32_t a, std::uint32_t b);
  // Keeps four reads pending on the reply endpoint.
  void prime_responses();
  // Takes every reply that has already arrived, keeping the status byte; reads stay primed.
  void poll_responses();

  // Payload bytes 0-3 of the firmware reply, big-endian.
  Result<std::uint32_t, Flex1500Error> query_firmware();
  // The 44 bytes at `address`, in chunks of at most 38.
  Result<std::array<std::uint8_t, kMemoryTableBytes>, Flex1500Error> read_memory(std::uint16_t address);

  Result<void, Flex1500Error> set_rx_antenna(Flex1500Antenna a);
  // Xvrx cannot transmit: InvalidTxAntenna.
  Result<void, Flex1500Error> set_tx_antenna(Flex1500Antenna a);
  Result<void, Flex1500Error> set_gain_step(std::uint8_t step);
  // The DDS frequency (the LO offset already taken off).
  Result<void, Flex1500Error> set_rx_frequency(std::uint64_t hz);
  Result<void, Flex1500Error> set_tx_frequency(std::uint64_t hz);
  Result<void, Flex1500Error> select_tx_filter();
  // Keying on needs a TX filter sent first; unkeying always goes out.
  Result<void, Flex1500Error> set_ptt(bool on);
  void set_tx_filter_bypass(bool bypass) { tx_filter_bypass_ = bypass; }

  // Updates `out` from the calibration for the bands of rx − lo and tx − lo; nothing without one.
  static void apply_calibration(const std::optional<Flex1500Calibration>& calibration, std::uint64_t rx_hz,
                                std::uint64_t tx_hz, std::uint32_t lo_offset_hz, Flex1500Corrections& out);

  const usb::Interface& interface() const { return interface_; }
  std::uint8_t sequence() const { return sequence_; }
  std::uint8_t last_status() const { return last_status_; }
  std::uint64_t tx_frequency() const { return tx_frequency_; }
  bool tx_configured() const { return tx_configured_; }
  std::uint8_t tx_filter() const { return tx_filter_; }
  // The sequence number of the next request.
  std::uint8_t next_sequence();

 private:
  friend Result<std::vector<std::uint8_t>, Flex1500Error> command(Flex1500& dev, Opcode opcode, std::uint8_t seq,
                                                                 std::uint8_t reply_class,
                                                                 std::chrono::milliseconds timeout);
  Flex1500(usb::Interface interface, usb::Endpoint responses, usb::Endpoint commands);
  void keep_status(const usb::Completion& c);

  usb::Interface interface_;
  usb::Endpoint responses_;
  usb::Endpoint commands_;
  std::uint64_t tx_frequency_ = 0;
  bool rx_filter_known_ = false;
  std::uint8_t rx_filter_ = 0;
  bool tx_configured_ = false;
  std::uint8_t tx_filter_ = 0;
  bool tx_filter_bypass_ = false;
  std::uint8_t sequence_ = 0;
  std::uint8_t last_status_ = 0xFF;
};

// Waits for the reply of class `reply_class` to the request `seq` that was just written; its
// payload (bytes 4 onward).
Result<std::vector<std::uint8_t>, Flex1500Error> command(Flex1500& dev, Opcode opcode, std::uint8_t seq,
                                                         std::uint8_t reply_class, std::chrono::milliseconds timeout);

}  // namespace tamrix::flex1500
