/*
 * Reduces noise in a sample stream by applying a gain to each frequency bin. process_sample
 * collects input and, once a hop is full, process_hop windows the latest kFftSize samples, updates
 * a noise estimate, derives the gains and overlap-adds the result into hop_out_, which later calls
 * hand out. The noise estimate, the tracked minimum and the previous clean power carry over
 * between frames, so hops must arrive in order.
 */
#include "tamrix/dsp/nr/omlsa.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

// Approximates the exponential integral E1, with a logarithm plus polynomial below 1 and a
// rational fit times exp(-v)/v from 1 up. Zero, negative and NaN inputs give 50, a large value
// that the caller's cap on the gain absorbs.
double omlsa_expint(double v) noexcept {
  if (!(v > 0.0)) return 50.0;
  if (v < 1.0)
    return -std::log(v) - 0.57721566 +
           v * (0.99999193 + v * (-0.24991055 + v * (0.05519968 + v * (-0.00976004 + v * 0.00107857))));
  const double v2 = v * v, v3 = v2 * v, v4 = v2 * v2;
  const double num = v4 + 8.5733287401 * v3 + 18.059016973 * v2 + 8.6347608925 * v + 0.2677737343;
  const double den = v4 + 9.5733223454 * v3 + 25.6329561486 * v2 + 21.0996530827 * v + 3.9584969228;
  return (std::exp(-v) / v) * num / den;
}

OmLsa::OmLsa() : forward_(kFftSize, FftDirection::Forward), inverse_(kFftSize, FftDirection::Inverse) {
  for (std::size_t i = 0; i < kFftSize; ++i)
    window_[i] = 0.5 * (1.0 - std::cos(kTwoPi * static_cast<double>(i) / kFftSize));
  reset();
}

void OmLsa::reset() {
  analysis_.fill(0.0);
  hop_in_.fill(0.0);
  ola_.fill(0.0);
  ola_weight_.fill(0.0);
  hop_out_.fill(0.0);
  noise_psd_.fill(0.0);
  smoothed_power_.fill(0.0);
  minimum_power_.fill(0.0);
  presence_.fill(0.0);
  previous_clean_.fill(0.0);
  gain_.fill(1.0);
  smoothed_gain_.fill(1.0);
  write_pos_ = 0;
  // Marks the output hop as used up, so calls return 0 until the first hop has been processed.
  read_pos_ = kHop;
  frames_ = 0;
}

// The two spans must not overlap: out[i - 1] is written before in[i - 1] is read for bin i. The
// edge weights also sum to 1, so a flat spectrum stays flat.
void OmLsa::smooth3(std::span<const double> in, std::span<double> out) noexcept {
  const std::size_t n = std::min(in.size(), out.size());
  if (n == 0) return;
  if (n <= 2) {
    std::copy_n(in.begin(), n, out.begin());
    return;
  }
  out[0] = 0.75 * in[0] + 0.25 * in[1];
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = 0.25 * in[i - 1] + 0.5 * in[i] + 0.25 * in[i + 1];
  out[n - 1] = 0.25 * in[n - 2] + 0.75 * in[n - 1];
}

double OmLsa::process_sample(double s, std::uint8_t level) {
  hop_in_[write_pos_++] = s;
  if (write_pos_ == kHop) {
    process_hop(kLevels[std::min<std::size_t>(level, kLevels.size() - 1)]);
    write_pos_ = 0;
  }
  if (read_pos_ < kHop) return hop_out_[read_pos_++];
  return 0.0;
}

void OmLsa::process_hop(const LevelParams& p) {
  std::copy(analysis_.begin() + kHop, analysis_.end(), analysis_.begin());
  std::copy(hop_in_.begin(), hop_in_.end(), analysis_.end() - kHop);

  auto spectrum = forward_.buffer();
  for (std::size_t i = 0; i < kFftSize; ++i) spectrum[i] = {analysis_[i] * window_[i], 0.0};
  forward_.execute();

  for (std::size_t k = 0; k < kBins; ++k) power_[k] = std::norm(spectrum[k]);
  smooth3(power_, power_smoothed_);

  const std::size_t before = frames_++;
  if (before == 0) {
    smoothed_power_ = power_smoothed_;
    minimum_power_ = power_smoothed_;
    noise_psd_ = power_;
  } else {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double s_old = smoothed_power_[k];
      const double s_new = 0.8 * s_old + (1.0 - 0.8) * power_smoothed_[k];
      smoothed_power_[k] = s_new;
      // The minimum drops at once to a lower power but climbs slowly. With a minimum of 1 and a
      // steady power of 2 it becomes 0.998 + 0.05 * 0.08 = 1.002.
      if (minimum_power_[k] < s_new)
        minimum_power_[k] = 0.998 * minimum_power_[k] + 0.05 * (s_new - 0.96 * s_old);
      else
        minimum_power_[k] = s_new;
      // Power above five times the minimum counts as speech. One such frame after silence gives a
      // presence of 0.8 and a = 0.97; as presence nears 1, a nears 1 and the noise estimate
      // freezes, so speech is not learned as noise.
      const double indicator = (minimum_power_[k] > 1e-30 && s_new / minimum_power_[k] > 5.0) ? 0.8 : 0.0;
      presence_[k] = 0.2 * presence_[k] + indicator;
      const double a = 0.85 + 0.15 * presence_[k];
      noise_psd_[k] = (1.0 - a) * power_[k] + a * noise_psd_[k];
    }
  }

  for (std::size_t k = 0; k < kBins; ++k) {
    const double l = std::max(noise_psd_[k] * p.over_estimation, 1e-30);
    const double gamma = std::min(power_[k] / l, 1000.0);
    const double xi = std::max(0.98 * previous_clean_[k] / l + (1.0 - 0.98) * std::max(gamma - 1.0, 0.0), 0.001);
    const double r = xi / (1.0 + xi);
    const double v = r * gamma;
    const double e = omlsa_expint(v);
    // With xi = 1 and gamma = 2, v is 1, e about 0.219 and the gain about 0.56.
    const double g = std::min(std::max(p.gain_floor, r * std::exp(e / 2.0)), 1.0);
    gain_[k] = g;
    previous_clean_[k] = g * g * power_[k];
  }

  smooth3(gain_, smoothed_gain_);
  // Weak bins take the gain smoothed over their neighbours, which evens out isolated peaks, while
  // strong bins keep their own: xi2 = 9 gives c = 0.9.
  for (std::size_t k = 0; k < kBins; ++k) {
    const double l = std::max(noise_psd_[k] * p.over_estimation, 1e-30);
    const double xi2 = std::max(previous_clean_[k] / l, 0.001);
    const double c = xi2 / (1.0 + xi2);
    gain_[k] = (1.0 - c) * smoothed_gain_[k] + c * gain_[k];
  }

  for (std::size_t k = 0; k < kBins; ++k) spectrum[k] *= gain_[k];
  for (std::size_t k = 1; k < kBins - 1; ++k) spectrum[kFftSize - k] = std::conj(spectrum[k]);
  spectrum[0].imag(0.0);
  spectrum[kBins - 1].imag(0.0);

  inverse_.execute(spectrum);
  constexpr double inv_n = 1.0 / kFftSize;
  for (std::size_t i = 0; i < kFftSize; ++i) {
    ola_[i] += spectrum[i].real() * inv_n * window_[i];
    ola_weight_[i] += window_[i] * window_[i];
  }
  // Dividing by the summed squared windows undoes the double windowing. The window is 0 at its
  // first point, so the very first output has no weight and becomes 0.
  for (std::size_t i = 0; i < kHop; ++i) hop_out_[i] = ola_weight_[i] > 1e-12 ? ola_[i] / ola_weight_[i] : 0.0;
  read_pos_ = 0;

  std::copy(ola_.begin() + kHop, ola_.end(), ola_.begin());
  std::fill(ola_.end() - kHop, ola_.end(), 0.0);
  std::copy(ola_weight_.begin() + kHop, ola_weight_.end(), ola_weight_.begin());
  std::fill(ola_weight_.end() - kHop, ola_weight_.end(), 0.0);
}

}  // namespace tamrix::dsp
