// The transmitter's edges: operator PTT, TUNE, VOX, the keyer's QSK edges, SWR protection and
// link loss, and the per-block trail and timeout steps that end a ramp-down.
#include "run/sequencing.hpp"

#include <algorithm>
#include <cmath>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/audio_threads.hpp"
#include "tamrix/radio/loop_helpers.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

namespace cmd = types::cmd;
using Command = protocol::Protocol1Command;

namespace {

std::uint8_t tune_drive(std::uint8_t percent) {
  const double d = std::round(std::min<unsigned>(percent, 100) / 100.0 * 255.0);
  return static_cast<std::uint8_t>(std::clamp(d, 0.0, 255.0));
}

// What every PTT-on edge from receive clears: samples of the previous over that never made a
// whole block must not open the next one.
void forget_previous_over(RunLoop& loop) {
  loop.mic_acc.emplace(loop.block_size);
  loop.seq.mic_starved = 0;
}

void clear_ramp_down(RunLoop& loop) {
  loop.ramp_down_pending = false;
  loop.seq.ramp_down_started.reset();
  loop.trail_remaining = 0;
}

// The trail's end, a trail timeout and a mode switch out of CW all end the over the same way;
// the link command is queued or sent by the caller.
void end_over(RunLoop& loop) {
  loop.ramp_down_pending = false;
  loop.seq.ramp_down_started.reset();
  loop.transmitting = false;
  loop.seq.vox_ptt = false;
  set_ptt(loop.radio, false);
}

// TUNE's saved mode and drive come back; PTT of the state goes off.
void restore_from_tune(RunLoop& loop) {
  Radio& radio = loop.radio;
  types::TxState& t = radio.state.tx;
  t.tune_enabled = false;
  if (t.original_mode) {
    t.mode = *t.original_mode;
    // Through the mode change, so values set only on the pipeline (VOX, ALC) come back too.
    change_tx_mode(loop.tx, radio.state);
  }
  t.original_mode.reset();
  if (t.original_drive) {
    t.drive = *t.original_drive;
    loop.tx.set_drive(t.drive / 255.0);
  }
  t.original_drive.reset();
  set_ptt(radio, false);
}

// After the link heard PTT off for a TUNE that ends.
void tune_ended(RunLoop& loop) {
  loop.transmitting = false;
  loop.seq.vox_ptt = false;
  clear_ramp_down(loop);
  send_event(loop.radio, ev::Tune{false});
  TAMRIX_DEBUG(kRadioTarget, "[TUNE] Stopped");
}

void report_mic_failure(RunLoop& loop, const std::string& text) {
  TAMRIX_WARN(kRadioTarget, "[TX] PTT ON — {}", text);
  send_event(loop.radio, ev::StatusText{"Microphone failed: " + text + " — transmitting silence"});
}

runtime::Task<MicStart> start_own_mic(std::optional<std::string> device, audio::HostPtr host) {
  auto starting = start_mic_thread(std::move(device), std::move(host));
  auto started = co_await std::move(starting);
  if (started) co_return MicStart{MicStarted{std::move(started->ring), std::move(started->control)}};
  if (started.error().kind == AudioThreadError::Kind::Exited) co_return MicStart{AudioThreadVanished{}};
  co_return MicStart{std::move(started.error().text)};
}

}  // namespace

runtime::Task<MicStart> start_microphone(RunLoop& loop) {
  Radio& radio = loop.radio;
  if (!loop.options.start_mic) {
    loop.options.start_mic = [host = radio.audio_host](std::optional<std::string> device) {
      return start_own_mic(std::move(device), host);
    };
  }
  auto starting = loop.options.start_mic(radio.audio_input_device);
  co_return co_await std::move(starting);
}

void adopt_microphone(RunLoop& loop, MicStarted& started) {
  auto slot = std::make_shared<audio::MicSourceSlot>();
  slot->replace(std::make_unique<CaptureRingMicSource>(std::move(started.ring)));
  loop.active_mic_source = std::move(slot);
  if (loop.mic_thread) loop.mic_thread->stop();
  loop.mic_thread = std::move(started.control);
  loop.mic_device = loop.radio.audio_input_device;
}

void release_own_microphone(RunLoop& loop) {
  if (!loop.mic_thread) return;
  loop.mic_thread->stop();
  loop.mic_thread.reset();
  loop.mic_device.reset();
  if (loop.active_mic_source != loop.radio.mic_source) loop.active_mic_source.reset();
}

void microphone_lost(RunLoop& loop) {
  release_own_microphone(loop);
  report_mic_failure(loop, "the input device stopped delivering sound");
}

namespace {

// Voice PTT on from receive: the microphone opens, or what an open one holds from before goes.
runtime::Task<void> microphone_step(RunLoop& loop) {
  // An input device chosen since the microphone opened holds from this over on, unless a
  // recording is still taking the old one's samples.
  if (loop.mic_thread && loop.mic_device != loop.radio.audio_input_device && !loop.tx_loop_recording &&
      !loop.capture)
    release_own_microphone(loop);
  if (!loop.active_mic_source && loop.headless_sink) {
    // The session that runs this radio owns its sound cards: no device of our own opens here.
    report_mic_failure(loop, "no microphone source (headless)");
    co_return;
  }
  if (!loop.active_mic_source) {
    auto starting = start_microphone(loop);
    MicStart started = co_await std::move(starting);
    std::visit(Overload{
                   [&](MicStarted& s) {
                     adopt_microphone(loop, s);
                     TAMRIX_DEBUG(kRadioTarget, "[TX] PTT ON — mic capture started (48kHz mono)");
                   },
                   [&](std::string& text) { report_mic_failure(loop, text); },
                   [&](AudioThreadVanished&) { report_mic_failure(loop, "mic thread exited unexpectedly"); },
               },
               started);
    co_return;
  }
  if (loop.headless_sink) {
    TAMRIX_DEBUG(kRadioTarget, "[TX] PTT ON — headless mic, pre-buffer kept");
    co_return;
  }
  const std::size_t stale = loop.active_mic_source->available();
  for (std::size_t left = stale; left > 0;) {
    const std::size_t chunk = std::min(left, loop.mic_buffer.size());
    const std::size_t got = loop.active_mic_source->read(std::span<float>(loop.mic_buffer.data(), chunk));
    if (got == 0) break;
    left -= std::min(left, got);
  }
  if (stale > 0) TAMRIX_DEBUG(kRadioTarget, "[TX] Drained {} stale mic samples", stale);
  TAMRIX_DEBUG(kRadioTarget, "[TX] PTT ON — mic already active");
}

void finish_trail(RunLoop& loop) {
  loop.seq.outbox.push(Command::SetPtt{false});
  end_over(loop);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Trail complete — PTT OFF");
}

// One trail step over `n` transmit samples, once the envelope has died out.
void trail_step(RunLoop& loop, std::uint64_t n) {
  if (loop.trail_remaining == 0) {
    loop.trail_remaining = kTrail;
    TAMRIX_DEBUG(kRadioTarget, "[TX] DSP ramp-down complete — starting 20ms trail");
    return;
  }
  if (n == 0) return;
  const bool done = n >= loop.trail_remaining;
  loop.trail_remaining -= std::min(n, loop.trail_remaining);
  if (done) finish_trail(loop);
}

}  // namespace

runtime::Task<void> ptt_command(RunLoop& loop, bool on) {
  Radio& radio = loop.radio;
  if (loop.tx_loop_playing) {
    // PTT interrupts a transmit-loop playback, and the transmission it keyed.
    co_await tx_loop_play_stop(loop);
    loop.seq.ramp_down_started.reset();
  }
  if (!on && radio.state.tx.tune_enabled) {
    // PTT off while tuning ends TUNE with its restore, so the next PTT is not a carrier at
    // tune power.
    co_await tune_command(loop, false);
    co_return;
  }
  set_ptt(radio, on);
  const bool cw = is_cw(radio.state.tx.mode);
  loop.seq.vox_ptt = false;
  if (on) {
    clear_ramp_down(loop);
    co_await send_link(loop, Command::SetCwMode{cw});
    co_await send_link(loop, Command::SetPtt{true});
    if (!loop.transmitting) {
      loop.tx.reset();
      forget_previous_over(loop);
      if (cw) {
        loop.lead_remaining = kCwLead;
        loop.tx.set_cw_key(false);
        TAMRIX_DEBUG(kRadioTarget, "[TX] PTT ON requested — starting 20ms CW lead time");
      } else {
        loop.lead_remaining = kVoiceLead;
        TAMRIX_DEBUG(kRadioTarget, "[TX] PTT ON requested — starting 10ms voice lead time");
      }
      loop.cw_sample_remainder = 0;
      loop.mic_samples_total = 0;
      loop.iq_blocks_sent = 0;
      if (!cw) co_await microphone_step(loop);
    }
    loop.transmitting = true;
    co_return;
  }
  if (!loop.transmitting) co_return;
  if (!cw) {
    co_await send_link(loop, Command::SetPtt{false});
    TAMRIX_DEBUG(kRadioTarget, "[TX] PTT OFF — mic_samples={}, iq_blocks_sent={}", loop.mic_samples_total,
                 loop.iq_blocks_sent);
    loop.transmitting = false;
    // A trail still running after a transmitted playback ended has nothing left to end.
    clear_ramp_down(loop);
    co_return;
  }
  loop.tx.set_cw_key(false);
  loop.ramp_down_pending = true;
  loop.seq.ramp_down_started = loop.seq.now();
  loop.lead_remaining = 0;
  TAMRIX_DEBUG(kRadioTarget, "[TX] PTT OFF requested — starting CW ramp-down");
  TAMRIX_DEBUG(kRadioTarget, "[TX] PTT OFF — mic_samples={}, iq_blocks_sent={}", loop.mic_samples_total,
               loop.iq_blocks_sent);
}

runtime::Task<void> tune_command(RunLoop& loop, bool on) {
  Radio& radio = loop.radio;
  types::TxState& t = radio.state.tx;
  if (on) {
    if (t.tune_enabled) co_return;
    t.tune_enabled = true;
    t.original_mode = t.mode;
    t.original_drive = t.drive;
    t.drive = tune_drive(t.tune_power);
    t.mode = types::Mode::TUNE;
    loop.tx.set_mode(types::Mode::TUNE);
    loop.tx.set_drive(t.drive / 255.0);
    // A CW over still ramping down belongs to the operator's carrier now: its trail or timeout
    // must not end the tune.
    clear_ramp_down(loop);
    // TUNE is the operator's key, as PTT is: VOX no longer owns the transmitter.
    loop.seq.vox_ptt = false;
    set_ptt(radio, true);
    co_await send_link(loop, Command::SetCwMode{false});
    co_await send_link(loop, Command::SetPtt{true});
    loop.transmitting = true;
    send_event(radio, ev::Tune{true});
    TAMRIX_DEBUG(kRadioTarget, "[TUNE] Started (power={}%)", t.tune_power);
    co_return;
  }
  if (!t.tune_enabled) co_return;
  restore_from_tune(loop);
  co_await send_link(loop, Command::SetPtt{false});
  tune_ended(loop);
}

runtime::Task<void> keep_vox_microphone(RunLoop& loop) {
  const types::TxState& t = loop.radio.state.tx;
  if (!t.vox_enabled || is_cw(t.mode) || loop.transmitting || loop.headless_sink || loop.seq.vox_mic_refused)
    co_return;
  // Another input device chosen meanwhile is the one VOX listens to from now on.
  if (loop.mic_thread && loop.mic_device != loop.radio.audio_input_device && !loop.tx_loop_recording &&
      !loop.capture)
    release_own_microphone(loop);
  if (loop.active_mic_source) co_return;
  auto starting = start_microphone(loop);
  MicStart started = co_await std::move(starting);
  auto refused = [&](const std::string& text) {
    loop.seq.vox_mic_refused = true;
    TAMRIX_WARN(kRadioTarget, "[TX] VOX — {}", text);
    send_event(loop.radio, ev::StatusText{"Microphone failed: " + text + " — VOX cannot key the transmitter"});
  };
  std::visit(Overload{
                 [&](MicStarted& s) {
                   adopt_microphone(loop, s);
                   TAMRIX_DEBUG(kRadioTarget, "[TX] VOX — mic capture started (48kHz mono)");
                 },
                 [&](std::string& text) { refused(text); },
                 [&](AudioThreadVanished&) { refused("mic thread exited unexpectedly"); },
             },
             started);
}

runtime::Task<void> vox_enabled_command(RunLoop& loop, bool on) {
  loop.seq.vox_mic_refused = false;
  loop.radio.state.tx.vox_enabled = on;
  loop.tx.set_vox_enabled(on);
  if (!on && loop.seq.vox_ptt && loop.transmitting) {
    if (loop.radio.state.tx.tune_enabled) {
      co_await tune_command(loop, false);
    } else {
      co_await send_link(loop, Command::SetPtt{false});
      loop.transmitting = false;
      loop.seq.vox_ptt = false;
      set_ptt(loop.radio, false);
      TAMRIX_DEBUG(kRadioTarget, "[TX] VOX disabled — PTT OFF");
    }
  }
  TAMRIX_DEBUG(kRadioTarget, "[TX] VOX {}", on ? "enabled" : "disabled");
}

runtime::Task<void> follow_tx_mode(RunLoop& loop) {
  // The keyer first: a keyer stopped mid-over releases its key and PTT into the ramp-down that
  // the mode switch then ends.
  keyer_follow_mode(loop);
  if (is_cw(loop.radio.state.tx.mode) || !loop.ramp_down_pending) co_return;
  co_await send_link(loop, Command::SetPtt{false});
  end_over(loop);
  loop.trail_remaining = 0;
  TAMRIX_DEBUG(kRadioTarget, "[TX] Mode switch out of CW — clearing pending PTT-off");
}

bool status_step(RunLoop& loop, const protocol::Protocol1Status& status) {
  const StatusWords words{status.forward_power, status.reverse_power, status.exciter_power};
  const auto* full = std::get_if<TxPipeline::Full>(&loop.tx.variant());
  const double alc_gain = full ? full->dsp.alc_gain_db : 0.0;
  return update_tx_meters(loop.radio, words, status, loop.tx.output_level_db(), alc_gain, loop.tx.mic_level_db());
}

runtime::Task<void> swr_release(RunLoop& loop) { co_await ptt_command(loop, false); }

void tune_off_without_link(RunLoop& loop) {
  if (!loop.radio.state.tx.tune_enabled) return;
  restore_from_tune(loop);
  send_event(loop.radio, ev::Tune{false});
  TAMRIX_DEBUG(kRadioTarget, "[TUNE] Stopped");
}

void drop_on_link_loss(RunLoop& loop) {
  Radio& radio = loop.radio;
  const bool was_transmitting = loop.transmitting || radio.state.tx.tune_enabled;
  tune_off_without_link(loop);
  if (was_transmitting) {
    if (radio.state.tx.ptt) set_ptt(radio, false);
    TAMRIX_WARN(kRadioTarget, "PTT forced OFF due to connection loss");
  }
  loop.transmitting = false;
  loop.seq.vox_ptt = false;
  clear_ramp_down(loop);
  loop.lead_remaining = 0;
  set_cw_key(loop, false);
}

runtime::Task<void> flush_edges(RunLoop& loop) {
  EdgeOutbox& box = loop.seq.outbox;
  for (std::size_t i = 0; i < box.count; ++i) {
    Command c = std::move(box.items[i]);
    co_await send_link(loop, std::move(c));
  }
  box.count = 0;
}

void cw_trail_step(RunLoop& loop, std::uint64_t n) {
  if (!loop.ramp_down_pending || loop.tx.is_keyed()) return;
  trail_step(loop, n);
}

void straight_key_step(RunLoop& loop) {
  bool& owns = loop.seq.keyer.straight_ptt;
  if (!owns) return;
  if (!loop.transmitting || loop.ramp_down_pending) {
    owns = false;  // the over ended, or is ending, another way
    return;
  }
  // is_keyed, not cw_key_down: only the full pipeline answers the latter, and a light one would
  // end the over while the key is still held.
  if (loop.lead_remaining != 0 || loop.tx.is_keyed()) return;
  owns = false;
  loop.ramp_down_pending = true;
  loop.seq.ramp_down_started = loop.seq.now();
  TAMRIX_DEBUG(kRadioTarget, "[CW] Straight key up — PTT OFF after the trail");
}

void vox_edge_step(RunLoop& loop) {
  Radio& radio = loop.radio;
  const types::TxState& t = radio.state.tx;
  if (!t.vox_enabled || is_cw(t.mode)) return;
  const bool keyed = loop.tx.vox_active();
  if (keyed && !loop.transmitting) {
    loop.seq.vox_ptt = true;
    set_ptt(radio, true);
    loop.seq.outbox.push(Command::SetCwMode{false});
    loop.seq.outbox.push(Command::SetPtt{true});
    // The detector that raised PTT keeps its state, or the next block would release it again.
    loop.tx.reset_keeping_vox();
    forget_previous_over(loop);
    loop.lead_remaining = kVoiceLead;
    loop.transmitting = true;
    loop.ramp_down_pending = false;
    loop.seq.ramp_down_started.reset();
    TAMRIX_DEBUG(kRadioTarget, "[TX] VOX triggered — PTT ON");
    return;
  }
  if (keyed || !loop.seq.vox_ptt || !loop.transmitting) return;
  loop.seq.outbox.push(Command::SetPtt{false});
  if (t.tune_enabled) {
    restore_from_tune(loop);
    tune_ended(loop);
    return;
  }
  loop.transmitting = false;
  loop.seq.vox_ptt = false;
  set_ptt(radio, false);
  TAMRIX_DEBUG(kRadioTarget, "[TX] VOX released — PTT OFF");
}

void voice_trail_and_timeout_step(RunLoop& loop, std::uint64_t span48) {
  if (loop.ramp_down_pending && !is_cw(loop.radio.state.tx.mode) && !loop.tx.is_keyed()) trail_step(loop, span48);
  const auto& started = loop.seq.ramp_down_started;
  if (!loop.ramp_down_pending || !started || loop.seq.now() - *started <= kTrailTimeout) return;
  loop.seq.outbox.push(Command::SetPtt{false});
  end_over(loop);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Trail timeout — forcing PTT OFF");
}

runtime::Task<void> keyer_ptt_on(RunLoop& loop) {
  if (loop.transmitting) co_return;
  clear_ramp_down(loop);
  co_await send_link(loop, Command::SetCwMode{true});
  co_await send_link(loop, Command::SetPtt{true});
  loop.tx.reset();
  loop.lead_remaining = kCwLead;
  loop.transmitting = true;
  set_ptt(loop.radio, true);
  loop.cw_sample_remainder = 0;
  loop.mic_samples_total = 0;
  loop.iq_blocks_sent = 0;
  TAMRIX_DEBUG(kRadioTarget, "[CW Keyer] PTT ON (QSK)");
}

runtime::Task<void> keyer_ptt_again(RunLoop& loop) {
  if (!loop.transmitting) {
    co_await keyer_ptt_on(loop);
    co_return;
  }
  if (!loop.ramp_down_pending) co_return;
  clear_ramp_down(loop);
  set_ptt(loop.radio, true);
  TAMRIX_DEBUG(kRadioTarget, "[CW Keyer] Keyed again before the trail ended — the over goes on");
}

void keyer_ptt_off(RunLoop& loop) {
  if (!loop.transmitting) return;
  loop.tx.set_cw_key(false);
  loop.ramp_down_pending = true;
  loop.seq.ramp_down_started = loop.seq.now();
  loop.lead_remaining = 0;
  TAMRIX_DEBUG(kRadioTarget, "[CW Keyer] PTT OFF requested (QSK hang expired)");
}

}  // namespace tamrix::radio::run_detail
