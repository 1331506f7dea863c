#pragma once
// The application side of a remote session: the connection to the proxy (directly on the LAN,
// or through the broker's hub), the session, its streams wired into the window's queues, remote
// audio, the microphone uplink and the local keyer, and the hand-over of the finished session.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/audio/host.hpp"
#include "tamrix/gui/app_services.hpp"
#include "tamrix/gui/command_routing.hpp"
#include "tamrix/gui/proxy_audio.hpp"
#include "tamrix/gui/radio_status.hpp"
#include "tamrix/gui/remote_events.hpp"
#include "tamrix/gui/sessions.hpp"
#include "tamrix/proxy_client/hub.hpp"
#include "tamrix/proxy_client/lan_session.hpp"
#include "tamrix/proxy_client/local_keyer_command.hpp"
#include "tamrix/proxy_client/session.hpp"
#include "tamrix/proxy_protocol/control.hpp"
#include "tamrix/radio/safety_lane.hpp"
#include "tamrix/types/keyer.hpp"

namespace tamrix::gui {

// The session as the window holds it; closing ends the local keyer first so that its release
// still reaches the proxy, then the session.
class ProxyRemoteSession final : public RemoteSession {
 public:
  ProxyRemoteSession(std::shared_ptr<proxy_client::Session> session,
                     runtime::Sender<proxy_client::LocalKeyerCommand> keyer_commands,
                     runtime::Sender<types::PaddleEvent> paddles, runtime::TaskHandle<void> keyer);
  ~ProxyRemoteSession() override;
  bool alive() const override;
  runtime::Task<void> close() override;
  const std::shared_ptr<proxy_client::Session>& session() const noexcept { return session_; }
  // The window's releases (PTT off, key up) reach the session's own release lane through it.
  const std::shared_ptr<radio::SafetyLane>& release_lane() const noexcept { return lane_; }
  void set_release_bridge(std::shared_ptr<radio::SafetyLane> lane, runtime::TaskHandle<void> bridge);
  // The window thread's: the configuration the proxy was last sent.
  proxy_protocol::ProxyConfig sent_config;

 private:
  std::shared_ptr<proxy_client::Session> session_;
  std::mutex m_;
  runtime::Sender<proxy_client::LocalKeyerCommand> keyer_commands_;
  runtime::Sender<types::PaddleEvent> paddles_;
  runtime::TaskHandle<void> keyer_;
  std::shared_ptr<radio::SafetyLane> lane_;
  runtime::TaskHandle<void> bridge_;
  // How long close() waits for the keyer to end by itself before it stops it.
  static constexpr std::chrono::seconds kKeyerCloseLimit{2};
};

// Until aborted: every release raised on `lane` becomes the session's release_ptt or
// release_cw_key, which a full command queue cannot hold up.
runtime::Task<void> forward_releases(std::shared_ptr<radio::SafetyLane> lane,
                                     std::weak_ptr<proxy_client::Session> session);

// What a session that finished starting hands the window.
struct CompletedSession {
  std::shared_ptr<ProxyRemoteSession> session;
  std::array<runtime::TaskHandle<void>, 3> tasks;  // remote audio, spectrum forwarder, event translator
  RadioTx radio_tx;                                // the session's command queue
  runtime::Sender<proxy_client::LocalKeyerCommand> keyer_commands;
  runtime::Sender<types::PaddleEvent> paddles;
  std::uint64_t attempt = 0;  // the start's generation, as start_proxy_session recorded it
};

// Filled by the session task, emptied by the window; a newer session replaces an older one
// (whose tasks keep running until their own session ends).
class CompletionSlot {
 public:
  void put(CompletedSession s) {
    std::lock_guard lock(m_);
    slot_ = std::move(s);
  }
  std::optional<CompletedSession> take() {
    std::lock_guard lock(m_);
    return std::exchange(slot_, std::nullopt);
  }

 private:
  std::mutex m_;
  std::optional<CompletedSession> slot_;
};

// Everything the task needs, copied from the application when the session starts.
struct ProxySessionInputs {
  RemoteTarget target;
  proxy_protocol::ProxyConfig config;
  types::KeyerConfig keyer;
  bool keyer_enabled = false;
  bool keyer_practice = false;
  bool cw_mode = false;  // the receive mode is CWL or CWU
  DeviceName playback;
  DeviceName capture;
  std::array<AudioTap, 2> rx_taps;
  AudioTap mic_tap;
  std::shared_ptr<std::atomic<bool>> out_of_phase = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mic_gate;  // the microphone uplink's, written by the window
  runtime::Receiver<DeviceName> playback_changes;
  runtime::Receiver<DeviceName> capture_changes;
  SessionSenders window;
  std::shared_ptr<SharedRadioStatus> status;
  std::uint64_t generation = 0;
  std::shared_ptr<CompletionSlot> completed;
  std::shared_ptr<SessionPhase> phase;
  ui::RepaintHandle gui;

  // Where the link is built; tests keep it on loopback. A LAN proxy is reached with host
  // candidates alone, on the interface its address is on: no STUN server (its name would be
  // looked up, and waited for, on a network that may have no Internet).
  std::vector<proxy_client::IceServerConfig> lan_ice_servers;
  proxy_client::TransportOptions lan_transport;
  proxy_client::LanTiming lan_timing;
  proxy_client::HubOptions hub;
  proxy_client::SessionOptions session_options;
  audio::HostPtr audio_host;  // null: ALSA
};

// The status text of a failed start: "proxy connect: {}" around the session error's text.
std::string proxy_connect_failure_text(const proxy_client::SessionError& e);

// The session task: reports through the window's queues, the status record, the phase, the log
// and the completion slot.
runtime::Task<void> run_proxy_session(ProxySessionInputs in);

}  // namespace tamrix::gui
