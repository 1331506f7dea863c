// One command from the queue while the link is connected: the applier's stored change, then this
// radio's side effects and the state events the command's class calls for. Every command has an
// `on` below (dispatch asserts it), so a new command does not compile until it is handled. The
// groups with their own algorithms live beside this file: rebuild.cpp (rate, profile, modes),
// vfo_commands.cpp (frequencies), tx_loop.cpp (loop and capture), transmit.cpp (the
// transmitter's edges).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "apply/apply.hpp"
#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/audio_threads.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio::run_detail {

namespace cmd = types::cmd;
using Clock = std::chrono::steady_clock;
using Command = protocol::Protocol1Command;

namespace {

const char* on_off(bool on) { return on ? "enabled" : "disabled"; }

// True only for the commands that press a key; a release carries false and passes both key-on
// guards in `handle_command`, so the transmitter can still be let go.
bool keys_on(const types::RadioCommand& c) {
  if (auto* p = c.get_if<cmd::SetPtt>()) return p->value;
  if (auto* t = c.get_if<cmd::SetTune>()) return t->value;
  if (auto* k = c.get_if<cmd::SetCwKey>()) return k->value;
  return false;
}

// How an optional device name reads in the log: Some("name") or None.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

// At most one compressor runs: the mode picks which, and a cleared enable flag turns both off. The
// enable and mode handlers both call this, because either change can affect both stages.
void set_compressors(RunLoop& loop) {
  const types::TxState& t = loop.radio.state.tx;
  loop.tx.set_spectral_enabled(t.compressor_enabled && t.compressor_mode == types::CompressorMode::Spectral);
  loop.tx.set_compressor_enabled(t.compressor_enabled && t.compressor_mode == types::CompressorMode::Legacy);
}

// Turns percent into the 0 to 255 drive scale: 50 % is 127.5 and rounds to 128, while 120 % would
// be 306 and is held at 255.
std::uint8_t tune_drive(std::uint8_t percent) {
  const double d = std::round(static_cast<double>(percent) / 100.0 * 255.0);
  return static_cast<std::uint8_t>(clamp_total(d, 0.0, 255.0));
}

// The command is taken by value, so the coroutine frame has its own copy for as long as the link
// send takes.
runtime::Task<void> set_tx_drive_cmd(RunLoop& loop, cmd::SetTxDrive c) {
  types::TxState& t = loop.radio.state.tx;
  const std::uint8_t drive = c.value;
  // The carrier stays at tune power; TUNE's end brings this drive back.
  const bool tuning = t.tune_enabled;
  apply::on(t, c, apply::UnderTune::KeepForTuneEnd);
  if (!tuning) loop.tx.set_drive(drive / 255.0);
  // The link gets the new value even during TUNE, because the drive word sent there is the user's
  // drive and not the tune power; see `drive_word`. A drive of 128 is logged as 50.2%.
  co_await send_link(loop, Command::SetDrive{drive});
  TAMRIX_DEBUG(kRadioTarget, "[TX] Drive set to {} ({:.1f}%)", drive, drive / 255.0 * 100.0);
}

runtime::Task<void> set_attenuation_cmd(RunLoop& loop, cmd::SetRxAttenuation c) {
  // Stored so that `resend_link_settings` can send the same attenuation again.
  apply::on(loop.radio.state.link_only, c);
  co_await send_link(loop, Command::SetAttenuation{c.value});
  TAMRIX_DEBUG(kRadioTarget, "[RX] Attenuation set to {} dB", c.value);
}

runtime::Task<void> set_rf_gain_cmd(RunLoop& loop, cmd::SetRfGain c) {
  // The applier turns the percentage into the amplifier's own scale and stores it; that stored
  // value is what the link gets, not the percentage.
  const std::uint8_t lna = apply::on(loop.radio.state.link_only, c);
  co_await send_link(loop, Command::SetLnaGain{lna});
  TAMRIX_DEBUG(kRadioTarget, "[RX] RF gain set to {}% (HL2 LNA {}/60)", c.value, lna);
}

runtime::Task<void> restart_audio_output(RunLoop& loop, std::optional<std::string> device) {
  // Recorded before the headless check, so the choice is remembered even when no card is opened.
  loop.radio.audio_output_device = std::move(device);
  if (loop.headless_sink) {
    TAMRIX_DEBUG(kRadioTarget, "Ignoring SetAudioOutputDevice in headless mode");
    co_return;
  }
  // The old threads let their cards go first, so switching back to a card that takes one user
  // at a time works.
  loop.playback.reset();
  for (auto& control : loop.audio_thread_controls) {
    // Each thread is awaited in turn and its result is ignored, so the restart goes on whatever
    // the old thread reports.
    auto releasing = control.stop_and_wait(kAudioReleaseWait);
    (void)co_await std::move(releasing);
  }
  loop.audio_thread_controls.clear();
  auto starting = loop.options.start_playback(loop.radio.audio_output_device, loop.sidetone);
  PlaybackStart started = co_await std::move(starting);
  // If the start fails, the writer and the control list stay empty from the steps above: the radio
  // goes on without sound until playback is started again.
  std::visit(Overload{
                 [&](PlaybackStarted& s) {
                   loop.playback = std::move(s.writer);
                   loop.audio_thread_controls.push_back(std::move(s.control));
                   TAMRIX_INFO(kRadioTarget, "Audio output restarted");
                 },
                 [](std::string& text) { TAMRIX_WARN(kRadioTarget, "Audio output restart failed: {}", text); },
                 [](AudioThreadVanished&) { TAMRIX_WARN(kRadioTarget, "Audio output thread exited unexpectedly"); },
             },
             started);
}

// A handler that awaits the link or a thread hands its work back; the others finish in it.
using Handling = std::optional<runtime::Task<void>>;
// Tells `handle_command` that the work is finished and there is nothing to await.
Handling none() { return std::nullopt; }

// Handled before the dispatch.
Handling on(RunLoop&, const cmd::ApplyRxState&) { return none(); }
Handling on(RunLoop&, const cmd::ApplyTxState&) { return none(); }
Handling on(RunLoop&, const cmd::Stop&) { return none(); }

// Commands that have nothing to do on this radio.
Handling on(RunLoop&, const cmd::SetRxAudioSource&) { return none(); }
Handling on(RunLoop&, const cmd::SetClientTxDsp&) { return none(); }
Handling on(RunLoop&, const cmd::StartIqCalibration&) { return none(); }
Handling on(RunLoop&, const cmd::ResetIqCalibration&) { return none(); }
Handling on(RunLoop&, const cmd::SetCompactIq&) { return none(); }
Handling on(RunLoop&, const cmd::ResetSettings&) { return none(); }
Handling on(RunLoop&, const cmd::SetWaterfallPalette&) { return none(); }
Handling on(RunLoop&, const cmd::SetSpectrumSmoothing&) { return none(); }
Handling on(RunLoop&, const cmd::SetSpectrumGamma&) { return none(); }

// Receiver settings: stored, receiver 0's into the main pipeline (the second receiver follows
// receiver 0 in follow_up).
template <apply::ReceiverCommand C>
Handling on(RunLoop& loop, const C& c) {
  auto& receivers = loop.radio.state.receivers;
  // The log line indexes `receivers[c.rx]`, so it runs only after the applier reports that it took
  // the command.
  if (apply::receiver_setting(receivers, &loop.rx, c))
    TAMRIX_DEBUG(kRadioTarget, "[RX{}] {}", c.rx, apply::describe(receivers[c.rx], c));
  return none();
}

// Receive filters.
Handling on(RunLoop& loop, const cmd::SetRxFilter& c) {
  Radio& radio = loop.radio;
  RxPipeline* dual = loop.dual ? &*loop.dual : nullptr;
  set_rx_filter(radio, c.rx, c.low, c.high);
  // Another receiver's filter is only stored. Receiver 0's goes to the main pipeline and also to
  // the second one, which mirrors receiver 0.
  if (c.rx == 0) {
    loop.rx.set_filter(c.low, c.high);
    if (dual) dual->set_filter(c.low, c.high);
  }
  return none();
}
Handling on(RunLoop& loop, const cmd::SetRxFilterPreset& c) {
  const types::RxState* r = apply::on(loop.radio.state.receivers, c);
  // A null result means the preset did not lead to a passband, so neither the pipeline nor the
  // listeners are told anything.
  if (!r) return none();
  // The edges are read from the record, where the applier put the passband it found for the preset
  // number.
  if (c.rx == 0) loop.rx.set_filter(r->filter_low, r->filter_high);
  send_event(loop.radio, ev::RxFilter{c.rx, r->filter_low, r->filter_high});
  TAMRIX_DEBUG(kRadioTarget, "[RX{}] Filter preset {} ({} to {} Hz)", c.rx, c.filter, r->filter_low, r->filter_high);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetRxFilterCustom& c) {
  Radio& radio = loop.radio;
  // The event below would claim a filter that was not stored, so a refused command ends here.
  if (!apply::on(radio.state.receivers, c)) return none();
  if (c.rx == 0) loop.rx.set_filter(c.low, c.high);
  send_event(radio, ev::RxFilter{c.rx, c.low, c.high});
  TAMRIX_DEBUG(kRadioTarget, "[RX{}] Custom filter {} to {} Hz", c.rx, c.low, c.high);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetRxFilterSize& c) {
  RadioState& st = loop.radio.state;
  apply::on(st.rx_filter_size, c);
  // The stored size is used rather than the command's value, so the pipeline and the record agree
  // if the applier adjusted it. The second receiver gets it later through `follow_up`.
  loop.rx.set_filter_size(st.rx_filter_size);
  TAMRIX_DEBUG(kRadioTarget, "[RX] Filter size set to {} taps", st.rx_filter_size);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetCwPitch& c) {
  auto& receivers = loop.radio.state.receivers;
  // The pitch is stored in all records before the loop, since `follow_preset` works out each
  // passband from its record.
  apply::on(receivers, c);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    types::RxState& r = receivers[i];
    if (i == 0) loop.rx.set_cw_pitch(c.value);
    // `follow_preset` has to stand first in the condition: it updates the record, and with the
    // index test in front, the short circuit would skip it for the other receivers.
    if (apply::follow_preset(r) && i == 0) loop.rx.set_filter(r.filter_low, r.filter_high);
  }
  loop.tx.set_cw_pitch(c.value);
  // The tone generator is shared with the playback side, so its frequency is changed in place and
  // no audio restart is needed.
  if (loop.sidetone) loop.sidetone->frequency_hz.store(c.value);
  // The keyer's record tunes the sidetone again when the keyer starts: it keeps this pitch.
  loop.keyer_config.sidetone_freq = c.value;
  TAMRIX_DEBUG(kRadioTarget, "CW pitch set to {} Hz", c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetClickTuneOffset& c) {
  auto& receivers = loop.radio.state.receivers;
  apply::on(receivers, c);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    types::RxState& r = receivers[i];
    // As with the pitch, each record follows its preset but only receiver 0's passband reaches the
    // main pipeline, so the order of the two tests matters.
    if (apply::follow_preset(r) && i == 0) loop.rx.set_filter(r.filter_low, r.filter_high);
  }
  TAMRIX_DEBUG(kRadioTarget, "Click tune offset set to {} Hz", c.value);
  return none();
}

// Values only the pipelines hold, kept so that a rebuild puts them back.
Handling on(RunLoop& loop, const apply::ReceivePipelineCommand auto& c) {
  RadioState& st = loop.radio.state;
  if (apply::pipeline_setting(st.pipeline_only, loop.rx, c))
    TAMRIX_DEBUG(kRadioTarget, "[RX] {}", apply::describe(st.pipeline_only, c));
  return none();
}
Handling on(RunLoop& loop, const apply::TransmitPipelineCommand auto& c) {
  RadioState& st = loop.radio.state;
  // The transmit twin of the handler above: the same store keeps the value, but it goes to the
  // transmit pipeline.
  if (apply::pipeline_setting(st.pipeline_only, loop.tx, c))
    TAMRIX_DEBUG(kRadioTarget, "[TX] {}", apply::describe(st.pipeline_only, c));
  return none();
}

// Other receive commands.
Handling on(RunLoop& loop, const cmd::SetSquelch& c) {
  Radio& radio = loop.radio;
  auto& receivers = loop.radio.state.receivers;
  RxPipeline* dual = loop.dual ? &*loop.dual : nullptr;
  const std::uint8_t p = apply::on(receivers, c);
  // There is one squelch for the whole radio: both pipelines take the flag and level stored for
  // receiver 0.
  loop.rx.set_squelch(receivers[0].squelch_enabled, receivers[0].squelch_level);
  if (dual) dual->set_squelch(receivers[0].squelch_enabled, receivers[0].squelch_level);
  send_event(radio, ev::SquelchLevel{p});
  TAMRIX_DEBUG(kRadioTarget, "[RX] squelch set to {}%", p);
  return none();
}
// Sending on the link has to be awaited, which a plain function cannot do, so the task is handed
// back for `handle_command` to run.
Handling on(RunLoop& loop, const cmd::SetRxAttenuation& c) { return Handling{set_attenuation_cmd(loop, c)}; }
Handling on(RunLoop& loop, const cmd::SetRfGain& c) { return Handling{set_rf_gain_cmd(loop, c)}; }
Handling on(RunLoop& loop, const cmd::SetVolume& c) {
  apply::on(loop.radio.volume, c);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetOutOfPhase& c) {
  Radio& radio = loop.radio;
  radio.out_of_phase = c.value;
  return none();
}
Handling on(RunLoop& loop, const cmd::SetAdcGainCalibration& c) {
  Radio& radio = loop.radio;
  radio.adc_gain_calibration = c.value;
  return none();
}

// Transmit setters. The transmitter values this radio does nothing of its own with: stored,
// into the pipeline, logged.
template <apply::PlainTransmitterCommand C>
Handling on(RunLoop& loop, const C& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  // The pipeline step gets the record as well as the command, and must come after the store so
  // that it finds the new value there.
  apply::follow(loop.tx, tx, c);
  if (const std::optional<std::string> text = apply::describe(tx, c)) TAMRIX_DEBUG(kRadioTarget, "{}", *text);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetTxFilter& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  loop.tx.set_tx_filter(c.low, c.high);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Filter {} to {} Hz", c.low, c.high);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetTxFilterSize& c) {
  RadioState& st = loop.radio.state;
  apply::on(st.tx_filter_size, c);
  loop.tx.set_tx_filter_size(st.tx_filter_size);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Filter size set to {} taps", st.tx_filter_size);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetCompressorThreshold& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  loop.tx.set_compressor_threshold(c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetCompressorRatio& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  loop.tx.set_compressor_ratio(c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetEqGains& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  loop.tx.set_eq_gains(c.low_db, c.mid_db, c.high_db);
  TAMRIX_DEBUG(kRadioTarget, "[TX] EQ gains: low={:.1f} mid={:.1f} high={:.1f} dB", c.low_db, c.mid_db,
               c.high_db);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetLevelerEnabled& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  // One call sets all three leveler values, so the stored target and maximum gain go along with
  // the flag.
  loop.tx.set_leveler(c.value, tx.leveler_target_db, tx.leveler_max_gain_db);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Leveler {}", on_off(c.value));
  return none();
}
Handling on(RunLoop& loop, const cmd::SetLevelerTarget& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  // While the leveler is off the target is only stored, because this call would switch it on.
  // Enabling it later passes the stored target.
  if (tx.leveler_enabled) loop.tx.set_leveler(true, c.value, tx.leveler_max_gain_db);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Leveler target set to {:.1f} dBFS", c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetLevelerMaxGain& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  // The same rule as for the target: a change made while the leveler is off waits in the record
  // until it is enabled.
  if (tx.leveler_enabled) loop.tx.set_leveler(true, tx.leveler_target_db, c.value);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Leveler max gain set to {:.1f} dB", c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetCompressorEnabled& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  // Runs after the store, because `set_compressors` takes the flag and the mode from the record
  // and not from the command.
  set_compressors(loop);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Compressor {} (mode={})", on_off(c.value), tx.compressor_mode);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetCompressorMode& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  set_compressors(loop);
  TAMRIX_DEBUG(kRadioTarget, "[TX] Compressor mode = {}", c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetSpectralCompressorSettings& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  loop.tx.set_spectral_compressor(c.value);
  const auto& s = c.value;
  TAMRIX_DEBUG(kRadioTarget,
               "[TX] Spectral compressor settings updated (preset={}, anchors={}, pre={:.1f} dB, "
               "post={:.1f} dB, eq={})",
               s.preset, s.anchor_count, s.pre_gain_db, s.post_gain_db, s.eq_enabled);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetSwrProtectionEnabled& c) {
  Radio& radio = loop.radio;
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  // Switching the protection off forgets both the running over-limit time and an earlier trip, so
  // switching it on again starts from nothing. Switching it on leaves them untouched.
  if (!c.value) {
    radio.swr_over_since_ms.reset();
    radio.swr_tripped = false;
  }
  TAMRIX_INFO(kRadioTarget, "[TX] SWR protection {}", on_off(c.value));
  return none();
}
Handling on(RunLoop& loop, const cmd::SetSwrProtectionThreshold& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  // Logs the stored threshold, so the line shows the value in force if the applier changed what
  // was asked for.
  TAMRIX_INFO(kRadioTarget, "[TX] SWR protection threshold = {:.2f}", tx.swr_protect_threshold);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetSwrProtectionDwellMs& c) {
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  TAMRIX_INFO(kRadioTarget, "[TX] SWR protection dwell = {} ms", tx.swr_protect_dwell_ms);
  return none();
}

// Drive and tune power.
Handling on(RunLoop& loop, const cmd::SetTxDrive& c) { return Handling{set_tx_drive_cmd(loop, c)}; }
Handling on(RunLoop& loop, const cmd::SetTunePower& c) {
  Radio& radio = loop.radio;
  types::TxState& tx = loop.radio.state.tx;
  apply::on(tx, c);
  const std::uint8_t p = tx.tune_power;
  // During TUNE the new power takes effect at once: 50 % sets the drive to 128, a pipeline scale
  // of about 0.502. Otherwise it is stored for the next TUNE. No drive command goes on the link,
  // as the user's drive has not changed.
  if (tx.tune_enabled) {
    tx.drive = tune_drive(p);
    loop.tx.set_drive(tx.drive / 255.0);
  }
  send_event(radio, ev::TunePower{p});
  TAMRIX_DEBUG(kRadioTarget, "[TUNE] Power level set to {}%", p);
  return none();
}

// Modes, rate and profile.
Handling on(RunLoop& loop, const cmd::SetRxMode& c) { return Handling{switch_rx_mode(loop, c.rx, c.mode)}; }
Handling on(RunLoop& loop, const cmd::SetTxMode& c) { return Handling{switch_tx_mode(loop, c.value)}; }
Handling on(RunLoop& loop, const cmd::SetSampleRate& c) { return Handling{change_sample_rate(loop, c.value)}; }
Handling on(RunLoop& loop, const cmd::SetDspProfile& c) { return Handling{change_dsp_profile(loop, c.value)}; }

// The transmitter's edges (sequencing.cpp) and the keyer (keyer_loop.cpp).
Handling on(RunLoop& loop, const cmd::SetPtt& c) { return Handling{ptt_command(loop, c.value)}; }
Handling on(RunLoop& loop, const cmd::SetTune& c) { return Handling{tune_command(loop, c.value)}; }
Handling on(RunLoop& loop, const cmd::SetCwKey& c) { return Handling{cw_key_command(loop, c.value)}; }
Handling on(RunLoop& loop, const cmd::SetVoxEnabled& c) { return Handling{vox_enabled_command(loop, c.value)}; }
// The keyer handlers work directly on the loop's state and have nothing to await, so they finish
// here.
Handling on(RunLoop& loop, const cmd::SetKeyerEnabled& c) {
  keyer_enabled_command(loop, c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetKeyerPractice& c) {
  keyer_practice_command(loop, c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetKeyerSpeed& c) {
  keyer_speed_command(loop, c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SetKeyerConfig& c) {
  keyer_config_command(loop, c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SendCwMacro& c) {
  send_cw_macro(loop, c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::SendCwText& c) {
  send_cw_text(loop, c.value);
  return none();
}
Handling on(RunLoop& loop, const cmd::AbortCwMacro&) {
  abort_cw_macro(loop);
  return none();
}
Handling on(RunLoop& loop, const cmd::KeyerPaddleEvent& c) {
  keyer_paddle_event(loop, c.value);
  return none();
}

// Sound devices.
Handling on(RunLoop& loop, const cmd::SetAudioOutputDevice& c) { return Handling{restart_audio_output(loop, c.value)}; }
Handling on(RunLoop& loop, const cmd::SetAudioInputDevice& c) {
  Radio& radio = loop.radio;
  radio.audio_input_device = c.value;
  // The refusal was noted for the former device and says nothing about the new one, so it is
  // cleared along with the change.
  loop.seq.vox_mic_refused = false;
  TAMRIX_INFO(kRadioTarget, "Audio input device set to {} (effective on next PTT)", debug_name(c.value));
  return none();
}

// Frequencies and VFOs.
Handling on(RunLoop& loop, const cmd::SetRxFrequency& c) { return Handling{tune_receiver(loop, c.rx, c.freq)}; }
Handling on(RunLoop& loop, const cmd::SetQrgOffset& c) { return Handling{set_qrg_offset(loop, c.value)}; }
// The VFO settings: stored, then the new frequencies go to the radio.
template <class C>
  requires requires(VfoState& v, const C& c) { apply::on(v, c); }
Handling on(RunLoop& loop, const C& c) {
  // Stored before the task is made, because `push_vfo_frequencies` is given only the loop and has
  // to find the new frequencies in it. The constraint above admits any command that `apply::on`
  // accepts for a VFO state.
  apply::on(loop.radio.state.vfo, c);
  return Handling{push_vfo_frequencies(loop)};
}
Handling on(RunLoop& loop, const cmd::SetDualWatch& c) { return Handling{set_dual_watch(loop, c.value)}; }

// Transmit loop and microphone capture.
Handling on(RunLoop& loop, const cmd::CaptureMicInput& c) { return Handling{capture_mic_input(loop, c.duration_ms)}; }
Handling on(RunLoop& loop, const cmd::TxLoopRecordStart& c) {
  return Handling{tx_loop_record_start(loop, c.max_seconds)};
}
Handling on(RunLoop& loop, const cmd::TxLoopRecordStop&) {
  // Stopping a recording needs no await, unlike starting one, so it is done on the spot.
  tx_loop_record_stop(loop);
  return none();
}
Handling on(RunLoop& loop, const cmd::LoadTxLoopBuffer& c) {
  load_tx_loop_buffer(loop, c.samples, c.sample_rate);
  return none();
}
Handling on(RunLoop& loop, const cmd::TxLoopPlayStart& c) {
  return Handling{tx_loop_play_start(loop, c.transmit, c.repeat)};
}
Handling on(RunLoop& loop, const cmd::TxLoopPlayStop&) { return Handling{tx_loop_play_stop(loop)}; }

template <class C>
concept Handled = requires(RunLoop& loop, const C& c) { on(loop, c); };

// The visitor names its return type because `std::visit` needs the same one for every alternative.
// A returned task has yet to be awaited, which is up to `handle_command`.
Handling dispatch(RunLoop& loop, const types::RadioCommand& command) {
  return std::visit(
      [&](const auto& c) -> Handling {
        static_assert(Handled<std::decay_t<decltype(c)>>, "every command has a handler on the connected radio");
        return on(loop, c);
      },
      command.base());
}

// The class follow-up: the state events the command's class calls for, and the second receiver
// following receiver 0.
void follow_up(RunLoop& loop, CommandSides sides) {
  Radio& radio = loop.radio;
  if (sides.receive_side) {
    // Only marks the report as due; `report_when_caught_up` decides when it goes out, so a burst
    // of commands does not send one state event each.
    loop.rx_report_due = true;
    // Receiver 0's whole state is applied, so a handler that sets just the main pipeline still
    // reaches the second receiver.
    if (loop.dual) apply_rx_state_to_pipeline(*loop.dual, radio.state.receivers.at(0), radio.state.rx_filter_size);
  }
  if (sides.transmit_side) loop.tx_report_due = true;
}

// Reports due after the command being handled go once it is done (see report_when_caught_up).
struct ReportWhenCaughtUp {
  RunLoop& loop;
  explicit ReportWhenCaughtUp(RunLoop& l) : loop(l) {}
  // A copy would run the destructor a second time and check for due reports twice, so copying is
  // ruled out.
  ReportWhenCaughtUp(const ReportWhenCaughtUp&) = delete;
  ReportWhenCaughtUp& operator=(const ReportWhenCaughtUp&) = delete;
  // Doing this in a destructor covers every `co_return` in `handle_command`, including those for
  // skipped and refused commands. Without it, a skipped last command in the queue would leave
  // earlier reports unsent.
  ~ReportWhenCaughtUp() { report_when_caught_up(loop); }
};

}  // namespace

// The due reports go once no command waits: they then hold everything the senders had sent.
void report_when_caught_up(RunLoop& loop) {
  // With three setters queued, the first two find others waiting and leave the flag set; the third
  // finds the queue empty and sends one report for all. An invalid queue counts as empty.
  if (loop.commands.valid() && loop.commands.size() != 0) return;
  // Reading and clearing in one step means a due report goes out once and is not repeated by the
  // next call.
  if (std::exchange(loop.rx_report_due, false)) emit_rx_state_event(loop.radio, std::nullopt);
  if (std::exchange(loop.tx_report_due, false)) emit_tx_state_event(loop.radio, std::nullopt);
}

runtime::Task<void> serve_state_tick(RunLoop& loop) {
  // Taken before the limiter runs, because the tick may apply a waiting transmit state; comparing
  // the two words afterwards shows whether the link needs a new drive.
  const std::uint8_t word = drive_word(loop.radio.state.tx);
  const auto unreported = loop.limiter.tick(loop.radio, loop.rx, loop.dual ? &*loop.dual : nullptr, loop.tx,
                                            std::chrono::steady_clock::now(), StateApplyLimiter::Report::ByCaller);
  // Combined with the old flag rather than assigned, so a report already due from a command is not
  // lost when the tick has nothing to add.
  loop.rx_report_due = loop.rx_report_due || unreported.rx;
  loop.tx_report_due = loop.tx_report_due || unreported.tx;
  report_when_caught_up(loop);
  co_await follow_drive_word(loop, word);
  co_await release_if_silent(loop);
  co_await keep_vox_microphone(loop);
}

runtime::Task<void> resend_link_settings(RunLoop& loop) {
  // A copy, so both sends belong to the same set of settings even if the state changes while the
  // first is awaited.
  const LinkOnlySettings s = loop.radio.state.link_only;
  // A setting that was never made is skipped, so no invented value goes to the radio.
  if (s.attenuation_db) co_await send_link(loop, Command::SetAttenuation{*s.attenuation_db});
  if (s.lna_gain) co_await send_link(loop, Command::SetLnaGain{*s.lna_gain});
}

// During TUNE `drive` holds the tune power and `original_drive` the user's setting, and the link
// is given the latter. With 200 set aside and 128 in use the word is 200; with nothing set aside
// it is `drive` itself.
std::uint8_t drive_word(const types::TxState& t) noexcept { return t.original_drive.value_or(t.drive); }

// Callers read `before` ahead of the change they make. An unchanged word sends nothing, so
// applying a state that leaves the drive alone costs no link traffic.
runtime::Task<void> follow_drive_word(RunLoop& loop, std::uint8_t before) {
  const std::uint8_t now = drive_word(loop.radio.state.tx);
  if (now == before) co_return;
  co_await send_link(loop, Command::SetDrive{now});
  TAMRIX_DEBUG(kRadioTarget, "[TX] Drive set to {} ({:.1f}%)", now, now / 255.0 * 100.0);
}

runtime::Task<CommandOutcome> handle_command(RunLoop& loop, const types::RadioCommand& command) {
  Radio& radio = loop.radio;
  // Declared ahead of the first return, so that each way out of this function passes through its
  // destructor.
  const ReportWhenCaughtUp reports{loop};
  // Evaluated before the early return below, so that the check sees each command, including those
  // skipped for another reason.
  const bool stale_press = stale_paddle_press(loop, command);
  if (loop.queued_before_release > 0) {
    // Counts down for each command that was already waiting when a release came, and only those
    // that press a key are dropped. With a count of 3 and volume, PTT on and filter waiting,
    // volume and filter are applied, PTT is skipped, and the next PTT works.
    --loop.queued_before_release;
    if (keys_on(command)) {
      TAMRIX_DEBUG(kRadioTarget, "Key-on command queued before a release skipped");
      co_return CommandOutcome::Continue;
    }
  }
  if (stale_press) {
    TAMRIX_DEBUG(kRadioTarget, "Paddle press queued before its release skipped");
    co_return CommandOutcome::Continue;
  }
  // Comes after the countdown, so a refused command still uses up its place in the count.
  if (types::refuse_non_finite(command, kRadioTarget)) co_return CommandOutcome::Continue;
  // A radio that has gone quiet is not keyed again until it is heard.
  if (keys_on(command) && radio_silent(loop, Clock::now())) {
    TAMRIX_WARN(kRadioTarget, "Key-on refused: the radio is silent");
    // The sender may already show the key as pressed, so it is told that PTT or TUNE is off.
    if (command.is<cmd::SetPtt>()) send_event(radio, ev::Ptt{false});
    if (command.is<cmd::SetTune>()) send_event(radio, ev::Tune{false});
    co_return CommandOutcome::Continue;
  }

  if (command.is<cmd::Stop>()) {
    TAMRIX_DEBUG(kRadioTarget, "Stop command received");
    // The transmitter is released while the link is still running; after the link's stop command
    // it would be too late to do this in order.
    co_await unkey_transmitter(loop);
    co_await send_link(loop, Command::Stop{});
    // Marks the end as asked for, and the Stop outcome passes the same message to the caller.
    loop.stop_requested = true;
    co_return CommandOutcome::Stop;
  }

  // The whole-state arms send their own events, with the sender's origin, when they apply.
  const Clock::time_point now = Clock::now();
  // A whole state without an origin is answered as a single setter is: the window cannot tell
  // such an answer from a report.
  using Report = StateApplyLimiter::Report;
  if (auto* a = command.get_if<cmd::ApplyRxState>()) {
    const Report report = a->state.origin ? Report::Now : Report::ByCaller;
    // The apply call has to come first in the condition: with the report test in front, a state
    // that has an origin would never be applied. A false result sets no flag, and
    // `serve_state_tick` collects what the limiter reports later.
    if (loop.limiter.apply_rx_state(radio, a->rx, a->state, loop.rx, loop.dual ? &*loop.dual : nullptr, now, report) &&
        report == Report::ByCaller)
      loop.rx_report_due = true;
    co_return CommandOutcome::Continue;
  }
  if (auto* a = command.get_if<cmd::ApplyTxState>()) {
    // Read before the state is applied, as `follow_drive_word` needs the old word for its
    // comparison.
    const std::uint8_t word = drive_word(radio.state.tx);
    const Report report = a->value.origin ? Report::Now : Report::ByCaller;
    if (loop.limiter.apply_tx_state(radio, a->value, loop.tx, now, report) && report == Report::ByCaller)
      loop.tx_report_due = true;
    // The limiter is given the record and the pipeline but not the link, so a changed drive has to
    // be sent separately.
    co_await follow_drive_word(loop, word);
    co_return CommandOutcome::Continue;
  }

  const CommandSides sides = classify_radio_command(command);
  // Handlers without link work have finished when this returns; the others have left a task that
  // must be awaited before the steps below.
  Handling pending = dispatch(loop, command);
  if (pending) {
    runtime::Task<void> task = std::move(*pending);
    co_await std::move(task);
  }
  // Runs after the task has finished, so that `carry` and `follow_up` both see the state the
  // command left behind.
  loop.limiter.carry(radio.state, command);
  follow_up(loop, sides);
  co_return CommandOutcome::Continue;
}

}  // namespace tamrix::radio::run_detail
