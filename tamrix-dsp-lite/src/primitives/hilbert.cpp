#include "tamrix/dsp_lite/primitives/hilbert.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/dsp_lite/q15.hpp"
#include "kernels.hpp"
#include "polyphase.hpp"

namespace tamrix::dsp_lite {

std::vector<float> design_hilbert_taps(std::size_t length) {
  constexpr double pi = std::numbers::pi;
  const std::size_t n = length | 1;
  const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(length / 2);
  std::vector<float> taps(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) - centre;
    double h = (k % 2 != 0) ? 2.0 / (pi * static_cast<double>(k)) : 0.0;
    if (length >= 2) {
      const double d = static_cast<double>(n - 1);
      h *= 0.42 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / d) + 0.08 * std::cos(4.0 * pi * static_cast<double>(i) / d);
    }
    taps[i] = static_cast<float>(h);
  }
  return taps;
}

std::vector<std::int16_t> design_hilbert_taps_q15(std::size_t length) {
  return taps_to_q15(design_hilbert_taps(length));
}

HilbertF32::HilbertF32(std::size_t length)
    : fir_(FirFilter::create(design_hilbert_taps(length)).value()), n_(length | 1) {}

HilbertQ15::HilbertQ15(std::size_t length)
    : taps_(design_hilbert_taps_q15(length)), history_(2 * taps_.size(), 0), n_(taps_.size()), half_(n_ / 2) {
  // Pairs reach ±65535, so a group may hold Σ|t| ≤ 32767.
  groups_ = detail::tap_groups(std::vector<std::int16_t>(taps_.begin(), taps_.begin() + static_cast<std::ptrdiff_t>(half_)), 32767);
}

std::int16_t HilbertQ15::process(std::int16_t x) noexcept {
  history_[pos_] = x;
  history_[pos_ + n_] = x;
  // newest at pos_ + n_, oldest at pos_ + 1.
  const std::int16_t* newest = history_.data() + pos_ + n_;
  const std::int16_t* oldest = history_.data() + pos_ + 1;
  std::int64_t acc = 0;
  for (std::size_t j = 0; j < half_; ++j) {
    const std::int32_t diff = static_cast<std::int32_t>(newest[-static_cast<std::ptrdiff_t>(j)]) - oldest[j];
    acc += static_cast<std::int64_t>(taps_[j]) * diff;
  }
  if (++pos_ == n_) pos_ = 0;
  // A 32-bit accumulator that saturates rather than wraps; the rounding addition saturates too.
  const std::int64_t rounded = q15::sat32(static_cast<std::int64_t>(q15::sat32(acc)) + 16384);
  return q15::sat(rounded >> 15);
}

void HilbertQ15::process_block(std::span<std::int16_t> x) {
  const std::size_t n = x.size();
  if (n == 0) return;
  const std::size_t h = n_ - 1;
  // Two samples past the run, zero: the last words pair with them at a zero weight.
  lin_.resize(h + n + 2);
  detail::linear_run(history_.data(), n_, pos_, x, lin_.data());
  lin_[h + n] = lin_[h + n + 1] = 0;
  // −t must fit 16 bits to pair the older sample of a tap with its weight.
  const bool paired = std::find(taps_.begin(), taps_.begin() + static_cast<std::ptrdiff_t>(half_), -32768) ==
                      taps_.begin() + static_cast<std::ptrdiff_t>(half_);
  // Word i pairs lin[i] with lin[i + 2]; the non-zero taps lie two apart.
  if (paired) {
    words_.resize(2 * (h + n));
    detail::pair_words(lin_.data(), h + n, 2, words_.data());
  }
  // Output j: newest lin_[h + j], oldest of its window lin_[j].
  detail::sum_groups_to_q15(groups_, n, acc32_, acc_, x.data(), [&](std::size_t g) {
    tap_values_.clear();
    newer_.clear();
    older_.clear();
    if (paired) {
      // Taps k and k + 2 meet output j in word h − k − 2 + j (newer samples) and k + j (older).
      for (std::size_t k = groups_[g]; k < groups_[g + 1]; ++k) {
        const std::int32_t t = taps_[k];
        if (t == 0) continue;
        const bool pair = k + 2 < groups_[g + 1] && taps_[k + 1] == 0 && taps_[k + 2] != 0;
        const std::int32_t t2 = pair ? taps_[k + 2] : 0;
        tap_values_.push_back(detail::pair_tap(t2, t));
        newer_.push_back(words_.data() + 2 * (h - k - 2));
        tap_values_.push_back(detail::pair_tap(-t, -t2));
        newer_.push_back(words_.data() + 2 * k);
        if (pair) k += 2;
      }
      detail::pair_word_sum(tap_values_.data(), newer_.data(), newer_.size(), n, acc32_.data());
    } else {
      for (std::size_t k = groups_[g]; k < groups_[g + 1]; ++k) {
        if (taps_[k] == 0) continue;
        tap_values_.push_back(taps_[k]);
        newer_.push_back(lin_.data() + h - k);
        older_.push_back(lin_.data() + k);
      }
      detail::tap_sum_difference(tap_values_.data(), newer_.data(), older_.data(), tap_values_.size(), n,
                                 acc32_.data());
    }
  });
}

std::optional<HilbertStage> lite_build_hilbert_for_mode(Mode mode, std::size_t length) {
  switch (mode) {
    case Mode::LSB:
    case Mode::USB:
    case Mode::DIGL:
    case Mode::DIGU: {
      HilbertF32 h(length);
      const std::size_t delay = h.size() / 2;
      return HilbertStage{std::move(h), DelayLine<float>(delay)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tamrix::dsp_lite
