// The keyer thread's lifetime as the radio task owns it, the keyer commands, and the 1 ms tick
// that turns the keyer's events into key changes and QSK edges.
#include "run/keyer_loop.hpp"

#include <algorithm>
#include <utility>

#include "run/loop.hpp"
#include "run/sequencing.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

namespace {

Result<keyer::KeyerHandle, std::string> spawn_keyer(const types::KeyerConfig& config, keyer::PaddleInputs inputs,
                                                    std::shared_ptr<audio::Sidetone> sidetone) {
  return keyer::KeyerHandle::spawn(config, std::move(inputs.input), std::move(sidetone));
}

void set_sidetone_tone(RunLoop& loop, const types::KeyerConfig& c) {
  if (!loop.sidetone) return;
  loop.sidetone->frequency_hz.store(static_cast<double>(c.sidetone_freq));
  loop.sidetone->volume.store(c.sidetone_volume);
}

void sidetone_key(RunLoop& loop, bool down) {
  if (!loop.sidetone) return;
  loop.sidetone->key_down.store(down);
  loop.sidetone->push_key(0, down);
}

// Releases the keyer reports after its shutdown (a key still down, a PTT still on) go to the
// transmitter whatever the mode, so stopping a keyer mid-over never leaves it keyed.
void apply_final_releases(RunLoop& loop, keyer::KeyerHandle& handle) {
  while (auto e = handle.try_recv_event()) {
    if (*e == keyer::KeyerEvent::KeyUp) {
      loop.tx.set_cw_key(false);
      send_event(loop.radio, ev::CwKey{false});
    } else if (*e == keyer::KeyerEvent::PttOff && (!loop.seq.keyer.practice || loop.seq.keyer.keyer_ptt)) {
      loop.seq.keyer.keyer_ptt = false;
      keyer_ptt_off(loop);
    }
  }
}

// Stop steps 1 and 2: the thread is joined and the paddle inputs go.
void shut_keyer_down(RunLoop& loop) {
  KeyerInLoop& k = loop.seq.keyer;
  if (k.handle) {
    k.handle->shutdown();
    apply_final_releases(loop, *k.handle);
    k.handle.reset();
  }
  k.keyboard.reset();
  k.keyer_holds_ptt = k.key_again = false;
}

}  // namespace

std::uint32_t keymap_value(const keyer::MidiMessage& m) noexcept {
  return static_cast<std::uint32_t>(m.value) | static_cast<std::uint32_t>(m.number) << 8 |
         static_cast<std::uint32_t>(m.channel) << 16 | static_cast<std::uint32_t>(m.pressed ? 1 : 0) << 24;
}

bool same_input_sources(const types::KeyerConfig& a, const types::KeyerConfig& b) noexcept {
  return a.serial_port == b.serial_port && a.dit_pin == b.dit_pin && a.dash_pin == b.dash_pin &&
         a.midi_device == b.midi_device && a.midi_dit == b.midi_dit && a.midi_dah == b.midi_dah &&
         a.dit_key == b.dit_key && a.dash_key == b.dash_key;
}

void start_keyer(RunLoop& loop) {
  KeyerInLoop& k = loop.seq.keyer;
  auto built = keyer::build_keyer_inputs(loop.keyer_config);
  if (!built) {
    TAMRIX_WARN(kRadioTarget, "[CW Keyer] Paddle inputs failed: {}", built.error());
    return;
  }
  keyer::PaddleInputs inputs = std::move(built).value();
  k.keyboard = inputs.keyboard;
  k.control = std::move(inputs.messages);
  const auto& spawn = k.spawn ? k.spawn : KeyerInLoop::Spawner(spawn_keyer);
  auto spawned = spawn(loop.keyer_config, std::move(inputs), loop.sidetone);
  if (!spawned) {
    TAMRIX_WARN(kRadioTarget, "[CW Keyer] {}", spawned.error());
    k.keyboard.reset();
    return;
  }
  if (k.handle) {
    k.handle->shutdown();
    apply_final_releases(loop, *k.handle);
  }
  k.handle = std::move(spawned).value();
  k.keyer_holds_ptt = k.key_again = false;
}

void stop_keyer(RunLoop& loop, bool quiet) {
  shut_keyer_down(loop);
  if (!quiet) sidetone_key(loop, false);
}

void keyer_enabled_command(RunLoop& loop, bool on) {
  KeyerInLoop& k = loop.seq.keyer;
  k.enabled = on;
  if (!on) {
    stop_keyer(loop);
    TAMRIX_INFO(kRadioTarget, "[CW Keyer] Stopped");
    return;
  }
  if (k.handle || !is_cw(loop.radio.state.tx.mode)) return;
  set_sidetone_tone(loop, loop.keyer_config);
  start_keyer(loop);
  TAMRIX_INFO(kRadioTarget, "[CW Keyer] Started (sidetone: {}Hz, vol={:.2f})", loop.keyer_config.sidetone_freq,
              loop.keyer_config.sidetone_volume);
}

void keyer_practice_command(RunLoop& loop, bool on) {
  KeyerInLoop& k = loop.seq.keyer;
  k.practice = on;
  // An over the keyer has on the air ends now, its text with it: left queued, the rest would go
  // out on the air again as soon as practice is switched off.
  if (on && std::exchange(k.keyer_ptt, false)) {
    if (k.handle) k.handle->send(keyer::command::Abort{});
    keyer_ptt_off(loop);
  }
  TAMRIX_INFO(kRadioTarget, "[CW Keyer] Practice mode: {}", on);
}

void keyer_speed_command(RunLoop& loop, std::uint8_t wpm) {
  const std::uint8_t w = std::clamp(wpm, kMinKeyerWpm, kMaxKeyerWpm);
  loop.keyer_config.speed_wpm = w;
  if (loop.seq.keyer.handle) loop.seq.keyer.handle->set_config(loop.keyer_config);
  TAMRIX_DEBUG(kRadioTarget, "[CW Keyer] speed set to {} wpm", w);
}

void keyer_config_command(RunLoop& loop, const types::KeyerConfig& config) {
  KeyerInLoop& k = loop.seq.keyer;
  set_sidetone_tone(loop, config);
  const bool same = same_input_sources(config, loop.keyer_config);
  loop.keyer_config = config;
  if (same) {
    if (k.handle) k.handle->set_config(loop.keyer_config);
    return;
  }
  shut_keyer_down(loop);
  k.control.reset();
  if (!k.enabled) return;
  start_keyer(loop);
  TAMRIX_INFO(kRadioTarget, "[CW Keyer] Restarted with new input sources");
}

runtime::Task<void> cw_key_command(RunLoop& loop, bool down) {
  KeyerInLoop& k = loop.seq.keyer;
  if (down && is_cw(loop.radio.state.tx.mode) && !k.practice) {
    if (!loop.transmitting) {
      co_await keyer_ptt_on(loop);
      k.straight_ptt = loop.transmitting;
    } else if (loop.ramp_down_pending) {
      // Keyed again within the trail: the over goes on.
      loop.ramp_down_pending = false;
      loop.seq.ramp_down_started.reset();
      loop.trail_remaining = 0;
      k.straight_ptt = true;
    }
  }
  loop.tx.set_cw_key(down);
  sidetone_key(loop, down);
  TAMRIX_DEBUG(kRadioTarget, "[CW] Key {}", down ? "DOWN" : "UP");
}

// New text, or a new paddle press, for a keyer still holding the PTT of an over that is off the
// air: the keyer raises none for it.
void note_new_message(RunLoop& loop) {
  KeyerInLoop& k = loop.seq.keyer;
  if (k.keyer_holds_ptt && !k.practice && (!loop.transmitting || loop.ramp_down_pending)) k.key_again = true;
}

void send_cw_macro(RunLoop& loop, std::uint64_t index) {
  std::string text = keyer::expand_macro(loop.keyer_config, index);
  if (text.empty()) return;
  note_new_message(loop);
  // Without a keyer the text is dropped, but the request is still logged.
  if (loop.seq.keyer.handle) loop.seq.keyer.handle->send(keyer::command::SendText{std::move(text)});
  TAMRIX_DEBUG(kRadioTarget, "[CW Keyer] Sending macro M{}", index + 1);
}

void send_cw_text(RunLoop& loop, const std::string& text) {
  if (text.empty()) return;
  note_new_message(loop);
  if (loop.seq.keyer.handle) loop.seq.keyer.handle->send(keyer::command::SendText{text});
  TAMRIX_DEBUG(kRadioTarget, "[CW Keyer] Sending text via rigctl");
}

void abort_cw_macro(RunLoop& loop) {
  if (loop.seq.keyer.handle) loop.seq.keyer.handle->send(keyer::command::Abort{});
}

void keyer_paddle_event(RunLoop& loop, types::PaddleEvent event) {
  if (loop.seq.keyer.keyboard) (void)loop.seq.keyer.keyboard->send(event);
}

void release_paddles(RunLoop& loop, bool dit, bool dash) {
  KeyerInLoop& k = loop.seq.keyer;
  if (dit) {
    k.queued_before_dit_up = loop.commands.size();
    keyer_paddle_event(loop, types::PaddleEvent::DitUp);
  }
  if (dash) {
    k.queued_before_dash_up = loop.commands.size();
    keyer_paddle_event(loop, types::PaddleEvent::DashUp);
  }
}

bool stale_paddle_press(RunLoop& loop, const types::RadioCommand& command) {
  KeyerInLoop& k = loop.seq.keyer;
  const bool dit_stale = k.queued_before_dit_up > 0;
  const bool dash_stale = k.queued_before_dash_up > 0;
  if (dit_stale) --k.queued_before_dit_up;
  if (dash_stale) --k.queued_before_dash_up;
  const auto* e = command.get_if<types::cmd::KeyerPaddleEvent>();
  if (!e) return false;
  return (dit_stale && e->value == types::PaddleEvent::DitDown) ||
         (dash_stale && e->value == types::PaddleEvent::DashDown);
}

bool keyer_setting_while_disconnected(RunLoop& loop, const types::RadioCommand& command) {
  namespace cmd = types::cmd;
  if (auto* e = command.get_if<cmd::SetKeyerEnabled>()) {
    keyer_enabled_command(loop, e->value);
  } else if (auto* p = command.get_if<cmd::SetKeyerPractice>()) {
    keyer_practice_command(loop, p->value);
  } else if (auto* s = command.get_if<cmd::SetKeyerSpeed>()) {
    keyer_speed_command(loop, s->value);
  } else if (auto* c = command.get_if<cmd::SetKeyerConfig>()) {
    keyer_config_command(loop, c->value);
  } else {
    return false;
  }
  return true;
}

void keyer_follow_mode(RunLoop& loop) {
  KeyerInLoop& k = loop.seq.keyer;
  if (is_cw(loop.radio.state.tx.mode)) {
    if (!k.enabled || k.handle) return;
    start_keyer(loop);
    TAMRIX_INFO(kRadioTarget, "[CW Keyer] Started (mode changed to CW)");
    return;
  }
  if (k.handle || k.keyboard) stop_keyer(loop);
}

std::size_t take_keyer_events(RunLoop& loop) {
  KeyerInLoop& k = loop.seq.keyer;
  k.taken_count = 0;
  if (!k.handle) return 0;
  while (k.taken_count < k.taken.size()) {
    auto e = k.handle->try_recv_report();
    if (!e) break;
    k.taken[k.taken_count++] = *e;
  }
  return k.taken_count;
}

runtime::Task<void> handle_keyer_events(RunLoop& loop, std::span<const keyer::KeyerReport> events) {
  for (const keyer::KeyerReport report : events) {
    const keyer::KeyerEvent e = report.event;
    // Checked per event: a PTT edge awaits the link, and the mode may not be CW by then.
    if (!is_cw(loop.radio.state.tx.mode)) co_return;
    switch (e) {
      case keyer::KeyerEvent::KeyDown:
      case keyer::KeyerEvent::KeyUp: {
        const bool down = e == keyer::KeyerEvent::KeyDown;
        // A press is told with the key-down it keys: serial and MIDI paddles never pass this loop.
        if (down && report.press) note_new_message(loop);
        if (down && std::exchange(loop.seq.keyer.key_again, false) && !loop.seq.keyer.practice) {
          co_await keyer_ptt_again(loop);
          loop.seq.keyer.keyer_ptt = loop.seq.keyer.keyer_ptt || loop.transmitting;
        }
        // Practice keys only the sidetone, also within an over that was on the air before it.
        if (!down || !loop.seq.keyer.practice) loop.tx.set_cw_key(down);
        if (log::enabled(log::Level::Debug, kRadioTarget))
          TAMRIX_DEBUG(kRadioTarget, "[CW KEYER] {} -> cw_key={}, env={:.4f}", down ? "KeyDown" : "KeyUp", down,
                       loop.tx.cw_envelope().value_or(0.0));
        send_event(loop.radio, ev::CwKey{down});
        break;
      }
      case keyer::KeyerEvent::PttOn: {
        KeyerInLoop& k = loop.seq.keyer;
        k.keyer_holds_ptt = true;
        k.key_again = false;
        if (!loop.transmitting) k.keyer_ptt = false;
        if (k.practice) break;
        if (loop.ramp_down_pending) k.key_again = true;  // ignored now; its first element keys again
        const bool was = loop.transmitting;
        co_await keyer_ptt_on(loop);
        k.keyer_ptt = k.keyer_ptt || (!was && loop.transmitting);
        break;
      }
      case keyer::KeyerEvent::PttOff:
        if (!loop.seq.keyer.practice || loop.seq.keyer.keyer_ptt) keyer_ptt_off(loop);
        loop.seq.keyer.keyer_ptt = false;
        loop.seq.keyer.keyer_holds_ptt = loop.seq.keyer.key_again = false;
        break;
    }
  }
}

void forward_keymap_inputs(RunLoop& loop) {
  auto& control = loop.seq.keyer.control;
  if (!control) return;
  while (auto m = control->try_recv()) send_event(loop.radio, ev::KeymapInput{static_cast<std::uint8_t>(m->kind), keymap_value(*m)});
}

}  // namespace tamrix::radio::run_detail
