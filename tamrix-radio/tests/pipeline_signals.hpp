#pragma once
// Test signals for the pipelines: complex tones and noise as the radio delivers them.
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace tamrix::radio::testing {

inline std::vector<std::complex<double>> tone(std::size_t n, double hz, double rate, double amp = 0.1,
                                              std::size_t start = 0) {
  std::vector<std::complex<double>> v(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(k + start) / rate;
    v[k] = amp * std::complex<double>(std::cos(ph), std::sin(ph));
  }
  return v;
}

// A microphone tone in the real parts only.
inline std::vector<std::complex<double>> mic_tone(std::size_t n, double hz, double amp = 0.3, std::size_t start = 0) {
  std::vector<std::complex<double>> v(n);
  for (std::size_t k = 0; k < n; ++k)
    v[k] = {amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k + start) / 48000.0), 0.0};
  return v;
}

inline std::vector<std::complex<double>> noise(std::size_t n, double amp, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, amp);
  std::vector<std::complex<double>> v(n);
  for (auto& x : v) x = {d(rng), d(rng)};
  return v;
}

// Magnitude of the correlation with exp(j 2 pi f t): the energy of the block at +f (or -f).
inline double energy_at(const std::vector<std::complex<double>>& v, double hz, double rate) {
  std::complex<double> acc{};
  for (std::size_t k = 0; k < v.size(); ++k)
    acc += v[k] * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(k) / rate);
  return std::abs(acc) / static_cast<double>(v.size());
}

}  // namespace tamrix::radio::testing
