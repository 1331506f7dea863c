#pragma once
// Test signals for the noise reducers: seeded white noise and a gated tone, with an SNR
// measure that fits the clean reference to the output (distortion counts as noise).
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp::test {

inline std::vector<double> white_noise(std::size_t n, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, rms);
  std::vector<double> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// A tone switched on and off like syllables (on_s on, off_s off, 10 ms raised-cosine ramps),
// silent for the first lead_s seconds so the noise trackers start on noise alone.
inline std::vector<double> gated_tone(std::size_t n, double rate, double freq, double amplitude, double lead_s = 0.5,
                                      double on_s = 0.2, double off_s = 0.2) {
  std::vector<double> v(n, 0.0);
  const double period = on_s + off_s, ramp = 0.01;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    if (t < lead_s) continue;
    const double u = std::fmod(t - lead_s, period);
    if (u >= on_s) continue;
    double env = 1.0;
    if (u < ramp) env = 0.5 * (1 - std::cos(std::numbers::pi * u / ramp));
    if (u > on_s - ramp) env = 0.5 * (1 - std::cos(std::numbers::pi * (on_s - u) / ramp));
    v[i] = amplitude * env * std::sin(2 * std::numbers::pi * freq * t);
  }
  return v;
}

inline double power(const std::vector<double>& v, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += v[i] * v[i];
  return s / static_cast<double>(to - from);
}

// SNR in dB of `y` against the clean reference delayed by `delay`, over [from, to) of y.
inline double snr_db(const std::vector<double>& clean, const std::vector<double>& y, std::size_t delay,
                     std::size_t from, std::size_t to) {
  double sy = 0, ss = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = i >= delay ? clean[i - delay] : 0.0;
    sy += s * y[i];
    ss += s * s;
  }
  const double g = sy / ss;
  double sig = 0, res = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = i >= delay ? clean[i - delay] : 0.0;
    sig += g * s * g * s;
    res += (y[i] - g * s) * (y[i] - g * s);
  }
  return 10.0 * std::log10(sig / res);
}

inline std::vector<Complex> to_block(const std::vector<double>& v, std::size_t from, std::size_t n) {
  std::vector<Complex> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = {from + i < v.size() ? v[from + i] : 0.0, 0.0};
  return b;
}

}  // namespace tamrix::dsp::test
