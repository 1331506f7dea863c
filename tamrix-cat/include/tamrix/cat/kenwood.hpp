#pragma once
// The ';'-terminated ASCII command link shared by the NewCAT, QMX and FX-4CR drivers.
//
//   auto link = KenwoodTransport::open(rt, "/dev/ttyUSB0", 38400);
//   auto fa = co_await link->request("FA", "FA");      // "FA00014074000" or a CatError
//   co_await link->send("AI0");                         // queued; nothing comes back
//   auto rx = link->subscribe();                        // every frame that was not a reply
//
// One I/O task owns the port and keeps one request in flight: it writes the command, waits for
// the output to drain, and gives the reply 500 ms from then. Clones share the link; it ends on
// end of file, a read error or when the last clone goes, and every call after that (and every
// call still waiting) gets Closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/cat/error.hpp"
#include "tamrix/cat/serial.hpp"
#include "tamrix/cat/transceiver.hpp"
#include "tamrix/runtime/broadcast.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::cat {

// The link's constants; tests shorten the timings.
struct KenwoodConstants {
  static constexpr std::size_t kRequestQueue = 16;
  static constexpr std::size_t kUnsolicitedCapacity = 64;
  static constexpr std::size_t kReadChunk = 512;
  static constexpr std::size_t kInitialBuffer = 1024;
  static constexpr std::size_t kMaxUnterminated = 256;

  runtime::Duration reply_timeout = std::chrono::milliseconds(500);  // counted from the drain
  runtime::Duration drain_poll = std::chrono::milliseconds(1);       // TIOCOUTQ polling step
};

struct KenwoodRequest {
  std::string command;  // ';' already appended
  std::optional<runtime::OneShotSender<CatResult<std::string>>> reply;  // none: sent without waiting
  std::string prefix;   // what the reply starts with; empty without a reply
};

class KenwoodTransport {
 public:
  // Opens the port exclusively (raw 8N1, non-blocking), asserts DTR then RTS (failures are
  // ignored: a pty or an adapter without the lines), and starts the I/O task.
  static CatResult<KenwoodTransport> open(const runtime::RuntimeHandle& rt, std::string_view path, std::uint32_t baud,
                                          const KenwoodConstants& constants = {});
  // Starts the I/O task on a port opened by the caller; the modem lines are left as they are.
  static KenwoodTransport start(const runtime::RuntimeHandle& rt, serial::SerialPort port,
                                const KenwoodConstants& constants = {});

  // Queues `command` (';' is appended), waiting for room, and awaits the frame that starts
  // with `prefix`: the whole frame without terminator, or Unsupported ("?"), Nak ("E", "O"),
  // Timeout, Io or Closed.
  CatTask<std::string> request(std::string command, std::string prefix) const;
  // Queues `command` without waiting for an answer; succeeds once queued, Closed when the link
  // has ended. A later write failure is logged, not returned.
  CatTask<void> send(std::string command) const;
  // A receiver of the frames that were not replies, from now on (64 held; a slower receiver is
  // told how many it missed).
  runtime::BroadcastReceiver<std::string> subscribe() const { return unsolicited_.subscribe(); }
  // Writes `command` (after a ';' that ends anything half written) straight to the port, past
  // the I/O task, waiting at most 200 ms: the last resort when the program ends while the radio
  // transmits and no task runs any more. False when it could not be written.
  bool write_now(std::string_view command) const noexcept;

 private:
  KenwoodTransport(runtime::Sender<KenwoodRequest> requests, runtime::BroadcastSubscriber<std::string> unsolicited,
                   std::shared_ptr<serial::LastResortWriter> last_resort) noexcept
      : requests_(std::move(requests)), unsolicited_(std::move(unsolicited)), last_resort_(std::move(last_resort)) {}

  runtime::Sender<KenwoodRequest> requests_;
  // Only the I/O task sends: the frames close when it ends, and with them the drivers' events.
  runtime::BroadcastSubscriber<std::string> unsolicited_;
  std::shared_ptr<serial::LastResortWriter> last_resort_;
};

namespace kenwood::frame {

// `command` followed by ';'.
std::string append_terminator(std::string_view command);

// Unsigned decimal fields: ASCII digits only. Errors (Malformed), leftmost first:
// "kenwood: empty numeric field", "kenwood: non-digit in numeric field",
// "kenwood: numeric field overflow".
CatResult<std::uint32_t> parse_u32(std::string_view field);
CatResult<std::uint64_t> parse_u64(std::string_view field);

// Cuts every complete frame from the front of `buffer` (the ';' is consumed, empty frames are
// dropped). A remainder of more than 256 bytes without a terminator is discarded with a warning.
std::vector<std::string> take_frames(std::string& buffer);

}  // namespace kenwood::frame
}  // namespace tamrix::cat
