#pragma once
// The rigctld-compatible TCP server: one listener task and one task per client on the runtime.
// Light header: asio stays in the .cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tamrix/base/result.hpp"
#include "tamrix/rigctl/dispatch.hpp"
#include "tamrix/rigctl/listen_error.hpp"
#include "tamrix/rigctl/snapshot.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::rigctl {

inline constexpr const char* kServerTarget = "tamrix_rigctl::server";
inline constexpr const char* kCommandsTarget = "tamrix_rigctl::commands";
inline constexpr const char* kDefaultListenAddress = "127.0.0.1";
inline constexpr std::size_t kMaxClients = 16;

struct ServerOptions {
  // The server can key the transmitter and has no login: loopback unless asked otherwise.
  std::string address = kDefaultListenAddress;
  std::uint16_t port = 4532;  // 0: any free port (tests)
  std::size_t max_clients = kMaxClients;
  // Whether a radio takes the requests; empty counts as yes. Read after setting commands only.
  std::function<bool()> radio_open;
  const MorseClock* clock = &steady_morse_clock();
  // A connection that has sent nothing this long after it was accepted is closed, so silent
  // sockets cannot hold every client place.
  std::chrono::milliseconds silent_client_limit{30000};
};

// What a running server shares with its connection tasks (opaque outside the server).
struct ServerState;

struct StartedServer {
  runtime::TaskHandle<void> task;  // the listener
  std::string bound;               // "address:port"
  std::uint16_t port = 0;
  std::shared_ptr<ServerState> state;

  // Stops listening, closes every connection of this server and, when this server's clients
  // left the transmitter keyed, lets go of the key.
  void stop();
  // Connections open now.
  std::size_t connections() const;
};

class RigctlServer {
 public:
  // Binds at once (the error comes back here), logs the listening address and spawns the
  // accept loop. The loop ends only with an accept error, which it logs.
  static Result<StartedServer, ListenError> start(const runtime::RuntimeHandle& rt, ServerOptions options,
                                                  std::shared_ptr<SharedSnapshot> snapshot,
                                                  runtime::Sender<types::RadioCommand> requests);
  // The same as one task: binds, then accepts until an I/O error, which it returns.
  static runtime::Task<Result<void, ListenError>> run(ServerOptions options, std::shared_ptr<SharedSnapshot> snapshot,
                                                      runtime::Sender<types::RadioCommand> requests);
};

}  // namespace tamrix::rigctl
