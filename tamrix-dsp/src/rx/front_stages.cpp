#include "tamrix/dsp/rx/front_stages.hpp"

#include <cmath>
#include <numbers>

#include "primitives/kernels.hpp"
#include "tamrix/base/simd.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {

double increment_for(double hz, std::uint32_t rate) noexcept {
  // A chain built before the radio reports its rate runs at 0 Hz: no rotation then.
  return rate == 0 ? 0.0 : hz * kTwoPi / static_cast<double>(rate);
}
}  // namespace

// ---- FreqShift

namespace {
// x[k] *= e^(j(phase + k * inc)) on four interleaved phasor lanes, each stepped by 4 * inc, so
// the rotation vectorises and needs no sine or cosine per sample.
TAMRIX_MULTIVERSION
void rotate(double* __restrict x, std::size_t n, double phase, double inc) noexcept {
  double pr[4], pi[4];
  for (int l = 0; l < 4; ++l) {
    pr[l] = std::cos(phase + l * inc);
    pi[l] = std::sin(phase + l * inc);
  }
  const double sr = std::cos(4.0 * inc), si = std::sin(4.0 * inc);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int l = 0; l < 4; ++l) {
      const double re = x[2 * (k + l)], im = x[2 * (k + l) + 1];
      x[2 * (k + l)] = pr[l] * re - pi[l] * im;
      x[2 * (k + l) + 1] = pi[l] * re + pr[l] * im;
      const double r = pr[l] * sr - pi[l] * si;
      pi[l] = pr[l] * si + pi[l] * sr;
      pr[l] = r;
    }
  }
  for (int l = 0; k < n; ++k, ++l) {
    const double re = x[2 * k], im = x[2 * k + 1];
    x[2 * k] = pr[l] * re - pi[l] * im;
    x[2 * k + 1] = pi[l] * re + pr[l] * im;
  }
}
}  // namespace

void FreqShift::process(std::span<Complex> samples) {
  const double inc = coeffs_.increment;
  double& phase = state_.phase;
  if (samples.empty() || (inc == 0.0 && phase == 0.0)) return;
  // The phasor is set afresh from the phase on every block, so rounding cannot build up.
  rotate(reinterpret_cast<double*>(samples.data()), samples.size(), phase, inc);
  phase = std::remainder(phase + static_cast<double>(samples.size()) * inc, kTwoPi);
}

void FreqShift::set_sample_rate(std::uint32_t rate) {
  config_.sample_rate = rate;
  coeffs_.increment = increment_for(config_.offset_hz, rate);
  state_ = {};
}

void FreqShift::set_offset_hz(double hz) noexcept {
  config_.offset_hz = hz;
  coeffs_.increment = increment_for(hz, config_.sample_rate);
}

// ---- NoiseBlanker

void NoiseBlanker::process(std::span<Complex> samples) {
  if (!config_.enabled) return;
  const double threshold = config_.level * 95.0 + 5.0;
  double& average = state_.average;
  std::uint64_t& countdown = state_.countdown;
  for (auto& x : samples) {
    // Magnitudes here are far from overflow: no need for hypot's scaling.
    const double a = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
    if (average < 1e-30) {
      if (a > 1e-30) average = a;
      continue;
    }
    const double m = average * (1.0 - kAlpha) + a * kAlpha;
    if (countdown > 0) {
      x = Complex{};
      --countdown;
      average = m;
    } else if (a > threshold * average) {
      x = Complex{};
      countdown = kHold;
    } else {
      average = m;
    }
  }
}

void NoiseBlanker::set_sample_rate(std::uint32_t) { reset(); }

void NoiseBlanker::set_enabled(bool enabled) noexcept {
  config_.enabled = enabled;
  if (!enabled) reset();
}

void NoiseBlanker::set_level(double level) noexcept { config_.level = clamp_total(level, 0.0, 1.0); }

// ---- LevelMeter

void LevelMeter::process(std::span<Complex> samples) {
  if (samples.empty()) return;
  const double sum = detail::sum_of_squares(reinterpret_cast<const double*>(samples.data()), 2 * samples.size());
  const double r = std::sqrt(sum / static_cast<double>(samples.size()));
  level_ = (1.0 - kAlpha) * level_ + kAlpha * r;
}

}  // namespace tamrix::dsp
