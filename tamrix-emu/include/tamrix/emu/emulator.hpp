#pragma once
// The emulator service: one UDP socket on the loopback address that answers discovery, start
// and stop like a protocol-1 radio, with one task per connected client streaming EP6 frames.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/emu/echo.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::emu {

inline constexpr std::size_t kMaxClients = 32;
inline constexpr std::size_t kClientQueue = 64;

struct EmulatorTiming {
  // A client that sends nothing for this long is dropped (it may have gone without a stop).
  std::chrono::steady_clock::duration client_idle = std::chrono::seconds(10);
};

// A UDP socket bound to a loopback address with a port chosen by the system.
struct BoundSocket {
  int fd = -1;
  protocol::SocketAddr address;
};
Result<BoundSocket, protocol::ProtocolError> bind_emulator_socket(
    protocol::SocketAddr address = protocol::SocketAddr::v4(127, 0, 0, 1, 0));

// Runs until aborted; takes ownership of the socket. Refuses a socket that is not bound to a
// loopback address. `echo` may be null (no echo at all). `clients_now`, when given, counts the
// clients whose task still runs, so an owner can tell when a client's stop has been taken and
// the frames sent before it applied.
runtime::Task<void> run_emulator_task(BoundSocket socket, EmulatorIdentity identity,
                                      std::shared_ptr<SharedSignalSettings> settings, std::shared_ptr<SharedEcho> echo,
                                      EmulatorTiming timing = {},
                                      std::shared_ptr<std::atomic<std::size_t>> clients_now = nullptr);

}  // namespace tamrix::emu
