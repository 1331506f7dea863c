#pragma once
// What the application record reaches outside itself through interfaces: the rigctld server and
// remote (proxy) sessions. Both are filled by their own subsystems; until then the products here
// say plainly that they are not available in this build.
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
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/remote_target.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::gui {

// ---- rigctld ----

// The radio state the rigctld server answers from; the window writes it.
struct RigState {
  bool radio_connected = false;
  bool ptt = false;
  std::uint64_t frequency_hz = 0;
  std::uint64_t vfo_a_hz = 0;
  std::uint64_t vfo_b_hz = 0;
  std::uint8_t active_vfo = 0;  // 0 = A, 1 = B
  bool split = false;
  std::int32_t rit_hz = 0;
  std::int32_t xit_hz = 0;
  std::array<bool, 4> vfo_flags{};  // RIT on, XIT on and two more
  types::Mode mode = types::Mode::USB;
  types::Mode rx_mode = types::Mode::USB;
  std::int32_t passband_low = 0;
  std::int32_t passband_high = 0;
  std::int32_t passband_width = 0;
  std::array<double, 3> rx_readings{};
  std::array<double, 7> tx_readings{};
  bool nb_enabled = false;
  double nb_threshold = 0.0;
  bool anf_enabled = false;
  bool nr_enabled = false;
  float nr_strength = 0.0f;
  types::AgcMode agc_mode = types::AgcMode::Medium;
  bool compressor_enabled = false;
  bool vox_enabled = false;
  bool monitor_enabled = false;
  double mic_gain_db = 0.0;
  std::uint8_t drive = 0;
};

struct SharedRigState {
  mutable std::shared_mutex lock;
  RigState value;
};

class RigctlService {
 public:
  virtual ~RigctlService() = default;
  // Binds `port` on all interfaces and starts serving on the runtime; each parsed request goes
  // into `requests`. The error is a readable text (the port is taken, no server in this build).
  virtual Result<runtime::TaskHandle<void>, std::string> start(const runtime::RuntimeHandle& rt,
                                                               runtime::Sender<types::RadioCommand> requests,
                                                               std::shared_ptr<SharedRigState> state,
                                                               std::uint16_t port) = 0;
};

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

// One proxy of the broker's list.
struct ProxyListEntry {
  std::string id;
  std::string name;
  bool online = false;
};
using ProxyListResult = Result<std::vector<ProxyListEntry>, std::string>;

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
};

inline constexpr const char* kRemoteUnavailable = "remote sessions are not available in this build";
// Starts nothing (an error line) and answers every proxy-list request with kRemoteUnavailable.
std::shared_ptr<RemoteService> unavailable_remote_service();

// The broker address to use: the configured one trimmed, or the default when it is blank.
std::string default_hub_url(std::string_view configured);
inline constexpr const char* kDefaultBrokerUrl = "wss://broker.tamrix.invalid";

}  // namespace tamrix::gui
