#include "tamrix/dsp_lite/tx_q15.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp_lite/primitives/eq.hpp"
#include "tamrix/dsp_lite/primitives/nco.hpp"
#include "tamrix/dsp_lite/q15.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::dsp_lite {

using q15::round_shift;
using q15::sat;

namespace {
FirFilterQ15 make_fir_q15(std::vector<std::int16_t> taps) { return FirFilterQ15::create(std::move(taps)).value(); }


// Q13 stores 1.0 as 8192, which leaves room for values up to nearly ±4. The equaliser needs this,
// because its a1 comes close to −2.
std::int16_t to_q13(double v) noexcept { return saturating_cast<std::int16_t>(v * 8192.0); }

EqSectionQ13 design_q13(float f0, float gain_db, float rate) noexcept {
  EqSection s;
  s.f0 = f0;
  design_peaking(s, gain_db, rate);
  return {to_q13(s.b0), to_q13(s.b1), to_q13(s.b2), to_q13(s.a1), to_q13(s.a2)};
}

// With the small Q15 coefficients the rounded step is 0 within about 16384/c of the target, so
// a meter or the VOX envelope would stop short of it (a meter stuck near −11 dB in silence, a
// VOX that never releases). Where the rounded step is 0, these move one LSB toward the target.
std::int32_t nudge(std::int32_t next, std::int32_t old, std::int32_t target) noexcept {
  // With old 5, target 0 and a coefficient of 100, the step rounds to 0 and the result is 4. At
  // the target nothing moves, so the value does not hunt around it.
  if (next != old || target == old) return next;
  return target > old ? old + 1 : old - 1;
}

// Meter smoothing: v·(32767 − c) + p·c, rounded, saturated.
std::int16_t meter_avg(std::int16_t v, std::int32_t p, std::int32_t c) noexcept {
  // The products are formed in 64 bits and 16384 is half an output step, so the shift rounds to
  // nearest.
  const std::int16_t next = sat((static_cast<std::int64_t>(v) * (32767 - c) + static_cast<std::int64_t>(p) * c + 16384) >> 15);
  return static_cast<std::int16_t>(nudge(next, v, p));
}
std::int16_t meter_peak(std::int16_t v, std::int32_t p, std::int32_t c) noexcept {
  // The old peak decays towards 0, by at least one step per sample thanks to nudge(), and a larger
  // p replaces it at once. From 10 with coefficient 33 the rounded decay stays at 10, so nudge()
  // makes it 9.
  const std::int64_t decayed = std::min<std::int64_t>((static_cast<std::int64_t>(v) * (32767 - c) + 16384) >> 15, 32767);
  return static_cast<std::int16_t>(std::max<std::int64_t>(p, nudge(static_cast<std::int32_t>(decayed), v, 0)));
}

// Envelope follower step: env + round_shift(c·(a − env)), c chosen by the direction.
std::int32_t follow(std::int32_t env, std::int32_t a, std::int32_t attack, std::int32_t release) noexcept {
  const std::int64_t d = static_cast<std::int64_t>(a) - env;
  return sat(round_shift((d > 0 ? attack : release) * d) + env);
}
std::int32_t follow_vox(std::int32_t env, std::int32_t a, std::int32_t attack, std::int32_t release) noexcept {
  // The leveler uses plain follow(); the VOX needs the nudge so that its envelope can fall all the
  // way and release.
  return nudge(follow(env, a, attack, release), env, a);
}

// The cap matters for −32768, whose magnitude does not fit in a positive 16-bit value.
constexpr std::int32_t abs16(std::int16_t x) noexcept { return std::min<std::int32_t>(q15::mag(x), 32767); }
}  // namespace

// Builds a modulator with fresh state: key up, envelope and phase at zero, empty delay line.
// Callers that must keep running state have to copy out just the part they need, as
// set_cw_rise_ms() does.
Q15Modulator build_q15_modulator(Mode mode, std::size_t hilbert_len, float rate, float cw_rise_s) {
  using namespace q15mod;
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      HilbertQ15 h(hilbert_len);
      // Read before h is moved from in the return below, and taken from the filter itself so that
      // the delay matches its real length.
      const std::size_t delay = h.size() / 2;
      return HilbertSideband{std::move(h), DelayLine<std::int16_t>(delay), mode == Mode::LSB || mode == Mode::DIGL};
    }
    case Mode::DSB:
    case Mode::SPEC: return CarrierPlusAudio{0};
    case Mode::AM:
    case Mode::SAM:
    // About half of full scale: audio held within ±16383 plus this carrier peaks at 32766, which
    // still fits.
    case Mode::DRM: return CarrierPlusAudio{16383};
    case Mode::TUNE: return Constant{32767};
    case Mode::CWL:
    case Mode::CWU: {
      // Envelope steps per sample: 8 ms at 48000 gives 32767/384 = 85.3, floored to 85. The lower
      // bound of 1 keeps a slow ramp from standing still.
      const double per_sample = 32767.0 / (static_cast<double>(cw_rise_s) * rate);
      const std::int16_t step = static_cast<std::int16_t>(
          std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(std::min(per_sample, 32767.0))), 1));
      return CwEnvelope{0, step, false};
    }
    case Mode::FM:
    case Mode::WFM: {
      // The phase is a 32-bit number in which 2^32 is one full turn, and this is its advance per
      // unit of Q15 audio. At rate 48000 it is 13653, so a full-scale sample of 32767 shifts the
      // frequency by almost 5000.
      const double scale = std::min(4294967296.0 * 5000.0 / (static_cast<double>(rate) * 32767.0), 4294967295.0);
      return Fm{0, saturating_cast<std::uint32_t>(std::floor(scale))};
    }
  }
  // Reached for a mode value that matches no case; the output is then silence.
  return Constant{0};
}

// Each equaliser section starts with b0 at 1.0, b1 equal to a1 and b2 equal to a2, so numerator
// and denominator cancel and the response is flat. As in the float chain, cessb_i1_ must be
// declared before the filters copied from it.
LiteTxQ15::LiteTxQ15(std::uint64_t filter_taps)
    : filter_taps_(clamp_lite_taps(filter_taps)),
      eq_{EqSectionQ13{8192, -16056, 7876, -16056, 7876}, EqSectionQ13{8192, -14641, 6735, -14641, 6735},
          EqSectionQ13{8192, -12971, 5702, -12971, 5702}},
      mode_filter_(make_fir_q15(design_lite_lowpass_q15(filter_taps_, 2850.0f, 48000.0f))),
      modulator_(build_q15_modulator(Mode::USB, 255, 48000.0f, 0.008f)),
      cessb_i1_(make_fir_q15(design_lite_tx_filter_q15(100.0f, 2900.0f, 48000.0f))),
      cessb_q1_(cessb_i1_),
      cessb_i2_(cessb_i1_),
      cessb_q2_(cessb_i1_) {
  work_.reserve(512);
  work_q_.reserve(512);
}

void LiteTxQ15::set_mode(Mode mode) {
  mode_ = mode;
  // The new modulator starts with the key up, so a key held across a mode change has to be pressed
  // again. The float chain keeps its key state instead.
  modulator_ = build_q15_modulator(mode, 255, 48000.0f, cw_rise_s_);
  mode_filter_ = make_fir_q15(design_lite_lowpass_q15(mode_filter_.size(), lite_tx_edge_for_mode(mode), 48000.0f));
}

void LiteTxQ15::set_cw_key(bool down) noexcept {
  // The key lives inside the CW modulator, so a press in any other mode is dropped and not
  // remembered.
  if (auto* cw = std::get_if<q15mod::CwEnvelope>(&modulator_)) cw->key = down;
}
bool LiteTxQ15::key_down() const noexcept {
  const auto* cw = std::get_if<q15mod::CwEnvelope>(&modulator_);
  return cw && cw->key;
}
std::int16_t LiteTxQ15::cw_envelope() const noexcept {
  const auto* cw = std::get_if<q15mod::CwEnvelope>(&modulator_);
  return cw ? cw->envelope : 0;
}

void LiteTxQ15::set_out_gain(float g) noexcept {
  if (!std::isnan(g)) out_gain_ = std::max<std::int32_t>(q15::from_float(g), 0);
}

void LiteTxQ15::set_vox(bool enabled, float threshold_linear) noexcept {
  vox_enabled_ = enabled;
  if (!std::isnan(threshold_linear)) vox_threshold_ = q15::from_float(threshold_linear);
  if (!enabled) {
    vox_active_ = false;
    vox_count_ = 0;
  }
}

void LiteTxQ15::set_vox_hang_ms(float ms) noexcept {
  if (!std::isnan(ms)) vox_hang_ = saturating_cast<std::uint32_t>(static_cast<double>(ms) * 48000.0 / 1000.0);
}

void LiteTxQ15::set_eq_enabled(bool on) noexcept {
  eq_enabled_ = on;
  if (!on)
    for (EqSectionQ13& s : eq_) s.x1 = s.x2 = s.y1 = s.y2 = 0;
}

void LiteTxQ15::set_eq_gains(float low_db, float mid_db, float high_db) noexcept {
  const float f0[3] = {300.0f, 1500.0f, 2800.0f};
  const float g[3] = {low_db, mid_db, high_db};
  for (int s = 0; s < 3; ++s) {
    // Only coefficients are copied. Assigning the whole section would wipe its history and could
    // click in running audio.
    const EqSectionQ13 c = design_q13(f0[s], g[s], eq_rate_);
    eq_[s].b0 = c.b0, eq_[s].b1 = c.b1, eq_[s].b2 = c.b2, eq_[s].a1 = c.a1, eq_[s].a2 = c.a2;
  }
}

void LiteTxQ15::set_cw_rise_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  cw_rise_s_ = clamp_total(ms, 1.0f, 15.0f) / 1000.0f;
  if (auto* cw = std::get_if<q15mod::CwEnvelope>(&modulator_)) {
    // Rebuilt just to obtain the step, so the key and the envelope in progress survive. The
    // std::get below relies on mode_ being a CW mode whenever modulator_ holds a CwEnvelope, and
    // would throw otherwise.
    const auto fresh = build_q15_modulator(mode_, 255, 48000.0f, cw_rise_s_);
    cw->step = std::get<q15mod::CwEnvelope>(fresh).step;
  }
}

void LiteTxQ15::set_leveler(bool enabled, float target_db, float max_gain_db) noexcept {
  lev_enabled_ = enabled;
  if (!enabled) {
    lev_gain_ = 32767;
    lev_env_ = 0;
  }
  if (std::isfinite(target_db)) lev_target_ = q15::from_float(db_to_gain(target_db));
  // The gain is Q15 in 32 bits, so it can exceed 1: a gain of 10 is 327680. The minimum of 1 keeps
  // the clamp range below valid.
  if (!std::isnan(max_gain_db))
    lev_max_gain_ = std::max(saturating_cast<std::int32_t>(db_to_gain(static_cast<double>(max_gain_db)) * 32768.0), 1);
  lev_gain_ = std::clamp(lev_gain_, 1, lev_max_gain_);
}

void LiteTxQ15::set_compressor(float threshold_db, float ratio) noexcept {
  if (std::isfinite(threshold_db)) {
    comp_threshold_db_ = threshold_db;
    // At least 1, so a sample above the threshold is never 0 and can be used as a divisor in
    // process().
    comp_threshold_ = std::max<std::int32_t>(q15::from_float(db_to_gain(threshold_db)), 1);
  }
  if (ratio >= 1.0f && std::isfinite(ratio)) {
    comp_ratio_ = ratio;
    // The slope is 1/ratio in Q15: ratio 4 gives 8192, and ratio 1 is capped at 32767.
    comp_slope_ = std::min(saturating_cast<std::int32_t>(32768.0f / ratio), 32767);
  }
}

void LiteTxQ15::set_filter(float low_hz, float high_hz) {
  const float lo = std::min(std::abs(low_hz), std::abs(high_hz));
  const float hi = std::max(std::abs(low_hz), std::abs(high_hz));
  mode_filter_ = make_fir_q15(design_lite_tx_filter_q15(lo, hi, cessb_rate_));
  cessb_low_ = lo;
  cessb_high_ = hi;
  cessb_i1_ = mode_filter_;  // the same design, with its own state
  cessb_q1_ = cessb_i1_;
  cessb_i2_ = cessb_i1_;
  cessb_q2_ = cessb_i1_;
}

void LiteTxQ15::process(std::span<const float> mic, std::span<float> out_i, std::span<float> out_q) {
  const std::size_t n = std::min({mic.size(), out_i.size(), out_q.size()});
  work_.resize(n);
  work_q_.resize(n);
  std::int16_t* x = work_.data();

  // 1. To Q15; 2. microphone meter; 3. VOX; 4. (the work buffer is the copy).
  for (std::size_t j = 0; j < n; ++j) {
    const std::int16_t s = q15::from_float(mic[j]);
    x[j] = s;
    const std::int64_t sq = static_cast<std::int64_t>(s) * s;
    // The constant is the smallest square that would round up to 32768. Among 16-bit samples only
    // −32768 reaches it.
    const std::int32_t p = sq >= 1073725440 ? 32767 : static_cast<std::int32_t>((sq + 16384) >> 15);
    mic_avg_ = meter_avg(mic_avg_, p, mic_coeff_);
    mic_peak_ = meter_peak(mic_peak_, p, mic_coeff_);
    if (vox_enabled_) {
      vox_env_ = follow_vox(vox_env_, abs16(s), vox_attack_, vox_release_);
      const std::int32_t v = std::max(vox_env_ - vox_offset_, 0);
      if (v > vox_threshold_) {
        vox_active_ = true;
        vox_count_ = vox_hang_;
      } else if (vox_count_ > 0) {
        --vox_count_;
      } else {
        vox_active_ = false;
      }
    }
  }

  // 5. Equaliser, Q13 direct form I.
  if (eq_enabled_) {
    for (EqSectionQ13& s : eq_) {
      for (std::size_t j = 0; j < n; ++j) {
        // Q13 coefficients times samples are summed in 64 bits; 4096 is half of 2^13, for
        // rounding. The saturated output goes into the history, so the feedback stays within 16
        // bits.
        const std::int64_t acc = static_cast<std::int64_t>(s.b0) * x[j] + static_cast<std::int64_t>(s.b1) * s.x1 +
                                 static_cast<std::int64_t>(s.b2) * s.x2 - static_cast<std::int64_t>(s.a1) * s.y1 -
                                 static_cast<std::int64_t>(s.a2) * s.y2 + 4096;
        const std::int16_t y = sat(acc >> 13);
        // The order matters: x1 must move to x2 before it is overwritten, and x[j] must be saved
        // as input before y replaces it.
        s.x2 = s.x1;
        s.x1 = x[j];
        s.y2 = s.y1;
        s.y1 = y;
        x[j] = y;
      }
    }
  }

  // 6. Leveler.
  if (lev_enabled_) {
    for (std::size_t j = 0; j < n; ++j) {
      lev_env_ = follow(lev_env_, abs16(x[j]), lev_attack_, lev_release_);
      if (lev_env_ > 0 && lev_env_ > lev_floor_) {
        // Wanted gain in Q15: target 8192 over envelope 4096 gives 65536, a gain of 2. The check
        // above also keeps the divisor positive.
        const std::int64_t t = std::min<std::int64_t>((static_cast<std::int64_t>(lev_target_) << 15) / lev_env_, lev_max_gain_);
        const std::int64_t e = t - lev_gain_;
        const std::int64_t c = e >= 0 ? lev_up_ : lev_down_;
        // Adds e·c/32768 by splitting e into a whole part and a 15-bit remainder. For e = 40000
        // and c = 100 that is 100 + 22 = 122. The mask and the arithmetic shift also agree for
        // negative e.
        std::int64_t g = lev_gain_ + (e >> 15) * c + round_shift((e & 32767) * c);
        if (g < 2) g = 1;
        lev_gain_ = static_cast<std::int32_t>(std::min<std::int64_t>(g, lev_max_gain_));
      }
      x[j] = q15::apply_gain(lev_gain_, x[j]);
    }
  }

  // 7. Compressor.
  if (comp_enabled_) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::int32_t a = abs16(x[j]);
      std::int64_t t = 32767;
      if (a > comp_threshold_) {
        // Works on linear amplitude, where the float chain uses a power law. With threshold and
        // slope both 8192 and a = 16384, the excess shrinks to 2048, the wanted output is 10240
        // and t is 20480, a gain of 0.625.
        const std::int64_t above = std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(a - comp_threshold_) * comp_slope_), 32767);
        const std::int64_t o = std::min<std::int64_t>(above + comp_threshold_, 32767);
        t = std::min<std::int64_t>((o << 15) / a, 32767);
      }
      const std::int64_t e = t - comp_gain_;
      comp_gain_ = std::max<std::int32_t>(sat(round_shift((e >= 0 ? comp_release_ : comp_attack_) * e) + comp_gain_), 1);
      const std::int16_t z = sat((static_cast<std::int64_t>(x[j]) * comp_gain_ + 16384) >> 15);
      x[j] = q15::apply_gain(comp_makeup_, z);
    }
  }

  // 8. Mode filter; 9. modulator (I into work_, Q into work_q_).
  mode_filter_.process_block(std::span<std::int16_t>(x, n));
  modulate(n);
  std::int16_t* qv = work_q_.data();

  // 10. ALC.
  if (alc_enabled_ && !types::is_cw(mode_)) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::int32_t ai = abs16(x[j]), aq = abs16(qv[j]);
      // Estimates the magnitude without a square root as the larger part plus a quarter of the
      // smaller: 12000 and 9000 give 14250, where the exact value is 15000.
      const std::int32_t mag = std::min(std::max(ai, aq) + std::min(ai, aq) / 4, 32767);
      if (mag != 0 && round_shift(static_cast<std::int64_t>(mag) * alc_gain_) > alc_max_) {
        // Sets the gain that brings the estimate to alc_max_ on this sample; the other branch lets
        // it creep back towards 32767.
        alc_gain_ = static_cast<std::int32_t>(std::min<std::int64_t>((static_cast<std::int64_t>(alc_max_) << 15) / mag, 32767));
      } else {
        alc_gain_ = static_cast<std::int32_t>(std::min<std::int64_t>(alc_gain_ + round_shift(static_cast<std::int64_t>(32767 - alc_gain_) * alc_release_), 32767));
      }
      x[j] = static_cast<std::int16_t>(std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(x[j]) * alc_gain_), 32767));
      qv[j] = static_cast<std::int16_t>(std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(qv[j]) * alc_gain_), 32767));
    }
  }

  // 11. Controlled-envelope SSB.
  if (cessb_enabled_ && types::is_ssb(mode_)) {
    constexpr std::int64_t kLimit = 268402689;  // 16383²: full scale at half amplitude
    // Gives two measures: the return value is the exact power at half amplitude, used to decide
    // whether to clip, and m is the estimated magnitude at full amplitude, used as divisor. A zero
    // sum becomes 1, so m is never 0.
    auto half_mag = [](std::int16_t i, std::int16_t q, std::int64_t& m) {
      const std::int64_t a = i >> 1, b = q >> 1;
      const std::int64_t aa = a < 0 ? -a : a, bb = b < 0 ? -b : b;
      std::int64_t sum = std::max(aa, bb) + std::min(aa, bb) / 4;
      if (sum == 0) sum = 1;
      m = 2 * sum;
      return a * a + b * b;
    };
    // Causal filters and per-sample clips: the four steps run block by block.
    std::span<std::int16_t> bi(x, n), bq(qv, n);
    for (std::size_t j = 0; j < n; ++j) {
      std::int64_t mag;
      if (half_mag(x[j], qv[j], mag) > kLimit) {
        x[j] = sat(static_cast<std::int64_t>(x[j]) * 32767 / mag);
        qv[j] = sat(static_cast<std::int64_t>(qv[j]) * 32767 / mag);
      }
    }
    cessb_i1_.process_block(bi);
    cessb_q1_.process_block(bq);
    for (std::size_t j = 0; j < n; ++j) {
      std::int64_t mag;
      if (half_mag(x[j], qv[j], mag) > kLimit) {
        // The estimate can lie below 32767 although the exact power is over the limit: I = Q =
        // 24000 gives 30000. The excess is then negative, and the bound of −32766 keeps d at 1 or
        // more. Because of the doubling, an overshoot value of 16384 counts as a factor of 1.
        const std::int64_t d = 32767 + std::max<std::int64_t>(round_shift((mag - 32767) * 2 * cessb_overshoot_), -32766);
        x[j] = sat((static_cast<std::int64_t>(x[j]) << 15) / d);
        qv[j] = sat((static_cast<std::int64_t>(qv[j]) << 15) / d);
      }
    }
    cessb_i2_.process_block(bi);
    cessb_q2_.process_block(bq);
  }

  // 12. Output meter; 13. output gain; 14. back to floats.
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t pi = (static_cast<std::int64_t>(x[j]) * x[j] + 16384) >> 15;
    const std::int64_t pq = (static_cast<std::int64_t>(qv[j]) * qv[j] + 16384) >> 15;
    const std::int32_t p = static_cast<std::int32_t>(std::min<std::int64_t>(pi + pq, 32767));
    out_avg_ = meter_avg(out_avg_, p, out_coeff_);
    out_peak_ = meter_peak(out_peak_, p, out_coeff_);
    // 32767 is treated as unity, so the samples pass unchanged.
    if (out_gain_ != 32767) {
      x[j] = static_cast<std::int16_t>(std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(x[j]) * out_gain_), 32767));
      qv[j] = static_cast<std::int16_t>(std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(qv[j]) * out_gain_), 32767));
    }
    out_i[j] = q15::to_float(x[j]);
    out_q[j] = q15::to_float(qv[j]);
  }
}

void LiteTxQ15::modulate(std::size_t n) {
  std::int16_t* x = work_.data();
  std::int16_t* q = work_q_.data();
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, q15mod::HilbertSideband>) {
          // Q is copied first, because the loop below replaces the audio in x with its delayed
          // version.
          std::copy_n(x, n, q);
          m.hilbert.process_block(std::span<std::int16_t>(q, n));
          for (std::size_t j = 0; j < n; ++j) {
            x[j] = m.delay.process(x[j]);
            // Negated in 32 bits and saturated, so −32768 becomes 32767 and does not wrap.
            if (m.negate_q) q[j] = sat(-static_cast<std::int32_t>(q[j]));
          }
        } else if constexpr (std::is_same_v<T, q15mod::CarrierPlusAudio>) {
          // With a carrier (AM) the audio is held within it, so the envelope never crosses
          // zero; without one (DSB, SPEC) the audio passes as it is.
          const std::int32_t limit = m.carrier > 0 ? m.carrier : 32768;
          for (std::size_t j = 0; j < n; ++j) {
            x[j] = sat(std::clamp<std::int32_t>(x[j], -limit, limit) + m.carrier);
            q[j] = 0;
          }
        } else if constexpr (std::is_same_v<T, q15mod::Constant>) {
          std::fill(x, x + n, m.level);
          std::fill(q, q + n, std::int16_t{0});
        } else if constexpr (std::is_same_v<T, q15mod::CwEnvelope>) {
          for (std::size_t j = 0; j < n; ++j) {
            // The sum is computed as int, so it cannot overflow before the limit is applied.
            m.envelope = m.key ? static_cast<std::int16_t>(std::min(m.envelope + m.step, 32767))
                               : static_cast<std::int16_t>(std::max(m.envelope - m.step, 0));
            x[j] = m.envelope;
            q[j] = 0;
          }
        } else if constexpr (std::is_same_v<T, q15mod::Fm>) {
          for (std::size_t j = 0; j < n; ++j) {
            // Unsigned wrap-around is the turn of the circle. A negative product converts modulo
            // 2^32, so negative audio moves the phase backwards.
            m.phase += static_cast<std::uint32_t>(static_cast<std::int64_t>(x[j]) * m.scale);
            const SinCosQ15 sc = q15_sin_cos(m.phase);
            x[j] = sc.cos;
            q[j] = sc.sin;
          }
        }
      },
      modulator_);
}

}  // namespace tamrix::dsp_lite
