// One command from the queue while the link is connected: its handler, then the state events
// its class calls for. Every variant has an arm below, so a new command does not compile until
// it is handled. The groups with their own algorithms live beside this file: rebuild.cpp (rate,
// profile, modes), vfo_commands.cpp (frequencies), tx_loop.cpp (loop and capture), transmit.cpp
// (the transmitter's edges).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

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

// A receiver setter: the value lands in receiver rx's state, and receiver 0 also drives the main
// pipeline. An index past the receivers does nothing. True when the value was stored.
template <class V, class Pipeline>
bool set_receiver_field(RunLoop& loop, std::uint64_t rx, V types::RxState::*field, V value, Pipeline&& to_pipeline) {
  auto& receivers = loop.radio.state.receivers;
  if (rx >= receivers.size()) return false;
  receivers[rx].*field = value;
  if (rx == 0) to_pipeline(loop.rx);
  return true;
}

// The receiver's preset edges for its mode and click-tune offset, when it has a preset and the
// mode has a table.
bool follow_preset(types::RxState& r) {
  if (!r.filter) return false;
  const auto table = types::filter_presets_for_mode(r.mode, r.click_tune_offset);
  if (!table) return false;
  const auto& entry = (*table)[*r.filter];
  r.filter_low = entry.low;
  r.filter_high = entry.high;
  return true;
}

void set_compressors(RunLoop& loop) {
  const types::TxState& t = loop.radio.state.tx;
  loop.tx.set_spectral_enabled(t.compressor_enabled && t.compressor_mode == types::CompressorMode::Spectral);
  loop.tx.set_compressor_enabled(t.compressor_enabled && t.compressor_mode == types::CompressorMode::Legacy);
}

bool full_tx(const RunLoop& loop) { return std::holds_alternative<TxPipeline::Full>(loop.tx.variant()); }

std::uint8_t tune_drive(std::uint8_t percent) {
  const double d = std::round(static_cast<double>(percent) / 100.0 * 255.0);
  return static_cast<std::uint8_t>(clamp_total(d, 0.0, 255.0));
}

runtime::Task<void> set_tx_drive_cmd(RunLoop& loop, std::uint8_t drive) {
  types::TxState& t = loop.radio.state.tx;
  if (t.tune_enabled) {
    // The carrier stays at tune power; TUNE's end brings this drive back.
    t.original_drive = drive;
  } else {
    set_tx_drive(loop.radio, drive);
    loop.tx.set_drive(drive / 255.0);
  }
  co_await send_link(loop, Command::SetDrive{drive});
  TAMRIX_DEBUG(kRadioTarget, "[TX] Drive set to {} ({:.1f}%)", drive, drive / 255.0 * 100.0);
}

runtime::Task<void> set_attenuation_cmd(RunLoop& loop, std::uint8_t db) {
  loop.radio.state.link_only.attenuation_db = db;
  co_await send_link(loop, Command::SetAttenuation{db});
  TAMRIX_DEBUG(kRadioTarget, "[RX] Attenuation set to {} dB", db);
}

runtime::Task<void> set_rf_gain_cmd(RunLoop& loop, std::uint8_t percent) {
  const auto lna = static_cast<std::uint8_t>(std::min<unsigned>(percent, 100) * 60 / 100);
  loop.radio.state.link_only.lna_gain = lna;
  co_await send_link(loop, Command::SetLnaGain{lna});
  TAMRIX_DEBUG(kRadioTarget, "[RX] RF gain set to {}% (HL2 LNA {}/60)", percent, lna);
}

runtime::Task<void> restart_audio_output(RunLoop& loop, std::optional<std::string> device) {
  loop.radio.audio_output_device = std::move(device);
  if (loop.headless_sink) {
    TAMRIX_DEBUG(kRadioTarget, "Ignoring SetAudioOutputDevice in headless mode");
    co_return;
  }
  // The old threads let their cards go first, so switching back to a card that takes one user
  // at a time works.
  loop.playback.reset();
  for (auto& control : loop.audio_thread_controls) {
    auto releasing = control.stop_and_wait(kAudioReleaseWait);
    (void)co_await std::move(releasing);
  }
  loop.audio_thread_controls.clear();
  auto starting = loop.options.start_playback(loop.radio.audio_output_device, loop.sidetone);
  PlaybackStart started = co_await std::move(starting);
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

// An arm that awaits the link or a thread hands its work back; the others finish in the arm.
using Handling = std::optional<runtime::Task<void>>;
Handling none() { return std::nullopt; }

Handling dispatch(RunLoop& loop, const types::RadioCommand& command) {
  Radio& radio = loop.radio;
  RadioState& st = radio.state;
  types::TxState& tx = st.tx;
  auto& receivers = st.receivers;
  RxPipeline* dual = loop.dual ? &*loop.dual : nullptr;

  return std::visit(
      Overload{
          // Handled before the dispatch.
          [&](const cmd::ApplyRxState&) { return none(); },
          [&](const cmd::ApplyTxState&) { return none(); },
          [&](const cmd::Stop&) { return none(); },

          // Commands that have nothing to do on this radio.
          [&](const cmd::SetRxAudioSource&) { return none(); },
          [&](const cmd::SetClientTxDsp&) { return none(); },
          [&](const cmd::StartIqCalibration&) { return none(); },
          [&](const cmd::ResetIqCalibration&) { return none(); },
          [&](const cmd::SetCompactIq&) { return none(); },
          [&](const cmd::ResetSettings&) { return none(); },
          [&](const cmd::SetWaterfallPalette&) { return none(); },
          [&](const cmd::SetSpectrumSmoothing&) { return none(); },
          [&](const cmd::SetSpectrumGamma&) { return none(); },

          // Receiver setters.
          [&](const cmd::SetNrMode& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nr_mode, c.mode,
                                   [&](RxPipeline& p) { p.set_nr_mode(c.mode); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NR mode set to {}", c.rx, c.mode);
            return none();
          },
          [&](const cmd::SetNrReduction& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nr_reduction, c.factor,
                                   [&](RxPipeline& p) { p.set_nr_reduction(c.factor); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NR reduction set to {:.1f}", c.rx, c.factor);
            return none();
          },
          [&](const cmd::SetNrStrength& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nr_strength, c.strength,
                                   [&](RxPipeline& p) { p.set_nr_strength(c.strength); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NR strength set to {:.2f}", c.rx, c.strength);
            return none();
          },
          [&](const cmd::SetNrReleaseMs& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nr_release_ms, c.ms,
                                   [&](RxPipeline& p) { p.set_nr_release_ms(c.ms); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NR release set to {} ms", c.rx, c.ms);
            return none();
          },
          [&](const cmd::SetNrThresholdDb& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nr_threshold_db, c.db,
                                   [&](RxPipeline& p) { p.set_nr_threshold_db(c.db); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NR threshold set to {:.1f} dB", c.rx, c.db);
            return none();
          },
          [&](const cmd::SetNrKneeDb& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nr_knee_db, c.db,
                                   [&](RxPipeline& p) { p.set_nr_knee_db(c.db); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NR knee set to {:.1f} dB", c.rx, c.db);
            return none();
          },
          [&](const cmd::SetNbEnabled& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nb_enabled, c.enabled,
                                   [&](RxPipeline& p) { p.set_nb_enabled(c.enabled); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NB {}", c.rx, on_off(c.enabled));
            return none();
          },
          [&](const cmd::SetNbThreshold& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::nb_threshold, c.threshold,
                                   [&](RxPipeline& p) { p.set_nb_threshold(c.threshold); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] NB threshold set to {:.2f}", c.rx, c.threshold);
            return none();
          },
          [&](const cmd::SetAnfEnabled& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::anf_enabled, c.enabled,
                                   [&](RxPipeline& p) { p.set_anf_enabled(c.enabled); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] ANF {}", c.rx, on_off(c.enabled));
            return none();
          },
          [&](const cmd::SetAgc& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::agc_mode, c.mode,
                                   [&](RxPipeline& p) { p.set_agc_mode(c.mode); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] AGC mode set to {}", c.rx, c.mode);
            return none();
          },
          [&](const cmd::SetAgcDecay& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::agc_decay_ms, c.decay_ms,
                                   [&](RxPipeline& p) { p.set_agc_decay_ms(c.decay_ms); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] AGC decay set to {} ms", c.rx, c.decay_ms);
            return none();
          },
          [&](const cmd::SetAgcTarget& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::agc_target_db, c.target_db,
                                   [&](RxPipeline& p) { p.set_agc_target(c.target_db); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] AGC target set to {} dBFS", c.rx, c.target_db);
            return none();
          },
          [&](const cmd::SetAgcFixedGain& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::gain_db, c.gain_db,
                                   [&](RxPipeline& p) { p.set_agc_fixed_gain(c.gain_db); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] AGC fixed gain set to {:.1f} dB", c.rx, c.gain_db);
            return none();
          },
          [&](const cmd::SetSuperhetEnabled& c) {
            if (set_receiver_field(loop, c.rx, &types::RxState::superhet_enabled, c.enabled,
                                   [&](RxPipeline& p) { p.set_superhet_enabled(c.enabled); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] Superhet emulator {}", c.rx, on_off(c.enabled));
            return none();
          },
          [&](const cmd::SetSuperhetStrength& c) {
            const float s = clamp_total(c.strength, 0.0f, 1.0f);
            if (set_receiver_field(loop, c.rx, &types::RxState::superhet_strength, s,
                                   [&](RxPipeline& p) { p.set_superhet_strength(s); }))
              TAMRIX_DEBUG(kRadioTarget, "[RX{}] Superhet strength set to {:.2f}", c.rx, s);
            return none();
          },

          // Receive filters.
          [&](const cmd::SetRxFilter& c) {
            set_rx_filter(radio, c.rx, c.low, c.high);
            if (c.rx == 0) {
              loop.rx.set_filter(c.low, c.high);
              if (dual) dual->set_filter(c.low, c.high);
            }
            return none();
          },
          [&](const cmd::SetRxFilterPreset& c) {
            if (c.rx >= receivers.size()) return none();
            types::RxState& r = receivers[c.rx];
            const auto table = types::filter_presets_for_mode(r.mode, r.click_tune_offset);
            if (!table) return none();
            const auto& entry = (*table)[c.filter];
            r.filter_low = entry.low;
            r.filter_high = entry.high;
            r.filter = c.filter;
            if (c.rx == 0) loop.rx.set_filter(entry.low, entry.high);
            send_event(radio, ev::RxFilter{c.rx, entry.low, entry.high});
            TAMRIX_DEBUG(kRadioTarget, "[RX{}] Filter preset {} ({} to {} Hz)", c.rx, c.filter, entry.low, entry.high);
            return none();
          },
          [&](const cmd::SetRxFilterCustom& c) {
            if (c.rx >= receivers.size()) return none();
            receivers[c.rx].filter_low = c.low;
            receivers[c.rx].filter_high = c.high;
            if (c.rx == 0) loop.rx.set_filter(c.low, c.high);
            send_event(radio, ev::RxFilter{c.rx, c.low, c.high});
            TAMRIX_DEBUG(kRadioTarget, "[RX{}] Custom filter {} to {} Hz", c.rx, c.low, c.high);
            return none();
          },
          [&](const cmd::SetRxFilterSize& c) {
            st.rx_filter_size = static_cast<std::uint16_t>(types::length(c.value));
            loop.rx.set_filter_size(st.rx_filter_size);
            TAMRIX_DEBUG(kRadioTarget, "[RX] Filter size set to {} taps", st.rx_filter_size);
            return none();
          },
          [&](const cmd::SetCwPitch& c) {
            for (std::size_t i = 0; i < receivers.size(); ++i) {
              types::RxState& r = receivers[i];
              r.cw_pitch = c.value;
              if (i == 0) loop.rx.set_cw_pitch(c.value);
              if (follow_preset(r) && i == 0) loop.rx.set_filter(r.filter_low, r.filter_high);
            }
            loop.tx.set_cw_pitch(c.value);
            if (loop.sidetone) loop.sidetone->frequency_hz.store(c.value);
            TAMRIX_DEBUG(kRadioTarget, "CW pitch set to {} Hz", c.value);
            return none();
          },
          [&](const cmd::SetClickTuneOffset& c) {
            for (std::size_t i = 0; i < receivers.size(); ++i) {
              types::RxState& r = receivers[i];
              r.click_tune_offset = c.value;
              if (follow_preset(r) && i == 0) loop.rx.set_filter(r.filter_low, r.filter_high);
            }
            TAMRIX_DEBUG(kRadioTarget, "Click tune offset set to {} Hz", c.value);
            return none();
          },

          // Other receive commands. The pipeline-only values are kept so that a rebuild puts
          // them back.
          [&](const cmd::SetRxEqEnabled& c) {
            if (c.rx == 0) {
              loop.rx.set_eq_enabled(c.enabled);
              st.pipeline_only.rx_eq_enabled = c.enabled;
            }
            TAMRIX_DEBUG(kRadioTarget, "[RX{}] RX EQ {}", c.rx, on_off(c.enabled));
            return none();
          },
          [&](const cmd::SetRxEqGains& c) {
            if (c.rx == 0) {
              loop.rx.set_eq_gains(c.low_db, c.mid_db, c.high_db);
              st.pipeline_only.rx_eq_gains_db = std::array<double, 3>{c.low_db, c.mid_db, c.high_db};
            }
            return none();
          },
          [&](const cmd::SetRxFreqShift& c) {
            if (c.rx == 0 && loop.rx.is_full()) {
              loop.rx.set_freq_shift(c.offset_hz);
              st.pipeline_only.rx_freq_shift_hz = c.offset_hz;
            }
            return none();
          },
          [&](const cmd::SetSquelch& c) {
            const auto p = static_cast<std::uint8_t>(std::min<unsigned>(c.value, 100));
            for (auto& r : receivers) types::apply_squelch_percent(r, c.value);
            loop.rx.set_squelch(receivers[0].squelch_enabled, receivers[0].squelch_level);
            if (dual) dual->set_squelch(receivers[0].squelch_enabled, receivers[0].squelch_level);
            send_event(radio, ev::SquelchLevel{p});
            TAMRIX_DEBUG(kRadioTarget, "[RX] squelch set to {}%", p);
            return none();
          },
          [&](const cmd::SetRxAttenuation& c) { return Handling{set_attenuation_cmd(loop, c.value)}; },
          [&](const cmd::SetRfGain& c) { return Handling{set_rf_gain_cmd(loop, c.value)}; },
          [&](const cmd::SetVolume& c) {
            radio.volume = clamp_total(c.value, 0.0, 1.0);
            return none();
          },
          [&](const cmd::SetOutOfPhase& c) {
            radio.out_of_phase = c.value;
            return none();
          },
          [&](const cmd::SetAdcGainCalibration& c) {
            radio.adc_gain_calibration = c.value;
            return none();
          },

          // Transmit setters.
          [&](const cmd::SetTxAudioGain& c) {
            tx.tx_audio_gain_db = clamp_total(c.value, -40.0, 40.0);
            return none();
          },
          [&](const cmd::SetMicGain& c) {
            tx.mic_gain_db = clamp_total(c.value, -10.0, 40.0);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Mic gain set to {} dB", tx.mic_gain_db);
            return none();
          },
          [&](const cmd::SetMicAutoGain& c) {
            tx.mic_auto_gain = c.value;
            loop.tx.set_mic_auto_gain(c.value);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Mic auto gain {}", on_off(c.value));
            return none();
          },
          [&](const cmd::SetTxFilter& c) {
            tx.filter_low = c.low;
            tx.filter_high = c.high;
            loop.tx.set_tx_filter(c.low, c.high);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Filter {} to {} Hz", c.low, c.high);
            return none();
          },
          [&](const cmd::SetTxFilterSize& c) {
            st.tx_filter_size = static_cast<std::uint16_t>(types::length(c.value));
            loop.tx.set_tx_filter_size(st.tx_filter_size);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Filter size set to {} taps", st.tx_filter_size);
            return none();
          },
          [&](const cmd::SetCwRiseTimeMs& c) {
            tx.cw_rise_time_ms = c.value;
            loop.tx.set_cw_rise_time(static_cast<double>(c.value));
            TAMRIX_DEBUG(kRadioTarget, "CW rise time set to {} ms", c.value);
            return none();
          },
          [&](const cmd::SetCessb& c) {
            tx.cessb_enabled = c.value;
            loop.tx.set_cessb(c.value);
            TAMRIX_DEBUG(kRadioTarget, "[TX] CESSB {}", on_off(c.value));
            return none();
          },
          [&](const cmd::SetCompressorThreshold& c) {
            tx.compressor_threshold_db = c.value;
            if (full_tx(loop)) loop.tx.set_compressor_threshold(c.value);
            return none();
          },
          [&](const cmd::SetCompressorRatio& c) {
            tx.compressor_ratio = c.value;
            if (full_tx(loop)) loop.tx.set_compressor_ratio(c.value);
            return none();
          },
          [&](const cmd::SetFmDeviation& c) {
            loop.tx.set_fm_deviation(c.value);
            st.pipeline_only.fm_deviation_hz = c.value;
            return none();
          },
          [&](const cmd::SetCarrierLevel& c) {
            loop.tx.set_carrier_level(c.value);
            st.pipeline_only.carrier_level = c.value;
            return none();
          },
          [&](const cmd::SetAlcEnabled& c) {
            loop.tx.set_alc_enabled(c.value);
            st.pipeline_only.alc_enabled = c.value;
            return none();
          },
          [&](const cmd::SetAlcMaxLevel& c) {
            if (full_tx(loop)) loop.tx.set_alc_max_level(c.value);
            st.pipeline_only.alc_max_level_db = c.value;
            return none();
          },
          [&](const cmd::SetVoxThreshold& c) {
            loop.tx.set_vox_threshold_db(c.value);
            st.pipeline_only.vox_threshold_db = c.value;
            TAMRIX_DEBUG(kRadioTarget, "[TX] VOX threshold set to {:.1f} dB", c.value);
            return none();
          },
          [&](const cmd::SetVoxHangMs& c) {
            loop.tx.set_vox_hang_ms(static_cast<double>(c.value));
            st.pipeline_only.vox_hang_ms = c.value;
            TAMRIX_DEBUG(kRadioTarget, "[TX] VOX hang time set to {} ms", c.value);
            return none();
          },
          [&](const cmd::SetEqEnabled& c) {
            tx.eq_enabled = c.value;
            loop.tx.set_eq_enabled(c.value);
            TAMRIX_DEBUG(kRadioTarget, "[TX] EQ {}", on_off(c.value));
            return none();
          },
          [&](const cmd::SetEqGains& c) {
            tx.eq_low_db = c.low_db;
            tx.eq_mid_db = c.mid_db;
            tx.eq_high_db = c.high_db;
            loop.tx.set_eq_gains(c.low_db, c.mid_db, c.high_db);
            TAMRIX_DEBUG(kRadioTarget, "[TX] EQ gains: low={:.1f} mid={:.1f} high={:.1f} dB", c.low_db, c.mid_db,
                         c.high_db);
            return none();
          },
          [&](const cmd::SetLevelerEnabled& c) {
            tx.leveler_enabled = c.value;
            loop.tx.set_leveler(c.value, tx.leveler_target_db, tx.leveler_max_gain_db);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Leveler {}", on_off(c.value));
            return none();
          },
          [&](const cmd::SetLevelerTarget& c) {
            tx.leveler_target_db = c.value;
            if (tx.leveler_enabled) loop.tx.set_leveler(true, c.value, tx.leveler_max_gain_db);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Leveler target set to {:.1f} dBFS", c.value);
            return none();
          },
          [&](const cmd::SetLevelerMaxGain& c) {
            tx.leveler_max_gain_db = c.value;
            if (tx.leveler_enabled) loop.tx.set_leveler(true, tx.leveler_target_db, c.value);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Leveler max gain set to {:.1f} dB", c.value);
            return none();
          },
          [&](const cmd::SetCompressorEnabled& c) {
            tx.compressor_enabled = c.value;
            set_compressors(loop);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Compressor {} (mode={})", on_off(c.value), tx.compressor_mode);
            return none();
          },
          [&](const cmd::SetCompressorMode& c) {
            tx.compressor_mode = c.value;
            set_compressors(loop);
            TAMRIX_DEBUG(kRadioTarget, "[TX] Compressor mode = {}", c.value);
            return none();
          },
          [&](const cmd::SetSpectralCompressorSettings& c) {
            tx.spectral_compressor = c.value;
            loop.tx.set_spectral_compressor(c.value);
            const auto& s = c.value;
            TAMRIX_DEBUG(kRadioTarget,
                         "[TX] Spectral compressor settings updated (preset={}, anchors={}, pre={:.1f} dB, "
                         "post={:.1f} dB, eq={})",
                         s.preset, s.anchor_count, s.pre_gain_db, s.post_gain_db, s.eq_enabled);
            return none();
          },
          [&](const cmd::SetSwrProtectionEnabled& c) {
            tx.swr_protect_enabled = c.value;
            if (!c.value) {
              radio.swr_over_since_ms.reset();
              radio.swr_tripped = false;
            }
            TAMRIX_INFO(kRadioTarget, "[TX] SWR protection {}", on_off(c.value));
            return none();
          },
          [&](const cmd::SetSwrProtectionThreshold& c) {
            tx.swr_protect_threshold = clamp_total(c.value, 1.5, 99.0);
            TAMRIX_INFO(kRadioTarget, "[TX] SWR protection threshold = {:.2f}", tx.swr_protect_threshold);
            return none();
          },
          [&](const cmd::SetSwrProtectionDwellMs& c) {
            tx.swr_protect_dwell_ms = std::clamp<std::uint32_t>(c.value, 10, 5000);
            TAMRIX_INFO(kRadioTarget, "[TX] SWR protection dwell = {} ms", tx.swr_protect_dwell_ms);
            return none();
          },
          [&](const cmd::SetMonitorEnabled& c) {
            tx.monitor_enabled = c.value;
            TAMRIX_DEBUG(kRadioTarget, "[TX] monitor {}", on_off(c.value));
            return none();
          },
          [&](const cmd::SetMonitorVolume& c) {
            tx.monitor_volume_pct = clamp_total(c.value, 0.0f, 100.0f);
            return none();
          },

          // Drive and tune power.
          [&](const cmd::SetTxDrive& c) { return Handling{set_tx_drive_cmd(loop, c.value)}; },
          [&](const cmd::SetTunePower& c) {
            const auto p = static_cast<std::uint8_t>(std::min<unsigned>(c.value, 100));
            tx.tune_power = p;
            if (tx.tune_enabled) {
              tx.drive = tune_drive(p);
              loop.tx.set_drive(tx.drive / 255.0);
            }
            send_event(radio, ev::TunePower{p});
            TAMRIX_DEBUG(kRadioTarget, "[TUNE] Power level set to {}%", p);
            return none();
          },

          // Modes, rate and profile.
          [&](const cmd::SetRxMode& c) { return Handling{switch_rx_mode(loop, c.rx, c.mode)}; },
          [&](const cmd::SetTxMode& c) { return Handling{switch_tx_mode(loop, c.value)}; },
          [&](const cmd::SetSampleRate& c) { return Handling{change_sample_rate(loop, c.value)}; },
          [&](const cmd::SetDspProfile& c) { return Handling{change_dsp_profile(loop, c.value)}; },

          // The transmitter's edges (sequencing.cpp) and the keyer (keyer_loop.cpp).
          [&](const cmd::SetPtt& c) { return Handling{ptt_command(loop, c.value)}; },
          [&](const cmd::SetTune& c) { return Handling{tune_command(loop, c.value)}; },
          [&](const cmd::SetCwKey& c) { return Handling{cw_key_command(loop, c.value)}; },
          [&](const cmd::SetVoxEnabled& c) { return Handling{vox_enabled_command(loop, c.value)}; },
          [&](const cmd::SetKeyerEnabled& c) {
            keyer_enabled_command(loop, c.value);
            return none();
          },
          [&](const cmd::SetKeyerPractice& c) {
            keyer_practice_command(loop, c.value);
            return none();
          },
          [&](const cmd::SetKeyerSpeed& c) {
            keyer_speed_command(loop, c.value);
            return none();
          },
          [&](const cmd::SetKeyerConfig& c) {
            keyer_config_command(loop, c.value);
            return none();
          },
          [&](const cmd::SendCwMacro& c) {
            send_cw_macro(loop, c.value);
            return none();
          },
          [&](const cmd::SendCwText& c) {
            send_cw_text(loop, c.value);
            return none();
          },
          [&](const cmd::AbortCwMacro&) {
            abort_cw_macro(loop);
            return none();
          },
          [&](const cmd::KeyerPaddleEvent& c) {
            keyer_paddle_event(loop, c.value);
            return none();
          },

          // Sound devices.
          [&](const cmd::SetAudioOutputDevice& c) { return Handling{restart_audio_output(loop, c.value)}; },
          [&](const cmd::SetAudioInputDevice& c) {
            radio.audio_input_device = c.value;
            TAMRIX_INFO(kRadioTarget, "Audio input device set to {} (effective on next PTT)", debug_name(c.value));
            return none();
          },

          // Frequencies and VFOs.
          [&](const cmd::SetRxFrequency& c) { return Handling{tune_receiver(loop, c.rx, c.freq)}; },
          [&](const cmd::SetQrgOffset& c) { return Handling{set_qrg_offset(loop, c.value)}; },
          [&](const cmd::SetActiveVfo& c) {
            st.vfo.active_vfo = c.value;
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::ToggleSplit& c) {
            st.vfo.split = c.value;
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::VfoEqualize&) {
            if (st.vfo.active_vfo == types::Vfo::B)
              st.vfo.vfo_a_hz = st.vfo.vfo_b_hz;
            else
              st.vfo.vfo_b_hz = st.vfo.vfo_a_hz;
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::VfoSwap&) {
            std::swap(st.vfo.vfo_a_hz, st.vfo.vfo_b_hz);
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::VfoReverse& c) {
            st.vfo.reverse = c.value;
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::SetRit& c) {
            st.vfo.rit_enabled = c.enabled;
            st.vfo.rit_hz = std::clamp(c.offset_hz, -kMaxRitXitHz, kMaxRitXitHz);
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::SetXit& c) {
            st.vfo.xit_enabled = c.enabled;
            st.vfo.xit_hz = std::clamp(c.offset_hz, -kMaxRitXitHz, kMaxRitXitHz);
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::SetVfoAFrequency& c) {
            st.vfo.vfo_a_hz = c.value;
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::SetVfoBFrequency& c) {
            st.vfo.vfo_b_hz = c.value;
            return Handling{push_vfo_frequencies(loop)};
          },
          [&](const cmd::SetDualWatch& c) { return Handling{set_dual_watch(loop, c.value)}; },

          // Transmit loop and microphone capture.
          [&](const cmd::CaptureMicInput& c) { return Handling{capture_mic_input(loop, c.duration_ms)}; },
          [&](const cmd::TxLoopRecordStart& c) { return Handling{tx_loop_record_start(loop, c.max_seconds)}; },
          [&](const cmd::TxLoopRecordStop&) {
            tx_loop_record_stop(loop);
            return none();
          },
          [&](const cmd::LoadTxLoopBuffer& c) {
            load_tx_loop_buffer(loop, c.samples, c.sample_rate);
            return none();
          },
          [&](const cmd::TxLoopPlayStart& c) { return Handling{tx_loop_play_start(loop, c.transmit, c.repeat)}; },
          [&](const cmd::TxLoopPlayStop&) { return Handling{tx_loop_play_stop(loop)}; },
      },
      command.base());
}

// The class follow-up: the state events the command's class calls for, and the second receiver
// following receiver 0.
void follow_up(RunLoop& loop, CommandSides sides) {
  Radio& radio = loop.radio;
  if (sides.receive_side) {
    emit_rx_state_event(radio, std::nullopt);
    if (loop.dual) apply_rx_state_to_pipeline(*loop.dual, radio.state.receivers.at(0), radio.state.rx_filter_size);
  }
  if (sides.transmit_side) emit_tx_state_event(radio, std::nullopt);
}

}  // namespace

runtime::Task<void> resend_link_settings(RunLoop& loop) {
  const LinkOnlySettings s = loop.radio.state.link_only;
  if (s.attenuation_db) co_await send_link(loop, Command::SetAttenuation{*s.attenuation_db});
  if (s.lna_gain) co_await send_link(loop, Command::SetLnaGain{*s.lna_gain});
}

std::uint8_t drive_word(const types::TxState& t) noexcept { return t.original_drive.value_or(t.drive); }

runtime::Task<void> follow_drive_word(RunLoop& loop, std::uint8_t before) {
  const std::uint8_t now = drive_word(loop.radio.state.tx);
  if (now == before) co_return;
  co_await send_link(loop, Command::SetDrive{now});
  TAMRIX_DEBUG(kRadioTarget, "[TX] Drive set to {} ({:.1f}%)", now, now / 255.0 * 100.0);
}

runtime::Task<CommandOutcome> handle_command(RunLoop& loop, const types::RadioCommand& command) {
  Radio& radio = loop.radio;
  const bool stale_press = stale_paddle_press(loop, command);
  if (loop.queued_before_release > 0) {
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
  // A radio that has gone quiet is not keyed again until it is heard.
  if (keys_on(command) && radio_silent(loop, Clock::now())) {
    TAMRIX_WARN(kRadioTarget, "Key-on refused: the radio is silent");
    if (command.is<cmd::SetPtt>()) send_event(radio, ev::Ptt{false});
    if (command.is<cmd::SetTune>()) send_event(radio, ev::Tune{false});
    co_return CommandOutcome::Continue;
  }

  if (command.is<cmd::Stop>()) {
    TAMRIX_DEBUG(kRadioTarget, "Stop command received");
    co_await unkey_transmitter(loop);
    co_await send_link(loop, Command::Stop{});
    loop.stop_requested = true;
    co_return CommandOutcome::Stop;
  }

  // The whole-state arms send their own events, with the sender's origin, when they apply.
  const Clock::time_point now = Clock::now();
  if (auto* a = command.get_if<cmd::ApplyRxState>()) {
    loop.limiter.apply_rx_state(radio, a->rx, a->state, loop.rx, loop.dual ? &*loop.dual : nullptr, now);
    co_return CommandOutcome::Continue;
  }
  if (auto* a = command.get_if<cmd::ApplyTxState>()) {
    const std::uint8_t word = drive_word(radio.state.tx);
    loop.limiter.apply_tx_state(radio, a->value, loop.tx, now);
    co_await follow_drive_word(loop, word);
    co_return CommandOutcome::Continue;
  }

  const CommandSides sides = classify_radio_command(command);
  Handling pending = dispatch(loop, command);
  if (pending) {
    runtime::Task<void> task = std::move(*pending);
    co_await std::move(task);
  }
  follow_up(loop, sides);
  co_return CommandOutcome::Continue;
}

}  // namespace tamrix::radio::run_detail
