#include "tamrix/radio/state_apply.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <variant>

#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/dsp/rx/rx_chain.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio {

using types::Mode;
namespace cmd = types::cmd;

namespace {

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLo = std::numeric_limits<std::int32_t>::min();
  constexpr double kHi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, kLo, kHi));
}

template <class... Alts>
bool is_one_of(const types::RadioCommand& c) {
  return (c.is<Alts>() || ...);
}

}  // namespace

void send_event(Radio& radio, RadioEvent event) { (void)radio.event_tx.try_send(std::move(event)); }

std::pair<double, double> default_passband(Mode mode) {
  const auto pb = dsp::default_passband(mode);
  return {pb.low_hz, pb.high_hz};
}

std::pair<std::int32_t, std::int32_t> default_passband_i32(Mode mode) {
  const auto [lo, hi] = default_passband(mode);
  return {saturate_i32(lo), saturate_i32(hi)};
}

void set_rx_mode(Radio& radio, std::uint64_t rx, Mode mode) {
  auto& receivers = radio.state.receivers;
  if (rx >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "set_rx_mode: RX {} out of range (max {})", rx, receivers.size());
    return;
  }
  const auto [low, high] = default_passband_i32(mode);
  receivers[rx].mode = mode;
  receivers[rx].filter_low = low;
  receivers[rx].filter_high = high;
  send_event(radio, ev::RxMode{rx, mode});
  send_event(radio, ev::RxFilter{rx, low, high});
  TAMRIX_DEBUG(kRadioTarget, "RX {} mode set to {}", rx, mode);
}

void set_rx_frequency(Radio& radio, std::uint64_t rx, std::uint64_t hz) {
  auto& receivers = radio.state.receivers;
  if (rx >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "set_rx_frequency: RX {} out of range (max {})", rx, receivers.size());
    return;
  }
  receivers[rx].frequency = hz;
  send_event(radio, ev::RxFrequency{rx, hz});
  TAMRIX_DEBUG(kRadioTarget, "RX {} frequency set to {} Hz", rx, hz);
}

void set_rx_filter(Radio& radio, std::uint64_t rx, std::int32_t low, std::int32_t high) {
  auto& receivers = radio.state.receivers;
  if (rx >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "set_rx_filter: RX {} out of range (max {})", rx, receivers.size());
    return;
  }
  receivers[rx].filter_low = low;
  receivers[rx].filter_high = high;
  send_event(radio, ev::RxFilter{rx, low, high});
  TAMRIX_DEBUG(kRadioTarget, "RX {} filter set to {} - {} Hz", rx, low, high);
}

void set_tx_drive(Radio& radio, std::uint8_t drive) {
  radio.state.tx.drive = drive;
  TAMRIX_DEBUG(kRadioTarget, "TX drive set to {}", drive);
}

void set_ptt(Radio& radio, bool on) {
  radio.state.tx.ptt = on;
  send_event(radio, ev::Ptt{on});
  TAMRIX_DEBUG(kRadioTarget, "PTT {}", on ? "ON" : "OFF");
}

void emit_rx_state_event(Radio& radio, std::optional<types::ChangeOrigin> origin) {
  if (radio.state.receivers.empty()) return;
  types::RxState copy = radio.state.receivers[0];
  copy.origin = origin;
  send_event(radio, ev::RxState{origin, std::move(copy)});
}

void emit_tx_state_event(Radio& radio, std::optional<types::ChangeOrigin> origin) {
  types::TxState copy = radio.state.tx;
  copy.origin = origin;
  send_event(radio, ev::TxState{std::move(copy)});
}

void emit_vfo_event(Radio& radio) { send_event(radio, ev::VfoChanged{radio.state.vfo}); }

void publish_all_receivers(Radio& radio) {
  const auto& receivers = radio.state.receivers;
  for (std::uint64_t i = 0; i < receivers.size(); ++i) {
    send_event(radio, ev::RxFrequency{i, receivers[i].frequency});
    send_event(radio, ev::RxMode{i, receivers[i].mode});
    send_event(radio, ev::RxFilter{i, receivers[i].filter_low, receivers[i].filter_high});
  }
  emit_vfo_event(radio);
}

void resolve_vfos(RadioState& state) {
  const VfoState& v = state.vfo;
  const std::uint64_t rx_hz = v.rx_frequency();
  const std::uint64_t tx_hz = v.tx_frequency();
  if (!state.receivers.empty()) state.receivers[0].frequency = rx_hz;
  state.tx.frequency = tx_hz;
  TAMRIX_DEBUG(kRadioTarget, "VFO resolved: RX={} TX={} (split={}, rit={}/{}, xit={}/{}, rev={})", rx_hz, tx_hz,
               v.split, v.rit_enabled, v.rit_hz, v.xit_enabled, v.xit_hz, v.reverse);
}

VfoFrequencies apply_vfo_change(Radio& radio, RxPipeline& rx, TxPipeline& tx, spectrum::SpectrumProcessor& rx_spectrum,
                                spectrum::SpectrumProcessor& tx_spectrum) {
  resolve_vfos(radio.state);
  const VfoFrequencies f{radio.state.vfo.rx_frequency(), radio.state.vfo.tx_frequency()};
  if (auto* full = std::get_if<RxPipeline::Full>(&rx.variant())) full->frequency_hz = f.rx_hz;
  rx_spectrum.center_hz = f.rx_hz;
  if (auto* full = std::get_if<TxPipeline::Full>(&tx.variant())) full->dsp.frequency_hz = f.tx_hz;
  tx_spectrum.center_hz = f.tx_hz;
  send_event(radio, ev::RxFrequency{0, f.rx_hz});
  emit_vfo_event(radio);
  return f;
}

bool update_tx_meters(Radio& radio, const StatusWords& words, const protocol::Protocol1Status& status, double alc_db,
                      double alc_gr_db, double mic_db) {
  const auto since = std::chrono::steady_clock::now() - radio.created_at;
  const double now_ms = std::chrono::duration<double, std::milli>(since).count();
  return update_tx_meters_at(radio, words, status, alc_db, alc_gr_db, mic_db, now_ms);
}

bool update_tx_meters_at(Radio& radio, const StatusWords& words, const protocol::Protocol1Status& status,
                         double alc_db, double alc_gr_db, double mic_db, double now_ms) {
  const double f = words.forward;
  const double r = words.reflected;
  double swr = 1.0;
  if (words.forward != 0) {
    const double rho = std::min(r / f, 0.95);
    swr = std::clamp((1.0 + rho) / (1.0 - rho), 1.0, 99.0);
  }
  const double forward_w = 5.0 * (f / 3800.0) * (f / 3800.0);
  const double reflected_w = 5.0 * (r / 3800.0) * (r / 3800.0);
  const double supply = words.supply / 800.0;
  const types::TxMeterReadings snapshot =
      radio.tx_meters.update({forward_w, reflected_w, swr, alc_db, alc_gr_db, mic_db, supply}, now_ms);

  const types::TxState& tx = radio.state.tx;
  bool holding = false;
  if (!tx.ptt || !tx.swr_protect_enabled) {
    radio.swr_over_since_ms.reset();
    radio.swr_tripped = false;
  } else if (radio.swr_tripped) {
    holding = true;
  } else if (forward_w > 0.5 && swr > tx.swr_protect_threshold) {
    if (!radio.swr_over_since_ms) radio.swr_over_since_ms = now_ms;
    const double over_ms = std::floor(std::max(0.0, now_ms - *radio.swr_over_since_ms));
    if (over_ms >= tx.swr_protect_dwell_ms) {
      const double threshold = tx.swr_protect_threshold;
      send_event(radio, ev::SwrTrip{swr, threshold});
      TAMRIX_WARN(kRadioTarget, "[SWR PROTECT] SWR={:.1f} > {:.1f} for ≥{} ms — cutting TX", swr, threshold,
                  tx.swr_protect_dwell_ms);
      radio.swr_tripped = true;
      holding = true;
      // Cut here rather than wait behind a full command queue; the queued command only
      // makes sure the rest of the loop sees PTT off too.
      set_ptt(radio, false);
      (void)radio.command_tx.try_send(types::RadioCommand{cmd::SetPtt{false}});
    }
  } else if (forward_w > 0.5) {
    if (!(snapshot.swr > tx.swr_protect_threshold)) radio.swr_over_since_ms.reset();
  } else {
    radio.swr_over_since_ms.reset();
  }

  send_event(radio, ev::TxMeters{snapshot});
  send_event(radio, ev::LinkStatus{status});
  return holding;
}

CommandSides classify_radio_command(const types::RadioCommand& c) {
  const bool rx_side =
      is_one_of<cmd::ApplyRxState, cmd::SetRxMode, cmd::SetRxFilterPreset, cmd::SetRxFilterCustom,
                cmd::SetRxFilterSize, cmd::SetCwPitch, cmd::SetClickTuneOffset, cmd::SetNrMode, cmd::SetNrReduction,
                cmd::SetNrStrength, cmd::SetNrReleaseMs, cmd::SetNrThresholdDb, cmd::SetNrKneeDb, cmd::SetNbEnabled,
                cmd::SetNbThreshold, cmd::SetAnfEnabled, cmd::SetAgc, cmd::SetAgcDecay, cmd::SetAgcTarget,
                cmd::SetAgcFixedGain, cmd::SetSuperhetEnabled, cmd::SetSuperhetStrength, cmd::SetRxAttenuation>(c);
  const bool tx_side =
      is_one_of<cmd::ApplyTxState, cmd::SetTxMode, cmd::SetTxDrive, cmd::SetTxAudioGain, cmd::SetMicGain,
                cmd::SetMicAutoGain, cmd::SetTxFilter, cmd::SetCwRiseTimeMs, cmd::SetTunePower, cmd::SetCessb,
                cmd::SetCompressorThreshold, cmd::SetCompressorRatio, cmd::SetVoxEnabled, cmd::SetEqEnabled,
                cmd::SetEqGains, cmd::SetLevelerEnabled, cmd::SetLevelerTarget, cmd::SetLevelerMaxGain,
                cmd::SetCompressorEnabled, cmd::SetCompressorMode, cmd::SetSpectralCompressorSettings,
                cmd::SetSwrProtectionEnabled, cmd::SetSwrProtectionThreshold, cmd::SetSwrProtectionDwellMs,
                cmd::SetMonitorEnabled, cmd::SetMonitorVolume>(c);
  return {rx_side, tx_side};
}

}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

using types::RadioCommand;

using tamrix::Overload;

bool is_full(const types::DspProfile& p) { return std::holds_alternative<types::dsp_profile::Full>(p.base()); }

// Wide FM needs the full-precision chain and at least 192 kHz; anything else runs it as FM.
bool wfm_falls_back(const types::DspProfile& p, std::uint32_t rate) { return !(is_full(p) && rate > 191'999); }

std::int32_t clamp_offset(std::int32_t hz) { return std::clamp(hz, -kMaxRitXitHz, kMaxRitXitHz); }

// Receiver 0 and the transmitter to FM, with FM's transmit passband.
void fall_back_to_fm(Radio& radio) {
  set_rx_mode(radio, 0, Mode::FM);
  radio.state.tx.mode = Mode::FM;
  std::tie(radio.state.tx.filter_low, radio.state.tx.filter_high) = default_passband_i32(Mode::FM);
}

// Receiver-indexed commands: the field changes on receiver rx; receiver 0 also drives the pipeline.
template <class Field, class Setter>
void on_receiver(Radio& radio, std::uint64_t rx, Field&& field, Setter&& setter) {
  if (rx >= radio.state.receivers.size()) return;
  field(radio.state.receivers[rx]);
  if (rx == 0) setter();
}

void apply_rx_state_disconnected(Radio& radio, const types::cmd::ApplyRxState& c, RxPipeline& pipeline) {
  auto& receivers = radio.state.receivers;
  const std::uint64_t n = c.rx;
  if (n >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "ApplyRxState: rx {} out of range", n);
  } else {
    types::RxState& current = receivers[n];
    if (c.state.mode != current.mode)
      TAMRIX_WARN(kRadioTarget,
                  "ApplyRxState[{}]: mode change while disconnected ignored — send SetRxMode for the pipeline rebuild",
                  n);
    types::RxState merged = c.state;
    merged.frequency = current.frequency;
    merged.mode = current.mode;
    merged.squelch_enabled = current.squelch_enabled;
    merged.squelch_level = current.squelch_level;
    merged.origin.reset();
    if (merged != current) {
      current = std::move(merged);
      if (n == 0) apply_rx_state_to_pipeline(pipeline, current, radio.state.rx_filter_size);
    }
  }
  emit_rx_state_event(radio, c.state.origin);
}

void apply_tx_state_disconnected(Radio& radio, const types::cmd::ApplyTxState& c, TxPipeline& pipeline) {
  types::TxState& current = radio.state.tx;
  if (c.value.mode != current.mode)
    TAMRIX_WARN(kRadioTarget, "ApplyTxState: mode change while disconnected ignored — send SetTxMode for the pipeline "
                              "rebuild");
  types::TxState merged = c.value;
  merged.frequency = current.frequency;
  merged.mode = current.mode;
  merged.ptt = current.ptt;
  merged.tune_enabled = current.tune_enabled;
  merged.original_mode = current.original_mode;
  merged.original_drive = current.original_drive;
  merged.origin.reset();
  if (merged != current) {
    current = std::move(merged);
    // The whole state now holds what the single pipeline-only commands had set.
    radio.state.pipeline_only.forget_tx_state_fields();
    pipeline.apply_tx_state(current, radio.state.tx_filter_size, tx_cw_pitch(radio.state));
  }
  emit_tx_state_event(radio, c.value.origin);
}

}  // namespace

void apply_state(Radio& radio, const RadioCommand& command, RxPipeline& rxp, TxPipeline& txp,
                 spectrum::SpectrumProcessor& rx_spectrum, spectrum::SpectrumProcessor& tx_spectrum,
                 std::uint32_t sample_rate, std::uint64_t& block_size) {
  RadioState& st = radio.state;
  types::TxState& tx = st.tx;
  auto& receivers = st.receivers;
  auto vfo_change = [&] { apply_vfo_change(radio, rxp, txp, rx_spectrum, tx_spectrum); };
  auto every_receiver = [&](auto&& f) {
    for (auto& r : receivers) f(r);
  };

  std::visit(
      Overload{
          [&](const cmd::ApplyRxState& c) { apply_rx_state_disconnected(radio, c, rxp); },
          [&](const cmd::ApplyTxState& c) { apply_tx_state_disconnected(radio, c, txp); },
          [&](const cmd::SetRxFrequency& c) {
            if (c.rx != 0) return set_rx_frequency(radio, c.rx, c.freq);
            (st.vfo.active_vfo == types::Vfo::B ? st.vfo.vfo_b_hz : st.vfo.vfo_a_hz) = c.freq;
            vfo_change();
          },
          [&](const cmd::SetRxMode& c) {
            if (c.rx >= receivers.size()) return set_rx_mode(radio, c.rx, c.mode);  // warns
            const Mode effective =
                c.mode == Mode::WFM && wfm_falls_back(st.dsp_profile, sample_rate) ? Mode::FM : c.mode;
            set_rx_mode(radio, c.rx, effective);
            if (c.rx != 0) return;
            tx.mode = effective;
            change_rx_mode(rxp, st);
            change_tx_mode(txp, st);
          },
          [&](const cmd::SetRxFilter& c) {
            set_rx_filter(radio, c.rx, c.low, c.high);
            if (c.rx == 0) rxp.set_filter(c.low, c.high);
          },
          [&](const cmd::SetTxMode& c) {
            tx.mode = c.value;
            std::tie(tx.filter_low, tx.filter_high) = default_passband_i32(c.value);
            block_size = c.value == Mode::CWL || c.value == Mode::CWU ? 64 : 1024;
            change_tx_mode(txp, st);
          },
          [&](const cmd::SetTxDrive& c) { set_tx_drive(radio, c.value); },
          [&](const cmd::SetTxAudioGain& c) { tx.tx_audio_gain_db = std::clamp(c.value, -40.0, 40.0); },
          [&](const cmd::SetMicGain& c) { tx.mic_gain_db = std::clamp(c.value, -10.0, 40.0); },
          [&](const cmd::SetMicAutoGain& c) { tx.mic_auto_gain = c.value; },
          [&](const cmd::SetVolume& c) { radio.volume = std::clamp(c.value, 0.0, 1.0); },
          [&](const cmd::SetOutOfPhase& c) { radio.out_of_phase = c.value; },
          [&](const cmd::SetRxFilterPreset& c) {
            if (c.rx >= receivers.size()) return;
            auto& r = receivers[c.rx];
            const auto table = types::filter_presets_for_mode(r.mode, r.click_tune_offset);
            if (!table) return;
            const auto& entry = (*table)[c.filter];
            r.filter_low = entry.low;
            r.filter_high = entry.high;
            r.filter = c.filter;
            send_event(radio, ev::RxFilter{c.rx, entry.low, entry.high});
          },
          [&](const cmd::SetRxFilterCustom& c) {
            if (c.rx >= receivers.size()) return;
            receivers[c.rx].filter_low = c.low;
            receivers[c.rx].filter_high = c.high;
            send_event(radio, ev::RxFilter{c.rx, c.low, c.high});
          },
          [&](const cmd::SetTxFilter& c) {
            tx.filter_low = c.low;
            tx.filter_high = c.high;
            txp.set_tx_filter(c.low, c.high);
          },
          [&](const cmd::SetRxFilterSize& c) {
            st.rx_filter_size = static_cast<std::uint16_t>(types::length(c.value));
            rxp.set_filter_size(types::length(c.value));
          },
          [&](const cmd::SetTxFilterSize& c) {
            st.tx_filter_size = static_cast<std::uint16_t>(types::length(c.value));
            txp.set_tx_filter_size(types::length(c.value));
          },
          [&](const cmd::SetCwPitch& c) {
            every_receiver([&](types::RxState& r) { r.cw_pitch = c.value; });
            rxp.set_cw_pitch(c.value);
            txp.set_cw_pitch(c.value);
          },
          [&](const cmd::SetCwRiseTimeMs& c) {
            tx.cw_rise_time_ms = c.value;
            txp.set_cw_rise_time(c.value);
          },
          [&](const cmd::SetClickTuneOffset& c) {
            every_receiver([&](types::RxState& r) { r.click_tune_offset = c.value; });
          },
          [&](const cmd::SetTune& c) { tx.tune_enabled = c.value; },
          [&](const cmd::SetTunePower& c) { tx.tune_power = c.value; },
          [&](const cmd::SetCessb& c) {
            tx.cessb_enabled = c.value;
            txp.set_cessb(c.value);
          },
          [&](const cmd::SetNrMode& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nr_mode = c.mode; }, [&] { rxp.set_nr_mode(c.mode); });
          },
          [&](const cmd::SetNrReduction& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nr_reduction = c.factor; },
                        [&] { rxp.set_nr_reduction(c.factor); });
          },
          [&](const cmd::SetNrStrength& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nr_strength = c.strength; },
                        [&] { rxp.set_nr_strength(c.strength); });
          },
          [&](const cmd::SetNrReleaseMs& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nr_release_ms = c.ms; }, [&] { rxp.set_nr_release_ms(c.ms); });
          },
          [&](const cmd::SetNrThresholdDb& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nr_threshold_db = c.db; },
                        [&] { rxp.set_nr_threshold_db(c.db); });
          },
          [&](const cmd::SetNrKneeDb& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nr_knee_db = c.db; }, [&] { rxp.set_nr_knee_db(c.db); });
          },
          [&](const cmd::SetNbEnabled& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nb_enabled = c.enabled; },
                        [&] { rxp.set_nb_enabled(c.enabled); });
          },
          [&](const cmd::SetNbThreshold& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.nb_threshold = c.threshold; },
                        [&] { rxp.set_nb_threshold(c.threshold); });
          },
          [&](const cmd::SetAnfEnabled& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.anf_enabled = c.enabled; },
                        [&] { rxp.set_anf_enabled(c.enabled); });
          },
          [&](const cmd::SetAgc& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.agc_mode = c.mode; }, [&] { rxp.set_agc_mode(c.mode); });
          },
          [&](const cmd::SetAgcDecay& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.agc_decay_ms = c.decay_ms; },
                        [&] { rxp.set_agc_decay_ms(c.decay_ms); });
          },
          [&](const cmd::SetAgcTarget& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.agc_target_db = c.target_db; },
                        [&] { rxp.set_agc_target(c.target_db); });
          },
          [&](const cmd::SetAgcFixedGain& c) {
            on_receiver(radio, c.rx, [&](auto& r) { r.gain_db = c.gain_db; },
                        [&] { rxp.set_agc_fixed_gain(c.gain_db); });
          },
          [&](const cmd::SetCompressorThreshold& c) { tx.compressor_threshold_db = c.value; },
          [&](const cmd::SetCompressorRatio& c) { tx.compressor_ratio = c.value; },
          [&](const cmd::SetDspProfile& c) {
            st.dsp_profile = c.value;
            if (receivers[0].mode == Mode::WFM && wfm_falls_back(st.dsp_profile, sample_rate)) fall_back_to_fm(radio);
            rxp = build_rx_pipeline(st.dsp_profile, receivers[0].mode, sample_rate, block_size);
            apply_rx_state_to_pipeline(rxp, receivers[0], st.rx_filter_size);
            apply_pipeline_only_settings(rxp, st.pipeline_only);
            txp = rebuild_tx_pipeline(st, block_size);
          },
          [&](const cmd::SetSampleRate& c) {
            const std::uint32_t rate = c.value;
            const bool standard = rate == 48'000 || rate == 96'000 || rate == 192'000 || rate == 384'000;
            const auto offered = radio.link ? radio.link->supported_sample_rates() : std::vector<std::uint32_t>{};
            const bool offered_ok = offered.empty() || std::find(offered.begin(), offered.end(), rate) != offered.end();
            if (!standard || !offered_ok) return;
            st.sample_rate = rate;
            send_event(radio, ev::SampleRateChanged{rate});
            if (receivers[0].mode == Mode::WFM && wfm_falls_back(st.dsp_profile, rate)) {
              fall_back_to_fm(radio);
              change_rx_mode(rxp, st);
              change_tx_mode(txp, st);
            }
          },
          [&](const cmd::SetSquelch& c) {
            const auto l = static_cast<std::uint8_t>(std::min<unsigned>(c.value, 100));
            every_receiver([&](types::RxState& r) { types::apply_squelch_percent(r, c.value); });
            rxp.set_squelch(receivers[0].squelch_enabled, receivers[0].squelch_level);
            send_event(radio, ev::SquelchLevel{l});
          },
          [&](const cmd::SetVoxEnabled& c) { tx.vox_enabled = c.value; },
          // The state field now holds the newest value; a rebuild must not restore an older one.
          [&](const cmd::SetVoxThreshold& c) {
            tx.vox_threshold = c.value;
            st.pipeline_only.vox_threshold_db.reset();
          },
          [&](const cmd::SetVoxHangMs& c) {
            tx.vox_delay_ms = c.value;
            st.pipeline_only.vox_hang_ms.reset();
          },
          [&](const cmd::SetEqEnabled& c) { tx.eq_enabled = c.value; },
          [&](const cmd::SetEqGains& c) {
            tx.eq_low_db = c.low_db;
            tx.eq_mid_db = c.mid_db;
            tx.eq_high_db = c.high_db;
          },
          [&](const cmd::SetLevelerEnabled& c) { tx.leveler_enabled = c.value; },
          [&](const cmd::SetLevelerTarget& c) { tx.leveler_target_db = c.value; },
          [&](const cmd::SetLevelerMaxGain& c) { tx.leveler_max_gain_db = c.value; },
          [&](const cmd::SetCompressorEnabled& c) { tx.compressor_enabled = c.value; },
          [&](const cmd::SetCompressorMode& c) { tx.compressor_mode = c.value; },
          [&](const cmd::SetSpectralCompressorSettings& c) { tx.spectral_compressor = c.value; },
          [&](const cmd::SetSwrProtectionEnabled& c) { tx.swr_protect_enabled = c.value; },
          [&](const cmd::SetSwrProtectionThreshold& c) { tx.swr_protect_threshold = std::clamp(c.value, 1.5, 99.0); },
          [&](const cmd::SetSwrProtectionDwellMs& c) {
            tx.swr_protect_dwell_ms = std::clamp<std::uint32_t>(c.value, 10, 5000);
          },
          [&](const cmd::SetMonitorEnabled& c) { tx.monitor_enabled = c.value; },
          [&](const cmd::SetMonitorVolume& c) { tx.monitor_volume_pct = std::clamp(c.value, 0.0f, 100.0f); },
          [&](const cmd::SetQrgOffset& c) { st.qrg_offset_hz = c.value; },
          [&](const cmd::SetActiveVfo& c) {
            st.vfo.active_vfo = c.value;
            vfo_change();
          },
          [&](const cmd::ToggleSplit& c) {
            st.vfo.split = c.value;
            vfo_change();
          },
          [&](const cmd::VfoReverse& c) {
            st.vfo.reverse = c.value;
            vfo_change();
          },
          [&](const cmd::VfoEqualize&) {
            if (st.vfo.active_vfo == types::Vfo::B)
              st.vfo.vfo_a_hz = st.vfo.vfo_b_hz;
            else
              st.vfo.vfo_b_hz = st.vfo.vfo_a_hz;
            vfo_change();
          },
          [&](const cmd::VfoSwap&) {
            std::swap(st.vfo.vfo_a_hz, st.vfo.vfo_b_hz);
            vfo_change();
          },
          [&](const cmd::SetRit& c) {
            st.vfo.rit_enabled = c.enabled;
            st.vfo.rit_hz = clamp_offset(c.offset_hz);
            vfo_change();
          },
          [&](const cmd::SetXit& c) {
            st.vfo.xit_enabled = c.enabled;
            st.vfo.xit_hz = clamp_offset(c.offset_hz);
            vfo_change();
          },
          [&](const cmd::SetVfoAFrequency& c) {
            st.vfo.vfo_a_hz = c.value;
            vfo_change();
          },
          [&](const cmd::SetVfoBFrequency& c) {
            st.vfo.vfo_b_hz = c.value;
            vfo_change();
          },
          [&](const cmd::SetDualWatch& c) {
            st.vfo.dual_watch = c.value && is_full(st.dsp_profile);
            vfo_change();
          },
          [&](const cmd::SetAudioOutputDevice& c) { radio.audio_output_device = c.value; },
          [&](const cmd::SetAudioInputDevice& c) { radio.audio_input_device = c.value; },
          [&](const cmd::SetAdcGainCalibration& c) { radio.adc_gain_calibration = c.value; },
          // Kept for the next connection and the next rebuild.
          [&](const cmd::SetRxAttenuation& c) { st.link_only.attenuation_db = c.value; },
          [&](const cmd::SetRfGain& c) {
            st.link_only.lna_gain = static_cast<std::uint8_t>(std::min<unsigned>(c.value, 100) * 60 / 100);
          },
          [&](const cmd::SetRxEqEnabled& c) {
            if (c.rx != 0) return;
            st.pipeline_only.rx_eq_enabled = c.enabled;
            rxp.set_eq_enabled(c.enabled);
          },
          [&](const cmd::SetRxEqGains& c) {
            if (c.rx != 0) return;
            st.pipeline_only.rx_eq_gains_db = std::array<double, 3>{c.low_db, c.mid_db, c.high_db};
            rxp.set_eq_gains(c.low_db, c.mid_db, c.high_db);
          },
          [&](const cmd::SetRxFreqShift& c) {
            if (c.rx != 0 || !rxp.is_full()) return;
            st.pipeline_only.rx_freq_shift_hz = c.offset_hz;
            rxp.set_freq_shift(c.offset_hz);
          },
          [&](const cmd::SetFmDeviation& c) {
            st.pipeline_only.fm_deviation_hz = c.value;
            txp.set_fm_deviation(c.value);
          },
          [&](const cmd::SetCarrierLevel& c) {
            st.pipeline_only.carrier_level = c.value;
            txp.set_carrier_level(c.value);
          },
          [&](const cmd::SetAlcEnabled& c) {
            st.pipeline_only.alc_enabled = c.value;
            txp.set_alc_enabled(c.value);
          },
          [&](const cmd::SetAlcMaxLevel& c) {
            st.pipeline_only.alc_max_level_db = c.value;
            txp.set_alc_max_level(c.value);
          },
          [&](const cmd::CaptureMicInput&) { send_event(radio, ev::MicCaptured{{}, 48'000}); },
          [](const auto&) {},
      },
      command.base());

  // The two whole-state arms report with their own origin.
  if (command.is<cmd::ApplyRxState>() || command.is<cmd::ApplyTxState>()) return;
  const CommandSides sides = classify_radio_command(command);
  if (sides.receive_side) emit_rx_state_event(radio, std::nullopt);
  if (sides.transmit_side) emit_tx_state_event(radio, std::nullopt);
}

}  // namespace tamrix::radio
