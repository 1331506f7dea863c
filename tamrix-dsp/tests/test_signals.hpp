/*
 * Builds reproducible test signals and reduces processed blocks to single numbers that a test can
 * compare: levels, the amplitude at one frequency, or a frequency. The generators return new
 * vectors, and the measurements take read-only spans, so a test can measure just the settled tail
 * of a buffer. Nothing is kept between calls.
 */
#pragma once
// Signal generators and measurements shared by the DSP tests.
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp::testing {

using tamrix::kTwoPi;

// exp(j*2*pi*f*t)*amplitude, n samples starting at sample index `start`.
inline std::vector<Complex> complex_tone(double f, double fs, std::size_t n, double amplitude = 1.0,
                                         std::size_t start = 0) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double ph = kTwoPi * f * static_cast<double>(i + start) / fs;
    v[i] = amplitude * Complex(std::cos(ph), std::sin(ph));
  }
  return v;
}

// The same seed and length give the same samples within one build. scale is the standard deviation
// of each part, so the RMS magnitude is about 1.41 * scale.
inline std::vector<Complex> random_complex(std::size_t n, unsigned seed, double scale = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, scale);
  std::vector<Complex> v(n);
  for (auto& x : v) x = Complex(d(rng), d(rng));
  return v;
}

inline double rms_real(std::span<const Complex> v) {
  double s = 0.0;
  for (const auto& x : v) s += x.real() * x.real();
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

inline double rms_abs(std::span<const Complex> v) {
  double s = 0.0;
  for (const auto& x : v) s += std::norm(x);
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// Takes an amplitude ratio, not a power ratio: 2 gives about 6.02 dB, and 0 gives minus infinity.
inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// Amplitude of the component at frequency f in the real parts (single-bin DFT).
inline double real_tone_amplitude(std::span<const Complex> v, double f, double fs) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double ph = kTwoPi * f * static_cast<double>(i) / fs;
    re += v[i].real() * std::cos(ph);
    im -= v[i].real() * std::sin(ph);
  }
  // A real tone of amplitude A correlates to A * n / 2, hence the factor 2. This is accurate when
  // v spans whole cycles of f.
  return 2.0 * std::hypot(re, im) / static_cast<double>(v.size());
}

// Frequency of a real signal from its rising zero crossings (interpolated).
inline double zero_crossing_frequency(std::span<const Complex> v, double fs) {
  double first = -1.0, last = -1.0;
  std::size_t count = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const double a = v[i - 1].real(), b = v[i].real();
    if (a < 0.0 && b >= 0.0) {
      // Straight line between the two samples: a = -1 and b = 3 cross a quarter of the way, at i -
      // 1 + 0.25.
      const double t = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  // count crossings enclose count - 1 periods, so fewer than two give no frequency.
  return static_cast<double>(count - 1) * fs / (last - first);
}

}  // namespace tamrix::dsp::testing
