/*
 * Brings up a radio session over a direct or hub link and hands it to the window as one
 * CompletedSession. run_proxy_session connects the link, opens the session on it, then starts the
 * local keyer, the release bridge, audio, microphone, spectrum and event tasks around that
 * session. A failure before the hand-over goes to the shared status and the window's event queue
 * instead, followed by a repaint request. ProxyRemoteSession then owns the session, the keyer and
 * the bridge, and its close() ends them in an order that lets the keyer send its release while the
 * session is still open.
 */
#include "tamrix/gui/remote_session.hpp"

#include "tamrix/base/log.hpp"
#include "tamrix/gui/log_target.hpp"
#include "tamrix/proxy_client/remote_keyer.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::gui {

namespace {

namespace lk = proxy_client::local_keyer_command;

// The phase is optional, so null is accepted; its own mutex guards the value because the progress
// callback shares it with other holders.
void set_phase(const std::shared_ptr<SessionPhase>& phase, std::uint8_t value) {
  if (!phase) return;
  std::lock_guard lock(phase->lock);
  phase->value = value;
}

// Holds a reference across suspension points: the caller must keep the inputs alive until this
// task ends, as run_proxy_session does by awaiting it with the inputs in its own coroutine frame.
runtime::Task<Result<proxy_client::Transport, proxy_client::TransportError>> connect_link(ProxySessionInputs& in) {
  if (const auto* direct = std::get_if<types::remote_target::Direct>(&in.target.base()))
    co_return co_await proxy_client::connect_lan_transport(direct->proxy_url, in.lan_ice_servers, in.lan_transport,
                                                           in.lan_timing);
  const auto& hub = std::get<types::remote_target::Hub>(in.target.base());
  // Captures copies of the phase pointer and the repaint handle, not a reference to the inputs, so
  // the callback does not depend on their lifetime.
  auto progress = std::make_shared<const std::function<void(proxy_client::ConnectStage)>>(
      [phase = in.phase, gui = in.gui](proxy_client::ConnectStage stage) {
        set_phase(phase, static_cast<std::uint8_t>(stage));
        gui.request_repaint();
      });
  auto t = co_await proxy_client::connect_hub_session(std::chrono::milliseconds(10000), hub.hub_url, hub.proxy_id,
                                                      hub.token, progress, in.hub);
  // Reported here because the hub connection is done at this point and the caller goes on to open
  // the session over it.
  if (t) (*progress)(proxy_client::ConnectStage::StartingRadio);
  co_return t;
}

// Reports a failed connect in both places the window can learn of it: the status, if there is one,
// and the event queue, if it is valid. The text is queued ahead of Disconnected, so the reason
// arrives first.
void fail(ProxySessionInputs& in, const proxy_client::SessionError& e) {
  TAMRIX_ERROR(kAppTarget, "proxy Session::connect failed: {}", proxy_client::display(e));
  const std::string text = proxy_connect_failure_text(e);
  if (in.status) in.status->update([&](RadioStatus& s) { s.error = text; });
  if (in.window.events.valid()) {
    (void)in.window.events.try_send(radio::RadioEvent{radio::ev::StatusText{text}});
    (void)in.window.events.try_send(radio::RadioEvent{radio::ev::Disconnected{}});
  }
  in.gui.request_repaint();
}

}  // namespace

ProxyRemoteSession::ProxyRemoteSession(std::shared_ptr<proxy_client::Session> session,
                                       runtime::Sender<proxy_client::LocalKeyerCommand> keyer_commands,
                                       runtime::Sender<types::PaddleEvent> paddles, runtime::TaskHandle<void> keyer)
    : session_(std::move(session)),
      keyer_commands_(std::move(keyer_commands)),
      paddles_(std::move(paddles)),
      keyer_(std::move(keyer)) {}

ProxyRemoteSession::~ProxyRemoteSession() { bridge_.abort(); }

void ProxyRemoteSession::set_release_bridge(std::shared_ptr<radio::SafetyLane> lane, runtime::TaskHandle<void> bridge) {
  lane_ = std::move(lane);
  bridge_ = std::move(bridge);
}

// Carries release requests from the lane to the session without going through the ordinary command
// queue. It waits on the doorbell, takes what has gathered since, and ends when the doorbell
// yields nothing more or the session is gone.
runtime::Task<void> forward_releases(std::shared_ptr<radio::SafetyLane> lane,
                                     std::weak_ptr<proxy_client::Session> session) {
  for (;;) {
    auto rang = lane->doorbell().recv();
    if (!(co_await std::move(rang))) co_return;
    const radio::SafetyLane::Requests r = lane->take();
    // Locked anew for each round and dropped at its end: while waiting on the doorbell, this task
    // does not keep the session alive.
    auto s = session.lock();
    if (!s) co_return;
    // Several requests fold into one call per kind. If tune_off, ptt_off and dit_up arrive
    // together, release_ptt runs once and then release_cw_key once.
    if (r.ptt_off || r.tune_off || r.abort_macro) s->release_ptt();
    if (r.cw_key_off || r.dit_up || r.dash_up) s->release_cw_key();
  }
}

namespace {

// Turns the end of a task into a one-shot message, so that close() can wait for it side by side
// with a deadline.
runtime::Task<void> report_join(runtime::TaskHandle<void> task, runtime::OneShotSender<bool> joined) {
  (void)co_await std::move(task).join_async();
  (void)std::move(joined).send(true);
}

}  // namespace

// An open transport is not enough: it may still count as open after the peer was lost, so both are
// asked.
bool ProxyRemoteSession::alive() const {
  return session_ && proxy_client::is_open(session_->transport()) && !proxy_client::peer_lost(session_->transport());
}

// Stops the bridge, lets go of the keyer's senders so that it can end by itself, and closes the
// session last. The members are taken under m_ and the lock is dropped before the first co_await:
// a std::mutex must be unlocked by the thread that locked it, which a suspended coroutine cannot
// promise.
runtime::Task<void> ProxyRemoteSession::close() {
  runtime::TaskHandle<void> keyer;
  {
    std::lock_guard lock(m_);
    bridge_.abort();
    keyer_commands_ = {};
    paddles_ = {};
    keyer = std::move(keyer_);
  }
  // The keyer's own release goes out on the session, which is still open here. A keyer that a
  // stray sender keeps alive must not keep the session open: after the bound it is aborted,
  // which still sends its release, only without waiting for room.
  if (keyer.valid()) {
    auto [joined_tx, joined_rx] = runtime::oneshot<bool>();
    // A copy of the handle goes to report_join, as this one is still needed for the abort below.
    if (auto rt = runtime::RuntimeHandle::current()) rt->spawn(report_join(keyer, std::move(joined_tx)));
    runtime::Deadline limit = runtime::Deadline::after(kKeyerCloseLimit);
    auto r = co_await runtime::select(joined_rx, limit);
    // Index 0 is the joined message; any other result means the deadline came first.
    if (r.index() != 0) {
      TAMRIX_WARN(kAppTarget, "remote keyer did not end on close; stopping it");
      keyer.abort();
    }
  }
  if (session_) co_await session_->close();
}

std::string proxy_connect_failure_text(const proxy_client::SessionError& e) {
  return fmt::format("proxy connect: {}", proxy_client::display(e));
}

runtime::Task<void> run_proxy_session(ProxySessionInputs in) {
  auto link = co_await connect_link(in);
  if (!link) {
    fail(in, proxy_client::SessionError{std::move(link).error()});
    co_return;
  }
  const std::string target_addr = std::visit([](const auto& t) { return t.target_addr; }, in.target.base());
  auto connected = co_await proxy_client::Session::connect(target_addr, std::move(link).value(), in.config,
                                                           in.session_options);
  if (!connected) {
    fail(in, connected.error());
    co_return;
  }
  std::shared_ptr<proxy_client::Session> session = std::move(connected).value();
  if (in.status)
    in.status->claim(in.generation, [](RadioStatus& s) {
      s.device.reset();
      s.remote_radio_connected.reset();
    });
  in.gui.request_repaint();

  // Each stream can be taken from the session once, so they are taken here together and later
  // moved into the task that reads them.
  auto events = session->events();
  auto spectrum = session->spectrum();
  auto audio_rx = session->audio();
  auto audio_second = session->audio_secondary();
  TAMRIX_CHECK(events.has_value(), "events() once");
  TAMRIX_CHECK(spectrum.has_value(), "spectrum() once");
  TAMRIX_CHECK(audio_rx.has_value(), "audio() once");
  TAMRIX_CHECK(audio_second.has_value(), "audio_secondary() once");
  // Shared by two tasks: the event translator and the audio task hold the same flag.
  DualWatchFlag dual_watch = std::make_shared<std::atomic<bool>>(false);
  // One sidetone object goes to the keyer, the audio output and the audio task, so they must all
  // get this same pointer.
  auto sidetone = audio::Sidetone::create(static_cast<double>(in.keyer.sidetone_freq), in.keyer.sidetone_volume);

  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "the session task runs on the runtime");

  // The local keyer, started as the application's switches stood.
  auto [keyer_tx, keyer_rx] = runtime::Channel<proxy_client::LocalKeyerCommand>::unbounded();
  auto [paddle_tx, paddle_rx] = runtime::Channel<types::PaddleEvent>::bounded(256);
  auto [midi_tx, midi_rx] = runtime::Channel<types::MidiMessage>::bounded(64);
  proxy_client::LocalKeyerInputs keyer;
  keyer.config = in.keyer;
  keyer.sidetone = sidetone;
  keyer.cw_tx = session->cw_tx();
  keyer.command_tx = session->command_tx();
  keyer.commands = std::move(keyer_rx);
  keyer.paddles = std::move(paddle_rx);
  keyer.paddle_tx = paddle_tx;
  keyer.midi_tx = std::move(midi_tx);
  // The keyer may run before the three switches below are queued; the unbounded channel keeps
  // them, in this order, until it reads them.
  runtime::TaskHandle<void> keyer_task = rt->spawn(proxy_client::local_keyer_task(std::move(keyer)));
  (void)keyer_tx.try_send(lk::SetPractice{in.keyer_practice});
  (void)keyer_tx.try_send(lk::SetEnabled{in.keyer_enabled});
  (void)keyer_tx.try_send(lk::SetCwMode{in.cw_mode});

  auto remote = std::make_shared<ProxyRemoteSession>(session, keyer_tx, paddle_tx, std::move(keyer_task));
  remote->sent_config = in.config;
  auto lane = std::make_shared<radio::SafetyLane>();
  // The bridge takes the session as a weak_ptr, so the shared pointer passed here adds no lasting
  // owner.
  remote->set_release_bridge(lane, rt->spawn(forward_releases(lane, session)));

  auto output = co_await spawn_proxy_audio(in.playback, sidetone, in.audio_host);
  if (!output) {
    TAMRIX_ERROR(kAppTarget, "proxy audio failed: {}", output.error());
    const std::string text = fmt::format("audio start: {}", output.error());
    // The session is closed here: the window must not show it connected.
    if (in.status)
      in.status->update_if_current(in.generation, [&](RadioStatus& s) {
        s.connected = false;
        s.error = text;
      });
    if (in.window.events.valid()) {
      (void)in.window.events.try_send(radio::RadioEvent{radio::ev::StatusText{text}});
      (void)in.window.events.try_send(radio::RadioEvent{radio::ev::Disconnected{}});
    }
    in.gui.request_repaint();
    // The keyer ends only once every sender of its queues is gone; these are the last ones
    // besides the session's own, which close() lets go of.
    keyer_tx = {};
    paddle_tx = {};
    co_await remote->close();
    co_return;
  }

  ProxyAudioInputs a;
  a.taps = in.rx_taps;
  a.audio = std::move(*audio_rx);
  a.audio_second = std::move(*audio_second);
  a.device_changes = std::move(in.playback_changes);
  a.dual_watch = dual_watch;
  a.out_of_phase = in.out_of_phase;
  a.sidetone = sidetone;
  a.output = std::move(output).value();
  a.host = in.audio_host;
  CompletedSession done;
  done.tasks[0] = rt->spawn(proxy_audio_task(std::move(a)));

  ProxyMicInputs m;
  m.mic_tap = in.mic_tap;
  m.device = in.capture;
  m.device_changes = std::move(in.capture_changes);
  m.mic_tx = session->mic_tx();
  m.host = in.audio_host;
  m.uplink_gate = in.mic_gate;
  rt->spawn(proxy_mic_task(std::move(m)));

  done.tasks[1] = rt->spawn(forward_proxy_spectrum(std::move(*spectrum), in.window.rx_spectrum, in.gui));
  done.tasks[2] = rt->spawn(translate_proxy_events(std::move(*events), in.window.events, in.window.monitor_spectrum,
                                                   in.window.tx_spectrum, in.status, dual_watch, in.gui,
                                                   in.generation));
  // Must come before remote is moved into done.session below. It pairs the ordinary command queue
  // with the lane whose requests forward_releases passes on.
  done.radio_tx = RadioTx{session->command_tx(), remote->release_lane()};
  // Moved, not copied: a sender left behind in this coroutine would hold the keyer's queue open.
  done.keyer_commands = std::move(keyer_tx);
  done.paddles = std::move(paddle_tx);
  done.session = std::move(remote);
  done.attempt = in.generation;
  if (in.completed) in.completed->put(std::move(done));
  // Asked for after the put, so that the repaint finds the finished session waiting.
  in.gui.request_repaint();
}

}  // namespace tamrix::gui
