/*
 * Runs received samples through one of three backends held in a variant: the full-precision chain,
 * a float lite receiver or a fixed-point one. build_rx_pipeline picks the backend from the DSP
 * profile, apply_rx_state_to_pipeline pushes the stored settings in through the setters, and
 * process then rewrites each block in place and returns how many samples are left. Callers size
 * their input with input_block_len, which undoes the decimation that process performs. A setter
 * the lite receivers cannot serve either traces a refusal or does nothing, so callers need not
 * know which backend is running.
 */
#include "tamrix/radio/rx_pipeline.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/rx/agc.hpp"
#include "tamrix/dsp/rx/demodulator.hpp"
#include "tamrix/dsp/rx/front_stages.hpp"
#include "tamrix/dsp/rx/squelch.hpp"
#include "tamrix/dsp/rx/tone_stages.hpp"
#include "tamrix/radio/radio.hpp"

namespace tamrix::radio {

namespace {

using types::Mode;

using tamrix::Overload;

// Refusals are routine: apply_rx_state_to_pipeline calls the unsupported setters on lite pipelines
// too, so a single state update can land here many times. Hence the trace level.
void refuse(const char* what) { TAMRIX_TRACE(kBackendTarget, "{}", what); }

constexpr const char* kNoSuperhet = "Lite backend: superhet emulator not supported";
constexpr const char* kNoNr = "Lite backend: NR not supported";

// One row of the single-precision AGC timing table (ms).
struct LiteAgcTiming {
  // Zero hang means the decay may begin at once. The times become per-sample values only in
  // set_agc_mode, where the receiver's rate is known.
  double attack_ms, decay_ms, hang_ms;
};
// Indexed by the numeric code of the AGC mode, as is the shift table below. The rows must stay in
// code order, and a new mode needs a row in both tables, or set_agc_mode reads past their end.
constexpr LiteAgcTiming kLiteAgcTiming[] = {
    /* Fixed  */ {1, 1, 0},
    /* Long   */ {200, 5000, 750},
    /* Slow   */ {50, 2000, 500},
    /* Medium */ {10, 500, 250},
    /* Fast   */ {2, 100, 100},
};

// The fixed-point AGC's (attack, decay) shifts per mode; Fixed switches the AGC off instead.
constexpr std::uint8_t kQ15AgcShifts[][2] = {
    /* Fixed  */ {0, 0},
    /* Long   */ {8, 12},
    /* Slow   */ {8, 12},
    /* Medium */ {6, 10},
    /* Fast   */ {4, 8},
};

// Smoothing step per sample for a time constant in ms. 10 ms at 48000 Hz is 480 samples, giving 1
// - exp(-1/480), about 0.0021. A zero, negative or NaN product gives 1.0, which follows the input
// at once.
double lite_coefficient(double ms, double rate) {
  const double x = ms * rate;
  return x > 0.0 ? 1.0 - std::exp(-1000.0 / x) : 1.0;
}
// Factor the held peak is multiplied by for each sample: 500 ms at 48000 Hz is 24000 samples,
// after which the peak is down to 1/e. Times shorter than one sample count as one, which also
// keeps the division away from zero.
double lite_peak_decay(double ms, double rate) { return std::exp(-1.0 / std::max(ms * rate / 1000.0, 1.0)); }

std::optional<RxPipeline::PreDecimator> lite_pre_decimator(std::uint32_t sample_rate) {
  const float ratio = static_cast<float>(sample_rate) / 48000.0f;
  const auto factor = saturating_cast<std::uint32_t>(std::round(ratio));
  if (factor <= 1) return std::nullopt;
  const auto rate = static_cast<float>(sample_rate);
  return RxPipeline::PreDecimator{dsp_lite::LiteDecimator(rate, 48000.0f), dsp_lite::LiteDecimator(rate, 48000.0f),
                                  factor};
}

template <class Rx>
RxPipeline::Lite<Rx> make_lite(std::uint64_t taps, Mode mode, std::uint32_t sample_rate, std::uint64_t block_size) {
  // The initialisers follow the member order: receiver, decimator, block size, then the two empty
  // work buffers.
  RxPipeline::Lite<Rx> l{Rx(taps), lite_pre_decimator(sample_rate), block_size, {}, {}};
  l.rx.set_mode(mode);
  // block_size counts samples after decimation, so the buffers must hold factor times as many:
  // 1024 with factor 4 reserves 4096. With that reserved, process_lite does not allocate for
  // blocks up to this length.
  const std::uint64_t input = block_size * (l.pre ? l.pre->factor : 1);
  l.work_i.reserve(input);
  l.work_q.reserve(input);
  return l;
}

template <class Rx>
std::size_t process_lite(RxPipeline::Lite<Rx>& l, std::span<Iq> block) {
  const std::size_t n = block.size();
  l.work_i.resize(n);
  l.work_q.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    l.work_i[k] = static_cast<float>(block[k].real());
    l.work_q[k] = static_cast<float>(block[k].imag());
  }
  // Number of valid samples in the work buffers. It stays n without a decimator; otherwise it is
  // counted again from zero as output appears.
  std::size_t m = n;
  if (l.pre) {
    m = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto oi = l.pre->i.push(l.work_i[k]);
      const auto oq = l.pre->q.push(l.work_q[k]);
      if (oi && oq) {
        l.work_i[m] = *oi;
        l.work_q[m] = *oq;
        ++m;
      }
    }
  }
  l.rx.process(std::span<float>(l.work_i.data(), m), std::span<float>(l.work_q.data(), m));
  // Samples from m onward still hold the old input, so the caller must use the returned count and
  // not the block's size.
  for (std::size_t k = 0; k < m; ++k) block[k] = Iq(l.work_i[k], l.work_q[k]);
  return m;
}

// Decimates and demodulates in place, and refreshes the level that level_db later returns.
std::size_t process_full(RxPipeline::Full& f, std::span<Iq> block) {
  // Total reduction from input to output. Wide FM adds a factor of 4 on top of the DDC, so a DDC
  // factor of 2 turns 4096 input samples into 512. input_block_len uses the same factors, and the
  // two must be changed together.
  std::uint64_t r = f.rx.ddc ? f.rx.ddc->factor() : 1;
  if (f.rx.effective_mode == dsp::Mode::WFM) r *= 4;
  // An inactive pipeline skips all processing but still returns silence of the decimated length,
  // so whoever consumes the output keeps its timing.
  if (!f.active) {
    const std::size_t n = block.size() / r;
    std::fill_n(block.begin(), n, Iq{});
    f.level_db = -200.0;
    return n;
  }
  std::size_t n = block.size();
  // Output goes over the input, and the chain must then see only the first n samples, because the
  // rest is stale.
  if (f.rx.ddc) n = f.rx.ddc->process(block, block);
  n = f.rx.chain.process(block.first(n));
  // With no meter in the chain, level_db keeps its previous value.
  if (const auto* meter = dsp::find_stage<dsp::LevelMeter>(std::as_const(f.rx.chain.blocks()))) {
    const double v = meter->level();
    // A silent meter reads -200 dB instead of the minus infinity that the logarithm of zero would
    // give.
    f.level_db = v > 1e-30 ? gain_to_db(v) : -200.0;
  }
  return n;
}

// Reaches one stage of the running chain by type. Setters use it to change a live stage without
// rebuilding the chain.
template <class T, class Fn>
void with(RxPipeline::Full& f, Fn&& fn) {
  dsp::with_stage<T>(f.rx.chain.blocks(), std::forward<Fn>(fn));
}

}  // namespace

std::size_t RxPipeline::process(std::span<Iq> block) {
  if (block.empty()) return 0;
  // The lambda for Full is an exact non-template match and wins over the generic one, so the
  // generic one serves both lite types. The other visits in these methods rely on the same rule.
  return std::visit(Overload{[&](Full& f) { return process_full(f, block); },
                             [&](auto& lite) { return process_lite(lite, block); }},
                    v_);
}

// Compared in single precision: the processors keep their levels as f32.
double lite_amplitude_level_db(float amplitude) noexcept {
  return amplitude < 1e-20f ? -200.0 : gain_to_db(static_cast<double>(amplitude));
}
// The argument is a power, hence 10 times the logarithm: 0.001 gives -30 dB. Zero would give minus
// infinity and is reported as -200.
double lite_power_level_db(float power) noexcept {
  return power <= 1e-20f ? -200.0 : 10.0 * std::log10(static_cast<double>(power));
}

// The full chain answers with the level cached by its last process call, while the lite receivers
// are asked directly.
double RxPipeline::level_db() const {
  return std::visit(Overload{[](const Full& f) { return f.level_db; },
                             [](const LiteF32& l) { return lite_amplitude_level_db(l.rx.level()); },
                             [](const LiteQ15& l) {
                               // The fixed-point power carries 30 fraction bits, so 2^30 scales to
                               // 1.0 and reads 0 dB, and 2^20 reads about -30.1 dB.
                               return lite_power_level_db(static_cast<float>(l.rx.level_power()) * 0x1p-30f);
                             }},
                    v_);
}

// Input samples needed for one output block of block_size. With a block of 1024, a DDC factor of 2
// and wide FM, that is 1024 * 2 * 4 = 8192.
std::uint64_t RxPipeline::input_block_len() const {
  return std::visit(Overload{[](const Full& f) {
                               std::uint64_t n = f.rx.block_size * (f.rx.ddc ? f.rx.ddc->factor() : 1);
                               return f.rx.effective_mode == dsp::Mode::WFM ? 4 * n : n;
                             },
                             [](const auto& l) { return l.block_size * (l.pre ? l.pre->factor : 1); }},
                    v_);
}

// In the full chain this also replaces the filter edges with the mode's defaults, so a custom
// filter has to be sent again afterwards.
void RxPipeline::set_mode(Mode mode) {
  std::visit(Overload{[&](Full& f) {
                        f.rx.requested_mode = mode;
                        // Wide FM below 192 kHz takes the passband of plain FM. requested_mode
                        // still keeps what was asked for.
                        const Mode effective = mode == Mode::WFM && f.rx.input_rate < 192000 ? Mode::FM : mode;
                        const auto pb = dsp::default_passband(effective);
                        f.rx.filter_low_hz = pb.low_hz;
                        f.rx.filter_high_hz = pb.high_hz;
                        // Must come last: the rebuild works from the mode and filter edges stored
                        // just above.
                        dsp::RxChain::rebuild(f.rx);
                      },
                      [&](auto& l) { l.rx.set_mode(mode); }},
             v_);
}

void RxPipeline::set_superhet_strength(double s) {
  if (auto* f = std::get_if<Full>(&v_)) {
    // The limited value is what gets stored and what reaches the stage, so both agree: 1.7 becomes
    // 1.0.
    f->rx.superhet_strength = clamp_total(s, 0.0, 1.0);
    with<dsp::SuperhetEmulator>(*f, [&](dsp::SuperhetEmulator& st) { st.set_strength(f->rx.superhet_strength); });
  } else {
    refuse(kNoSuperhet);
  }
}

void RxPipeline::set_superhet_enabled(bool on) {
  if (auto* f = std::get_if<Full>(&v_)) {
    f->rx.superhet_enabled = on;
    with<dsp::SuperhetEmulator>(*f, [&](dsp::SuperhetEmulator& st) { st.set_enabled(on); });
  } else {
    refuse(kNoSuperhet);
  }
}

// Stores the pitch and retunes the running demodulator.
void RxPipeline::set_cw_pitch(double hz) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse("Lite backend: CW pitch not supported");
  f->rx.cw_pitch_hz = hz;
  with<dsp::Demodulator>(*f, [&](dsp::Demodulator& d) {
    // The mode alone decides the sign, so a negative pitch cannot swap sidebands. For 600 Hz the
    // oscillator goes to +600 in CWU, to -600 in CWL and to 0 in other modes.
    const double p = std::abs(hz);
    d.set_bfo_hz(d.mode() == dsp::Mode::CWU ? p : d.mode() == dsp::Mode::CWL ? -p : 0.0);
    d.set_cw_pitch_hz(hz);
  });
}

// In the full chain these edges last until the next set_mode, which puts the mode's defaults back.
void RxPipeline::set_filter(std::int32_t low_hz, std::int32_t high_hz) {
  std::visit(Overload{[&](Full& f) {
                        f.rx.filter_low_hz = low_hz;
                        f.rx.filter_high_hz = high_hz;
                        with<dsp::BandPassFilter>(f, [&](dsp::BandPassFilter& b) { b.set_passband(low_hz, high_hz); });
                      },
                      [&](auto& l) { l.rx.set_channel_filter(static_cast<float>(low_hz), static_cast<float>(high_hz)); }},
             v_);
}

void RxPipeline::set_filter_size(std::uint32_t taps) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse("Lite backend: set_filter_size not supported");
  // Lengths below kMinFilterTaps are raised to it, so a stored size of 0 still gives a working
  // filter.
  with<dsp::BandPassFilter>(*f, [&](dsp::BandPassFilter& b) { b.set_taps(std::max(taps, kMinFilterTaps)); });
}

// The lite receivers take switch and level in one call. Switching on passes the present level back
// unchanged; switching off sends 0.5, so a threshold that must hold has to be sent after this
// call.
void RxPipeline::set_nb_enabled(bool on) {
  std::visit(Overload{[&](Full& f) { with<dsp::NoiseBlanker>(f, [&](dsp::NoiseBlanker& nb) { nb.set_enabled(on); }); },
                      [&](auto& l) { l.rx.set_noise_blanker(on, on ? l.rx.nb_level() : 0.5f); }},
             v_);
}

// Reads the lite receiver's switch back and returns it with the new level, so that changing the
// threshold does not turn the blanker on or off.
void RxPipeline::set_nb_threshold(double t) {
  const double level = clamp_total(t, 0.0, 1.0);
  std::visit(Overload{[&](Full& f) { with<dsp::NoiseBlanker>(f, [&](dsp::NoiseBlanker& nb) { nb.set_level(level); }); },
                      [&](auto& l) { l.rx.set_noise_blanker(l.rx.nb_enabled(), static_cast<float>(level)); }},
             v_);
}

// None of the noise reduction setters stores a copy in f.rx; they hand the value straight to the
// running block.
void RxPipeline::set_nr_mode(types::NrMode mode) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse(kNoNr);
  with<dsp::NrBlock>(*f, [&](dsp::NrBlock& nr) { nr.set_mode(mode); });
}
void RxPipeline::set_nr_reduction(double x) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse(kNoNr);
  with<dsp::NrBlock>(*f, [&](dsp::NrBlock& nr) { nr.set_reduction(x); });
}
void RxPipeline::set_nr_strength(float s) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse("Lite backend: NR strength not supported");
  with<dsp::NrBlock>(*f, [&](dsp::NrBlock& nr) { nr.set_strength(s); });
}
void RxPipeline::set_nr_release_ms(float ms) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse("Lite backend: NR release not supported");
  with<dsp::NrBlock>(*f, [&](dsp::NrBlock& nr) { nr.set_release_ms(ms); });
}
void RxPipeline::set_nr_threshold_db(float db) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse("Lite backend: NR threshold not supported");
  with<dsp::NrBlock>(*f, [&](dsp::NrBlock& nr) { nr.set_threshold_db(db); });
}
void RxPipeline::set_nr_knee_db(float db) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse("Lite backend: NR knee not supported");
  with<dsp::NrBlock>(*f, [&](dsp::NrBlock& nr) { nr.set_knee_db(db); });
}

void RxPipeline::set_anf_enabled(bool on) {
  std::visit(Overload{[&](Full& f) { with<dsp::AutoNotch>(f, [&](dsp::AutoNotch& a) { a.set_enabled(on); }); },
                      [&](auto& l) { l.rx.set_anf_enabled(on); }},
             v_);
}

// Loads the mode's own attack, decay and hang in the float receiver, so a custom decay or fixed
// gain must be sent after it.
void RxPipeline::set_agc_mode(types::AgcMode mode) {
  const auto row = static_cast<std::size_t>(types::code(mode));
  std::visit(Overload{[&](Full& f) { with<dsp::Agc>(f, [&](dsp::Agc& a) { a.set_mode(mode); }); },
                      [&](LiteF32& l) {
                        const double rate = l.rx.rate();
                        const LiteAgcTiming& t = kLiteAgcTiming[row];
                        // Leaving a running AGC for Fixed freezes the gain it had reached, so the
                        // volume does not jump; gains below 1 are raised to 1. The old mode and
                        // gain have to be read before set_agc_mode below replaces the mode.
                        if (mode == types::AgcMode::Fixed && l.rx.agc_mode() != types::AgcMode::Fixed)
                          l.rx.set_agc_fixed_gain(std::max(l.rx.agc_gain(), 1.0f));
                        // The hang is handed over in samples: Medium's 250 ms at 48000 Hz is
                        // 12000.
                        l.rx.set_agc_timing(static_cast<float>(lite_coefficient(t.attack_ms, rate)),
                                            static_cast<float>(lite_coefficient(t.decay_ms, rate)),
                                            saturating_cast<std::uint32_t>(t.hang_ms * rate / 1000.0),
                                            static_cast<float>(lite_peak_decay(t.decay_ms, rate)));
                        l.rx.set_agc_mode(mode);
                      },
                      [&](LiteQ15& l) {
                        l.rx.set_agc_enabled(mode != types::AgcMode::Fixed);
                        // Fixed has the AGC switched off, so its zero row is never sent as shifts.
                        if (mode != types::AgcMode::Fixed) l.rx.set_agc_shifts(kQ15AgcShifts[row][0], kQ15AgcShifts[row][1]);
                      }},
             v_);
}

void RxPipeline::set_agc_decay_ms(double ms) {
  if (std::isnan(ms)) return;
  std::visit(Overload{[&](Full& f) { with<dsp::Agc>(f, [&](dsp::Agc& a) { a.set_decay_ms(ms); }); },
                      [&](LiteF32& l) {
                        // Attack and hang are read back and passed on unchanged, because the
                        // receiver takes its timing as one set.
                        const double rate = l.rx.rate();
                        l.rx.set_agc_timing(l.rx.agc_attack(), static_cast<float>(lite_coefficient(ms, rate)),
                                            l.rx.agc_hang(), static_cast<float>(lite_peak_decay(ms, rate)));
                      },
                      [&](LiteQ15& l) {
                        // Only three steps exist here: 150 ms gives shifts 4 and 8, 500 ms gives 6
                        // and 10, and 1000 ms or more gives 8 and 12. They are the table's Fast,
                        // Medium and Slow pairs.
                        const std::uint8_t shift = ms < 200.0 ? 4 : (ms < 1000.0 ? 6 : 8);
                        l.rx.set_agc_shifts(shift, static_cast<std::uint8_t>(shift + 4));
                      }},
             v_);
}

void RxPipeline::set_agc_target(double db) {
  // For the lite receivers only; the full-precision stage takes the target in dB.
  const double linear = db_to_gain(db);
  std::visit(Overload{[&](Full& f) { with<dsp::Agc>(f, [&](dsp::Agc& a) { a.set_target_db(db); }); },
                      // The fixed-point AGC takes the target too: left at full scale its audio
                      // would clip at the output, and the target control would do nothing.
                      [&](auto& l) { l.rx.set_agc_target(static_cast<float>(linear)); }},
             v_);
}

// The fixed-point receiver ignores this value without a trace message.
void RxPipeline::set_agc_fixed_gain(double db) {
  const double linear = db_to_gain(db);
  std::visit(Overload{[&](Full& f) { with<dsp::Agc>(f, [&](dsp::Agc& a) { a.set_fixed_gain_db(db); }); },
                      [&](LiteF32& l) { l.rx.set_agc_fixed_gain(static_cast<float>(linear)); }, [](LiteQ15&) {}},
             v_);
}

void RxPipeline::set_agc_lookahead_ms(double ms) {
  if (auto* f = std::get_if<Full>(&v_)) with<dsp::Agc>(*f, [&](dsp::Agc& a) { a.set_lookahead_ms(ms); });
}

void RxPipeline::set_wfm_deemphasis(types::Deemphasis d) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return;
  f->rx.wfm_deemphasis = d;
  with<dsp::Demodulator>(*f, [&](dsp::Demodulator& dm) { dm.set_wfm_deemphasis(d); });
}

// Plain FM and wide FM keep separate de-emphasis fields, so neither setter disturbs the other.
void RxPipeline::set_fm_deemphasis(types::Deemphasis d) {
  std::visit(Overload{[&](Full& f) {
                        f.rx.deemphasis = d;
                        with<dsp::Demodulator>(f, [&](dsp::Demodulator& dm) { dm.set_fm_deemphasis(f.rx.deemphasis); });
                      },
                      [&](LiteF32& l) { l.rx.set_deemphasis(d); }, [](LiteQ15&) {}},
             v_);
}

void RxPipeline::set_squelch(bool on, double level) {
  // A NaN level counts as 0; anything else is held within 0 to 1.
  const double lv = std::isnan(level) ? 0.0 : clamp_total(level, 0.0, 1.0);
  std::visit(Overload{[&](Full& f) {
                        f.rx.squelch_enabled = on;
                        f.rx.squelch_level = lv;
                        // The stage is given the effective mode, so wide FM that fell back is
                        // squelched as plain FM.
                        with<dsp::Squelch>(f, [&](dsp::Squelch& s) { s.configure(f.rx.effective_mode, on, lv); });
                      },
                      [&](auto& l) { l.rx.set_squelch(on, static_cast<float>(lv)); }},
             v_);
}

void RxPipeline::set_eq_enabled(bool on) {
  std::visit(Overload{[&](Full& f) { with<dsp::RxEq>(f, [&](dsp::RxEq& e) { e.set_enabled(on); }); },
                      [&](auto& l) { l.rx.set_eq_enabled(on); }},
             v_);
}

// Equaliser settings are not among those apply_rx_state_to_pipeline sends, so after a rebuild they
// have to come from elsewhere.
void RxPipeline::set_eq_gains(double low_db, double mid_db, double high_db) {
  std::visit(Overload{[&](Full& f) { with<dsp::RxEq>(f, [&](dsp::RxEq& e) { e.set_gains(low_db, mid_db, high_db); }); },
                      [&](auto& l) {
                        l.rx.set_eq_gains(static_cast<float>(low_db), static_cast<float>(mid_db),
                                          static_cast<float>(high_db));
                      }},
             v_);
}

void RxPipeline::set_freq_shift(double hz) {
  std::visit(Overload{[&](Full& f) { dsp::RxChain::set_freq_shift(f.rx.chain.blocks(), hz); },
                      [&](auto& l) { l.rx.set_shift_hz(hz); }},
             v_);
}

// The result carries only what the mode, rate and block size imply. Callers follow it with
// apply_rx_state_to_pipeline to bring in the user's settings.
RxPipeline build_rx_pipeline(const types::DspProfile& profile, Mode mode, std::uint32_t sample_rate,
                             std::uint64_t block_size) {
  if (std::holds_alternative<types::dsp_profile::Full>(profile.base())) {
    RxPipeline::Full f{dsp::FullRxChain(mode, sample_rate, block_size)};
    // The chain seeds its passband from the requested mode; wide FM below 192 kHz runs as FM.
    if (f.rx.effective_mode != f.rx.requested_mode) {
      const auto pb = dsp::default_passband(f.rx.effective_mode);
      f.rx.filter_low_hz = pb.low_hz;
      f.rx.filter_high_hz = pb.high_hz;
      // The chain is already built at this point, so the corrected edges reach it only through
      // this call.
      dsp::RxChain::apply_settings(f.rx);
    }
    return RxPipeline(std::move(f));
  }
  if (const auto* q = std::get_if<types::dsp_profile::LiteQ15>(&profile.base()))
    return RxPipeline(make_lite<dsp_lite::LiteRxQ15>(q->filter_taps, mode, sample_rate, block_size));
  const std::uint64_t taps = profile.filter_taps().value_or(63);  // LiteUsdx: 63
  return RxPipeline(make_lite<dsp_lite::LiteRxF32>(taps, mode, sample_rate, block_size));
}

// Does not apply the state's mode: the pipeline must already be built for it or switched to it,
// and the stored filter edges then replace that mode's defaults.
void apply_rx_state_to_pipeline(RxPipeline& p, const types::RxState& s, std::uint16_t rx_filter_size) {
  p.set_superhet_strength(s.superhet_strength);
  p.set_superhet_enabled(s.superhet_enabled);
  if (auto* f = std::get_if<RxPipeline::Full>(&p.variant())) f->frequency_hz = s.frequency;
  p.set_cw_pitch(s.cw_pitch);
  p.set_filter(s.filter_low, s.filter_high);
  p.set_filter_size(rx_filter_size);
  p.set_nb_enabled(s.nb_enabled);
  // Follows the switch because turning the blanker off writes a level of its own on lite
  // receivers.
  p.set_nb_threshold(s.nb_threshold);
  p.set_nr_mode(s.nr_mode);
  p.set_nr_reduction(s.nr_reduction);
  p.set_nr_strength(s.nr_strength);
  p.set_nr_release_ms(s.nr_release_ms);
  p.set_nr_threshold_db(s.nr_threshold_db);
  p.set_nr_knee_db(s.nr_knee_db);
  p.set_anf_enabled(s.anf_enabled);
  // Has to precede decay and fixed gain, since it loads the table's decay and may carry the AGC's
  // last gain over, and the stored values must win.
  p.set_agc_mode(s.agc_mode);
  p.set_agc_decay_ms(s.agc_decay_ms);
  p.set_agc_target(s.agc_target_db);
  p.set_agc_fixed_gain(s.gain_db);
  p.set_agc_lookahead_ms(s.agc_lookahead_ms);
  p.set_fm_deemphasis(s.fm_deemphasis);
  p.set_wfm_deemphasis(s.wfm_deemphasis);
  p.set_squelch(s.squelch_enabled, s.squelch_level);
}

// Returns nothing when dual watch is off or the profile is not the full one; set_dual_watch reads
// that empty result as a refusal.
std::optional<RxPipeline> build_dual_watch_pipeline(const RadioState& state, const types::DspProfile& profile,
                                                    std::uint32_t sample_rate, std::uint64_t block_size) {
  if (!state.vfo.dual_watch) return std::nullopt;
  if (!std::holds_alternative<types::dsp_profile::Full>(profile.base())) {
    TAMRIX_WARN(kRadioTarget, "Dual-watch requested but unsupported (profile {}, dsp-full={}) — lite backends have no NCO",
                profile, true);
    return std::nullopt;
  }
  // The second pipeline starts as a copy of receiver 0's mode and settings. With no receivers, at
  // throws.
  const types::RxState& rx0 = state.receivers.at(0);
  RxPipeline p = build_rx_pipeline(profile, rx0.mode, sample_rate, block_size);
  apply_rx_state_to_pipeline(p, rx0, state.rx_filter_size);
  return p;
}

}  // namespace tamrix::radio
