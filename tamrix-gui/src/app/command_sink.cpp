/*
 * Carries operator commands from the window to whichever part must act on them. A RoutingSink
 * offers each command in turn to the audio devices, the local keyer and the display, and what none
 * of them keeps goes to the radio queue. Key releases and stops also raise a flag on the radio's
 * safety lane, which does not depend on room in that queue. Recording and voice message calls take
 * a separate path as sink requests.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/gui/command_routing.hpp"

namespace tamrix::gui {

namespace cmd = types::cmd;
using viewmodel::SinkRequest;

// Returns true when the command raised something on the lane. It does not replace the queued
// command: callers here send that as well. Without a lane it does nothing and returns false.
bool raise_safety_lane(const RadioTx& radio_tx, const types::RadioCommand& command) {
  radio::SafetyLane* lane = radio_tx.safety.get();
  if (!lane) return false;
  // Just the releasing half counts: SetPtt{false} raises the lane, while SetPtt{true} falls
  // through every test to the final false and travels by the queue alone.
  if (auto* p = command.get_if<cmd::SetPtt>(); p && !p->value) {
    lane->release_ptt();
    return true;
  }
  if (auto* t = command.get_if<cmd::SetTune>(); t && !t->value) {
    lane->release_tune();
    return true;
  }
  if (auto* k = command.get_if<cmd::SetCwKey>(); k && !k->value) {
    lane->release_cw_key();
    return true;
  }
  if (auto* e = command.get_if<cmd::KeyerPaddleEvent>()) {
    if (e->value == types::PaddleEvent::DitUp) {
      lane->release_dit();
      return true;
    }
    if (e->value == types::PaddleEvent::DashUp) {
      lane->release_dash();
      return true;
    }
    // Paddle presses end here, since the lane has releases for the dit and dash contacts but
    // nothing to press them.
    return false;
  }
  if (command.is<cmd::AbortCwMacro>()) {
    lane->abort_cw_macro();
    return true;
  }
  if (command.is<cmd::Stop>()) {
    lane->request_stop();
    return true;
  }
  return false;
}

// Lets go of everything that could keep the transmitter keyed, without needing to know which of
// them is active. It does not request a stop, and as it is noexcept and awaits nothing it can be
// called during cleanup.
void release_keying(const RadioTx& radio_tx) noexcept {
  radio::SafetyLane* lane = radio_tx.safety.get();
  if (!lane) return;
  lane->release_ptt();
  lane->release_tune();
  lane->release_cw_key();
  lane->release_dit();
  lane->release_dash();
  lane->abort_cw_macro();
}

namespace {

bool is_cw(types::Mode mode) { return mode == types::Mode::CWL || mode == types::Mode::CWU; }

// The frequency a command would put on the link, for the three that carry one.
std::optional<std::uint64_t> link_frequency(const types::RadioCommand& command) {
  if (auto* f = command.get_if<cmd::SetRxFrequency>()) return f->freq;
  if (auto* a = command.get_if<cmd::SetVfoAFrequency>()) return a->value;
  if (auto* b = command.get_if<cmd::SetVfoBFrequency>()) return b->value;
  return std::nullopt;
}

// The audio-device changes go first: true when the command was one, for these queues.
bool route_audio_device(const AudioDeviceQueues& queues, types::RadioCommand& command) {
  if (auto* out = command.get_if<cmd::SetAudioOutputDevice>()) {
    // The result is dropped on purpose: a full or missing queue still counts as handled, so the
    // command is not passed on to the keyer or the radio.
    if (queues.playback && queues.playback->valid()) (void)queues.playback->try_send(out->value);
    return true;
  }
  if (auto* in = command.get_if<cmd::SetAudioInputDevice>()) {
    if (queues.capture && queues.capture->valid()) (void)queues.capture->try_send(in->value);
    return true;
  }
  return false;
}

void to_keyer(const LocalKeyerHandle& keyer, LocalKeyerCommand c) {
  if (keyer.command_tx.valid()) (void)keyer.command_tx.try_send(std::move(c));
}

// Then the local keyer: true when the command went to the keyer only.
bool route_local_keyer(const LocalKeyerHandle& keyer, const types::RadioCommand& command) {
  // The branches that return true keep the command from the radio, because the local keyer does
  // the keying itself. Those further down only inform the keyer and let the command continue.
  if (auto* e = command.get_if<cmd::SetKeyerEnabled>()) {
    to_keyer(keyer, keyer_cmd::SetEnabled{e->value});
    return true;
  }
  if (auto* p = command.get_if<cmd::SetKeyerPractice>()) {
    to_keyer(keyer, keyer_cmd::SetPractice{p->value});
    return true;
  }
  if (auto* m = command.get_if<cmd::SendCwMacro>()) {
    to_keyer(keyer, keyer_cmd::SendMacro{m->value});
    return true;
  }
  if (auto* t = command.get_if<cmd::SendCwText>()) {
    to_keyer(keyer, keyer_cmd::SendText{t->value});
    return true;
  }
  if (command.is<cmd::AbortCwMacro>()) {
    to_keyer(keyer, keyer_cmd::Abort{});
    return true;
  }
  if (auto* e = command.get_if<cmd::KeyerPaddleEvent>()) {
    // Paddle events have their own channel, apart from the keyer's other commands.
    if (keyer.paddle_tx.valid()) (void)keyer.paddle_tx.try_send(e->value);
    return true;
  }
  // A release goes on to the radio; the keyer learns of it, as it still holds its own PTT.
  if (auto* p = command.get_if<cmd::SetPtt>(); p && !p->value) {
    to_keyer(keyer, keyer_cmd::PttReleased{});
  } else if (auto* c = command.get_if<cmd::SetKeyerConfig>()) {
    // The keyer gets its own shared copy of the configuration, so the command can still move on to
    // the radio.
    to_keyer(keyer, keyer_cmd::SetConfig{std::make_shared<const types::KeyerConfig>(c->value)});
  } else if (auto* r = command.get_if<cmd::SetRxMode>(); r && r->rx == 0) {
    // Only receiver 0 decides the keyer's CW mode here. SetRxMode for rx 1 with CWU leaves the
    // keyer as it was, whereas for rx 0 it sends SetCwMode{true}.
    to_keyer(keyer, keyer_cmd::SetCwMode{is_cw(r->mode)});
  } else if (auto* t = command.get_if<cmd::SetTxMode>()) {
    to_keyer(keyer, keyer_cmd::SetCwMode{is_cw(t->value)});
  }
  return false;
}

bool display_only(const types::RadioCommand& command) {
  return command.is<cmd::ResetSettings>() || command.is<cmd::SetWaterfallPalette>() ||
         command.is<cmd::SetSpectrumSmoothing>() || command.is<cmd::SetSpectrumGamma>();
}

}  // namespace

RoutingSink::RoutingSink(SinkTargets targets) : t_(std::move(targets)) {
  // Later code dereferences these three without testing them. The audio queues and the local keyer
  // are optional and are tested at each use.
  TAMRIX_CHECK(t_.radio_tx && t_.app_command_tx && t_.sink_request_tx, "a routing sink needs its three queues");
}

void RoutingSink::route_radio_command(types::RadioCommand command) {
  // Before the routes: the display, the local keyer and the audio devices never reach a radio.
  if (types::refuse_non_finite(command, kAppTarget)) return;
  // Remote audio queues take precedence: when they are present the local ones are not consulted,
  // even for a command the remote route declines.
  if (t_.remote_audio_devices) {
    if (route_audio_device(*t_.remote_audio_devices, command)) return;
  } else if (t_.local_audio_devices) {
    if (route_audio_device(*t_.local_audio_devices, command)) return;
  }
  // Must come before to_radio. Otherwise a macro or paddle event would be played by the local
  // keyer and sent to the radio too.
  if (t_.local_keyer && route_local_keyer(*t_.local_keyer, command)) return;

  if (display_only(command)) {
    (void)t_.app_command_tx->try_send(std::move(command));
    return;
  }
  // The calibration concerns both sides, so the application gets a copy here and the original
  // moves on to the radio.
  if (command.is<cmd::SetAdcGainCalibration>()) (void)t_.app_command_tx->try_send(command);
  to_radio(std::move(command));
}

void RoutingSink::to_radio(types::RadioCommand command) {
  // A frequency equal to the limit is still sent; one hertz more is dropped with a warning. The
  // test comes before the move below, as it reads the command.
  if (auto hz = link_frequency(command); hz && *hz > kMaxLinkFrequencyHz) {
    TAMRIX_WARN(kAppTarget, "Not sending {}: {} Hz is above the largest frequency a radio link carries ({} Hz)",
                command, *hz, kMaxLinkFrequencyHz);
    return;
  }
  // A release reaches the radio through its lane even when the queue below is full.
  raise_safety_lane(*t_.radio_tx, command);
  const runtime::Sender<types::RadioCommand>& tx = t_.radio_tx->commands;
  if (!tx.valid()) return;
  // Does not wait, as this is called from the window. A full queue loses the command with a
  // warning, but a release has already been raised on the lane above.
  auto sent = tx.try_send(std::move(command));
  if (!sent) {
    TAMRIX_WARN(kAppTarget, "Failed to send radio command: {}",
                sent.error().full() ? "no available capacity" : "channel closed");
  }
}

void RoutingSink::set_ptt(bool on) {
  // Switching off takes two commands. The release reaches the radio and, if there is a local
  // keyer, tells it too. The abort then ends a running macro, which could otherwise key again:
  // with a local keyer it stops there, without one it goes to the radio and its lane.
  route_radio_command(types::RadioCommand{cmd::SetPtt{on}});
  if (!on) route_radio_command(types::RadioCommand{cmd::AbortCwMacro{}});
}

// A request that finds its queue full is dropped without notice. The callers below fill the fields
// in the order kind, repeat, slot, with false and 0 where these do not apply.
void RoutingSink::request(SinkRequest r) { (void)t_.sink_request_tx->try_send(r); }

void RoutingSink::start_rx_recording() { request({SinkRequest::StartRxRecording, false, 0}); }
void RoutingSink::stop_rx_recording() { request({SinkRequest::StopRxRecording, false, 0}); }
void RoutingSink::start_voice_message_capture(std::uint64_t slot) {
  request({SinkRequest::StartVoiceMessageCapture, false, slot});
}
void RoutingSink::stop_voice_message_capture() { request({SinkRequest::StopVoiceMessageCapture, false, 0}); }
void RoutingSink::preview_voice_message(std::uint64_t slot) { request({SinkRequest::PreviewVoiceMessage, false, slot}); }
void RoutingSink::transmit_voice_message(std::uint64_t slot, bool repeat) {
  request({SinkRequest::TransmitVoiceMessage, repeat, slot});
}
void RoutingSink::stop_voice_message_playback() { request({SinkRequest::StopVoiceMessagePlayback, false, 0}); }
void RoutingSink::delete_voice_message(std::uint64_t slot) { request({SinkRequest::DeleteVoiceMessage, false, slot}); }

std::unique_ptr<viewmodel::CommandSink> make_command_sink(SinkTargets targets) {
  // Without a radio queue there is nothing to route to, so callers get a NullSink and need not
  // test for null. This also keeps the constructor's check from failing for a missing radio.
  if (!targets.radio_tx) return std::make_unique<viewmodel::NullSink>();
  return std::make_unique<RoutingSink>(std::move(targets));
}

}  // namespace tamrix::gui
