#pragma once
// Block kernels of the Lite filters: sums over taps computed across a block of outputs, each
// output adding its products in the order of the taps, so the results are those of the
// one-sample-at-a-time filters. Built for the baseline CPU and for AVX2 (chosen at load time).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace tamrix::dsp_lite::detail {

// acc[j] += taps[k] * src[k][j] for k = 0..nk-1 in turn, j = 0..n-1.
void tap_sum(const float* taps, const float* const* src, std::size_t nk, std::size_t n, float* acc) noexcept;
// out[j] = 0 + Σ taps[k] * src[k][j] in the same order: tap_sum on zeros, without reading out
// (which must not overlap the sources).
void tap_dot(const float* taps, const float* const* src, std::size_t nk, std::size_t n, float* out) noexcept;
// The first 8·⌊n/8⌋ outputs of a block FIR whose taps lie g apart from tap c, decimating by
// `factor`: out[j] = 0 + Σ_{q<nq} taps[q]·run[newest + factor·j − c − g·q], each output adding
// its products in order of q, as tap_dot does. run holds every sample these read (c + g·(nq − 1)
// ≤ newest) and must not overlap out. Each of eight lanes takes one stretch of the outputs, and
// the run is laid out by lanes so that every load is aligned; without decimation the input vector
// a tap reads for one output is the one the next tap reads for the output after it, so the kernel
// keeps a sliding window of them in registers and loads one new vector per tap. Returns how many
// outputs it wrote: 0 without AVX2, for fewer than 64 outputs, or for g > 1 with decimation.
// `scratch` grows to the largest block.
std::size_t stretch_fir(const float* taps, std::size_t nq, std::size_t c, std::size_t g, const float* run,
                        std::size_t newest, std::size_t factor, std::size_t n, std::vector<float>& scratch,
                        float* out);
// Whether stretch_fir runs on this CPU (then it computes every block of 64 outputs or more).
bool stretch_ready() noexcept;
// The same on 16-bit samples into 32-bit sums (exact while the sums fit, as the tap groups ensure).
void tap_sum(const std::int32_t* taps, const std::int16_t* const* src, std::size_t nk, std::size_t n,
             std::int32_t* acc) noexcept;
// acc[j] += taps[k] * (a[k][j] - b[k][j]).
void tap_sum_difference(const std::int32_t* taps, const std::int16_t* const* a, const std::int16_t* const* b,
                        std::size_t nk, std::size_t n, std::int32_t* acc) noexcept;

// Sums over tap pairs read as 32-bit words: acc[j] += lo(t[p])·src[p][2j] + hi(t[p])·src[p][2j + 1]
// for p = 0..np−1, where lo and hi are the two signed 16-bit halves of t[p]. The sums wrap
// modulo 2^32: exact while the true sums fit, as the tap groups ensure. One multiply-add per
// eight outputs, straight from memory, where the CPU has AVX2.
void pair_word_sum(const std::int32_t* pair_taps, const std::int16_t* const* src, std::size_t np, std::size_t n,
                   std::int32_t* acc) noexcept;
// The two halves of a pair tap (lo multiplies the first sample of each word).
inline std::int32_t pair_tap(std::int32_t lo, std::int32_t hi) noexcept {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(lo) & 0xffffu) | (static_cast<std::uint32_t>(hi) << 16));
}
// words[2i] = x[i], words[2i + 1] = x[i + d] for i = 0..n−1 (x holds n + d samples).
void pair_words(const std::int16_t* x, std::size_t n, std::size_t d, std::int16_t* words) noexcept;

// out[j] = sat16(((x[j]·gain[j] + 16384) >> 15)·2^shift[j]) for |gain| < 2^15 and shift ≤ 15: the
// 64-bit rule, exact in 32 bits within those bounds.
void q15_gain_shift(const std::int16_t* x, const std::int32_t* gain, const std::int32_t* shift, std::size_t n,
                    std::int16_t* out) noexcept;

// Q15 conversion and a fixed rotation of n I/Q float pairs: each value x·32768 truncated toward
// zero (NaN → 0, saturated), then (i·cos − q·sin, i·sin + q·cos) rounded by adding 16384 and
// shifting right by 15, saturated: the same values as the 64-bit per-sample rule.
void q15_convert_rotate(const float* in_i, const float* in_q, std::size_t n, std::int32_t cos, std::int32_t sin,
                        std::int16_t* out_i, std::int16_t* out_q) noexcept;

// Q15 outputs from exact sums: sat16((clamp(acc, −2^31, 2^31 − 1 − 16384) + 16384) >> 15). This is
// the rounding of every Q15 filter: with a 64-bit sum, a 32-bit one, or one saturated to 32 bits
// before a saturating rounding addition, the saturated outputs are the same.
void round_to_q15(const std::int32_t* acc, std::size_t n, std::int16_t* out) noexcept;
void round_to_q15(const std::int64_t* acc, std::size_t n, std::int16_t* out) noexcept;

// Sums a filter's tap groups and rounds to Q15: sum_group(g) writes group g's exact 32-bit sums
// of n outputs to acc32; one group is rounded as it stands, several add up in 64 bits (acc64).
template <class SumGroup>
void sum_groups_to_q15(const std::vector<std::size_t>& groups, std::size_t n, std::vector<std::int32_t>& acc32,
                       std::vector<std::int64_t>& acc64, std::int16_t* out, SumGroup&& sum_group) {
  for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
    acc32.assign(n, 0);
    sum_group(g);
    if (groups.size() == 2) {
      round_to_q15(acc32.data(), n, out);
      return;
    }
    if (g == 0) acc64.assign(n, 0);
    for (std::size_t j = 0; j < n; ++j) acc64[j] += acc32[j];
  }
  round_to_q15(acc64.data(), n, out);
}

// Q15 outputs of a filter summed by pair_word_sum over each tap group's pairs, rounded as
// sum_groups_to_q15 rounds. Pairs that are both zero are skipped; taps k and k + 1 read the run
// at base + stride·(offset − k − 1), a lone last tap, paired with a zero, at
// base + stride·(offset − k). With one or two groups and AVX2 the sums go from the kernel's
// registers to `out`; the vectors are scratch.
void pair_filter_q15(const std::vector<std::size_t>& groups, const std::int16_t* taps, const std::int16_t* base,
                     std::size_t stride, std::size_t offset, std::size_t n, std::vector<std::int32_t>& acc32,
                     std::vector<std::int64_t>& acc64, std::vector<std::int32_t>& pair_taps,
                     std::vector<const std::int16_t*>& rows, std::int16_t* out);

// Linear interpolation of k audio samples onto m output positions p = j·(k − 1)/max(m − 1, 1)
// (single precision, rounded as written), y = (a + (next − a)·(p − ⌊p⌋))·scale, then
// out_i[j] = gl·y and out_q[j] = gr·y. `audio` holds k + 1 values, the last a copy of the one
// before (the `next` of the final position); k ≥ 1.
void interpolate_pan(const float* audio, std::size_t k, std::size_t m, float scale, float gl, float gr, float* out_i,
                     float* out_q) noexcept;

// The positions interpolate_pan computes for k and m: left[j] = ⌊p⌋ (at most k − 1) and
// frac[j] = p − ⌊p⌋, m of each. A receiver sees the same lengths block after block and keeps them.
void interpolate_positions(std::size_t k, std::size_t m, std::int32_t* left, float* frac) noexcept;
// interpolate_pan on those positions (audio holding k + 1 values): the same values without the
// per-block divisions.
void interpolate_pan_at(const float* audio, std::size_t k, const std::int32_t* left, const float* frac, std::size_t m,
                        float scale, float gl, float gr, float* out_i, float* out_q) noexcept;

// dst[m] = src[m·2] for m = 0..count−1 (a decimator's phase column).
void take_every_second(const float* src, std::size_t count, float* dst) noexcept;

// The receive level's power sum: eight partial sums of i² + q² over the runs of eight (lane l
// takes samples 8m + l), then the samples past the last run, then the eight partials, added in
// that order.
float level_power(const float* i, const float* q, std::size_t k) noexcept;

// Writes a run into a doubled ring of n samples (each value at pos and pos + n) as writing it
// sample by sample would: only the newest n of the run can remain.
template <class Sample>
void ring_write(Sample* ring, std::size_t n, std::size_t& pos, std::span<const Sample> in) noexcept {
  if (in.size() >= n) {
    // The ring then holds the run's newest n, oldest first from any position: start it at 0.
    std::copy_n(in.data() + (in.size() - n), n, ring);
    std::copy_n(in.data() + (in.size() - n), n, ring + n);
    pos = 0;
    return;
  }
  const std::size_t keep = std::min(in.size(), n);
  std::size_t p = (pos + (in.size() - keep)) % n;
  for (std::size_t i = in.size() - keep; i < in.size(); ++i) {
    ring[p] = in[i];
    ring[p + n] = in[i];
    if (++p == n) p = 0;
  }
  pos = p;
}

// Lays out a block's run in dst, the ring's N − 1 newest samples oldest first and then `in`
// (N − 1 + in.size() samples), and then writes `in` into the ring. dst overlaps neither.
template <class Sample>
void linear_run(Sample* ring, std::size_t n, std::size_t& pos, std::type_identity_t<std::span<const Sample>> in,
                Sample* dst) noexcept {
  std::copy_n(ring + pos + 1, n - 1, dst);
  std::copy(in.begin(), in.end(), dst + (n - 1));
  ring_write(ring, n, pos, in);
}

}  // namespace tamrix::dsp_lite::detail
