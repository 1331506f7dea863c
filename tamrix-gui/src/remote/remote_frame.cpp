#include "tamrix/gui/remote_frame.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/gui/log_target.hpp"
#include "tamrix/gui/remote_reconnect.hpp"
#include "tamrix/gui/remote_session.hpp"
#include "tamrix/proxy_client/broker.hpp"
#include "tamrix/types/mode_traits.hpp"
#include "tamrix/ui/controls/snapshot.hpp"

namespace tamrix::gui {

namespace {

// Process-wide: the session task outlives any one frame.
CompletionSlot& completion_slot() {
  static const std::shared_ptr<CompletionSlot> slot = std::make_shared<CompletionSlot>();
  return *slot;
}
std::shared_ptr<CompletionSlot> completion_slot_ptr() {
  static const std::shared_ptr<CompletionSlot> slot(std::shared_ptr<CompletionSlot>{}, &completion_slot());
  return slot;
}

// Remote audio as local audio: the devices chosen in the settings, the CW reader's and the
// recorder's taps, the voice-message capture on the microphone and the window's out-of-phase flag.
void remote_audio_inputs(const App& app, ProxySessionInputs& in) {
  in.playback = app.settings.audio_output_device;
  in.capture = app.settings.audio_input_device;
  in.rx_taps = {AudioTap{app.cw_tap.tx, app.cw_tap.gate, false},
                AudioTap{app.recorder.recording_tx, app.recorder.recording_flag, true}};
  in.mic_tap = AudioTap{app.recorder.voice_tx, app.recorder.voice_flag, false};
  in.out_of_phase = app.frame_state.out_of_phase_flag;
  in.audio_host = app.services.audio_host;
}

// A reconnect goes with the broker token the operator holds now, as a Connect would: a token
// logged out or replaced since the link came up is not sent again.
void with_current_token(RemoteTarget& target, const Secret& token) {
  auto* hub = std::get_if<types::remote_target::Hub>(&target.base());
  if (!hub) return;
  hub->token.reset();
  if (!token.empty()) hub->token = token;
}

void end_remote_connection(SessionRecord& s, RigctlRecord& rigctl, const runtime::RuntimeHandle& runtime) {
  Connection taken = std::exchange(s.connection, std::monostate{});
  if (auto* remote = std::get_if<RemoteConnection>(&taken)) {
    for (runtime::TaskHandle<void>& t : remote->tasks) t.abort();
    if (runtime.valid()) runtime.spawn(close_remote_session_task(std::move(remote->session)));
  }
  s.remote_session.reset();
  s.local_keyer.reset();
  App::set_rigctl_keyer(nullptr, rigctl.keyer);
  if (rigctl.radio) rigctl.radio->clear_if(s.remote_generation);
  s.remote_audio_devices.reset();
  s.radio_tx.reset();
  s.last_event_at.reset();
  s.link_up_at.reset();
  s.status->update([](RadioStatus& r) { r.connected = false; });
}

class ProxyRemoteService final : public RemoteService {
 public:
  explicit ProxyRemoteService(std::string root_certificates) {
    broker_.root_certificates = std::move(root_certificates);
  }
  bool available() const override { return true; }
  // The window starts sessions itself (start_proxy_session below): this entry is not used.
  bool start_proxy_session(const runtime::RuntimeHandle&, const RemoteTarget&, std::function<void(std::uint8_t)>) override {
    return false;
  }
  // The broker's calls: each answers once on its queue, then asks for a repaint.
  runtime::Task<void> list_proxies(std::string hub_url, Secret token, ui::RepaintHandle gui,
                                   runtime::Sender<ProxyListResult> result) override {
    return proxy_client::hub_list_proxies_task(std::move(hub_url), std::move(token), std::move(result), repaint_of(gui),
                                               broker_);
  }
  runtime::Task<void> login(std::string hub_url, std::string user, Secret password, ui::RepaintHandle gui,
                            runtime::Sender<LoginResult> result) override {
    return proxy_client::hub_login_task(std::move(hub_url), std::move(user), std::move(password), std::move(result),
                                        repaint_of(gui), broker_);
  }
  runtime::Task<void> logout(std::string hub_url, Secret token) override {
    return proxy_client::hub_logout_task(std::move(hub_url), std::move(token), broker_);
  }
  runtime::Task<void> claim(std::string hub_url, Secret token, std::string code, ui::RepaintHandle gui,
                            runtime::Sender<ClaimResult> result) override {
    return proxy_client::hub_claim_task(std::move(hub_url), std::move(token), std::move(code), std::move(result),
                                        repaint_of(gui), broker_);
  }

 private:
  static proxy_client::RepaintRequest repaint_of(ui::RepaintHandle gui) {
    return [gui] { gui.request_repaint(); };
  }
  proxy_client::BrokerConstants broker_;
};

}  // namespace

std::shared_ptr<RemoteService> proxy_remote_service(std::string root_certificates) {
  return std::make_shared<ProxyRemoteService>(std::move(root_certificates));
}

void start_proxy_session(App& app, const RemoteTarget& target) {
  SessionRecord& s = app.session;
  frame::forget_radio_reports(app.frame_state.display);
  auto [senders, receivers] = make_session_queues();
  s.receivers = std::move(receivers);
  auto playback = runtime::Channel<DeviceName>::bounded(4);
  auto capture = runtime::Channel<DeviceName>::bounded(4);
  s.remote_audio_devices = RemoteAudioDevices{std::move(capture.first), std::move(playback.first)};
  s.remote = true;
  {
    std::lock_guard lock(s.phase->lock);
    s.phase->value = static_cast<std::uint8_t>(proxy_client::ConnectStage::Connecting);
  }
  if (!app.runtime.valid()) {
    TAMRIX_ERROR(kAppTarget, "no asynchronous runtime: the proxy session cannot be started");
    return;
  }
  ProxySessionInputs in;
  in.target = target;
  in.config = app.settings.proxy_config.link;
  // The keyer starts as the window's switches stand, its sidetone at the window's CW pitch;
  // later changes come through the sink and `publish_keyer_pitch_and_speed`.
  in.keyer = ui::controls::keyer_config_as_sent(app.settings.view);
  in.keyer_enabled = app.settings.view.keyer_enabled;
  in.keyer_practice = app.settings.view.keyer_practice;
  // The mode the opening push gives the radio; the frame keeps the keyer on it afterwards.
  in.cw_mode = types::is_cw(app.settings.view.mode);
  remote_audio_inputs(app, in);
  in.playback_changes = std::move(playback.second);
  in.capture_changes = std::move(capture.second);
  in.window = std::move(senders);
  in.status = s.status;
  in.mic_gate = s.mic_gate;
  in.generation = next_session_generation();
  in.completed = completion_slot_ptr();
  in.phase = s.phase;
  in.gui = app.repaint;
  in.hub.constants.root_certificates = app.services.broker_root_certificates;
  if (app.services.adjust_remote_start) app.services.adjust_remote_start(in);
  s.proxy_attempt = in.generation;
  app.runtime.spawn(run_proxy_session(std::move(in)));
}

void resend_proxy_config(App& app) {
  const auto* remote = std::get_if<RemoteConnection>(&app.session.connection);
  auto* proxy = remote ? dynamic_cast<ProxyRemoteSession*>(remote->session.get()) : nullptr;
  if (!proxy || !proxy->alive() || !app.runtime.valid()) return;
  const proxy_protocol::ProxyConfig& wanted = app.settings.proxy_config.link;
  if (wanted == proxy->sent_config) return;
  proxy->sent_config = wanted;
  app.runtime.spawn(proxy_client::send_proxy_config(proxy->session()->transport(), wanted));
}

void remote_session_frame(App& app) {
  SessionRecord& s = app.session;
  std::optional<CompletedSession> done = completion_slot().take();
  // A start the operator has left (a disconnect, another radio, a newer attempt) is closed
  // whatever runs now: its microphone and its tasks must not outlive the frame that sees it.
  if (done && (s.pending_connect.operator_disconnected || done->attempt != s.proxy_attempt ||
               !std::holds_alternative<std::monostate>(s.connection))) {
    TAMRIX_INFO(kAppTarget, "Discarding completed reconnect — operator disconnected mid-flight");
    for (runtime::TaskHandle<void>& t : done->tasks) t.abort();
    if (app.runtime.valid()) app.runtime.spawn(close_remote_session_task(std::move(done->session)));
    // A radio connected since holds the record under a newer generation: it stays connected.
    s.status->release(done->attempt);
    done.reset();
  }
  if (const auto* remote = std::get_if<RemoteConnection>(&s.connection)) {
    // The microphone uplink shapes what it sends to the receive passband and the CW pitch. A
    // link that is going away is left to its LinkLost, which reconnects; a disconnect here would not.
    auto* proxy = dynamic_cast<ProxyRemoteSession*>(remote->session.get());
    if (proxy && proxy->alive()) {
      resend_proxy_config(app);
      const viewmodel::ViewState& v = app.settings.view;
      // The window's mode is the session's: the opening push sets it, the radio's reports and
      // the operator's choices change it. The keyer hears every change, whatever its road.
      const bool cw = types::is_cw(v.mode);
      proxy->session()->mic_passband()->store(proxy_client::MicPassband{v.filter_low, v.filter_high, v.cw_pitch, cw});
      if (s.local_keyer && s.keyer_cw_mode != cw &&
          s.local_keyer->command_tx.try_send(keyer_cmd::SetCwMode{cw}).ok())
        s.keyer_cw_mode = cw;
    }
    return;
  }
  if (!std::holds_alternative<std::monostate>(s.connection)) return;
  if (done) {
    {
      std::lock_guard lock(s.phase->lock);
      s.phase->value = kSessionPhaseIdle;
    }
    s.remote_session = done->session;
    s.connection = RemoteConnection{done->session, std::move(done->tasks)};
    s.radio_tx = std::move(done->radio_tx);
    // rigctld's requests reach the remote radio like a local one's.
    s.remote_generation = next_session_generation();
    if (s.radio_tx && app.rigctl.radio) app.rigctl.radio->set(s.remote_generation, *s.radio_tx);
    // The command sink's keyer commands and paddle edges now drive the session's keyer.
    s.local_keyer = std::make_shared<const LocalKeyerHandle>(
        LocalKeyerHandle{std::move(done->paddles), std::move(done->keyer_commands)});
    App::set_rigctl_keyer(s.local_keyer, app.rigctl.keyer);
    s.keyer_cw_mode.reset();
    s.keyer_pitch_and_speed.reset();
    s.remote = true;
    s.connecting = false;
    s.disconnect_requested = false;
    if (s.pending_connect.attempts != 0) {
      TAMRIX_INFO(kAppTarget, "Proxy reconnect succeeded");
      s.status_text.reset();
    }
    s.pending_connect.pending = false;
    s.pending_connect.delay_s = kReconnectStartDelayS;
    s.pending_connect.attempts = 0;
    s.pending_connect.last_failure.reset();
    return;
  }
  ReconnectCountdown countdown;
  if (auto target = reconnect_due(s.pending_connect, app.frame_state.now(), countdown)) {
    with_current_token(*target, app.settings.hub_token_text);
    s.pending_connect.target = *target;
    TAMRIX_INFO(kAppTarget, "Proxy reconnect attempt {} → {}", s.pending_connect.attempts, *target);
    start_proxy_session(app, *target);
  } else if (s.pending_connect.pending) {
    s.status_text = reconnect_text(countdown);
  }
  ask_for_reconnect_frames(s.pending_connect, app.frame_state.now(), app.repaint);
}

void publish_mic_gate(App& app) {
  const viewmodel::ViewState& v = app.settings.view;
  // Keyed from the window (PTT, TUNE) or reported keyed by the radio, a voice message going
  // out, or VOX, which has to hear the room to key.
  // Only while the remote radio is the one in use: another radio's keying is not for the proxy.
  const bool open = std::holds_alternative<RemoteConnection>(app.session.connection) &&
                    (v.ptt || v.tune_enabled || v.vox_enabled || app.frame_state.display.ptt ||
                     app.recorder_frame.playing);
  app.session.mic_gate->store(open, std::memory_order_relaxed);
}

void publish_keyer_pitch_and_speed(App& app) {
  SessionRecord& s = app.session;
  if (!s.local_keyer) return;
  const viewmodel::ViewState& v = app.settings.view;
  const KeyerPitchAndSpeed now{v.cw_pitch, v.keyer_config.speed_wpm};
  if (s.keyer_pitch_and_speed == now) return;
  auto config = std::make_shared<const types::KeyerConfig>(ui::controls::keyer_config_as_sent(v));
  if (s.local_keyer->command_tx.try_send(keyer_cmd::SetConfig{std::move(config)}).ok()) s.keyer_pitch_and_speed = now;
}

void ask_for_reconnect_frames(const PendingSlot& slot, std::chrono::steady_clock::time_point now,
                              const ui::RepaintHandle& repaint) {
  if (!slot.pending || slot.operator_disconnected || !slot.next_attempt) return;
  const double left = std::chrono::duration<double>(*slot.next_attempt - now).count();
  if (left <= 0.0) {
    repaint.request_repaint();
    return;
  }
  // The countdown shows whole seconds rounded: the next change is where `left` passes k + 0.5.
  const double change_in = left - (std::ceil(left - 0.5) - 0.5);
  const double wait = std::min(left, change_in > 0.0 ? change_in : left) + 0.002;
  repaint.request_repaint_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(wait)));
}

void note_remote_status_text(SessionRecord& s, const std::string& text) {
  const PendingSlot& p = s.pending_connect;
  // With no link up, only the attempt's own queue can carry a text: its failure.
  if (p.operator_disconnected || !p.target || p.attempts == 0 || !std::holds_alternative<std::monostate>(s.connection))
    return;
  s.pending_connect.last_failure = text;
}

bool remote_link_lost(SessionRecord& s, RigctlRecord& rigctl, const runtime::RuntimeHandle& runtime,
                      std::chrono::steady_clock::time_point now, const ui::RepaintHandle& repaint) {
  if (s.pending_connect.operator_disconnected || !s.pending_connect.target) return false;
  const bool link_was_up = std::holds_alternative<RemoteConnection>(s.connection);
  if (!link_was_up && s.pending_connect.attempts == 0 && !s.pending_connect.pending) {
    // The operator's own connect failed at its start: no link to get back, the attempt is over.
    TAMRIX_INFO(kAppTarget, "proxy connect ended: the session did not start");
    s.pending_connect.clear();
    s.connecting = false;
    s.remote = false;
    return true;
  }
  const ReconnectCountdown c = schedule_reconnect(s.pending_connect, now, wall_clock_jitter);
  s.status_text = reconnect_text(c);
  if (link_was_up) end_remote_connection(s, rigctl, runtime);
  ask_for_reconnect_frames(s.pending_connect, now, repaint);
  return false;
}

}  // namespace tamrix::gui
