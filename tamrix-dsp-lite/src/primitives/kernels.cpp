/*
 * Inner loops for filters, gains, rotation and stereo interpolation, working on whole blocks in
 * the caller's arrays. The tap kernels spread one tap over a run of neighbouring samples and so
 * advance many outputs together, while each float output still adds its products in tap order.
 * Where AVX2 is usable, a wide routine handles the leading outputs and returns how many it
 * finished, and portable code continues from that index. The integer sums depend on callers
 * cutting their taps into groups whose sums fit 32 bits; groups are joined afterwards with
 * saturation or in 64 bits.
 */
#include "kernels.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tamrix/base/simd.hpp"

namespace tamrix::dsp_lite::detail {

namespace {
// Eight lanes; two SSE2 registers in the baseline copy, one AVX2 register in the other.
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));
using S8 = std::int16_t __attribute__((vector_size(16)));

// Copies through memcpy, so p needs no vector alignment and no aliasing rule is broken; compilers
// turn it into a plain unaligned load.
template <class V, class T>
inline V load(const T* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T>
inline void store(T* p, V v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
// Sign-extends eight 16-bit samples to 32-bit lanes, so that a product with a 16-bit tap fits its
// lane.
inline I8 widen(const std::int16_t* p) noexcept { return __builtin_convertvector(load<S8>(p), I8); }
}  // namespace

namespace {
// R sums of eight outputs each over every tap, from the values in acc (kAdd) or from zero,
// stored to acc. Each output adds its products in the order of the taps.
template <int R, bool kAdd>
[[gnu::always_inline]] inline void tap_rows(const float* taps, const float* const* src, std::size_t nk, std::size_t j,
                                            float* acc) noexcept {
  F8 a[R];
#pragma GCC unroll 16
  // R is a compile-time constant, so the unrolled loop can keep the sums in registers for the
  // whole pass over the taps. acc is read once before the pass and written once after it.
  for (int r = 0; r < R; ++r) a[r] = kAdd ? load<F8>(acc + j + 8 * r) : F8{};
  for (std::size_t k = 0; k < nk; ++k) {
    const float t = taps[k];
    const F8 tv = {t, t, t, t, t, t, t, t};
    const float* s = src[k] + j;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) a[r] += tv * load<F8>(s + 8 * r);
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) store(acc + j + 8 * r, a[r]);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// 64 outputs in eight AVX2 registers: enough independent sums to hide the latency of the
// additions (no fused multiply-add: the products round as in the baseline copy). Twelve
// registers measured slower: the run pointers no longer fit the integer registers.
template <bool kAdd>
__attribute__((target("avx2"))) std::size_t tap_sum_avx2(const float* taps, const float* const* src, std::size_t nk,
                                                        std::size_t n, float* acc) noexcept {
  // Returns how many outputs are done. For n = 100 one pass covers 64 outputs, the single pass of
  // 32 brings j to 96, and the last 4 are left to the caller.
  std::size_t j = 0;
  for (; j + 64 <= n; j += 64) tap_rows<8, kAdd>(taps, src, nk, j, acc);
  // An if is enough here: fewer than 64 outputs remain, so at most one group of 32 fits.
  if (j + 32 <= n) {
    tap_rows<4, kAdd>(taps, src, nk, j, acc);
    j += 32;
  }
  return j;
}
// Both the configured width cap and the processor must permit AVX2. The test runs on the first
// call and its answer is kept.
bool cpu_avx2() noexcept {
  static const bool yes = simd_width_cap() >= 4 && __builtin_cpu_supports("avx2");
  return yes;
}
#else
template <bool kAdd>
std::size_t tap_sum_avx2(const float*, const float* const*, std::size_t, std::size_t, float*) noexcept { return 0; }
bool cpu_avx2() noexcept { return false; }
#endif

template <bool kAdd>
[[gnu::always_inline]] inline void tap_sum_body(const float* taps, const float* const* src, std::size_t nk,
                                                std::size_t n, float* acc) noexcept {
  // Falls through ever narrower loops, all continuing from the same j. For n = 109 the AVX2 copy
  // stops at 96, the loop of eight reaches 104 and the scalar loop does the last 5. Every width
  // multiplies and adds in the same tap order, so an output's value does not depend on which loop
  // produced it.
  std::size_t j = cpu_avx2() ? tap_sum_avx2<kAdd>(taps, src, nk, n, acc) : 0;
  // 32 outputs stay in registers while every tap passes over them.
  for (; j + 32 <= n; j += 32) tap_rows<4, kAdd>(taps, src, nk, j, acc);
  for (; j + 8 <= n; j += 8) tap_rows<1, kAdd>(taps, src, nk, j, acc);
  for (; j < n; ++j) {
    float a = kAdd ? acc[j] : 0.0f;
    for (std::size_t k = 0; k < nk; ++k) a += taps[k] * src[k][j];
    acc[j] = a;
  }
}
}  // namespace

// Adds the tap products to what acc already holds. Output j reads src[k][j], so the caller has
// already shifted each run by its tap index.
TAMRIX_MULTIVERSION
void tap_sum(const float* taps, const float* const* src, std::size_t nk, std::size_t n, float* acc) noexcept {
  tap_sum_body<true>(taps, src, nk, n, acc);
}

// Like the float tap_sum, but overwrites out; with nk = 0 it writes zeros. out must not overlap
// the runs, because later outputs still have to read them.
TAMRIX_MULTIVERSION
void tap_dot(const float* taps, const float* const* src, std::size_t nk, std::size_t n, float* out) noexcept {
  tap_sum_body<false>(taps, src, nk, n, out);
}

namespace {
// Adds to acc in signed 32-bit lanes without any overflow check. The caller must limit the taps so
// that the sum of |tap|·32768, together with the starting value, stays below 2^31; every partial
// sum then fits as well.
void tap_sum_portable(const std::int32_t* taps, const std::int16_t* const* src, std::size_t nk, std::size_t n,
                      std::int32_t* acc) noexcept {
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    I8 a0 = load<I8>(acc + j), a1 = load<I8>(acc + j + 8), a2 = load<I8>(acc + j + 16), a3 = load<I8>(acc + j + 24);
    for (std::size_t k = 0; k < nk; ++k) {
      const std::int32_t t = taps[k];
      const I8 tv = {t, t, t, t, t, t, t, t};
      const std::int16_t* s = src[k] + j;
      a0 += tv * widen(s);
      a1 += tv * widen(s + 8);
      a2 += tv * widen(s + 16);
      a3 += tv * widen(s + 24);
    }
    store(acc + j, a0);
    store(acc + j + 8, a1);
    store(acc + j + 16, a2);
    store(acc + j + 24, a3);
  }
  for (; j < n; ++j) {
    std::int32_t a = acc[j];
    for (std::size_t k = 0; k < nk; ++k) a += taps[k] * static_cast<std::int32_t>(src[k][j]);
    acc[j] = a;
  }
}

// A difference of two samples reaches ±65535, twice the range of one sample, so the taps of a
// group may weigh only half as much: 32767 · 65535 is still below 2^31. The subtraction is done
// after widening because it would not fit 16 bits.
void tap_sum_difference_portable(const std::int32_t* taps, const std::int16_t* const* a,
                                 const std::int16_t* const* b, std::size_t nk, std::size_t n,
                                 std::int32_t* acc) noexcept {
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    I8 a0 = load<I8>(acc + j), a1 = load<I8>(acc + j + 8), a2 = load<I8>(acc + j + 16), a3 = load<I8>(acc + j + 24);
    for (std::size_t k = 0; k < nk; ++k) {
      const std::int32_t t = taps[k];
      const I8 tv = {t, t, t, t, t, t, t, t};
      const std::int16_t* p = a[k] + j;
      const std::int16_t* q = b[k] + j;
      a0 += tv * (widen(p) - widen(q));
      a1 += tv * (widen(p + 8) - widen(q + 8));
      a2 += tv * (widen(p + 16) - widen(q + 16));
      a3 += tv * (widen(p + 24) - widen(q + 24));
    }
    store(acc + j, a0);
    store(acc + j + 8, a1);
    store(acc + j + 16, a2);
    store(acc + j + 24, a3);
  }
  for (; j < n; ++j) {
    std::int32_t s = acc[j];
    for (std::size_t k = 0; k < nk; ++k) s += taps[k] * (static_cast<std::int32_t>(a[k][j]) - b[k][j]);
    acc[j] = s;
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Set only for GCC on x86-64. Where it is not defined, the #if tests below see 0 and the portable
// loops do the work.
#define TAMRIX_HAVE_AVX2_MADD 1
// Pairs of taps per multiply-add (vpmaddwd): 16 products per instruction. Integer sums wrap
// modulo 2^32 and the tap groups keep the true sums within 32 bits, so the results are exact.
// Outputs j..j+15 sit in the 128-bit lanes of `lo` and `hi` as the unpacks leave them.
__attribute__((target("avx2"))) void madd_pairs(const std::int16_t* const* x, const std::int16_t* const* y,
                                                const std::int32_t* pair_taps, std::size_t np, std::size_t n,
                                                std::int32_t* acc) noexcept {
  // For pair p the low half of pair_taps[p] weights run x[p] and the high half weights run y[p].
  // Interleaving the two runs puts both samples of an output side by side, and the multiply-add
  // then yields one 32-bit sum per output.
  std::size_t j = 0;
  // 32 outputs per pass over the taps: the tap and pointer loads are shared by twice the work.
  for (; j + 32 <= n; j += 32) {
    const __m256i* ap = reinterpret_cast<const __m256i*>(acc + j);
    const __m256i a0 = _mm256_loadu_si256(ap), a1 = _mm256_loadu_si256(ap + 1);
    const __m256i a2 = _mm256_loadu_si256(ap + 2), a3 = _mm256_loadu_si256(ap + 3);
    // The unpacks work within 128-bit lanes: the low one yields outputs 0-3 and 8-11, the high one
    // 4-7 and 12-15. The sums from acc are put in that same order here, so that no permute is
    // needed inside the tap loop.
    __m256i lo0 = _mm256_permute2x128_si256(a0, a1, 0x20), hi0 = _mm256_permute2x128_si256(a0, a1, 0x31);
    __m256i lo1 = _mm256_permute2x128_si256(a2, a3, 0x20), hi1 = _mm256_permute2x128_si256(a2, a3, 0x31);
    for (std::size_t p = 0; p < np; ++p) {
      const __m256i t = _mm256_set1_epi32(pair_taps[p]);
      const std::int16_t* xp = x[p] + j;
      const std::int16_t* yp = y[p] + j;
      const __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp));
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yp));
      const __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + 16));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yp + 16));
      lo0 = _mm256_add_epi32(lo0, _mm256_madd_epi16(_mm256_unpacklo_epi16(u0, v0), t));
      hi0 = _mm256_add_epi32(hi0, _mm256_madd_epi16(_mm256_unpackhi_epi16(u0, v0), t));
      lo1 = _mm256_add_epi32(lo1, _mm256_madd_epi16(_mm256_unpacklo_epi16(u1, v1), t));
      hi1 = _mm256_add_epi32(hi1, _mm256_madd_epi16(_mm256_unpackhi_epi16(u1, v1), t));
    }
    __m256i* dp = reinterpret_cast<__m256i*>(acc + j);
    // Undoes the lane order: the low lanes of lo0 and hi0 are outputs 0-7, their high lanes
    // outputs 8-15.
    _mm256_storeu_si256(dp, _mm256_permute2x128_si256(lo0, hi0, 0x20));
    _mm256_storeu_si256(dp + 1, _mm256_permute2x128_si256(lo0, hi0, 0x31));
    _mm256_storeu_si256(dp + 2, _mm256_permute2x128_si256(lo1, hi1, 0x20));
    _mm256_storeu_si256(dp + 3, _mm256_permute2x128_si256(lo1, hi1, 0x31));
  }
  for (; j + 16 <= n; j += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + j));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + j + 8));
    __m256i lo = _mm256_permute2x128_si256(a0, a1, 0x20), hi = _mm256_permute2x128_si256(a0, a1, 0x31);
    for (std::size_t p = 0; p < np; ++p) {
      const __m256i t = _mm256_set1_epi32(pair_taps[p]);
      const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[p] + j));
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[p] + j));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(u, v), t));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(u, v), t));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + j), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + j + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (; j < n; ++j) {
    // The last n % 16 outputs, summed as unsigned so that they wrap modulo 2^32 exactly as the
    // vector additions do.
    std::uint32_t s = static_cast<std::uint32_t>(acc[j]);
    for (std::size_t p = 0; p < np; ++p) {
      // The cast to 16 bits restores the sign of the low tap; the arithmetic shift does so for the
      // high one.
      const std::int32_t t0 = static_cast<std::int16_t>(pair_taps[p] & 0xffff), t1 = pair_taps[p] >> 16;
      s += static_cast<std::uint32_t>(t0 * x[p][j]) + static_cast<std::uint32_t>(t1 * y[p][j]);
    }
    acc[j] = static_cast<std::int32_t>(s);
  }
}

// The same test as cpu_avx2, for the integer and stretch kernels; it is evaluated once and kept.
bool have_avx2() noexcept {
  static const bool yes = simd_width_cap() >= 4 && __builtin_cpu_supports("avx2");
  return yes;
}
// Puts t0 in the low half and t1 in the high half, the order the multiply-add expects. Both must
// fit 16 bits, as higher bits are lost. pack(-1, 2) is 0x0002FFFF.
std::int32_t pack(std::int32_t t0, std::int32_t t1) noexcept {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(t0) & 0xffffu) | (static_cast<std::uint32_t>(t1) << 16));
}

// Scratch for the pairs, per thread: a Lite processor runs on one thread, and its blocks
// never need more pairs than taps.
struct Pairs {
  std::vector<const std::int16_t*> x, y;
  std::vector<std::int32_t> taps;
  // Empties the lists but keeps their capacity, so repeated blocks reuse the memory.
  void clear() {
    x.clear();
    y.clear();
    taps.clear();
  }
};
thread_local Pairs pairs;
#endif
}  // namespace

void tap_sum(const std::int32_t* taps, const std::int16_t* const* src, std::size_t nk, std::size_t n,
             std::int32_t* acc) noexcept {
#if TAMRIX_HAVE_AVX2_MADD
  // Below 16 outputs madd_pairs would have nothing but its scalar loop to run, so the portable
  // version is used instead.
  if (have_avx2() && n >= 16) {
    pairs.clear();
    for (std::size_t k = 0; k < nk; k += 2) {
      pairs.x.push_back(src[k]);
      // An odd last tap is paired with its own run at weight 0, which gives the second half a
      // valid address to read. Three taps become the pairs (0, 1) and (2, 2), the latter weighted
      // (tap 2, 0).
      pairs.y.push_back(k + 1 < nk ? src[k + 1] : src[k]);
      pairs.taps.push_back(pack(taps[k], k + 1 < nk ? taps[k + 1] : 0));
    }
    madd_pairs(pairs.x.data(), pairs.y.data(), pairs.taps.data(), pairs.taps.size(), n, acc);
    return;
  }
#endif
  tap_sum_portable(taps, src, nk, n, acc);
}

void tap_sum_difference(const std::int32_t* taps, const std::int16_t* const* a, const std::int16_t* const* b,
                        std::size_t nk, std::size_t n, std::int32_t* acc) noexcept {
#if TAMRIX_HAVE_AVX2_MADD
  // t·(a − b) = t·a + (−t)·b: one pair per tap, while −t fits 16 bits.
  if (have_avx2() && n >= 16 && std::find(taps, taps + nk, -32768) == taps + nk) {
    pairs.clear();
    for (std::size_t k = 0; k < nk; ++k) {
      pairs.x.push_back(a[k]);
      pairs.y.push_back(b[k]);
      pairs.taps.push_back(pack(taps[k], -taps[k]));
    }
    madd_pairs(pairs.x.data(), pairs.y.data(), pairs.taps.data(), pairs.taps.size(), n, acc);
    return;
  }
#endif
  tap_sum_difference_portable(taps, a, b, nk, n, acc);
}

namespace {
#if TAMRIX_HAVE_AVX2_MADD
// Adds the pairs [p0, p1) to the sums of 32 outputs from j: the tap and pointer loads are shared
// by four sums.
__attribute__((target("avx2"), always_inline)) inline void pair_sum32(const std::int32_t* pair_taps, const std::int16_t* const* src,
                                                       std::size_t p0, std::size_t p1, std::size_t j,
                                                       __m256i (&a)[4]) noexcept {
  // Here the runs already hold their samples in pairs, two 16-bit values per output, so output j
  // starts at src[p] + 2·j and 32 outputs span four vectors. The multiply-add leaves the sums in
  // output order, and the permutes of madd_pairs are not needed.
  for (std::size_t p = p0; p < p1; ++p) {
    const __m256i t = _mm256_set1_epi32(pair_taps[p]);
    const __m256i* v = reinterpret_cast<const __m256i*>(src[p] + 2 * j);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) a[r] = _mm256_add_epi32(a[r], _mm256_madd_epi16(_mm256_loadu_si256(v + r), t));
  }
}

// The same for 8 outputs, from `a`.
__attribute__((target("avx2"), always_inline)) inline __m256i pair_sum8(const std::int32_t* pair_taps, const std::int16_t* const* src,
                                                         std::size_t p0, std::size_t p1, std::size_t j,
                                                         __m256i a) noexcept {
  for (std::size_t p = p0; p < p1; ++p)
    a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[p] + 2 * j)),
                                              _mm256_set1_epi32(pair_taps[p])));
  return a;
}

__attribute__((target("avx2"))) std::size_t pair_word_sum_avx2(const std::int32_t* pair_taps,
                                                                const std::int16_t* const* src, std::size_t np,
                                                                std::size_t n, std::int32_t* acc) noexcept {
  // Adds to acc and returns the number of outputs done, a multiple of 8; pair_word_sum finishes
  // the rest.
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256i* ap = reinterpret_cast<__m256i*>(acc + j);
    __m256i a[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) a[r] = _mm256_loadu_si256(ap + r);
    pair_sum32(pair_taps, src, 0, np, j, a);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) _mm256_storeu_si256(ap + r, a[r]);
  }
  for (; j + 8 <= n; j += 8) {
    __m256i* ap = reinterpret_cast<__m256i*>(acc + j);
    _mm256_storeu_si256(ap, pair_sum8(pair_taps, src, 0, np, j, _mm256_loadu_si256(ap)));
  }
  return j;
}

// The exact sum of two groups' exact 32-bit sums, saturated to 32 bits. round_to_q15 clamps a
// wider sum to 32 bits before it rounds, so the rounded samples are the same.
__attribute__((target("avx2"))) inline __m256i add_sat32(__m256i a, __m256i b) noexcept {
  // The addition overflowed exactly when the sum's sign differs from the signs of both operands,
  // which leaves the top bit of over set. limit is INT32_MAX for a positive a and INT32_MIN for a
  // negative one. For 2000000000 twice, the sum wraps to -294967296, over is negative, and the
  // lane becomes INT32_MAX.
  const __m256i sum = _mm256_add_epi32(a, b);
  const __m256i over = _mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(b, sum));
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(INT32_MAX));
  return _mm256_blendv_epi8(sum, limit, _mm256_srai_epi32(over, 31));
}

// round_to_q15 of 16 sums in order, in registers.
__attribute__((target("avx2"))) inline __m256i round_pack_q15(__m256i a, __m256i b) noexcept {
  // Capping at INT32_MAX - 16384 keeps the rounding addition from wrapping. The negative end needs
  // no cap, since adding 16384 moves away from it. After the shift the values lie within
  // -65536..65535, and the pack brings them to 16 bits.
  const __m256i top = _mm256_set1_epi32(INT32_MAX - 16384), half = _mm256_set1_epi32(16384);
  a = _mm256_srai_epi32(_mm256_add_epi32(_mm256_min_epi32(a, top), half), 15);
  b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_min_epi32(b, top), half), 15);
  // The pack saturates to 16 bits within each 128-bit lane; the permute puts the lanes in order.
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
}

// Q15 outputs of a filter in one or two tap groups (pairs [0, split) and [split, np)), rounded
// straight from the registers; returns how many it wrote, a multiple of 16.
__attribute__((target("avx2"))) std::size_t pair_word_sum_q15_avx2(const std::int32_t* pair_taps,
                                                                    const std::int16_t* const* src, std::size_t split,
                                                                    std::size_t np, std::size_t n,
                                                                    std::int16_t* out) noexcept {
  std::size_t j = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (; j + 32 <= n; j += 32) {
    // The groups are summed separately from zero, because each is exact in 32 bits on its own
    // while their total may not be. With a single group split equals np, s2 stays zero and
    // add_sat32 returns s1 unchanged.
    __m256i s1[4] = {zero, zero, zero, zero}, s2[4] = {zero, zero, zero, zero};
    pair_sum32(pair_taps, src, 0, split, j, s1);
    pair_sum32(pair_taps, src, split, np, j, s2);
    __m256i* op = reinterpret_cast<__m256i*>(out + j);
    _mm256_storeu_si256(op, round_pack_q15(add_sat32(s1[0], s2[0]), add_sat32(s1[1], s2[1])));
    _mm256_storeu_si256(op + 1, round_pack_q15(add_sat32(s1[2], s2[2]), add_sat32(s1[3], s2[3])));
  }
  for (; j + 16 <= n; j += 16) {
    const __m256i a = add_sat32(pair_sum8(pair_taps, src, 0, split, j, zero), pair_sum8(pair_taps, src, split, np, j, zero));
    const __m256i b =
        add_sat32(pair_sum8(pair_taps, src, 0, split, j + 8, zero), pair_sum8(pair_taps, src, split, np, j + 8, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), round_pack_q15(a, b));
  }
  return j;
}
#endif

// Appends the tap pairs of taps[begin, end), with the run each reads, to both lists (the
// layout pair_filter_q15 describes).
void append_pair_rows(const std::int16_t* taps, std::size_t begin, std::size_t end, const std::int16_t* base,
                      std::size_t stride, std::size_t offset, std::vector<std::int32_t>& pair_taps,
                      std::vector<const std::int16_t*>& rows) {
  // A word holds an older sample in its low half and the next newer one in its high half, so tap k
  // + 1 goes low and tap k high. With offset 10, taps 0 and 1 read word 9, which is samples 9 and
  // 10. Pairs start at begin and stop at end, so none straddles two groups and the limit on each
  // group's sum holds.
  std::size_t k = begin;
  for (; k + 1 < end; k += 2) {
    // A pair of zero taps adds nothing and is dropped, which shortens the pass over sparse taps.
    if (taps[k] == 0 && taps[k + 1] == 0) continue;
    pair_taps.push_back(pair_tap(taps[k + 1], taps[k]));
    rows.push_back(base + stride * (offset - k - 1));
  }
  // A last tap without a partner sits in the low half and reads the word that begins at its own
  // sample. The high half has weight 0 but is still read, so the run must extend one sample
  // further.
  if (k < end && taps[k] != 0) {
    pair_taps.push_back(pair_tap(taps[k], 0));
    rows.push_back(base + stride * (offset - k));
  }
}

// Output j of pair_word_sum over the pairs [p0, p1), from zero: wraps modulo 2^32.
std::uint32_t pair_sum1(const std::int32_t* pair_taps, const std::int16_t* const* src, std::size_t p0, std::size_t p1,
                        std::size_t j) noexcept {
  std::uint32_t s = 0;
  for (std::size_t p = p0; p < p1; ++p) {
    const std::int32_t t = pair_taps[p];
    const std::int32_t tl = static_cast<std::int16_t>(t & 0xffff), th = t >> 16;
    s += static_cast<std::uint32_t>(tl * src[p][2 * j]) + static_cast<std::uint32_t>(th * src[p][2 * j + 1]);
  }
  return s;
}
}  // namespace

// Adds the products of each pair to acc, wrapping modulo 2^32. After the AVX2 part fewer than 8
// outputs remain, so the vector loop below does its work on builds or processors without AVX2.
void pair_word_sum(const std::int32_t* pair_taps, const std::int16_t* const* src, std::size_t np, std::size_t n,
                   std::int32_t* acc) noexcept {
  std::size_t j = 0;
#if TAMRIX_HAVE_AVX2_MADD
  if (have_avx2()) j = pair_word_sum_avx2(pair_taps, src, np, n, acc);
#endif
  // The two halves of each word sign-extended in 32-bit lanes; unsigned, so the sums wrap.
  using U8 = std::uint32_t __attribute__((vector_size(32)));
  for (; j + 8 <= n; j += 8) {
    U8 a = load<U8>(acc + j);
    for (std::size_t p = 0; p < np; ++p) {
      const I8 w = load<I8>(src[p] + 2 * j);
      // Shifting left and then arithmetically right sign-extends the low sample of each word; the
      // high sample needs only the right shift.
      const I8 lo = (w << 16) >> 16, hi = w >> 16;
      const std::int32_t t = pair_taps[p];
      const std::int32_t tl = static_cast<std::int16_t>(t & 0xffff), th = t >> 16;
      a += reinterpret_cast<const U8&>(lo) * static_cast<std::uint32_t>(tl) +
           reinterpret_cast<const U8&>(hi) * static_cast<std::uint32_t>(th);
    }
    store(acc + j, a);
  }
  for (; j < n; ++j) acc[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc[j]) + pair_sum1(pair_taps, src, 0, np, j));
}

// Filters n outputs from paired samples and rounds them to Q15. groups lists boundaries, so size 2
// means one group and size 3 means two. stride is 1 when base is the sample run itself, where
// successive outputs lie two samples apart, and 2 when base holds the words built by pair_words.
// The vectors passed in are scratch whose contents do not matter on entry.
void pair_filter_q15(const std::vector<std::size_t>& groups, const std::int16_t* taps, const std::int16_t* base,
                     std::size_t stride, std::size_t offset, std::size_t n, std::vector<std::int32_t>& acc32,
                     std::vector<std::int64_t>& acc64, std::vector<std::int32_t>& pair_taps,
                     std::vector<const std::int16_t*>& rows, std::int16_t* out) {
#if TAMRIX_HAVE_AVX2_MADD
  // One or two groups: each group's sums are exact in 32 bits and stay in registers.
  if (have_avx2() && (groups.size() == 2 || groups.size() == 3)) {
    pair_taps.clear();
    rows.clear();
    append_pair_rows(taps, groups[0], groups[1], base, stride, offset, pair_taps, rows);
    // Rows before split belong to the first group and the others to the second; the two sums must
    // stay apart until the saturating addition.
    const std::size_t split = rows.size();
    if (groups.size() == 3) append_pair_rows(taps, groups[1], groups[2], base, stride, offset, pair_taps, rows);
    const std::size_t np = rows.size();
    std::size_t j = pair_word_sum_q15_avx2(pair_taps.data(), rows.data(), split, np, n, out);
    // The up to 15 outputs left over are added in 64 bits and rounded one at a time, with the same
    // results as the vector path.
    for (; j < n; ++j) {
      const auto s1 = static_cast<std::int32_t>(pair_sum1(pair_taps.data(), rows.data(), 0, split, j));
      const auto s2 = static_cast<std::int32_t>(pair_sum1(pair_taps.data(), rows.data(), split, np, j));
      const std::int64_t sum = static_cast<std::int64_t>(s1) + s2;
      round_to_q15(&sum, 1, out + j);
    }
    return;
  }
#endif
  // Three or more groups, or no AVX2: one group at a time goes through acc32, and the groups are
  // combined in the wider acc64.
  sum_groups_to_q15(groups, n, acc32, acc64, out, [&](std::size_t g) {
    pair_taps.clear();
    rows.clear();
    append_pair_rows(taps, groups[g], groups[g + 1], base, stride, offset, pair_taps, rows);
    pair_word_sum(pair_taps.data(), rows.data(), rows.size(), n, acc32.data());
  });
}

namespace {
#if TAMRIX_HAVE_AVX2_MADD
// dst[c·dstride + r] = src[r·sstride + c] for an 8 x 8 block.
__attribute__((target("avx2"), always_inline)) inline void transpose8(const float* src, std::size_t sstride, float* dst,
                                                                   std::size_t dstride) noexcept {
  // Three rounds of interleaving. The unpacks join elements of two neighbouring rows, the shuffles
  // join those of four, and the last permutes join the two halves. r[0] ends up with column 0 of
  // rows 0-3 in its low lane and column 4 in its high lane; r[4] has the same for rows 4-7, so one
  // pair of permutes stores columns 0 and 4.
  __m256 r[8], t[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + static_cast<std::size_t>(i) * sstride);
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
#pragma GCC unroll 2
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + static_cast<std::size_t>(i) * dstride, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + static_cast<std::size_t>(i + 4) * dstride, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}

// Eight rows of outputs, g rows apart, over every tap: row r at tap q reads the vector at
// v - (q - r)·step (step = 8·g floats). Rows 0..3 slide through four registers (the vector tap q
// loads for row 0 is the one rows 1..3 read at the next three taps); rows 4..7 read theirs from
// memory. Eight sums hide the latency of the additions, and with four sliding vectors none of
// them is spilled (six were, by the compiler). No fused multiply-add: the products round as in
// tap_dot.
__attribute__((target("avx2"))) void stretch_rows8(const float* taps, std::size_t nq, const float* v,
                                                   std::ptrdiff_t step, float* y, std::ptrdiff_t ystep) noexcept {
#define TAMRIX_LD(j) _mm256_load_ps(v - (j) * step)
#define TAMRIX_MA(a, t, w) a = _mm256_add_ps(a, _mm256_mul_ps(t, w))
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  // What rows 1, 2 and 3 read at tap 0: w3 lies one step after v, w2 two and w1 three. All loads
  // here require 32-byte alignment.
  __m256 w0, w1 = TAMRIX_LD(-3), w2 = TAMRIX_LD(-2), w3 = TAMRIX_LD(-1);
  std::ptrdiff_t q = 0;
  // Signed, because the row offsets make q - r negative at the first taps.
  const auto n = static_cast<std::ptrdiff_t>(nq);
// Tap q + d: its new vector into W0, which row 0 reads; W1..W3 hold those of the three taps before.
#define TAMRIX_STEP(d, W0, W1, W2, W3)                  \
  {                                                     \
    W0 = TAMRIX_LD(q + d);                              \
    const __m256 t = _mm256_broadcast_ss(taps + q + d); \
    TAMRIX_MA(a0, t, W0);                               \
    TAMRIX_MA(a1, t, W1);                               \
    TAMRIX_MA(a2, t, W2);                               \
    TAMRIX_MA(a3, t, W3);                               \
    TAMRIX_MA(a4, t, TAMRIX_LD(q + d - 4));             \
    TAMRIX_MA(a5, t, TAMRIX_LD(q + d - 5));             \
    TAMRIX_MA(a6, t, TAMRIX_LD(q + d - 6));             \
    TAMRIX_MA(a7, t, TAMRIX_LD(q + d - 7));             \
  }
  for (; q + 4 <= n; q += 4) {
    // The registers change roles instead of moving data. The vector loaded into w0 for row 0 at
    // this tap serves row 1 at the next, row 2 at the one after and row 3 at the last; after four
    // taps the roles are back where they began, so the loop advances by four.
    TAMRIX_STEP(0, w0, w3, w2, w1)
    TAMRIX_STEP(1, w1, w0, w3, w2)
    TAMRIX_STEP(2, w2, w1, w0, w3)
    TAMRIX_STEP(3, w3, w2, w1, w0)
  }
  // The last one to three taps load every row from memory, since the register rotation works in
  // whole groups of four.
  for (; q < n; ++q) {
    const __m256 t = _mm256_broadcast_ss(taps + q);
    TAMRIX_MA(a0, t, TAMRIX_LD(q));
    TAMRIX_MA(a1, t, TAMRIX_LD(q - 1));
    TAMRIX_MA(a2, t, TAMRIX_LD(q - 2));
    TAMRIX_MA(a3, t, TAMRIX_LD(q - 3));
    TAMRIX_MA(a4, t, TAMRIX_LD(q - 4));
    TAMRIX_MA(a5, t, TAMRIX_LD(q - 5));
    TAMRIX_MA(a6, t, TAMRIX_LD(q - 6));
    TAMRIX_MA(a7, t, TAMRIX_LD(q - 7));
  }
  _mm256_store_ps(y, a0);
  _mm256_store_ps(y + ystep, a1);
  _mm256_store_ps(y + 2 * ystep, a2);
  _mm256_store_ps(y + 3 * ystep, a3);
  _mm256_store_ps(y + 4 * ystep, a4);
  _mm256_store_ps(y + 5 * ystep, a5);
  _mm256_store_ps(y + 6 * ystep, a6);
  _mm256_store_ps(y + 7 * ystep, a7);
#undef TAMRIX_STEP
#undef TAMRIX_MA
#undef TAMRIX_LD
}

// Eight rows of a decimator's outputs: row r at tap q reads the vector at v − q·8 + r·rstep,
// straight from memory (the rows' vectors lie a factor apart, so no register window slides).
__attribute__((target("avx2"))) void stretch_rows8_spaced(const float* taps, std::size_t nq, const float* v,
                                                          std::ptrdiff_t rstep, float* y) noexcept {
  __m256 a[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) a[r] = _mm256_setzero_ps();
  for (std::size_t q = 0; q < nq; ++q) {
    const __m256 t = _mm256_broadcast_ss(taps + q);
    // One tap back is one row of eight floats, which is tap spacing 1. This is why stretch_fir
    // turns down a spacing above 1 together with a factor above 1.
    const float* w = v - 8 * static_cast<std::ptrdiff_t>(q);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) a[r] = _mm256_add_ps(a[r], _mm256_mul_ps(t, _mm256_load_ps(w + r * rstep)));
  }
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) _mm256_store_ps(y + 8 * r, a[r]);
}

// One row: a single chain of additions, for the rows short of a group of eight.
__attribute__((target("avx2"))) void stretch_row1(const float* taps, std::size_t nq, const float* v,
                                                  std::ptrdiff_t step, float* y) noexcept {
  __m256 a = _mm256_setzero_ps();
  for (std::size_t q = 0; q < nq; ++q)
    a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(taps + q), _mm256_load_ps(v - static_cast<std::ptrdiff_t>(q) * step)));
  _mm256_store_ps(y, a);
}

// x: the run laid out by lanes, x[8m + l] = run[l·s·factor + m] for m up to the newest sample of
// the last row; y: s rows of eight outputs. Both 32-byte aligned.
__attribute__((target("avx2"))) void stretch_fir_avx2(const float* taps, std::size_t nq, std::size_t c, std::size_t g,
                                                      const float* run, std::size_t newest, std::size_t factor,
                                                      std::size_t s, float* x, float* y, float* out) noexcept {
  // Splits the outputs into eight lanes of s consecutive ones: lane l computes outputs l·s to l·s
  // + s - 1. One vector then holds samples from eight distant places of the run, and moving by one
  // sample moves by a whole aligned vector. With s = 8, factor 1 and newest 10, output 13 is row 5
  // of lane 1 and its newest sample is run[8 + 15] = run[23].
  const std::size_t rows = newest + factor * (s - 1) + 1, lane = s * factor;
  std::size_t m = 0;
  for (; m + 8 <= rows; m += 8) transpose8(run + m, lane, x + 8 * m, 8);
  for (; m < rows; ++m)
    for (std::size_t l = 0; l < 8; ++l) x[8 * m + l] = run[l * lane + m];
  // Output row i reads x row newest + factor·i − c − g·q at tap q.
  const auto step = static_cast<std::ptrdiff_t>(8 * g);
  std::size_t i = 0;
  if (factor == 1) {
    // Rows handled together must lie g apart, because then a row at tap q + 1 needs the vector
    // that the row before it used at tap q. For g = 2 the first call takes rows 0, 2, ..., 14 and
    // the second rows 1, 3, ..., 15.
    for (; i + 8 * g <= s; i += 8 * g)
      for (std::size_t p = 0; p < g; ++p)
        stretch_rows8(taps, nq, x + 8 * (newest + i + p - c), step, y + 8 * (i + p), step);
  } else {
    const auto rstep = static_cast<std::ptrdiff_t>(8 * factor);
    for (; i + 8 <= s; i += 8) stretch_rows8_spaced(taps, nq, x + 8 * (newest + factor * i - c), rstep, y + 8 * i);
  }
  // Rows that do not fill a group go singly. With g = 2 and s below 16 that is all of them.
  for (; i < s; ++i) stretch_row1(taps, nq, x + 8 * (newest + factor * i - c), step, y + 8 * i);
  // out[l·s + i] = y[8i + l]
  std::size_t r = 0;
  // Turns the lanes back into consecutive outputs, again in blocks of eight rows, with a scalar
  // loop for the remaining rows.
  for (; r + 8 <= s; r += 8) transpose8(y + 8 * r, 8, out + r, s);
  for (; r < s; ++r)
    for (std::size_t l = 0; l < 8; ++l) out[l * s + r] = y[8 * r + l];
}
#endif
}  // namespace

// Lets a caller find out whether stretch_fir can run at all before it lays out the samples for it.
bool stretch_ready() noexcept {
#if TAMRIX_HAVE_AVX2_MADD
  return have_avx2();
#else
  return false;
#endif
}

// Filters the first 8·(n / 8) outputs and returns that count, or returns 0 and leaves out
// untouched; the caller computes the rest. Tap q has index c + g·q, and output o reads run[newest
// + o·factor - c - g·q], so newest must be at least c + g·(nq - 1).
std::size_t stretch_fir(const float* taps, std::size_t nq, std::size_t c, std::size_t g, const float* run,
                        std::size_t newest, std::size_t factor, std::size_t n, std::vector<float>& scratch,
                        float* out) {
#if TAMRIX_HAVE_AVX2_MADD
  const std::size_t s = n / 8;
  // Needs eight rows per lane, hence at least 64 outputs. A decimating factor is accepted only for
  // adjacent taps.
  if (!stretch_ready() || s < 8 || nq == 0 || g == 0 || factor == 0 || (factor > 1 && g > 1)) return 0;
  // Length of one lane's stretch of samples. For n = 100, newest = 20 and factor 1, s is 12, rows
  // is 32, the scratch needs 256 + 96 + 8 = 360 floats, and 96 outputs are returned.
  const std::size_t rows = newest + factor * (s - 1) + 1;
  // [size: 8·rows + 8·s + 8]: the lanes' run and rows, after up to 7 floats to a 32-byte boundary.
  if (const std::size_t need = 8 * rows + 8 * s + 8; scratch.size() < need) scratch.resize(need);
  // The aligned loads and stores fault on an address that is not a multiple of 32, which a
  // vector's storage need not be. Storage 16 bytes past a boundary gives misalign 4, so 4 floats
  // are skipped. The output rows follow after 8·rows floats, which keeps them aligned too.
  const auto misalign = reinterpret_cast<std::uintptr_t>(scratch.data()) % 32 / sizeof(float);
  float* x = scratch.data() + (misalign == 0 ? 0 : 8 - misalign);
  stretch_fir_avx2(taps, nq, c, g, run, newest, factor, s, x, x + 8 * rows, out);
  return 8 * s;
#else
  (void)taps, (void)nq, (void)c, (void)g, (void)run, (void)newest, (void)factor, (void)n, (void)scratch, (void)out;
  return 0;
#endif
}

TAMRIX_MULTIVERSION
void take_every_second(const float* src, std::size_t count, float* dst) noexcept {
  for (std::size_t m = 0; m < count; ++m) dst[m] = src[2 * m];
}

// Sum, not mean, of i² + q² over k samples. The eight partial sums are part of the result: they
// fix the order of the float additions whatever the register width. The tail is summed first and
// the lanes are added to it.
TAMRIX_MULTIVERSION
float level_power(const float* i, const float* q, std::size_t k) noexcept {
  F8 part{};
  std::size_t j = 0;
  for (; j + 8 <= k; j += 8) {
    const F8 a = load<F8>(i + j), b = load<F8>(q + j);
    part += a * a + b * b;
  }
  float power = 0.0f;
  for (; j < k; ++j) power += i[j] * i[j] + q[j] * q[j];
  for (std::size_t l = 0; l < 8; ++l) power += part[l];
  return power;
}

// Applies a rounded Q15 gain and then a left shift per sample, and clamps at the end. For x =
// 1000, gain 16384 and shift 2, the rounded product is 500 and the output 2000. The product plus
// 16384, and the shifted value, must fit 32 bits, since the clamp cannot recognise a value that
// has already wrapped.
TAMRIX_MULTIVERSION
void q15_gain_shift(const std::int16_t* x, const std::int32_t* gain, const std::int32_t* shift, std::size_t n,
                    std::int16_t* out) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t r = (static_cast<std::int32_t>(x[j]) * gain[j] + 16384) >> 15;
    const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(r) << shift[j]);
    out[j] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
  }
}

// Word i holds x[i] in its low half and x[i + d] in its high half. x must therefore be readable up
// to index n - 1 + d, which is why callers append d zero samples to their run.
TAMRIX_MULTIVERSION
void pair_words(const std::int16_t* x, std::size_t n, std::size_t d, std::int16_t* words) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = static_cast<std::uint16_t>(x[i]) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(x[i + d])) << 16);
    std::memcpy(words + 2 * i, &w, sizeof w);
  }
}

namespace {
// NaN and out-of-range values are replaced before the conversion, which has no defined result for
// them. 0.5 becomes 16384, -1.0 becomes -32768, and 1.0 would be 32768 and is held at 32767.
inline I8 to_q15(F8 x) noexcept {
  F8 v = x * 32768.0f;
  v = v == v ? v : F8{};  // NaN -> 0
  v = v <= -32768.0f ? F8{} - 32768.0f : v;
  v = v >= 32767.0f ? F8{} + 32767.0f : v;
  return __builtin_convertvector(v, I8);  // truncates toward zero
}
// Rounds a Q15 product sum and clamps it to 16 bits; p + 16384 must already fit 32 bits.
inline I8 round_sat(I8 p) noexcept {
  I8 r = (p + 16384) >> 15;
  r = r < -32768 ? I8{} - 32768 : r;
  return r > 32767 ? I8{} + 32767 : r;
}
}  // namespace

// Multiplies each sample i + jq by cos + j·sin, with both factors in Q15, after converting the
// inputs with to_q15.
TAMRIX_MULTIVERSION
void q15_convert_rotate(const float* in_i, const float* in_q, std::size_t n, std::int32_t cos, std::int32_t sin,
                        std::int16_t* out_i, std::int16_t* out_q) noexcept {
  const I8 c = I8{} + cos, s = I8{} + sin;
  std::size_t j = 0;
  // |i·cos ± q·sin| + 16384 < 2^31 needs |cos| + |sin| below 65536 (any sine table entry);
  // other pairs take the 64-bit loop below.
  const bool fits = (cos < 0 ? -cos : cos) + (sin < 0 ? -sin : sin) < 65536;
  for (; fits && j + 8 <= n; j += 8) {
    const I8 i = to_q15(load<F8>(in_i + j)), q = to_q15(load<F8>(in_q + j));
    store(out_i + j, __builtin_convertvector(round_sat(i * c - q * s), S8));
    store(out_q + j, __builtin_convertvector(round_sat(i * s + q * c), S8));
  }
  for (; j < n; ++j) {
    // The tail uses the same vector conversion with one lane filled, so that clamping, NaN
    // handling and truncation match the main loop.
    F8 fi{}, fq{};
    fi[0] = in_i[j];
    fq[0] = in_q[j];
    const std::int64_t i = to_q15(fi)[0], q = to_q15(fq)[0];
    const std::int64_t a = (i * cos - q * sin + 16384) >> 15, b = (i * sin + q * cos + 16384) >> 15;
    out_i[j] = static_cast<std::int16_t>(a < -32768 ? -32768 : (a > 32767 ? 32767 : a));
    out_q[j] = static_cast<std::int16_t>(b < -32768 ? -32768 : (b > 32767 ? 32767 : b));
  }
}

// The cap keeps the rounding addition within 32 bits. Halves round upward: 49152, which is 1.5,
// gives 2, and -49152 gives -1.
TAMRIX_MULTIVERSION
void round_to_q15(const std::int32_t* acc, std::size_t n, std::int16_t* out) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t r = (std::min(acc[j], INT32_MAX - 16384) + 16384) >> 15;
    out[j] = static_cast<std::int16_t>(std::clamp(r, -32768, 32767));
  }
}

// Clamps the exact sum to the 32-bit range first, as a saturating 32-bit accumulator would, then
// rounds like the 32-bit overload.
TAMRIX_MULTIVERSION
void round_to_q15(const std::int64_t* acc, std::size_t n, std::int16_t* out) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t r = (std::clamp<std::int64_t>(acc[j], INT32_MIN, INT32_MAX - 16384) + 16384) >> 15;
    out[j] = static_cast<std::int16_t>(std::clamp<std::int64_t>(r, -32768, 32767));
  }
}

namespace {
// Stretches k samples over m outputs so that output 0 falls on the first sample and output m - 1
// on the last. With k = 5 and m = 9, output 3 sits at 3 · 4 / 8 = 1.5, halfway between samples 1
// and 2. k must be at least 1. j is the output to start from, so this can finish what the vector
// version began.
void interpolate_pan_portable(const float* audio, std::size_t k, std::size_t m, float scale, float gl, float gr,
                              float* out_i, float* out_q, std::size_t j) noexcept {
  const float span_k = static_cast<float>(k - 1);
  // At least 1, so a single output divides 0 by 1 and takes the first sample.
  const float span_m = static_cast<float>(std::max<std::size_t>(m - 1, 1));
  for (; j < m; ++j) {
    const float p = static_cast<float>(j) * span_k / span_m;
    const std::size_t i0 = std::min(static_cast<std::size_t>(p), k - 1);
    const float a = audio[i0];
    // At the last position i0 is k - 1 and audio[k] is read, though with a fraction of 0. The
    // array therefore needs k + 1 readable samples, the extra one finite, because 0 times infinity
    // or NaN would spoil the result.
    const float y = (a + (audio[i0 + 1] - a) * (p - static_cast<float>(i0))) * scale;
    out_i[j] = gl * y;
    out_q[j] = gr * y;
  }
}

#if TAMRIX_HAVE_AVX2_MADD
// Eight positions at a time: the same operations in the same order, the two neighbours gathered.
__attribute__((target("avx2"))) std::size_t interpolate_pan_avx2(const float* audio, std::size_t k, std::size_t m,
                                                                  float scale, float gl, float gr, float* out_i,
                                                                  float* out_q) noexcept {
  if (k > (std::size_t{1} << 24) || m > (std::size_t{1} << 24)) return 0;  // positions exact in floats
  const __m256 sk = _mm256_set1_ps(static_cast<float>(k - 1));
  const __m256 sm = _mm256_set1_ps(static_cast<float>(std::max<std::size_t>(m - 1, 1)));
  const __m256i last = _mm256_set1_epi32(static_cast<std::int32_t>(k - 1));
  const __m256 vs = _mm256_set1_ps(scale), vl = _mm256_set1_ps(gl), vr = _mm256_set1_ps(gr);
  __m256i jj = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8), one = _mm256_set1_epi32(1);
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m256 p = _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(jj), sk), sm);
    // Truncates to the left neighbour and caps it at k - 1, like the min in the portable loop, so
    // that the gather for the right neighbour reads no further than audio[k].
    const __m256i i0 = _mm256_min_epi32(_mm256_cvttps_epi32(p), last);
    const __m256 a = _mm256_i32gather_ps(audio, i0, 4);
    const __m256 b = _mm256_i32gather_ps(audio, _mm256_add_epi32(i0, one), 4);
    const __m256 frac = _mm256_sub_ps(p, _mm256_cvtepi32_ps(i0));
    const __m256 y = _mm256_mul_ps(_mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), frac)), vs);
    _mm256_storeu_ps(out_i + j, _mm256_mul_ps(vl, y));
    _mm256_storeu_ps(out_q + j, _mm256_mul_ps(vr, y));
    jj = _mm256_add_epi32(jj, eight);
  }
  return j;
}
#endif
}  // namespace

// Computes the positions of interpolate_pan on their own. They depend on k and m alone, so a
// caller can keep them for blocks of the same sizes and pass them to interpolate_pan_at, sparing
// the division per output.
void interpolate_positions(std::size_t k, std::size_t m, std::int32_t* left, float* frac) noexcept {
  const float span_k = static_cast<float>(k - 1);
  const float span_m = static_cast<float>(std::max<std::size_t>(m - 1, 1));
  for (std::size_t j = 0; j < m; ++j) {
    const float p = static_cast<float>(j) * span_k / span_m;
    const std::size_t i0 = std::min(static_cast<std::size_t>(p), k - 1);
    left[j] = static_cast<std::int32_t>(i0);
    frac[j] = p - static_cast<float>(i0);
  }
}

namespace {
#if TAMRIX_HAVE_AVX2_MADD
__attribute__((target("avx2"))) std::size_t interpolate_pan_at_avx2(const float* audio, std::size_t k,
                                                                     const std::int32_t* left, const float* frac,
                                                                     std::size_t m, float scale, float gl, float gr,
                                                                     float* out_i, float* out_q) noexcept {
  const __m256 vs = _mm256_set1_ps(scale), vl = _mm256_set1_ps(gl), vr = _mm256_set1_ps(gr);
  const __m256i one = _mm256_set1_epi32(1);
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + j));
    __m256 a, b;
    const std::size_t base = static_cast<std::size_t>(left[j]);
    // Eight positions within seven neighbours (an output rate at most about twice the
    // decimated one): both neighbours come from one window by permutes, no gathers.
    if (left[j + 7] - left[j] <= 6 && base + 8 <= k + 1) {
      const __m256 w = _mm256_loadu_ps(audio + base);
      const __m256i rel = _mm256_sub_epi32(i0, _mm256_set1_epi32(left[j]));
      a = _mm256_permutevar8x32_ps(w, rel);
      b = _mm256_permutevar8x32_ps(w, _mm256_add_epi32(rel, one));
    } else {
      // Positions spread too widely, or too close to the end for a full window, are fetched one by
      // one.
      a = _mm256_i32gather_ps(audio, i0, 4);
      b = _mm256_i32gather_ps(audio, _mm256_add_epi32(i0, one), 4);
    }
    const __m256 f = _mm256_loadu_ps(frac + j);
    const __m256 y = _mm256_mul_ps(_mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), f)), vs);
    _mm256_storeu_ps(out_i + j, _mm256_mul_ps(vl, y));
    _mm256_storeu_ps(out_q + j, _mm256_mul_ps(vr, y));
  }
  return j;
}
#endif
}  // namespace

// Interpolates at positions prepared by interpolate_positions, then applies scale and the gains gl
// and gr for the two outputs. audio needs k + 1 readable samples here too, since the right
// neighbour of the last position is audio[k].
void interpolate_pan_at(const float* audio, std::size_t k, const std::int32_t* left, const float* frac, std::size_t m,
                        float scale, float gl, float gr, float* out_i, float* out_q) noexcept {
  std::size_t j = 0;
#if TAMRIX_HAVE_AVX2_MADD
  if (have_avx2()) j = interpolate_pan_at_avx2(audio, k, left, frac, m, scale, gl, gr, out_i, out_q);
#else
  (void)k;
#endif
  for (; j < m; ++j) {
    const float a = audio[left[j]];
    const float y = (a + (audio[left[j] + 1] - a) * frac[j]) * scale;
    out_i[j] = gl * y;
    out_q[j] = gr * y;
  }
}

void interpolate_pan(const float* audio, std::size_t k, std::size_t m, float scale, float gl, float gr, float* out_i,
                     float* out_q) noexcept {
  std::size_t j = 0;
#if TAMRIX_HAVE_AVX2_MADD
  if (have_avx2()) j = interpolate_pan_avx2(audio, k, m, scale, gl, gr, out_i, out_q);
#endif
  // Continues at j, which is 0 when the vector version was not used or declined the sizes.
  // Positions are computed from j itself rather than accumulated, so the switch causes no drift.
  interpolate_pan_portable(audio, k, m, scale, gl, gr, out_i, out_q, j);
}

}  // namespace tamrix::dsp_lite::detail
