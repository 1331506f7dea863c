#include "tamrix/dsp/rx/front_stages.hpp"

#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kPi = std::numbers::pi;

double increment_for(double hz, std::uint32_t rate) noexcept {
  // A chain built before the radio reports its rate runs at 0 Hz: no rotation then.
  return rate == 0 ? 0.0 : hz * kTwoPi / static_cast<double>(rate);
}
}  // namespace

// ---- FreqShift

void FreqShift::process(std::span<Complex> samples) {
  double ph = phase_;
  const double inc = increment_;
  for (auto& x : samples) {
    const double c = std::cos(ph), s = std::sin(ph);
    const double re = x.real(), im = x.imag();
    x = Complex(c * re - s * im, s * re + c * im);
    ph += inc;
    if (ph > kPi)
      ph -= kTwoPi;
    else if (ph < -kPi)
      ph += kTwoPi;
  }
  phase_ = ph;
}

void FreqShift::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  increment_ = increment_for(offset_hz_, rate);
  phase_ = 0.0;
}

void FreqShift::set_offset_hz(double hz) noexcept {
  offset_hz_ = hz;
  increment_ = increment_for(hz, sample_rate_);
}

// ---- NoiseBlanker

void NoiseBlanker::process(std::span<Complex> samples) {
  if (!enabled_) return;
  const double threshold = level_ * 95.0 + 5.0;
  for (auto& x : samples) {
    const double a = std::hypot(x.real(), x.imag());
    if (average_ < 1e-30) {
      if (a > 1e-30) average_ = a;
      continue;
    }
    const double m = average_ * (1.0 - alpha_) + a * alpha_;
    if (countdown_ > 0) {
      x = Complex{};
      --countdown_;
      average_ = m;
    } else if (a > threshold * average_) {
      x = Complex{};
      countdown_ = hold_;
    } else {
      average_ = m;
    }
  }
}

void NoiseBlanker::set_sample_rate(std::uint32_t) {
  average_ = 0.0;
  countdown_ = 0;
}

void NoiseBlanker::set_enabled(bool enabled) noexcept {
  enabled_ = enabled;
  if (!enabled) {
    average_ = 0.0;
    countdown_ = 0;
  }
}

void NoiseBlanker::set_level(double level) noexcept { level_ = clamp_total(level, 0.0, 1.0); }

// ---- LevelMeter

void LevelMeter::process(std::span<Complex> samples) {
  if (samples.empty()) return;
  double sum = 0.0;
  for (const auto& x : samples) sum += x.real() * x.real() + x.imag() * x.imag();
  const double r = std::sqrt(sum / static_cast<double>(samples.size()));
  level_ = (1.0 - alpha_) * level_ + alpha_ * r;
}

}  // namespace tamrix::dsp
