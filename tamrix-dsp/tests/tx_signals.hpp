#pragma once
// Signals and measurements for the transmit-stage tests.
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp::txtest {

inline constexpr double kFs = 48000.0;
using tamrix::kTwoPi;

// Microphone audio: amplitude * cos(2 pi f t) in the real part, imaginary part 0.
inline std::vector<Complex> mic_tone(double f, std::size_t n, double amplitude, double fs = kFs) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = {amplitude * std::cos(kTwoPi * f * double(i) / fs), 0.0};
  return v;
}

// amplitude * exp(j 2 pi f t).
inline std::vector<Complex> analytic_tone(double f, std::size_t n, double amplitude, double fs = kFs) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::polar(1.0, kTwoPi * f * double(i) / fs);
  return v;
}

// Magnitude of the complex component at frequency f (negative for the lower side). When a
// period is a whole number of samples the run is cut to whole periods, so that a tone does not
// leak into the measurement of another.
inline double tone_amplitude(std::span<const Complex> v, double f, double fs = kFs) {
  if (f != 0.0) {
    const double period = fs / std::fabs(f);
    if (period == std::floor(period) && v.size() >= period) {
      const auto p = static_cast<std::size_t>(period);
      v = v.first(v.size() / p * p);
    }
  }
  Complex acc{};
  for (std::size_t i = 0; i < v.size(); ++i) acc += v[i] * std::polar(1.0, -kTwoPi * f * double(i) / fs);
  return std::abs(acc) / double(v.size());
}

inline double peak_abs(std::span<const Complex> v) {
  double m = 0.0;
  for (const auto& x : v) m = std::max(m, std::abs(x));
  return m;
}

// Runs a stage over the signal in blocks of `block` samples.
template <class Stage>
void run_blocks(Stage& stage, std::span<Complex> v, std::size_t block) {
  for (std::size_t i = 0; i < v.size(); i += block) stage.process(v.subspan(i, std::min(block, v.size() - i)));
}

}  // namespace tamrix::dsp::txtest
