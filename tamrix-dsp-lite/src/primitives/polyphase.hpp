#pragma once
// Helpers for block dot products that vectorise: decimating sums over the input phases, and
// tap groups whose partial sums provably fit 32-bit lanes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "kernels.hpp"

namespace tamrix::dsp_lite::detail {

// Boundaries of consecutive tap groups with Σ|t| ≤ limit each (first 0, last taps.size()).
// With |input| ≤ m and limit·m < 2^31 a group's dot product cannot overflow an int32.
inline std::vector<std::size_t> tap_groups(const std::vector<std::int16_t>& taps, std::int64_t limit) {
  std::vector<std::size_t> b{0};
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    const std::int64_t a = taps[k] < 0 ? -static_cast<std::int64_t>(taps[k]) : taps[k];
    if (sum + a > limit && k > b.back()) {
      b.push_back(k);
      sum = 0;
    }
    sum += a;
  }
  b.push_back(taps.size());
  return b;
}

// Splits lin (h = N−1 history samples, then the block) into `factor` phase columns so that the
// output at block position first + o·factor reads column k mod factor at o − k / factor.
struct PhaseColumns {
  std::size_t width = 0, back = 0, factor = 1;
};
// Column entry m reads lin[base + m·factor], where lin is the h history samples followed by
// `in` (which need not lie behind them): the history for its first entries, the input for the
// rest; entries before lin starts are never read.
template <class Sample>
PhaseColumns build_phase_columns(const Sample* history, std::size_t h, std::span<const Sample> in, std::size_t first,
                                 std::size_t outputs, std::size_t factor, std::size_t taps, std::vector<Sample>& cols) {
  PhaseColumns pc;
  pc.factor = factor;
  pc.back = (taps - 1) / factor;
  pc.width = outputs + pc.back;
  cols.resize(factor * pc.width);
  const std::ptrdiff_t f = static_cast<std::ptrdiff_t>(factor), hh = static_cast<std::ptrdiff_t>(h);
  for (std::size_t r = 0; r < factor; ++r) {
    Sample* col = cols.data() + r * pc.width;
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(h + first) - static_cast<std::ptrdiff_t>(r) -
                                static_cast<std::ptrdiff_t>(pc.back) * f;
    const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(pc.width);
    // Entries [0, m0) lie before lin starts (never read), [m0, m1) in the history, the rest in
    // the input.
    const std::ptrdiff_t m0 = std::min(width, base >= 0 ? std::ptrdiff_t{0} : (-base + f - 1) / f);
    const std::ptrdiff_t m1 = std::max(m0, std::min(width, base >= hh ? std::ptrdiff_t{0} : (hh - base + f - 1) / f));
    std::fill(col, col + m0, Sample{});
    for (std::ptrdiff_t m = m0; m < m1; ++m) col[m] = history[base + m * f];
    const std::size_t count = static_cast<std::size_t>(width - m1);
    if (count == 0) continue;
    const Sample* src = in.data() + (base + m1 * f - hh);
    Sample* dst = col + m1;
    if constexpr (std::is_same_v<Sample, float>) {
      if (factor == 2) {
        take_every_second(src, count, dst);
        continue;
      }
    }
    if (factor == 2) {
      for (std::size_t m = 0; m < count; ++m) dst[m] = src[2 * m];
    } else {
      for (std::size_t m = 0; m < count; ++m) dst[m] = src[m * factor];
    }
  }
  return pc;
}

// The same from lin itself, the history and the block in one array.
template <class Sample>
PhaseColumns build_phase_columns(const std::vector<Sample>& lin, std::size_t h, std::size_t first,
                                 std::size_t outputs, std::size_t factor, std::size_t taps,
                                 std::vector<Sample>& cols) {
  return build_phase_columns(lin.data(), h, std::span<const Sample>(lin.data() + h, lin.size() - h), first, outputs,
                             factor, taps, cols);
}

// acc[o] += Σ_{k in [k0, k1)} taps[k]·x[first + o·factor − k], added in order of k (zero taps
// skipped). `values` and `rows` are scratch for the non-zero taps and their columns.
template <class Sample, class Acc, class Tap>
void phase_dot(const std::vector<Sample>& cols, const PhaseColumns& pc, const std::vector<Tap>& taps,
               std::size_t k0, std::size_t k1, std::size_t outputs, Acc* acc, std::vector<Acc>& values,
               std::vector<const Sample*>& rows) {
  values.clear();
  rows.clear();
  for (std::size_t k = k0; k < k1; ++k) {
    const Tap t = taps[k];
    if (t == Tap{}) continue;
    values.push_back(static_cast<Acc>(t));
    rows.push_back(cols.data() + (k % pc.factor) * pc.width + pc.back - k / pc.factor);
  }
  tap_sum(values.data(), rows.data(), values.size(), outputs, acc);
}

}  // namespace tamrix::dsp_lite::detail
