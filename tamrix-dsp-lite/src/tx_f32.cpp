#include "tamrix/dsp_lite/tx_f32.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::dsp_lite {

namespace {
FirFilter make_fir(std::vector<float> taps) { return FirFilter::create(std::move(taps)).value(); }


// (a·1/threshold)^exponent by linear interpolation of the float bit pattern.
float pow_by_bits(float base, float exponent) noexcept {
  // Bits above this value act as a scaled log2 of the base, so multiplying them by the exponent
  // approximates a power. For base 2 and exponent −0.5, 8388608 becomes −4194304, which reads back
  // as 0.75 (exact: 0.707). Powers of two whose result is also a power of two come out exact.
  constexpr std::int64_t one = 1065353216;  // bit pattern of 1.0f
  const std::int64_t bits = std::bit_cast<std::int32_t>(base);
  const std::int64_t scaled = saturating_cast<std::int64_t>(static_cast<double>(bits - one) * exponent);
  // The upper bound is the largest finite float, so the result is never negative, infinite or NaN.
  const std::int64_t r = std::clamp<std::int64_t>(scaled + one, 0, 0x7F7FFFFF);
  return std::bit_cast<float>(static_cast<std::int32_t>(r));
}
}  // namespace

// Members are initialised in the order the class declares them, so hilbert_ must come before
// hilbert_delay_, and cessb_i1_ before the filters copied from it. The copies share taps but keep
// separate histories.
LiteTxF32::LiteTxF32(std::uint64_t filter_taps)
    : filter_taps_(clamp_lite_taps(filter_taps)),
      mode_filter_(make_fir(design_lite_lowpass(filter_taps_, 2850.0f, 48000.0f))),
      hilbert_(std::max<std::size_t>(filter_taps_, 255)),
      hilbert_delay_(hilbert_.size() / 2),
      cessb_i1_(make_fir(design_lite_tx_filter(100.0f, 2900.0f, 48000.0f))),
      cessb_q1_(cessb_i1_),
      cessb_i2_(cessb_i1_),
      cessb_q2_(cessb_i1_) {
  constexpr float f0[3] = {300.0f, 1500.0f, 2800.0f};
  for (int s = 0; s < 3; ++s) {
    eq_[s].f0 = f0[s];
    design_peaking(eq_[s], 0.0f, rate_);
  }
  // Blocks of up to 512 samples then need no allocation for filtered_ in process(); a longer block
  // makes it grow.
  filtered_.reserve(512);
}

// Restarts the FM phase and the CW ramp, but leaves key_down_ alone, so a held key ramps up again
// from zero. The new filter keeps the current length, even one that came from set_filter(), and
// starts without the old history. The CESSB filters keep their passband.
void LiteTxF32::set_mode(Mode mode) {
  mode_ = mode;
  fm_phase_ = 0.0f;
  cw_env_ = 0.0f;
  mode_filter_ = make_fir(design_lite_lowpass(mode_filter_.size(), lite_tx_edge_for_mode(mode), rate_));
}

// A NaN threshold keeps the previous one. Switching off drops the hang count but not vox_env_, so
// switching on again resumes from the old envelope.
void LiteTxF32::set_vox(bool enabled, float threshold_linear) noexcept {
  vox_enabled_ = enabled;
  if (!std::isnan(threshold_linear)) vox_threshold_ = threshold_linear;
  if (!enabled) {
    vox_active_ = false;
    vox_count_ = 0;
  }
}

void LiteTxF32::set_vox_hang_ms(float ms) noexcept {
  // Converts to samples, the unit vox_count_ counts down in: 200 ms at a rate of 48000 is 9600.
  if (!std::isnan(ms)) vox_hang_ = saturating_cast<std::uint32_t>(static_cast<double>(ms) * rate_ / 1000.0);
}

void LiteTxF32::set_eq_enabled(bool on) noexcept {
  eq_enabled_ = on;
  if (!on)
    for (EqSection& s : eq_) s.s1 = s.s2 = 0.0f;
}

void LiteTxF32::set_eq_gains(float low_db, float mid_db, float high_db) noexcept {
  design_peaking(eq_[0], low_db, rate_);
  design_peaking(eq_[1], mid_db, rate_);
  design_peaking(eq_[2], high_db, rate_);
}

void LiteTxF32::set_cw_rise_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  cw_rise_ = clamp_total(ms, 1.0f, 15.0f) / 1000.0f;
  // Step per sample for a linear ramp from 0 to 1: 8 ms at 48000 is 384 samples, so about 0.0026.
  // A ramp in progress picks up the new slope at its next sample.
  cw_step_ = 1.0f / (cw_rise_ * rate_);
}

void LiteTxF32::set_leveler(bool enabled, float target_db, float max_gain_db) noexcept {
  lev_enabled_ = enabled;
  if (!enabled) {
    lev_gain_ = 1.0f;
    lev_env_ = 0.0f;
  }
  if (std::isfinite(target_db)) lev_target_ = db_to_gain(target_db);
  // A maximum below 1e−10 would leave the gain clamp with an empty range.
  if (!std::isnan(max_gain_db)) lev_max_gain_ = std::max(db_to_gain(max_gain_db), 1e-10f);
  // Runs whether or not the leveler is on, so a lowered maximum takes hold at once, even on the
  // gain just reset to 1.
  lev_gain_ = clamp_total(lev_gain_, 1e-10f, lev_max_gain_);
}

void LiteTxF32::set_compressor(float threshold_db, float ratio) noexcept {
  if (std::isfinite(threshold_db)) {
    comp_threshold_db_ = threshold_db;
    comp_threshold_ = db_to_gain(threshold_db);
    comp_inv_threshold_ = 1.0f / comp_threshold_;
  }
  if (ratio >= 1.0f && std::isfinite(ratio)) {
    comp_ratio_ = ratio;
    // Above the threshold the gain is (a/threshold)^(1/ratio − 1). Ratio 4 gives −0.75, and ratio
    // 1 gives 0, which is no compression.
    comp_exponent_ = 1.0f / ratio - 1.0f;
  }
}

void LiteTxF32::set_carrier_level(float level) noexcept {
  if (!std::isnan(level)) am_carrier_ = clamp_total(level, 0.0f, 1.0f);
}

void LiteTxF32::set_filter(float low_hz, float high_hz) {
  // Sign and order of the edges do not matter: (−2800, −300) and (300, 2800) give the same
  // passband.
  const float lo = std::min(std::abs(low_hz), std::abs(high_hz));
  const float hi = std::max(std::abs(low_hz), std::abs(high_hz));
  mode_filter_ = make_fir(design_lite_tx_filter(lo, hi, rate_));
  cessb_low_ = lo;
  cessb_high_ = hi;
  cessb_i1_ = mode_filter_;  // the same design, with its own state
  cessb_q1_ = cessb_i1_;
  cessb_i2_ = cessb_i1_;
  cessb_q2_ = cessb_i1_;
}

void LiteTxF32::process(std::span<const float> mic, std::span<float> out_i, std::span<float> out_q) {
  const std::size_t n = std::min({mic.size(), out_i.size(), out_q.size()});
  // 1. Microphone meter; 2. VOX (observes only).
  for (std::size_t j = 0; j < n; ++j) {
    const float x = mic[j];
    const float p = x * x;
    mic_avg_ = mic_coeff_ * p + mic_avg_ * (1.0f - mic_coeff_);
    mic_peak_ = std::max(p, mic_peak_ * (1.0f - mic_coeff_));
    if (vox_enabled_) {
      const float a = std::abs(x);
      vox_env_ += (a - vox_env_) * (a > vox_env_ ? vox_attack_ : vox_release_);
      // Every sample above the threshold reloads the hang count. Below it, vox_active_ stays set
      // while the count runs down, and clears on the sample after it reaches zero.
      if (std::max(vox_env_ - vox_offset_, 0.0f) > vox_threshold_) {
        vox_active_ = true;
        vox_count_ = vox_hang_;
      } else if (vox_count_ > 0) {
        --vox_count_;
      } else {
        vox_active_ = false;
      }
    }
  }

  // 3. The rest works in place on the I buffer.
  float* x = out_i.data();
  std::copy(mic.begin(), mic.begin() + n, x);

  // 4. Equaliser.
  if (eq_enabled_)
    for (EqSection& s : eq_)
      for (std::size_t j = 0; j < n; ++j) x[j] = eq_section_step(s, x[j]);

  // 5. Leveler.
  if (lev_enabled_) {
    for (std::size_t j = 0; j < n; ++j) {
      const float a = std::abs(x[j]);
      lev_env_ += (a - lev_env_) * (a > lev_env_ ? lev_env_attack_ : lev_env_release_);
      // Below the floor the gain is frozen, so pauses in speech do not drive it up towards the
      // maximum.
      if (lev_env_ > lev_floor_) {
        // The gain that would bring the envelope to the target: target 0.25 and envelope 0.05 ask
        // for 5, then the maximum caps it.
        float t = lev_target_ / lev_env_;
        t = std::isnan(t) ? lev_max_gain_ : std::min(t, lev_max_gain_);
        lev_gain_ += (t - lev_gain_) * (t < lev_gain_ ? lev_down_ : lev_up_);
        lev_gain_ = clamp_total(lev_gain_, 1e-10f, lev_max_gain_);
      }
      x[j] *= lev_gain_;
    }
  }

  // 6. Compressor.
  if (comp_enabled_) {
    for (std::size_t j = 0; j < n; ++j) {
      const float a = std::abs(x[j]);
      // With threshold 0.25 and ratio 4, a sample of 0.5 gives base 2 and exponent −0.75, so want
      // is 0.625.
      const float want = a > comp_threshold_ ? pow_by_bits(a * comp_inv_threshold_, comp_exponent_) : 1.0f;
      comp_gain_ += (want - comp_gain_) * (want < comp_gain_ ? comp_attack_ : comp_release_);
      comp_gain_ = clamp_total(comp_gain_, 0.001f, 1.0f);
      x[j] *= comp_makeup_ * comp_gain_;
    }
  }

  // 7. Mode filter; the modulator reads a copy so it can write I and Q.
  filtered_.assign(x, x + n);
  mode_filter_.process_block(filtered_);

  // 8. Modulator.
  modulate(out_i, out_q, n);
  float* qi = out_q.data();

  // 9. ALC (not for CW, whose envelope is its own level).
  if (alc_enabled_ && !types::is_cw(mode_)) {
    for (std::size_t j = 0; j < n; ++j) {
      const float mag = std::sqrt(x[j] * x[j] + qi[j] * qi[j]);
      const float relaxed = alc_gain_ + (1.0f - alc_gain_) * alc_release_;
      // Attack is immediate: the gain drops so that this very sample lands on alc_max_. Recovery
      // covers a fraction of the distance to 1 per sample.
      if (mag > 1e-20f && alc_gain_ * mag > alc_max_) alc_gain_ = alc_max_ / mag;
      else alc_gain_ = relaxed;
      x[j] *= alc_gain_;
      qi[j] *= alc_gain_;
    }
  }

  // 10. Controlled-envelope SSB: clip, filter, clip the overshoot, filter again.
  if (cessb_enabled_ && types::is_ssb(mode_)) {
    // Each filter is causal and each clip acts on one sample, so the steps run block by block.
    auto clip = [&](auto divisor) {
      for (std::size_t j = 0; j < n; ++j) {
        const float mag = std::sqrt(x[j] * x[j] + qi[j] * qi[j]);
        if (mag > 1.0f) {
          const float d = divisor(mag);
          x[j] /= d;
          qi[j] /= d;
        }
      }
    };
    std::span<float> bi(x, n), bq(qi, n);
    clip([](float mag) { return mag; });
    cessb_i1_.process_block(bi);
    cessb_q1_.process_block(bq);
    // Filtering makes peaks regrow. With an overshoot factor of 2, magnitude 1.1 is divided by 1.2
    // and lands at 0.917, which leaves room for the second filter.
    clip([this](float mag) { return (mag - 1.0f) * cessb_overshoot_ + 1.0f; });
    cessb_i2_.process_block(bi);
    cessb_q2_.process_block(bq);
  }

  // 11. Output meter; 12. output gain.
  for (std::size_t j = 0; j < n; ++j) {
    // Metered before out_gain_, so the reading does not follow the output gain.
    const float p = x[j] * x[j] + qi[j] * qi[j];
    out_avg_ = out_coeff_ * p + out_avg_ * (1.0f - out_coeff_);
    out_peak_ = std::max(p, out_peak_ * (1.0f - out_coeff_));
  }
  if (std::abs(out_gain_ - 1.0f) > 1e-6f) {
    for (std::size_t j = 0; j < n; ++j) {
      x[j] *= out_gain_;
      qi[j] *= out_gain_;
    }
  }
}

void LiteTxF32::modulate(std::span<float> out_i, std::span<float> out_q, std::size_t n) {
  const float* x = filtered_.data();
  float* oi = out_i.data();
  float* oq = out_q.data();
  switch (mode_) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      const float sign = (mode_ == Mode::LSB || mode_ == Mode::DIGL) ? -1.0f : 1.0f;
      std::copy_n(x, n, oq);
      hilbert_.process_block(std::span<float>(oq, n));
      for (std::size_t j = 0; j < n; ++j) {
        oi[j] = hilbert_delay_.process(x[j]);
        oq[j] *= sign;
      }
      break;
    }
    case Mode::CWL:
    case Mode::CWU:
      for (std::size_t j = 0; j < n; ++j) {
        cw_env_ = key_down_ ? std::min(cw_env_ + cw_step_, 1.0f) : std::max(cw_env_ - cw_step_, 0.0f);
        oi[j] = cw_env_;
        oq[j] = 0.0f;
      }
      break;
    case Mode::FM:
    case Mode::WFM: {
      const float k = kTwoPiF * fm_deviation_ / rate_;
      for (std::size_t j = 0; j < n; ++j) {
        // k is the phase step in radians for a full-scale sample; deviation 5000 at 48000 gives
        // about 0.65. The fmod keeps the phase small, so float precision does not fade over a long
        // transmission.
        fm_phase_ = std::fmod(fm_phase_ + x[j] * k, kTwoPiF);
        oi[j] = std::cos(fm_phase_);
        oq[j] = std::sin(fm_phase_);
      }
      break;
    }
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
      for (std::size_t j = 0; j < n; ++j) {
        // The audio is held within the carrier: the envelope never crosses zero.
        oi[j] = clamp_total(x[j], -am_carrier_, am_carrier_) + am_carrier_;
        oq[j] = 0.0f;
      }
      break;
    case Mode::DSB:
    case Mode::SPEC:
      for (std::size_t j = 0; j < n; ++j) {
        oi[j] = x[j];
        oq[j] = 0.0f;
      }
      break;
    case Mode::TUNE:
      std::fill(oi, oi + n, 1.0f);
      std::fill(oq, oq + n, 0.0f);
      break;
  }
}

}  // namespace tamrix::dsp_lite
