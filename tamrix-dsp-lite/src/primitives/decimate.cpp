/*
 * Lowers a sample rate by a whole factor, in float through a chain of halfbands and an optional
 * final FIR, in Q15 through a single FIR. The push methods take one sample and return a value when
 * an output falls due; the push_block methods take a span and append its outputs to the caller's
 * vector. The count of inputs since the last output carries over between calls, so the place where
 * a block is cut does not move the outputs.
 */
#include "tamrix/dsp_lite/primitives/decimate.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp_lite/q15.hpp"
#include "polyphase.hpp"

namespace tamrix::dsp_lite {

// side[i] is the tap at odd distance 2i + 1 from the centre: sin(πd/2)/(πd) under a four-term
// cosine window, whose alternating sign comes from the sine. The window is 1 at the centre, so the
// centre tap starts as 0.5. The final division makes the taps sum to 1, for unity gain at DC.
LiteHalfband::LiteHalfband() {
  constexpr double pi = std::numbers::pi;
  for (std::size_t i = 0; i < side.size(); ++i) {
    const double x = static_cast<double>(2 * i + 16) * 2.0 * pi / 30.0;
    const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    side[i] = static_cast<float>(w * (i % 2 == 0 ? 1.0 : -1.0) / (static_cast<double>(2 * i + 1) * pi));
  }
  center = static_cast<float>(0.5 * (0.98832 - 0.01168 * std::cos(3 * pi)));
  float sum = center;
  for (float s : side) sum += 2.0f * s;
  if (std::abs(sum) > 1e-10f) {
    for (float& s : side) s /= sum;
    center /= sum;
  }
}

std::optional<float> LiteHalfband::push(float x) noexcept {
  ring[pos] = x;
  // The second copy lets the last kTaps inputs be read as one contiguous run, without wrapping.
  ring[pos + kTaps] = x;
  if (++pos == kTaps) pos = 0;
  phase ^= 1;
  if (phase == 1) return std::nullopt;
  // ring[pos .. pos+30] holds the last 31 inputs oldest first; c is its middle.
  const float* c = ring.data() + pos + kTaps / 2;
  float y = center * c[0];
  // Taps at even distances from the centre are zero in a halfband and are skipped; the two samples
  // at ±d share one tap.
  for (std::size_t i = 0; i < side.size(); ++i) {
    const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(2 * i + 1);
    y += side[i] * (c[-d] + c[d]);
  }
  return y;
}

// A non-finite input rate, or an output rate that is zero, negative or NaN, returns early: no
// stage is built, samples pass through and the output rate equals the input rate.
LiteDecimator::LiteDecimator(float input_rate, float output_rate)
    : input_rate_(input_rate), output_rate_(input_rate) {
  if (!std::isfinite(input_rate) || !(output_rate > 0.0f)) return;
  const float ratio = std::round(input_rate / output_rate);  // half away from zero
  factor_ = std::max<std::uint32_t>(saturating_cast<std::uint32_t>(ratio), 1);
  std::uint32_t rem = factor_;
  if (rem % 2 == 0 && rem >= 4) {
    // Stops at 2, leaving the last halving to the FIR. A factor of 12 gives two halfbands and an
    // FIR by 3; a factor of 8 gives two halfbands and an FIR by 2.
    while (rem % 2 == 0 && rem > 2) {
      stages_.emplace_back();
      rem /= 2;
    }
  }
  // Follows from the rounded factor, so it can differ from the request: 48000 to 11025 rounds to 4
  // and yields 12000.
  const float out_rate = input_rate / static_cast<float>(factor_);
  if (rem >= 2) {
    const float est = std::ceil(5.5f * static_cast<float>(rem) / 0.16666666f);
    std::uint32_t n = saturating_cast<std::uint32_t>(est);
    if (n < 16) n = 15;
    // An odd length puts the centre on a tap. For rem = 2 the result is 67 taps.
    n = std::min<std::uint32_t>(n, 1023) | 1;
    fir_.emplace(FirFilter::create(design_lite_lowpass(n, 0.41666667f * out_rate, static_cast<float>(rem) * out_rate)).value());
    fir_factor_ = rem;
  }
  output_rate_ = out_rate;
}

std::optional<float> LiteDecimator::push(float x) noexcept {
  for (LiteHalfband& s : stages_) {
    std::optional<float> y = s.push(x);
    if (!y) return std::nullopt;
    x = *y;
  }
  if (!fir_) return x;
  // Every sample enters the history, but the products are summed only when an output is due.
  fir_->feed(x);
  if (++count_ < fir_factor_) return std::nullopt;
  count_ = 0;
  return fir_->output();
}

void LiteDecimator::push_block(std::span<const float> in, std::vector<float>& out) {
  std::span<const float> u = in;
  if (!stages_.empty()) {
    staged_.clear();
    for (float x : in) {
      std::optional<float> y = x;
      for (LiteHalfband& s : stages_) {
        y = s.push(*y);
        if (!y) break;
      }
      if (y) staged_.push_back(*y);
    }
    u = staged_;
  }
  if (!fir_) {
    out.insert(out.end(), u.begin(), u.end());
    return;
  }
  fir_->process_decimating(u, fir_factor_, count_, out);
}

// A factor of 0 is taken as 1. The group limit of 65535 keeps a group's sum of |tap|·32768 below
// 2^31.
FirDecimatorQ15::FirDecimatorQ15(const std::vector<float>& taps, std::uint32_t factor)
    : taps_(taps_to_q15(taps)), history_(2 * taps_.size(), 0), n_(taps_.size()), factor_(std::max<std::uint32_t>(factor, 1)), groups_(detail::tap_groups(taps_, 65535)) {
  TAMRIX_CHECK(n_ > 0, "FirDecimatorQ15 requires at least one coefficient");
}

std::optional<std::int16_t> FirDecimatorQ15::push(std::int16_t x) noexcept {
  history_[pos_] = x;
  history_[pos_ + n_] = x;
  const std::size_t newest = pos_ + n_;
  if (++pos_ == n_) pos_ = 0;
  if (++count_ < factor_) return std::nullopt;
  count_ = 0;
  const std::int16_t* h = history_.data() + newest;
  std::int64_t acc = 0;
  for (std::size_t k = 0; k < n_; ++k) acc += static_cast<std::int32_t>(taps_[k]) * h[-static_cast<std::ptrdiff_t>(k)];
  // A 32-bit accumulator: the exact sum, saturated, then rounded with a saturating addition.
  const std::int64_t rounded = q15::sat32(static_cast<std::int64_t>(q15::sat32(acc)) + 16384);
  return q15::sat(rounded >> 15);
}

void FirDecimatorQ15::push_block(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
  if (in.empty()) return;
  // Index in this block of the first input that completes a count. With factor 4, count 1 and 10
  // inputs, first is 2, outputs fall on inputs 2 and 6, and the new count is 3.
  const std::size_t first = count_ + 1 >= factor_ ? 0 : factor_ - 1 - count_;
  const std::size_t outputs = first < in.size() ? (in.size() - 1 - first) / factor_ + 1 : 0;
  count_ = static_cast<std::uint32_t>((count_ + in.size()) % factor_);
  const std::size_t h = n_ - 1;
  // One sample past the run, zero: the word of a lone last tap reads it with a zero weight.
  lin_.resize(h + in.size() + 1);
  detail::linear_run(history_.data(), n_, pos_, in, lin_.data());
  lin_.back() = 0;
  // Returns only after the run is taken in: inputs that complete no output still belong to the
  // history of later ones.
  if (outputs == 0) return;
  const std::size_t at = out.size();
  if (factor_ == 2) {
    // Halving: the input itself is the run of words. Output o reads lin[h + first + 2o − k], so
    // taps k and k + 1 meet it in the word at lin + h + first − k − 1 + 2o.
    out.resize(at + outputs);
    detail::pair_filter_q15(groups_, taps_.data(), lin_.data(), 1, h + first, outputs, acc32_, acc_, tap_values_, rows_,
                            out.data() + at);
    return;
  }
  const detail::PhaseColumns pc = detail::build_phase_columns(lin_, h, first, outputs, factor_, n_, cols_);
  out.resize(at + outputs);
  detail::sum_groups_to_q15(groups_, outputs, acc32_, acc_, out.data() + at, [&](std::size_t g) {
    detail::phase_dot(cols_, pc, taps_, groups_[g], groups_[g + 1], outputs, acc32_.data(), tap_values_, rows_);
  });
}

LiteDecimatorQ15::LiteDecimatorQ15(std::optional<FirDecimatorQ15> fir, float input_rate, float output_rate)
    : fir_(std::move(fir)), input_rate_(input_rate), output_rate_(output_rate) {}

std::optional<std::int16_t> LiteDecimatorQ15::push(std::int16_t x) noexcept {
  if (!fir_) return x;
  return fir_->push(x);
}

void LiteDecimatorQ15::push_block(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
  if (!fir_) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  fir_->push_block(in, out);
}

// The same length and cutoff that LiteDecimator derives for a factor of 2 at 48 kHz: 67 taps and
// 0.41666667 · 24000 = 10000 Hz.
LiteDecimatorQ15 lite_decimator_for_rate() {
  return LiteDecimatorQ15(FirDecimatorQ15(design_lite_lowpass(67, 10000.0f, 48000.0f), 2), 48000.0f, 24000.0f);
}

}  // namespace tamrix::dsp_lite
