/*
 * Builds sine tones sample by sample from an absolute index and measures level over a finished
 * span, so tests can feed a chain and check the result. Phase is computed in double and narrowed
 * to float only when stored. The `start` argument lets consecutive blocks join without a phase
 * jump.
 */
#pragma once
// Generated test signals and a single-bin tone measurement.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace tamrix::dsp_lite::test {

inline constexpr double kPi = std::numbers::pi;

struct Iq {
  std::vector<float> i, q;
};

// Complex tone A·e^{j2πft}, starting at sample `start` of an endless stream.
inline Iq complex_tone(double hz, double amp, std::size_t n, double rate, std::size_t start = 0) {
  Iq s{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t k = 0; k < n; ++k) {
    // At 1000 Hz and 48 kHz, start + k = 12 gives a phase of π/2: i is 0 and q is amp.
    const double ph = 2.0 * kPi * hz * static_cast<double>(start + k) / rate;
    s.i[k] = static_cast<float>(amp * std::cos(ph));
    s.q[k] = static_cast<float>(amp * std::sin(ph));
  }
  return s;
}

inline std::vector<float> real_tone(double hz, double amp, std::size_t n, double rate, std::size_t start = 0) {
  std::vector<float> s(n);
  for (std::size_t k = 0; k < n; ++k)
    s[k] = static_cast<float>(amp * std::sin(2.0 * kPi * hz * static_cast<double>(start + k) / rate));
  return s;
}

// Amplitude of the component at `hz` (Goertzel over the whole span).
inline double tone_amplitude(std::span<const float> x, double hz, double rate) {
  const double w = 2.0 * kPi * hz / rate;
  double re = 0.0, im = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    re += x[k] * std::cos(w * static_cast<double>(k));
    im -= x[k] * std::sin(w * static_cast<double>(k));
  }
  // Correlation collects half a real tone's amplitude times the length, hence 2/N. It is exact
  // over whole cycles, as with 480 samples of 1000 Hz at 48 kHz.
  return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

inline double rms(std::span<const float> x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

inline double max_abs(std::span<const float> x) {
  double m = 0.0;
  for (float v : x) m = std::max(m, static_cast<double>(std::abs(v)));
  return m;
}

}  // namespace tamrix::dsp_lite::test
