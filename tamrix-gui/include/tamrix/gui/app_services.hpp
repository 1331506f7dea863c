#pragma once
// What the application record reaches outside itself through interfaces: the rigctld server and
// remote (proxy) sessions. Each is filled by its own subsystem; a product that is not built says
// plainly that it is not available.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <array>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/base/secret.hpp"
#include "tamrix/proxy_client/broker_error.hpp"
#include "tamrix/proxy_protocol/broker.hpp"
#include "tamrix/rigctl/listen_error.hpp"
#include "tamrix/rigctl/snapshot.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/remote_target.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::gui {

// ---- rigctld ----

// Where the rigctld server listens. Loopback by default: it has no login and can key the radio.
struct RigctlListen {
  std::string address = "127.0.0.1";
  std::uint16_t port = 4532;
  // Whether a radio takes the forwarded requests (for the server's note on dropped settings).
  std::function<bool()> radio_open;
};

// A running server as the window holds it.
struct RigctlServerHandle {
  runtime::TaskHandle<void> task;  // the listener
  // Ends the server with every connection it has open (and a key its clients hold); empty: the
  // listener's task is aborted.
  std::function<void()> stop;
  std::string bound;  // the address it listens on, "address:port"; empty: not known

  void abort() {
    if (stop) {
      stop();
    } else {
      task.abort();
    }
  }
};

class RigctlService {
 public:
  virtual ~RigctlService() = default;
  // Binds and starts serving on the runtime; each setting request goes into `requests`, every
  // answer comes from `snapshot`. The error says why (the port is taken, a bad address).
  virtual Result<RigctlServerHandle, rigctl::ListenError> start(const runtime::RuntimeHandle& rt,
                                                               runtime::Sender<types::RadioCommand> requests,
                                                               std::shared_ptr<rigctl::SharedSnapshot> snapshot,
                                                               const RigctlListen& listen) = 0;
};

// The rigctld-compatible server of tamrix-rigctl.
std::shared_ptr<RigctlService> rigctl_server_service();
inline constexpr const char* kRigctlUnavailable = "the rigctld server is not available in this build";
// Refuses every start with kRigctlUnavailable.
std::shared_ptr<RigctlService> unavailable_rigctl_service();

// ---- remote sessions ----

using types::RemoteTarget;

// A running remote session as the window holds it.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual bool alive() const = 0;
  // Stops the session's tasks and its peer connection.
  virtual runtime::Task<void> close() = 0;
};

// The connection panel's progress of a connecting remote session; 6 is idle.
inline constexpr std::uint8_t kSessionPhaseIdle = 6;
struct SessionPhase {
  std::mutex lock;
  std::uint8_t value = kSessionPhaseIdle;
};

// The broker's answers as the window receives them: one result per request.
using proxy_protocol::ProxyListEntry;
using proxy_protocol::RadioInfo;
using ProxyListResult = Result<std::vector<ProxyListEntry>, proxy_client::BrokerError>;
using LoginResult = Result<proxy_protocol::LoginResult, proxy_client::BrokerError>;
using ClaimResult = Result<void, proxy_client::BrokerError>;

class RemoteService {
 public:
  virtual ~RemoteService() = default;
  // False while this build has no remote sessions.
  virtual bool available() const = 0;
  // Starts a session to `target` on the runtime; it reports progress through `progress`.
  // False when it cannot start at all.
  virtual bool start_proxy_session(const runtime::RuntimeHandle& rt, const RemoteTarget& target,
                                   std::function<void(std::uint8_t)> progress) = 0;
  // The broker's proxy list; one result goes into `result`.
  virtual runtime::Task<void> list_proxies(std::string base_url, Secret token, ui::RepaintHandle gui,
                                           runtime::Sender<ProxyListResult> result) = 0;
  // The broker's account calls; one result goes into `result`. Without a broker in the build
  // each answers kRemoteUnavailable (log-out reports nothing).
  virtual runtime::Task<void> login(std::string hub_url, std::string user, Secret password, ui::RepaintHandle gui,
                                    runtime::Sender<LoginResult> result);
  virtual runtime::Task<void> logout(std::string hub_url, Secret token);
  virtual runtime::Task<void> claim(std::string hub_url, Secret token, std::string code, ui::RepaintHandle gui,
                                    runtime::Sender<ClaimResult> result);
};

inline constexpr const char* kRemoteUnavailable = "remote sessions are not available in this build";
// Starts nothing (an error line) and answers every proxy-list request with kRemoteUnavailable.
std::shared_ptr<RemoteService> unavailable_remote_service();

// The broker address to use: the configured one trimmed, or the default when it is blank.
std::string default_hub_url(std::string_view configured);
inline constexpr const char* kDefaultBrokerUrl = "wss://broker.tamrix.invalid";

}  // namespace tamrix::gui
