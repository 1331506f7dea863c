/*
 * Changes the sample rate by an integer factor with one windowed-sinc low-pass design. The
 * interpolator splits the filter into phases and computes one output per phase for each input; the
 * decimator runs the whole filter once per group of inputs. Both keep their newest inputs in a
 * ring that starts as zeros, so the first outputs ramp up. The input must not point into the
 * output vector, which may reallocate.
 */
#include "tamrix/adaptive_pcm/resampler.hpp"

#include <cmath>
#include <numbers>

#include "tamrix/base/check.hpp"

namespace tamrix::adaptive_pcm {

namespace {

// 16 taps per phase, never fewer than 32 in all.
std::size_t filter_length(std::uint32_t factor) {
  std::uint32_t n = 16u * factor;
  return n < 33 ? 32 : n;
}

// 95 % of the lower rate's Nyquist limit, in cycles per sample at the higher rate: factor 8 gives
// 0.059375, or 2850 Hz at 48 kHz against a limit of 3000.
double cutoff_for(std::uint32_t factor) { return 0.95 / (2.0 * factor); }

}  // namespace

std::vector<float> design_lowpass(std::size_t taps, double cutoff) {
  std::vector<float> h(taps);
  if (taps == 0) return h;
  const double pi = std::numbers::pi;
  double sum = 0.0;
  for (std::size_t i = 0; i < taps; ++i) {
    const double m = static_cast<double>(i) - 0.5 * static_cast<double>(taps - 1);
    // At the centre of an odd-length filter m is 0, so the limit 2 * cutoff replaces 0 / 0.
    const double s = std::abs(m) < 1e-12 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * m) / (pi * m);
    // A one-tap filter has no window span: its single weight stays 1 in the limit.
    const double w = taps == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2.0 * pi * static_cast<double>(i) / double(taps - 1));
    h[i] = static_cast<float>(w * s);
    sum += w * s;
  }
  if (std::abs(sum) > 1e-12) {
    const float inv = 1.0f / static_cast<float>(sum);
    for (float& c : h) c *= inv;
  }
  return h;
}

Interpolator::Interpolator(std::uint32_t factor) : factor_(factor) {
  // Must precede the divisions by factor below.
  TAMRIX_CHECK(factor >= 1, "factor must be ≥ 1");
  if (factor == 1) return;
  const std::size_t n = filter_length(factor);
  std::vector<float> h = design_lowpass(n, cutoff_for(factor));
  const std::size_t b = (n + factor - 1) / factor;
  h.resize(factor * b, 0.0f);
  taps_per_phase_ = b;
  phases_.resize(factor * b);
  // Each phase holds about 1/factor of the unit-sum filter, so this gain restores the level.
  const float gain = static_cast<float>(factor);
  // Each phase is stored reversed to match a history read oldest first: with factor 8, phase 3
  // weights the newest input by h[3] and the oldest by h[123].
  for (std::size_t p = 0; p < factor; ++p)
    for (std::size_t j = 0; j < b; ++j) phases_[p * b + j] = h[p + factor * (b - 1 - j)] * gain;
  history_.assign(b, 0.0f);
}

void Interpolator::process(const float* in, std::size_t count, std::vector<float>& out) {
  if (factor_ == 1) {
    out.insert(out.end(), in, in + count);
    return;
  }
  const std::size_t b = taps_per_phase_;
  const std::size_t start = out.size();
  out.resize(start + count * factor_);
  float* dst = out.data() + start;
  for (std::size_t k = 0; k < count; ++k) {
    history_[position_] = in[k];
    // The slot after the newest sample holds the oldest one.
    position_ = position_ + 1 == b ? 0 : position_ + 1;
    // The ring from the oldest sample: [position, b) then [0, position).
    const std::size_t first = b - position_;
    for (std::size_t p = 0; p < factor_; ++p) {
      const float* ph = phases_.data() + p * b;
      float acc = 0.0f;
      for (std::size_t j = 0; j < first; ++j) acc += ph[j] * history_[position_ + j];
      for (std::size_t j = first; j < b; ++j) acc += ph[j] * history_[j - first];
      *dst++ = acc;
    }
  }
}

Decimator::Decimator(std::uint32_t factor) : factor_(factor) {
  TAMRIX_CHECK(factor >= 1, "factor must be ≥ 1");
  taps_ = design_lowpass(filter_length(factor), cutoff_for(factor));
  history_.assign(taps_.size(), 0.0f);
}

void Decimator::process(const float* in, std::size_t count, std::vector<float>& out) {
  if (factor_ == 1) {
    out.insert(out.end(), in, in + count);
    return;
  }
  const std::size_t n = taps_.size();
  for (std::size_t k = 0; k < count; ++k) {
    history_[position_] = in[k];
    position_ = position_ + 1 == n ? 0 : position_ + 1;
    // Every input enters the history, but the sum is computed only for the one that completes a
    // group.
    if (++phase_ < factor_) continue;
    phase_ = 0;
    const std::size_t first = n - position_;
    float acc = 0.0f;
    // Taps run forward over the history from the oldest sample; the filter is symmetric, so no
    // reversal is needed.
    for (std::size_t j = 0; j < first; ++j) acc += taps_[j] * history_[position_ + j];
    for (std::size_t j = first; j < n; ++j) acc += taps_[j] * history_[j - first];
    out.push_back(acc);
  }
}

}  // namespace tamrix::adaptive_pcm
