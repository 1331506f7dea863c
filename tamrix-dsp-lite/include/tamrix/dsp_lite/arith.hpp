#pragma once
// The two sample arithmetics of the Lite back ends. The receiver and transmitter are written
// once over one of these; each names its sample type, its filters and the few operations whose
// rounding differs (single precision rounds to nearest; Q15 rounds products by adding 16384 and
// shifting right by 15, and saturates instead of wrapping).
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp_lite/primitives/decimate.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"
#include "tamrix/dsp_lite/primitives/hilbert.hpp"
#include "tamrix/dsp_lite/primitives/nco.hpp"
#include "tamrix/dsp_lite/q15.hpp"

namespace tamrix::dsp_lite {

// One wrap into −π..π: enough for a phase that moves by at most π per step.
inline float wrap_pi(float p) noexcept {
  constexpr float pi = std::numbers::pi_v<float>;
  if (p > pi) p -= kTwoPiF;
  else if (p < -pi) p += kTwoPiF;
  return p;
}

struct F32 {
  using Sample = float;
  using Gain = float;  // a gain that may exceed unity
  using Fir = FirFilter;
  using Hilbert = HilbertF32;
  using Decimator = LiteDecimator;
  static constexpr Gain kUnity = 1.0f;

  struct SinCos {
    float sin, cos;
  };
  // Radians per sample, the phase kept within ±π.
  struct Nco {
    float phase = 0.0f, inc = 0.0f;
    SinCos sin_cos() const noexcept { return {std::sin(phase), std::cos(phase)}; }
    void advance() noexcept { phase = wrap_pi(phase + inc); }
  };

  static Sample from_float(float x) noexcept { return x; }
  static float to_float(Sample x) noexcept { return x; }
  // (i + jq)·(cos + j sin), the real and imaginary parts.
  static Sample mix_re(Sample i, Sample q, SinCos sc) noexcept { return sc.cos * i - sc.sin * q; }
  static Sample mix_im(Sample i, Sample q, SinCos sc) noexcept { return sc.sin * i + sc.cos * q; }
  static Sample add(Sample a, Sample b) noexcept { return a + b; }
  static Sample sub(Sample a, Sample b) noexcept { return a - b; }
  static Sample neg(Sample a) noexcept { return -a; }
  static Sample scale(Sample x, Gain g) noexcept { return x * g; }
  static Sample abs(Sample x) noexcept { return std::abs(x); }
  static Sample envelope(Sample i, Sample q) noexcept { return std::sqrt(i * i + q * q); }

  static Fir make_fir(std::vector<float> taps) { return Fir::create(std::move(taps)).value(); }
  static Fir lowpass(std::size_t n, float cutoff, float rate) { return make_fir(design_lite_lowpass(n, cutoff, rate)); }
  static Fir bandpass(std::size_t n, float a, float b, float rate) {
    return make_fir(design_lite_bandpass(n, a, b, rate));
  }
  static Fir tx_filter(float lo, float hi, float rate) { return make_fir(design_lite_tx_filter(lo, hi, rate)); }
  static Decimator half_rate_decimator() { return LiteDecimator(48000.0f, 24000.0f); }
};

struct Q15 {
  using Sample = std::int16_t;
  using Gain = std::int32_t;  // 32768 = unity
  using Fir = FirFilterQ15;
  using Hilbert = HilbertQ15;
  using Decimator = LiteDecimatorQ15;
  static constexpr Gain kUnity = q15::kOne;

  using SinCos = SinCosQ15;
  // A full turn is 2^32: the phase wraps by itself.
  struct Nco {
    std::uint32_t phase = 0, inc = 0;
    SinCos sin_cos() const noexcept { return q15_sin_cos(phase); }
    void advance() noexcept { phase += inc; }
  };

  static Sample from_float(float x) noexcept { return q15::from_float(x); }
  static float to_float(Sample x) noexcept { return q15::to_float(x); }
  static Sample mix_re(std::int64_t i, std::int64_t q, SinCos sc) noexcept {
    return q15::sat(q15::round_shift(i * sc.cos - q * sc.sin));
  }
  static Sample mix_im(std::int64_t i, std::int64_t q, SinCos sc) noexcept {
    return q15::sat(q15::round_shift(i * sc.sin + q * sc.cos));
  }
  static Sample add(Sample a, Sample b) noexcept { return q15::sat(std::int32_t{a} + b); }
  static Sample sub(Sample a, Sample b) noexcept { return q15::sat(std::int32_t{a} - b); }
  static Sample neg(Sample a) noexcept { return q15::sat(-std::int32_t{a}); }
  static Sample scale(Sample x, Gain g) noexcept { return q15::sat((static_cast<std::int64_t>(x) * g) >> 15); }
  // |x| as a 16-bit magnitude: −32768 counts as 32767.
  static std::int32_t abs(Sample x) noexcept { return std::min<std::int32_t>(q15::mag(x), 32767); }
  // max + min/4 of the two magnitudes, within 16 bits.
  static Sample envelope(Sample i, Sample q) noexcept {
    const std::int32_t a = q15::mag(i), b = q15::mag(q);
    return static_cast<Sample>(std::min(std::max(a, b) + (std::min(a, b) >> 2), 32767));
  }

  static Fir make_fir(std::vector<std::int16_t> taps) { return Fir::create(std::move(taps)).value(); }
  static Fir lowpass(std::size_t n, float cutoff, float rate) {
    return make_fir(design_lite_lowpass_q15(n, cutoff, rate));
  }
  static Fir bandpass(std::size_t n, float a, float b, float rate) {
    return make_fir(design_lite_bandpass_q15(n, a, b, rate));
  }
  static Fir tx_filter(float lo, float hi, float rate) { return make_fir(design_lite_tx_filter_q15(lo, hi, rate)); }
  static Decimator half_rate_decimator() { return lite_decimator_for_rate(); }
};

}  // namespace tamrix::dsp_lite
