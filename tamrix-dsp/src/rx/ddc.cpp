#include "tamrix/dsp/rx/ddc.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tamrix/base/simd.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kPi = std::numbers::pi;

// The kernels are written once over the vector width and built three times: eight doubles
// for AVX-512, four for AVX2 with FMA, two for the baseline SSE2. A vector wider than the
// registers would be split through memory by the compiler, several times slower than the
// scalar code, so each copy uses exactly its registers.
using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));
using V2i = long long __attribute__((vector_size(16)));
using V4i = long long __attribute__((vector_size(32)));
using V8i = long long __attribute__((vector_size(64)));

// Two-source lane shuffles with constant indices: GCC's form takes an index vector, clang's the
// indices as arguments; both give the same instructions.
#if defined(__clang__)
#define TAMRIX_SHUFFLE(a, b, Index, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define TAMRIX_SHUFFLE(a, b, Index, ...) __builtin_shuffle(a, b, Index{__VA_ARGS__})
#endif

template <class V>
inline constexpr std::size_t kLanes = sizeof(V) / sizeof(double);

template <class V>
[[gnu::always_inline]] inline V load(const double* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline V splat(double x) noexcept {
  V v;
  for (std::size_t k = 0; k < kLanes<V>; ++k) v[k] = x;
  return v;
}

// x in every lane of a vector, or x itself.
template <class T>
[[gnu::always_inline]] inline T splat_as(double x) noexcept {
  if constexpr (std::is_same_v<T, double>)
    return x;
  else
    return splat<T>(x);
}

// The even and the odd samples of the 2L values a, b.
[[gnu::always_inline]] inline void deinterleave(V2 a, V2 b, V2& e, V2& o) noexcept {
  e = TAMRIX_SHUFFLE(a, b, V2i, 0, 2);
  o = TAMRIX_SHUFFLE(a, b, V2i, 1, 3);
}
[[gnu::always_inline, maybe_unused]] inline void deinterleave(V4 a, V4 b, V4& e, V4& o) noexcept {
  e = TAMRIX_SHUFFLE(a, b, V4i, 0, 2, 4, 6);
  o = TAMRIX_SHUFFLE(a, b, V4i, 1, 3, 5, 7);
}
[[gnu::always_inline, maybe_unused]] inline void deinterleave(V8 a, V8 b, V8& e, V8& o) noexcept {
  e = TAMRIX_SHUFFLE(a, b, V8i, 0, 2, 4, 6, 8, 10, 12, 14);
  o = TAMRIX_SHUFFLE(a, b, V8i, 1, 3, 5, 7, 9, 11, 13, 15);
}

// The order in which an output sums its eight pairs; every output of one copy of the kernels
// sums in its copy's order. The AVX2 copy takes first the pairs that read offsets 0 and 3 mod 4
// from the phase they lie in, then those that read 1 and 2 (see halfband_half).
template <std::size_t L>
inline constexpr std::array<int, 8> kHalfbandOrder =
    L == 4 ? std::array<int, 8>{0, 3, 4, 7, 1, 2, 5, 6} : std::array<int, 8>{0, 1, 2, 3, 4, 5, 6, 7};

// One of the two halves of the half-band's sums, over output groups of four at four per vector:
// group G reads pair i at offsets 7 - i + 4G and 8 + i + 4G of o. The pairs of rounds 0, 3, 4
// and 7 (kFirst) read only offsets 0 and 3 mod 4, those of 1, 2, 5 and 6 only 1 and 2, so a
// half reads the vectors lo t (offset 4t + b) and hi t (4t + 3 - b), group G the four from t = G
// on. They slide through registers from one group to the next, two loads a group where the plain
// loop takes eight; body(g, group) runs the groups g .. g + 3, calling group(k, a) to add the
// pairs of group g + k to a, in order. Every group sums its pairs in the order of
// kHalfbandOrder<4>. The halves run as separate passes over the block, so that each holds only
// its four coefficients beside the vectors and the sums.
template <bool kFirst, class Body>
[[gnu::always_inline]] inline void halfband_half(const double* __restrict o, const double* __restrict side,
                                                 std::size_t groups, Body&& body) noexcept {
  constexpr std::size_t b = kFirst ? 0 : 1;
  const V4 sp = splat<V4>(side[kFirst ? 0 : 1]), sq = splat<V4>(side[kFirst ? 3 : 2]),
           su = splat<V4>(side[kFirst ? 4 : 5]), sv = splat<V4>(side[kFirst ? 7 : 6]);
  V4 l0 = load<V4>(o + b), l1 = load<V4>(o + 4 + b), l2 = load<V4>(o + 8 + b), l3;
  V4 h0 = load<V4>(o + 3 - b), h1 = load<V4>(o + 7 - b), h2 = load<V4>(o + 11 - b), h3;
  // Group G with the window's vectors t = G .. G + 3 in (w0, w1, w2, w3) and (v0 ... v3).
  auto group = [&](std::size_t G, V4& a, V4& w0, V4& w1, V4& w2, V4& w3, V4& v0, V4& v1, V4& v2, V4& v3) {
    w3 = load<V4>(o + 4 * (G + 3) + b);
    v3 = load<V4>(o + 4 * (G + 3) + 3 - b);
    a += sp * (v1 + w2);
    a += sq * (w1 + v2);
    a += su * (v0 + w3);
    a += sv * (w0 + v3);
  };
  for (std::size_t g = 0; g < groups; g += 4)
    body(g, [&](std::size_t k, V4& a) {
      switch (k) {
        case 0: group(g, a, l0, l1, l2, l3, h0, h1, h2, h3); break;
        case 1: group(g + 1, a, l1, l2, l3, l0, h1, h2, h3, h0); break;
        case 2: group(g + 2, a, l2, l3, l0, l1, h2, h3, h0, h1); break;
        default: group(g + 3, a, l3, l0, l1, l2, h3, h0, h1, h2); break;
      }
    });
}

// The eight doubles from lane K of a on, then b's first ones: o[8t + K ..] from two adjacent
// vectors, one two-source lane shuffle (valignq) where a load would straddle two cache lines.
template <int K>
[[gnu::always_inline]] inline V8 slide(V8 a, V8 b) noexcept {
  if constexpr (K == 0) {
    return a;
  } else {
    return TAMRIX_SHUFFLE(a, b, V8i, K, K + 1, K + 2, K + 3, K + 4, K + 5, K + 6, K + 7);
  }
}

// The eight-lane half-band sum of group G (outputs 8G .. 8G + 7) from the aligned vectors
// w0, w1, w2 = o[8G - 1 ..], o[8G + 7 ..], o[8G + 15 ..]: pair i reads o[8G + 7 - i ..], lane
// 8 - i of w0 on, and o[8G + 8 + i ..], lane i + 1 of w1 on. Pairs in kHalfbandOrder<8>.
[[gnu::always_inline, maybe_unused]] inline V8 halfband_group8(V8 a, const V8* s, V8 w0, V8 w1, V8 w2) noexcept {
  a += s[0] * (w1 + slide<1>(w1, w2));
  a += s[1] * (slide<7>(w0, w1) + slide<2>(w1, w2));
  a += s[2] * (slide<6>(w0, w1) + slide<3>(w1, w2));
  a += s[3] * (slide<5>(w0, w1) + slide<4>(w1, w2));
  a += s[4] * (slide<4>(w0, w1) + slide<5>(w1, w2));
  a += s[5] * (slide<3>(w0, w1) + slide<6>(w1, w2));
  a += s[6] * (slide<2>(w0, w1) + slide<7>(w1, w2));
  a += s[7] * (slide<1>(w0, w1) + w2);
  return a;
}

// Bytes still to be read ahead into the caches: the next piece of the converter's input, which
// otherwise comes from L3 or memory only when its split asks for it. The reads are spread over
// the half-band's loop, two lines a pass, so that they overlap its arithmetic, and marked
// non-temporal: read once, the stream then does not push the receive stages' state out of L2.
// With `keep` (a call that L2 holds beside that state) they go to every level: there the
// non-temporal reads left the split waiting longer.
struct ReadAhead {
  const char* base = nullptr;
  std::size_t at = 0, size = 0;
  bool keep = false;
  [[gnu::always_inline]] void line() noexcept {
    if (keep)
      __builtin_prefetch(base + at, 0, 3);
    else
      __builtin_prefetch(base + at, 0, 0);
  }
  [[gnu::always_inline]] void step() noexcept {
    for (int k = 0; k < 2 && at < size; ++k, at += 64) line();
  }
  void rest() noexcept {
    for (; at < size; at += 64) line();
  }
};

// The four-lane copy over whole groups of 16 outputs: the sliding form of `halfband_half`, a
// first pass over half the taps kept in `part`, the second finishing them. Gives the outputs done.
template <bool kSplit>
[[gnu::always_inline]] inline std::size_t halfband_sliding4(const double* __restrict e, const double* __restrict o,
                                                            std::size_t m, const double* __restrict side,
                                                            double* __restrict y, double* __restrict yo,
                                                            ReadAhead& ahead) noexcept {
  const std::size_t whole = m / 16 * 16;
  alignas(64) double part[kDdcChunk / 2 + 1];  // the sums after the first half
  halfband_half<true>(o, side, whole / 4, [&](std::size_t g, auto&& group) {
    ahead.step();
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      V4 a = load<V4>(e + 4 * (g + k));
      group(k, a);
      store(part + 4 * (g + k), a);
    }
  });
  halfband_half<false>(o, side, whole / 4, [&](std::size_t g, auto&& group) {
    ahead.step();
    // Two groups at a time, for the split by phase.
#pragma GCC unroll 2
    for (std::size_t k = 0; k < 4; k += 2) {
      V4 a0 = load<V4>(part + 4 * (g + k)), a1 = load<V4>(part + 4 * (g + k + 1));
      group(k, a0);
      group(k + 1, a1);
      if constexpr (kSplit) {
        V4 ev, od;
        deinterleave(a0, a1, ev, od);
        store(y + 2 * (g + k), ev);
        store(yo + 2 * (g + k), od);
      } else {
        store(y + 4 * (g + k), a0);
        store(y + 4 * (g + k + 1), a1);
      }
    }
  });
  return whole;
}

// The eight-lane copy over whole groups of 16 outputs. Gives the outputs done.
template <bool kSplit>
[[gnu::always_inline]] inline std::size_t halfband_sliding8(const double* __restrict e, const double* __restrict o,
                                                            std::size_t m, const double* __restrict side,
                                                            double* __restrict y, double* __restrict yo,
                                                            ReadAhead& ahead) noexcept {
  // Every vector of o is loaded once, from o - 1, the start of its phase array's line (the
  // stage's front), and the shifted windows are cut from neighbours in registers: the plain
  // loop's two loads per pair straddle two cache lines each. Two groups a pass, for the split
  // by phase.
  const std::size_t whole = m / 16 * 16;
  V8 sv[8];
  for (int i = 0; i < 8; ++i) sv[i] = splat<V8>(side[i]);
  const double* w = o - 1;
  V8 w0 = whole ? load<V8>(w) : V8{}, w1 = whole ? load<V8>(w + 8) : V8{};
  std::size_t j = 0;
  for (; j < whole; j += 16) {
    ahead.step();
    const V8 w2 = load<V8>(w + j + 16), w3 = load<V8>(w + j + 24);
    const V8 a0 = halfband_group8(load<V8>(e + j), sv, w0, w1, w2);
    const V8 a1 = halfband_group8(load<V8>(e + j + 8), sv, w1, w2, w3);
    if constexpr (kSplit) {
      V8 ev, od;
      deinterleave(a0, a1, ev, od);
      store(y + j / 2, ev);
      store(yo + j / 2, od);
    } else {
      store(y + j, a0);
      store(y + j + 8, a1);
    }
    w0 = w2;
    w1 = w3;
  }
  return whole;
}

// Half-band outputs on one component, y[j] centred on x[c0 + 2j], from the input split into its
// two phases: e[j] = x[c0 + 2j], and o[t] = x[c0 - 15 + 2t] for the neighbours at odd distances.
// The outputs are divided by the centre coefficient (`side` holds the side coefficients so
// divided): the centre sample is the sum's first term, and the multiplier does eight products
// an output, not nine.
// The outputs are independent, so they go through a vector at a time; each keeps the summation
// order of a single output.
// With kSplit, output j goes to y[j / 2] when j is even and to yo[j / 2] when it is odd: the
// next stage's input, already split by phase.
template <class V, bool kSplit>
[[gnu::always_inline]] inline void halfband_outputs(const double* __restrict e, const double* __restrict o,
                                                    std::size_t m, const double* __restrict side,
                                                    double* __restrict y, double* __restrict yo,
                                                    ReadAhead ahead) noexcept {
  constexpr std::size_t L = kLanes<V>;
  // o[j + 7 - i] and o[j + 8 + i]: the samples 2i + 1 before and after the centre of output j.
  auto s = [side](int i) { return splat<V>(side[i]); };
  constexpr auto order = kHalfbandOrder<L>;
  std::size_t j = 0;
  if constexpr (L == 4)
    j = halfband_sliding4<kSplit>(e, o, m, side, y, yo, ahead);
  else if constexpr (L == 8)
    j = halfband_sliding8<kSplit>(e, o, m, side, y, yo, ahead);
  // Each output's sum is one dependent chain: several chains side by side keep the
  // multipliers busy.
  for (; j + 4 * L <= m; j += 4 * L) {
    ahead.step();
    V a0 = load<V>(e + j), a1 = load<V>(e + j + L), a2 = load<V>(e + j + 2 * L), a3 = load<V>(e + j + 3 * L);
    for (int i : order) {
      const double* lo = o + j + 7 - i;
      const double* hi = o + j + 8 + i;
      a0 += s(i) * (load<V>(lo) + load<V>(hi));
      a1 += s(i) * (load<V>(lo + L) + load<V>(hi + L));
      a2 += s(i) * (load<V>(lo + 2 * L) + load<V>(hi + 2 * L));
      a3 += s(i) * (load<V>(lo + 3 * L) + load<V>(hi + 3 * L));
    }
    if constexpr (kSplit) {
      V ev, od;
      deinterleave(a0, a1, ev, od);
      store(y + j / 2, ev);
      store(yo + j / 2, od);
      deinterleave(a2, a3, ev, od);
      store(y + j / 2 + L, ev);
      store(yo + j / 2 + L, od);
    } else {
      store(y + j, a0);
      store(y + j + L, a1);
      store(y + j + 2 * L, a2);
      store(y + j + 3 * L, a3);
    }
  }
  for (; kSplit && j + 2 * L <= m; j += 2 * L) {
    V a0 = load<V>(e + j), a1 = load<V>(e + j + L);
    for (int i : order) {
      a0 += s(i) * (load<V>(o + j + 7 - i) + load<V>(o + j + 8 + i));
      a1 += s(i) * (load<V>(o + j + L + 7 - i) + load<V>(o + j + L + 8 + i));
    }
    V ev, od;
    deinterleave(a0, a1, ev, od);
    store(y + j / 2, ev);
    store(yo + j / 2, od);
  }
  for (; !kSplit && j + L <= m; j += L) {
    V acc = load<V>(e + j);
    for (int i : order) acc += s(i) * (load<V>(o + j + 7 - i) + load<V>(o + j + 8 + i));
    store(y + j, acc);
  }
  for (; j < m; ++j) {
    double acc = e[j];
    for (int i : order) acc += side[i] * (o[j + 7 - i] + o[j + 8 + i]);
    if (kSplit)
      (j % 2 == 0 ? y : yo)[j / 2] = acc;
    else
      y[j] = acc;
  }
  ahead.rest();
}

// FIR outputs: out[j] = sum over u of h[u] * x[t0 + j*r + u] for I and Q, the runs xr, xi
// aligned to 64 bytes. The window of an output starting k = (t0 + j r) mod L samples past a
// vector boundary is read from that boundary, against the copy of the taps shifted by k (zeros
// before and after), so that every load is aligned: a load across a cache line costs about two.
// Outputs L apart share k and lie B = L r samples apart, so a group of G of them reads the
// taps at u + b B against the input vectors at u + (g + b) B: each input vector loaded once
// serves every output of the group it falls in, which takes the loads below one per
// multiply-add. An output sums its products in one vector of partial sums, u outer and b inner,
// then across the lanes in order; k is the position of the window in the whole stream (the
// buffer keeps it), so an output sums the same way in any block and in any group.

// span = whole * step + rest, 0 <= rest < step.
struct TapBlocks {
  std::size_t whole, rest;
};

template <class V, std::size_t G>
[[gnu::always_inline]] inline void fir_group(const double* __restrict xr, const double* __restrict xi,
                                             std::size_t w, std::size_t step, TapBlocks blocks,
                                             const double* __restrict shifted, std::size_t stride,
                                             std::size_t span, Complex* const* out) noexcept {
  constexpr std::size_t L = kLanes<V>;
  const std::size_t k = w % L;
  const double* h = shifted + k * stride;
  const double* a = xr + (w - k);
  const double* b = xi + (w - k);
  V ra[G] = {}, ia[G] = {};
  auto mac = [&](std::size_t g, const double* hv, V x, V y) {
    V t = load<V>(hv);
    // One load for both parts: left to itself the compiler folds it into each multiply-add,
    // and the loads, not the multiply-adds, would bound the loop.
    asm("" : "+x"(t));
    ra[g] += t * x;
    ia[g] += t * y;
  };
  for (std::size_t u = 0; u < step && u < span; u += L) {
    const std::size_t nb = u < blocks.rest ? blocks.whole + 1 : blocks.whole;  // at u, u + step, ...
    const double* hu = h + u;
    const double* au = a + u;
    const double* bu = b + u;
    // Input block q meets tap block q - g of output g: the first and the last G - 1 blocks
    // meet only some outputs.
#pragma GCC unroll 8
    for (std::size_t q = 0; q + 1 < G; ++q) {
      const V x = load<V>(au + q * step), y = load<V>(bu + q * step);
#pragma GCC unroll 8
      for (std::size_t g = 0; g <= q; ++g)
        if (q - g < nb) mac(g, hu + (q - g) * step, x, y);
    }
    for (std::size_t q = G - 1; q < nb; ++q) {
      const V x = load<V>(au + q * step), y = load<V>(bu + q * step);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) mac(g, hu + (q - g) * step, x, y);
    }
#pragma GCC unroll 8
    for (std::size_t e = 0; e + 1 < G; ++e) {
      const std::size_t q = nb + e;
      if (q < G - 1) continue;
      const V x = load<V>(au + q * step), y = load<V>(bu + q * step);
#pragma GCC unroll 8
      for (std::size_t g = e + 1; g < G; ++g) mac(g, hu + (q - g) * step, x, y);
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    double re = ra[g][0], im = ia[g][0];
    for (std::size_t l = 1; l < L; ++l) {
      re += ra[g][l];
      im += ia[g][l];
    }
    *out[g] = Complex(re, im);
  }
}

// Outputs in a group of the FIR kernel, L apart; a full pass takes G L outputs. Five keep ten
// sums in flight, which a multiply-add's latency (four to five cycles, two a cycle) asks for.
constexpr std::size_t kFirOutputsPerGroup = 5;

template <class V>
[[gnu::always_inline]] inline void fir_outputs(const double* __restrict xr, const double* __restrict xi,
                                               std::size_t t0, std::size_t r, std::size_t m,
                                               const double* __restrict shifted, std::size_t stride,
                                               std::size_t n, Complex* out) noexcept {
  constexpr std::size_t L = kLanes<V>, G = kFirOutputsPerGroup;
  // The vectors that hold a window shifted by up to L - 1.
  const std::size_t span = (n + 2 * (L - 1)) / L * L;
  const std::size_t step = L * r;
  const TapBlocks blocks{span / step, span % step};
  std::size_t j = 0;
  for (; j + G * L <= m; j += G * L)
    for (std::size_t c = 0; c < L; ++c) {
      Complex* o[G];
      for (std::size_t g = 0; g < G; ++g) o[g] = out + j + c + g * L;
      fir_group<V, G>(xr, xi, t0 + (j + c) * r, step, blocks, shifted, stride, span, o);
    }
  // The rest: output j + c + g L for g below the count of them.
  const std::size_t rest = m - j;
  for (std::size_t c = 0; c < L && c < rest; ++c) {
    Complex* o[G];
    const std::size_t count = (rest - c + L - 1) / L;
    for (std::size_t g = 0; g < count; ++g) o[g] = out + j + c + g * L;
    const std::size_t w = t0 + (j + c) * r;
    switch (count) {
      case 1: fir_group<V, 1>(xr, xi, w, step, blocks, shifted, stride, span, o); break;
      case 2: fir_group<V, 2>(xr, xi, w, step, blocks, shifted, stride, span, o); break;
      case 3: fir_group<V, 3>(xr, xi, w, step, blocks, shifted, stride, span, o); break;
      case 4: fir_group<V, 4>(xr, xi, w, step, blocks, shifted, stride, span, o); break;
      default: fir_group<V, G>(xr, xi, w, step, blocks, shifted, stride, span, o); break;
    }
  }
}

// The FIR by 2 in polyphase form, one component at a time: with the window start's phase split
// out (e[i] = x[s + 2i], o[i] = x[s + 2i + 1]), output j is sum_k ge[k] e[j + k] + go[k] o[j + k],
// ge and go the even and odd taps of the window. Both are symmetric, so each pair of taps
// k, l - 1 - k of a phase of l taps costs one addition and one multiply-add, and the outputs
// lie in consecutive lanes, as in the half-band stage. The additions and multiply-adds go to
// separate pipes, so an output costs about half the multiply-adds of the direct form.
// Every output sums in one order: the pairs past the last whole block of sixteen and the centre
// first (e's, then o's), then per block of sixteen pairs and per class c of k mod 4 the four pairs
// k = 16b + 4p + c in order of p, e's blocks before o's.
template <class T, class X>
[[gnu::always_inline]] inline T fir2_rest_terms(T a, const double* x, std::size_t j, const double* g,
                                                std::size_t l, X&& at) noexcept {
  const std::size_t pairs = l / 2, whole = pairs / 16 * 16;
  for (std::size_t k = whole; k < pairs; ++k) a += splat_as<T>(g[k]) * (at(x + j + k) + at(x + j + l - 1 - k));
  if (l % 2 != 0) a += splat_as<T>(g[pairs]) * at(x + j + pairs);
  return a;
}
template <class T, class X>
[[gnu::always_inline]] inline T fir2_block_terms(T a, const double* x, std::size_t j, const double* g,
                                                 std::size_t l, std::size_t b, std::size_t c, X&& at) noexcept {
  for (std::size_t p = 0; p < 4; ++p) {
    const std::size_t k = 16 * b + 4 * p + c;
    a += splat_as<T>(g[k]) * (at(x + j + k) + at(x + j + l - 1 - k));
  }
  return a;
}

// One pass of the four-lane copy: the four pairs of block b and class c over whole groups of
// sixteen outputs, added to y, or with kFirst to the terms before the blocks (`first`, from
// output j). Pair p reads the vectors lo t = x[lb + 4t ..] (lb = 16b + c) and hi t = x[hb + 4t ..]
// (hb = l - 13 - 16b - c), group G (outputs 4G ..) the vectors lo G + p and hi G + 3 - p: the
// eight slide through registers from one group to the next, two loads a group, as in
// halfband_half.
template <bool kFirst, class V4, class First>
[[gnu::always_inline]] inline void fir2_pass4(const double* __restrict x, const double* __restrict g, std::size_t l,
                                              std::size_t b, std::size_t c, std::size_t groups,
                                              double* __restrict y, First&& first) noexcept {
  const std::size_t k0 = 16 * b + c;
  const double* lo = x + k0;
  const double* hi = x + (l - 13 - k0);
  const V4 s0 = splat<V4>(g[k0]), s1 = splat<V4>(g[k0 + 4]), s2 = splat<V4>(g[k0 + 8]), s3 = splat<V4>(g[k0 + 12]);
  V4 l0 = load<V4>(lo), l1 = load<V4>(lo + 4), l2 = load<V4>(lo + 8), l3;
  V4 h0 = load<V4>(hi), h1 = load<V4>(hi + 4), h2 = load<V4>(hi + 8), h3;
  auto group = [&](std::size_t G, V4& w0, V4& w1, V4& w2, V4& w3, V4& v0, V4& v1, V4& v2, V4& v3) {
    w3 = load<V4>(lo + 4 * (G + 3));
    v3 = load<V4>(hi + 4 * (G + 3));
    V4 a;
    if constexpr (kFirst)
      a = first(4 * G);
    else
      a = load<V4>(y + 4 * G);
    a += s0 * (w0 + v3);
    a += s1 * (w1 + v2);
    a += s2 * (w2 + v1);
    a += s3 * (w3 + v0);
    store(y + 4 * G, a);
  };
  for (std::size_t G = 0; G < groups; G += 4) {
    group(G, l0, l1, l2, l3, h0, h1, h2, h3);
    group(G + 1, l1, l2, l3, l0, h1, h2, h3, h0);
    group(G + 2, l2, l3, l0, l1, h2, h3, h0, h1);
    group(G + 3, l3, l0, l1, l2, h3, h0, h1, h2);
  }
}

// y[j] for j < m on one component; e and o hold m + le - 1 and m + lo - 1 values, ge and go the
// even and odd taps (le and lo of them; kLe and kLo where those are constants, else 0).
template <class V, std::size_t kLe = 0, std::size_t kLo = 0>
[[gnu::always_inline]] inline void fir2_outputs(const double* __restrict e, const double* __restrict o,
                                                std::size_t m, const double* __restrict ge, std::size_t le_,
                                                const double* __restrict go, std::size_t lo_,
                                                double* __restrict y) noexcept {
  constexpr std::size_t L = kLanes<V>;
  const std::size_t le = kLe ? kLe : le_, lo = kLo ? kLo : lo_;
  auto vec = [](const double* p) { return load<V>(p); };
  auto one = [](const double* p) { return *p; };
  auto first = [&](std::size_t j) { return fir2_rest_terms<V>(fir2_rest_terms<V>(V{}, e, j, ge, le, vec), o, j, go, lo, vec); };
  const std::size_t be = le / 2 / 16, bo = lo / 2 / 16;
  std::size_t j = 0;  // outputs whose blocks the sliding passes take
  if constexpr (L == 4) {
    if (be > 0) {
      j = m / 16 * 16;
      for (std::size_t b = 0; b < be; ++b)
        for (std::size_t c = 0; c < 4; ++c) {
          if (b == 0 && c == 0)
            fir2_pass4<true, V>(e, ge, le, b, c, j / 4, y, first);
          else
            fir2_pass4<false, V>(e, ge, le, b, c, j / 4, y, first);
        }
      for (std::size_t b = 0; b < bo; ++b)
        for (std::size_t c = 0; c < 4; ++c) fir2_pass4<false, V>(o, go, lo, b, c, j / 4, y, first);
    }
  }
  for (; j + L <= m; j += L) {
    V a = first(j);
    for (std::size_t b = 0; b < be; ++b)
      for (std::size_t c = 0; c < 4; ++c) a = fir2_block_terms<V>(a, e, j, ge, le, b, c, vec);
    for (std::size_t b = 0; b < bo; ++b)
      for (std::size_t c = 0; c < 4; ++c) a = fir2_block_terms<V>(a, o, j, go, lo, b, c, vec);
    store(y + j, a);
  }
  for (; j < m; ++j) {
    double a = fir2_rest_terms<double>(fir2_rest_terms<double>(0.0, e, j, ge, le, one), o, j, go, lo, one);
    for (std::size_t b = 0; b < be; ++b)
      for (std::size_t c = 0; c < 4; ++c) a = fir2_block_terms<double>(a, e, j, ge, le, b, c, one);
    for (std::size_t b = 0; b < bo; ++b)
      for (std::size_t c = 0; c < 4; ++c) a = fir2_block_terms<double>(a, o, j, go, lo, b, c, one);
    y[j] = a;
  }
}

// The converter's FIR by 2 has 67 taps (34 at even places, 33 at odd ones) at every rate it
// runs that factor, for both of its bands: the loops over them then unroll.
template <class V>
[[gnu::always_inline]] inline void fir2(const double* e, const double* o, std::size_t m, const double* ge,
                                        std::size_t le, const double* go, std::size_t lo, double* y) noexcept {
  if (le == 34 && lo == 33)
    fir2_outputs<V, 34, 33>(e, o, m, ge, le, go, lo, y);
  else
    fir2_outputs<V>(e, o, m, ge, le, go, lo, y);
}

// The long FIR in the two-parallel fast form, four lanes: outputs 4 apart (B = 4r inputs) share
// their taps' shift and pair up, by their place in the stream, into an earlier output e and a
// later one l. With H_b the b-th B-lane block of the shifted taps and X_b the input block b from
// e's aligned window start A,
//   y_e = E0 + E1 + T_e,  y_l = S - E1 - E0' + T_l,
// E0 = sum_a H_2a X_2a, E1 = sum_a H_2a+1 X_2a+1, S = sum_a (H_2a + H_2a+1)(X_2a+1 + X_2a+2)
// (a < 4), E0' the E0 of the next pair (anchored 2B later), T the blocks from 8B on taken
// directly. Three half sums serve two outputs where the plain form takes four: a quarter of the
// multiply-adds go. Every term lies inside the window of the output it serves, and each sum has
// one fixed order for its anchor, so an output is the same whatever block brings it.
constexpr std::size_t kFastPairs = 4;       // pairs of B-lane blocks before the direct tail
// Anchors (2B apart) sharing their input loads, on one component at a time: ten sums, the
// taps and the input in flight fill the sixteen registers, and more anchors take fewer loads
// per multiply-add (a pre-added input costs two loads for as many products as it serves).
constexpr std::size_t kFastAnchors = 10;
// Blocks of E0 (and of E1) in the nested form: G0, G1 and H, two each.
constexpr std::size_t kNestedBlocks = 6;
static_assert(kFastPairs == 4, "the nested form splits E0 and E1 into two pairs of blocks");
// The factor it is built for (B a constant, so that the blocks' offsets are too): what 2.4 MHz
// and its multiples by powers of two leave after the half-band stages.
constexpr std::size_t kFastFactor = 25;
// Outputs of one flush it takes (a flush gathers at most kGather inputs, 8 pieces), and the
// anchors of one shift class they touch; longer flushes take the plain form.
constexpr std::size_t kFastMaxOutputs = 9 * kDdcChunk / kFastFactor + 1;
constexpr std::size_t kFastMaxAnchors = ((kFastMaxOutputs + 3) / 4 + 2) / 2 + 1;

// acc[p] = sum over a < NA, u < B of t[a B + u] in[(p + a) kStep + u], p < G. With kGap,
// in[i] stands for in[i] + in[i + kGap] (the blocks S and the nested H read).
template <std::size_t G, std::size_t NA, std::size_t kStep, std::size_t kGap>
[[gnu::always_inline]] inline void fast_sums(const double* __restrict in, const double* __restrict t,
                                             V4* acc) noexcept {
  constexpr std::size_t b = 4 * kFastFactor;
  V4 sums[G] = {};
  for (std::size_t u = 0; u < b; u += 4) {
    V4 h[NA];
#pragma GCC unroll 4
    for (std::size_t a = 0; a < NA; ++a) h[a] = load<V4>(t + a * b + u);
#pragma GCC unroll 16
    for (std::size_t q = 0; q + 1 < G + NA; ++q) {
      V4 x = load<V4>(in + q * kStep + u);
      if constexpr (kGap > 0) {
        x += load<V4>(in + q * kStep + kGap + u);
      } else {
#if !defined(__clang__)
        // One load for the NA sums it serves: left to itself the compiler folds it into each
        // multiply-add, NA loads of it a pass, and the loads would bound the loop. (Clang sizes
        // the register by the file's target, not the function's, and refuses a 256-bit one.)
        asm("" : "+x"(x));
#endif
      }
#pragma GCC unroll 16
      for (std::size_t p = 0; p < G; ++p)
        if (q >= p && q - p < NA) sums[p] += h[q - p] * x;
    }
  }
  for (std::size_t p = 0; p < G; ++p) acc[p] = sums[p];
}

// fast_sums for the last n < kFastAnchors anchors of a range.
template <std::size_t NA, std::size_t kStep, std::size_t kGap, std::size_t G = kFastAnchors - 1>
[[gnu::always_inline]] inline void fast_rest(std::size_t n, const double* in, const double* t, V4* acc) noexcept {
  if constexpr (G > 0) {
    if (n == G) return fast_sums<G, NA, kStep, kGap>(in, t, acc);
    fast_rest<NA, kStep, kGap, G - 1>(n, in, t, acc);
  }
}

// fast_sums for anchors [lo, hi) kStep apart from `inr`, `ini`, results at acc[lo ..].
template <std::size_t NA, std::size_t kStep, std::size_t kGap>
[[gnu::always_inline]] inline void fast_range(const double* inr, const double* ini, const double* t, std::size_t lo,
                                              std::size_t hi, V4* accr, V4* acci) noexcept {
  constexpr std::size_t G = kFastAnchors;
  std::size_t p = lo;
  for (; p + G <= hi; p += G) {
    fast_sums<G, NA, kStep, kGap>(inr + kStep * p, t, accr + p);
    fast_sums<G, NA, kStep, kGap>(ini + kStep * p, t, acci + p);
  }
  if (hi > p) {
    fast_rest<NA, kStep, kGap>(hi - p, inr + kStep * p, t, accr + p);
    fast_rest<NA, kStep, kGap>(hi - p, ini + kStep * p, t, acci + p);
  }
}

// E0 or E1 (F[p] = sum over a < 4 of T_a Y_p+a, Y_j the input block at s0 + 2jB) for the anchors
// [lo, hi), in the same form one level down: anchors pair up by their place in the stream
// (par0: that of anchor 0), and with G0[q] = T0 Y_2q + T2 Y_2q+2, G1[q] = T1 Y_2q+1 + T3 Y_2q+3,
// H[q] = (T0 + T1)(Y_2q+1 + Y_2q+2) + (T2 + T3)(Y_2q+3 + Y_2q+4), indexed from the pair
// holding anchor -par0,
//   F[2q] = G0[q] + G1[q],  F[2q + 1] = H[q] - G1[q] - G0[q + 1].
// `t` holds the blocks of G0 (T0, T2), of G1 (T1, T3) and of H. Only the terms an anchor in
// range uses are computed, so every one lies inside the windows it serves.
[[gnu::always_inline]] inline void fast_nested(const double* xr, const double* xi, std::size_t s0, const double* t,
                                               std::size_t lo, std::size_t hi, std::size_t par0, V4* accr,
                                               V4* acci) noexcept {
  constexpr std::size_t b = 4 * kFastFactor, kMaxPairs = kFastMaxAnchors / 2 + 2;
  alignas(32) V4 g0r[kMaxPairs + 1], g0i[kMaxPairs + 1], g1r[kMaxPairs], g1i[kMaxPairs], hr[kMaxPairs], hi_[kMaxPairs];
  const std::size_t lo2 = lo + par0, hi2 = hi + par0;
  // The input index of Y_j, j counted from anchor -par0 (wrapping is harmless: only used j remain).
  auto y = [&](std::size_t j) { return s0 + 2 * b * j - 2 * b * par0; };
  const std::size_t g0_lo = (lo2 + 1) / 2, g0_hi = hi2 / 2 + 1;
  const std::size_t g1_lo = lo2 / 2, g1_hi = (hi2 + 1) / 2;
  const std::size_t h_lo = lo2 / 2, h_hi = hi2 / 2;
  if (g0_hi > g0_lo) {
    const std::size_t from = y(2 * g0_lo);
    fast_range<2, 4 * b, 0>(xr + from, xi + from, t, 0, g0_hi - g0_lo, g0r + g0_lo, g0i + g0_lo);
  }
  if (g1_hi > g1_lo) {
    const std::size_t from = y(2 * g1_lo + 1);
    fast_range<2, 4 * b, 0>(xr + from, xi + from, t + 2 * b, 0, g1_hi - g1_lo, g1r + g1_lo, g1i + g1_lo);
  }
  if (h_hi > h_lo) {
    const std::size_t from = y(2 * h_lo + 1);
    fast_range<2, 4 * b, 2 * b>(xr + from, xi + from, t + 4 * b, 0, h_hi - h_lo, hr + h_lo, hi_ + h_lo);
  }
  for (std::size_t p = lo; p < hi; ++p) {
    const std::size_t j = p + par0, q = j / 2;
    if (j % 2 == 0) {
      accr[p] = g0r[q] + g1r[q];
      acci[p] = g0i[q] + g1i[q];
    } else {
      accr[p] = (hr[q] - g1r[q]) - g0r[q + 1];
      acci[p] = (hi_[q] - g1i[q]) - g0i[q + 1];
    }
  }
}

// Q anchors of the direct tail from anchor p: 2Q chains of multiply-adds in flight.
template <std::size_t Q>
[[gnu::always_inline]] inline void fast_tail_group(const double* inr, const double* ini, const double* t,
                                                   std::size_t nv, std::size_t p, V4* accr, V4* acci) noexcept {
  constexpr std::size_t b = 4 * kFastFactor;
  V4 ra[Q] = {}, ia[Q] = {};
  // The anchors' inputs at constant offsets from two pointers that step with the taps: with a
  // pointer of its own for each, the loop ran out of registers and reloaded them from the stack.
  const double* xr = inr + 2 * b * p;
  const double* xi = ini + 2 * b * p;
  for (std::size_t v = 0; v < nv; ++v, t += 4, xr += 4, xi += 4) {
    const V4 h = load<V4>(t);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < Q; ++q) {
      ra[q] += h * load<V4>(xr + 2 * b * q);
      ia[q] += h * load<V4>(xi + 2 * b * q);
    }
  }
  for (std::size_t q = 0; q < Q; ++q) {
    accr[p + q] = ra[q];
    acci[p + q] = ia[q];
  }
}

// The direct tail: acc[p] = sum over v < nv of t[4v ..] in[p 2B + 4v ..] for anchors [lo, hi),
// four anchors at a time, the eight chains their latency asks for, then two and one.
[[gnu::always_inline]] inline void fast_tail(const double* inr, const double* ini, const double* t, std::size_t nv,
                                             std::size_t lo, std::size_t hi, V4* accr, V4* acci) noexcept {
  std::size_t p = lo;
  for (; p + 4 <= hi; p += 4) fast_tail_group<4>(inr, ini, t, nv, p, accr, acci);
  if (p + 2 <= hi) {
    fast_tail_group<2>(inr, ini, t, nv, p, accr, acci);
    p += 2;
  }
  if (p < hi) fast_tail_group<1>(inr, ini, t, nv, p, accr, acci);
}

// The output (sum of re's lanes, sum of im's lanes), each as (v0 + v1) + (v2 + v3), both sums in
// one vector: the pairs from one add of two in-lane shuffles, then the two halves.
[[gnu::always_inline]] inline void store_lane_sums(Complex& y, V4 re, V4 im) noexcept {
  const V4 pairs = TAMRIX_SHUFFLE(re, im, V4i, 0, 4, 2, 6) + TAMRIX_SHUFFLE(re, im, V4i, 1, 5, 3, 7);
  const V2 sums = V2{pairs[0], pairs[1]} + V2{pairs[2], pairs[3]};
  std::memcpy(static_cast<void*>(&y), &sums, sizeof sums);  // std::complex<double> is two doubles
}

// Outputs as fir_outputs gives them (to rounding), in the fast form, R = kFastFactor, m at most
// kFastMaxOutputs. `phase` is the place mod 16 of the first output in the stream (0 .. 3 mod 8:
// an earlier one); `taps` holds per shift k, `per_shift` apart, the blocks of E0 and of E1
// (kNestedBlocks B lanes each, see fast_nested), of S (kFastPairs), then the tail's nv vectors.
[[gnu::always_inline, maybe_unused]] inline void fir_fast_outputs(const double* xr, const double* xi, std::size_t t0,
                                                                  std::size_t m, unsigned phase, const double* taps,
                                                                  std::size_t per_shift, std::size_t nv,
                                                                  Complex* out) noexcept {
  constexpr std::size_t kMaxAnchors = kFastMaxAnchors, r = kFastFactor, b = 4 * r, blk = kFastPairs * b;
  alignas(32) V4 e0r[kMaxAnchors + 1], e0i[kMaxAnchors + 1], e1r[kMaxAnchors], e1i[kMaxAnchors],
      sr[kMaxAnchors], si[kMaxAnchors], ter[kMaxAnchors], tei[kMaxAnchors], tlr[kMaxAnchors], tli[kMaxAnchors];
  for (std::size_t c = 0; c < 4 && c < m; ++c) {
    const std::size_t count = (m - c + 3) / 4;
    const std::size_t d = ((phase + c) % 8) >= 4 ? 1 : 0;  // the class starts with a later output
    // The place of anchor 0 among the anchor pairs: that of its earlier output's eight.
    const std::size_t par0 = (phase + c + 16 - 4 * d) % 16 / 8;
    const std::size_t w = t0 + c * r, k = w % 4;
    const double* h = taps + k * per_shift;
    // Anchor p at A_p = w - k + (2p - d) B: its earlier output is number 2p - d of the class,
    // its later one 2p + 1 - d. The pointers stay at A_0 + B or beyond: A_0 itself may lie
    // before the buffer when the class starts with a later output.
    const std::size_t e_lo = d, e_hi = (count + d + 1) / 2;  // anchors with an earlier output
    const std::size_t l_lo = 0, l_hi = (count + d) / 2;      // anchors with a later one
    const std::size_t a1 = w - k + b - d * b;                // A_0 + B, as an index
    const std::size_t n_e1_lo = std::min(e_lo, l_lo), n_e1_hi = std::max(e_hi, l_hi);
    const std::size_t e0_lo = std::min(e_lo, l_lo + 1), e0_hi = std::max(e_hi, l_hi + 1);
    // E0 at anchor p reads from A_p = (A_0 + B) + (2p - 1) B, p >= 1 or an earlier output at p.
    if (e0_hi > e0_lo) fast_nested(xr, xi, a1 - b, h, e0_lo, e0_hi, par0, e0r, e0i);
    if (n_e1_hi > n_e1_lo) fast_nested(xr, xi, a1, h + kNestedBlocks * b, n_e1_lo, n_e1_hi, par0, e1r, e1i);
    if (l_hi > l_lo) {
      const std::size_t from = a1 + 2 * l_lo * b;
      fast_range<kFastPairs, 2 * b, b>(xr + from, xi + from, h + 2 * kNestedBlocks * b, 0, l_hi - l_lo, sr + l_lo,
                                       si + l_lo);
      const std::size_t tail = a1 + 2 * l_lo * b + 2 * blk;  // A_p + 9B
      fast_tail(xr + tail, xi + tail, h + 2 * kNestedBlocks * b + blk, nv, 0, l_hi - l_lo, tlr + l_lo, tli + l_lo);
    }
    if (e_hi > e_lo) {
      const std::size_t tail = a1 + 2 * e_lo * b + 2 * blk - b;  // A_p + 8B
      fast_tail(xr + tail, xi + tail, h + 2 * kNestedBlocks * b + blk, nv, 0, e_hi - e_lo, ter + e_lo, tei + e_lo);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t p = (i + d) / 2;
      Complex& y = out[c + 4 * i];
      if ((i + d) % 2 == 0)
        store_lane_sums(y, (e0r[p] + e1r[p]) + ter[p], (e0i[p] + e1i[p]) + tei[p]);
      else
        store_lane_sums(y, ((sr[p] - e1r[p]) - e0r[p + 1]) + tlr[p], ((si[p] - e1i[p]) - e0i[p + 1]) + tli[p]);
    }
  }
}

// Splits x[0..n) into its even and odd samples.
template <class V>
[[gnu::always_inline]] inline void phases(const double* __restrict x, std::size_t n, double* __restrict even,
                                          double* __restrict odd) noexcept {
  constexpr std::size_t L = kLanes<V>;
  std::size_t k = 0;
  for (; 2 * k + 2 * L <= n; k += L) {
    V ev, od;
    deinterleave(load<V>(x + 2 * k), load<V>(x + 2 * k + L), ev, od);
    store(even + k, ev);
    store(odd + k, od);
  }
  for (; 2 * k < n; ++k) {
    even[k] = x[2 * k];
    if (2 * k + 1 < n) odd[k] = x[2 * k + 1];
  }
}

#if TAMRIX_HAS_MULTIVERSION
// Samples i and i + 4 of x[0 ..) in one vector: a 16-byte load and an insert from memory. CPUs
// that run 256-bit operations as two halves take a lane permute, or a broadcast and a blend, as
// several micro-ops where this takes three.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline __m256d samples_four_apart(const double* x) noexcept {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x)), _mm_loadu_pd(x + 8), 1);
}

// The four-lane split4 over whole groups of eight samples; gives the pairs of samples done. One
// in-lane unpack per output vector, no shuffle across lanes. In the converter this ran a little
// faster than a 4 x 4 transpose of whole-vector loads (eight shuffles, four of them across
// lanes), than broadcast loads and blends, and than half of the pairs from lane permutes.
__attribute__((target("arch=x86-64-v3"))) std::size_t split4_four(const double* __restrict x, std::size_t n,
                                                                   double* __restrict er, double* __restrict orr,
                                                                   double* __restrict ei,
                                                                   double* __restrict oi) noexcept {
  std::size_t k = 0;
  for (; 2 * k + 8 <= n; k += 4) {
    const double* p = x + 4 * k;
    const __m256d a = samples_four_apart(p), b = samples_four_apart(p + 2);
    const __m256d c = samples_four_apart(p + 4), d = samples_four_apart(p + 6);
    _mm256_storeu_pd(er + k, _mm256_unpacklo_pd(a, c));
    _mm256_storeu_pd(ei + k, _mm256_unpackhi_pd(a, c));
    _mm256_storeu_pd(orr + k, _mm256_unpacklo_pd(b, d));
    _mm256_storeu_pd(oi + k, _mm256_unpackhi_pd(b, d));
  }
  return k;
}
#endif

// Splits n interleaved complex samples four ways: I and Q, each by phase (sample 2k to the
// even arrays, 2k + 1 to the odd ones).
template <class V>
[[gnu::always_inline]] inline void split4(const double* __restrict x, std::size_t n, double* __restrict er,
                                          double* __restrict orr, double* __restrict ei,
                                          double* __restrict oi) noexcept {
  constexpr std::size_t L = kLanes<V>;
  std::size_t k = 0;  // pairs of samples done
#if TAMRIX_HAS_MULTIVERSION
  if constexpr (L == 4) k = split4_four(x, n, er, orr, ei, oi);
#endif
  for (; 2 * k + 2 * L <= n; k += L) {
    V re0, im0, re1, im1, ev, od;
    deinterleave(load<V>(x + 4 * k), load<V>(x + 4 * k + L), re0, im0);
    deinterleave(load<V>(x + 4 * k + 2 * L), load<V>(x + 4 * k + 3 * L), re1, im1);
    deinterleave(re0, re1, ev, od);
    store(er + k, ev);
    store(orr + k, od);
    deinterleave(im0, im1, ev, od);
    store(ei + k, ev);
    store(oi + k, od);
  }
  for (std::size_t t = 2 * k; t < n; ++t) {
    (t % 2 == 0 ? er : orr)[t / 2] = x[2 * t];
    (t % 2 == 0 ? ei : oi)[t / 2] = x[2 * t + 1];
  }
}

// One copy of the kernels per instruction set, picked once.
struct Kernels {
  void (*halfband)(const double*, const double*, std::size_t, const double*, double*, double*, ReadAhead) noexcept;
  void (*halfband_split)(const double*, const double*, std::size_t, const double*, double*, double*,
                         ReadAhead) noexcept;
  void (*split4)(const double*, std::size_t, double*, double*, double*, double*) noexcept;
  void (*fir)(const double*, const double*, std::size_t, std::size_t, std::size_t, const double*, std::size_t,
              std::size_t, Complex*) noexcept;
  void (*phases)(const double*, std::size_t, double*, double*) noexcept;
  // The FIR by 2 in polyphase form (fir2_outputs), one component; null where this copy keeps
  // the direct form.
  void (*fir2)(const double*, const double*, std::size_t, const double*, std::size_t, const double*, std::size_t,
               double*) noexcept;
  // The fast form of fir (fir_fast_outputs), where this copy has one.
  void (*fir_fast)(const double*, const double*, std::size_t, std::size_t, unsigned, const double*, std::size_t,
                   std::size_t, Complex*) noexcept = nullptr;
};

#define TAMRIX_DDC_KERNELS(NAME, TARGET, V, FAST, BY2)                                                          \
  TARGET void NAME##_halfband(const double* e, const double* o, std::size_t m, const double* s, double* y,       \
                              double* yo, ReadAhead ahead) noexcept {                                           \
    halfband_outputs<V, false>(e, o, m, s, y, yo, ahead);                                                       \
  }                                                                                                             \
  TARGET void NAME##_halfband_split(const double* e, const double* o, std::size_t m, const double* s, double* y, \
                                    double* yo, ReadAhead ahead) noexcept {                                     \
    halfband_outputs<V, true>(e, o, m, s, y, yo, ahead);                                                        \
  }                                                                                                             \
  TARGET void NAME##_split4(const double* x, std::size_t n, double* er, double* orr, double* ei, double* oi)     \
      noexcept {                                                                                                \
    split4<V>(x, n, er, orr, ei, oi);                                                                           \
  }                                                                                                             \
  TARGET void NAME##_fir(const double* xr, const double* xi, std::size_t t0, std::size_t r, std::size_t m,      \
                         const double* h, std::size_t stride, std::size_t n, Complex* out) noexcept {           \
    fir_outputs<V>(xr, xi, t0, r, m, h, stride, n, out);                                                        \
  }                                                                                                             \
  TARGET void NAME##_phases(const double* x, std::size_t n, double* even, double* odd) noexcept {               \
    phases<V>(x, n, even, odd);                                                                                 \
  }                                                                                                             \
  [[maybe_unused]] TARGET void NAME##_fir2(const double* e, const double* o, std::size_t m, const double* ge,   \
                                           std::size_t le, const double* go, std::size_t lo, double* y) noexcept {\
    fir2<V>(e, o, m, ge, le, go, lo, y);                                                                        \
  }                                                                                                             \
  constexpr Kernels NAME##_kernels{NAME##_halfband, NAME##_halfband_split, NAME##_split4, NAME##_fir,          \
                                   NAME##_phases, BY2 ? NAME##_fir2 : nullptr, FAST};

// The baseline copy keeps the direct form for the FIR by 2: with two lanes and no fused
// multiply-add, its sums of pairs ran slower than the direct sums.
TAMRIX_DDC_KERNELS(baseline, , V2, nullptr, false)
#if TAMRIX_HAS_MULTIVERSION
__attribute__((target("arch=x86-64-v3"))) void avx2_fir_fast(const double* xr, const double* xi, std::size_t t0,
                                                               std::size_t m, unsigned phase, const double* taps,
                                                               std::size_t per_shift, std::size_t nv,
                                                               Complex* out) noexcept {
  fir_fast_outputs(xr, xi, t0, m, phase, taps, per_shift, nv, out);
}
TAMRIX_DDC_KERNELS(avx2, __attribute__((target("arch=x86-64-v3"))), V4, avx2_fir_fast, true)
TAMRIX_DDC_KERNELS(avx512, __attribute__((target("arch=x86-64-v4"))), V8, nullptr, true)
#endif
#undef TAMRIX_DDC_KERNELS

// The widest copy this CPU runs, or a narrower one chosen for a test.
const Kernels* widest_kernels() noexcept {
#if TAMRIX_HAS_MULTIVERSION
  if (simd_width_cap() >= 8 && __builtin_cpu_supports("x86-64-v4")) return &avx512_kernels;
  if (simd_width_cap() >= 4 && __builtin_cpu_supports("x86-64-v3")) return &avx2_kernels;
#endif
  return &baseline_kernels;
}
const Kernels* fastest_kernels() noexcept;  // after the cascade, which it times

// The copy this process runs, picked once, on the first converter built.
const Kernels* chosen_kernels() noexcept {
  static const Kernels* const k = fastest_kernels();
  return k;
}
std::atomic<const Kernels*> g_kernels{nullptr};
// The kernels being timed, on the thread that times them.
thread_local const Kernels* t_trial = nullptr;

const Kernels& kernels() noexcept {
  if (const Kernels* t = t_trial) [[unlikely]]
    return *t;
  const Kernels* k = g_kernels.load(std::memory_order_relaxed);
  if (!k) {
    k = chosen_kernels();
    g_kernels.store(k, std::memory_order_relaxed);
  }
  return *k;
}

void phases(const double* x, std::size_t n, double* even, double* odd) noexcept { kernels().phases(x, n, even, odd); }

// Splits n interleaved samples into I and Q arrays.
void split(const Complex* in, std::size_t n, double* __restrict re, double* __restrict im) noexcept {
  phases(reinterpret_cast<const double*>(in), 2 * n, re, im);
}

// Keeps the last 2H samples of a run of n in front of the next run, for a sequence split by
// phase that starts `front` doubles into its arrays: after an odd run the phases trade places
// (sample 2k of the new sequence was sample n + 2k, an odd one). H is a constant so that the
// copies are a few vector moves in line, not a library call each (four per piece of input).
template <std::size_t H>
void keep_split_tail(detail::Aligned64Doubles& even, detail::Aligned64Doubles& odd, std::size_t front,
                     std::size_t n) noexcept {
  std::size_t from_even = n / 2, from_odd = n / 2;
  if (n % 2 != 0) {
    std::swap(even, odd);
    from_even = (n - 1) / 2;  // in what was the odd phase
    from_odd = (n + 1) / 2;
  }
  // The runs may overlap (a run shorter than 2H): memmove's semantics.
  std::memmove(even.data() + front, even.data() + front + from_even, H * sizeof(double));
  std::memmove(odd.data() + front, odd.data() + front + from_odd, H * sizeof(double));
}

// Runs a block through a stage in pieces, for the stage-level process() calls.
template <class Stage, class Run>
std::size_t in_chunks(Stage& stage, std::span<const Complex> in, std::span<Complex> out, Run&& run) noexcept {
  std::size_t produced = 0;
  for (std::size_t off = 0; off < in.size(); off += kDdcChunk) {
    const std::size_t n = std::min(kDdcChunk, in.size() - off);
    stage.load(in.data() + off, n);
    produced += run(n, out.data() + produced);
  }
  return produced;
}
}  // namespace

// ---- half-band stage

HalfbandDecimator::HalfbandDecimator()
    : even_re_(kPhaseSize), odd_re_(kPhaseSize), even_im_(kPhaseSize), odd_im_(kPhaseSize) {
  static_assert((kFront + kTail / 2) % 8 == 0, "a run starts on a 64-byte boundary");
  // 4-term Blackman-Harris over 30 intervals.
  auto bh = [](double n) {
    return 0.35875 - 0.48829 * std::cos(2.0 * kPi * n / 30.0) + 0.14128 * std::cos(4.0 * kPi * n / 30.0) -
           0.01168 * std::cos(6.0 * kPi * n / 30.0);
  };
  double sum_side = 0.0;
  for (std::size_t i = 0; i < side_.size(); ++i) {
    const double k = static_cast<double>(2 * i + 1);
    const double sign = (i % 2 == 0) ? 1.0 : -1.0;
    side_[i] = sign / (kPi * k) * bh(15.0 + k);
    sum_side += side_[i];
  }
  const double s = 0.5 + 2.0 * sum_side;
  if (std::abs(s) > 1e-12) {
    for (auto& c : side_) c /= s;
    center_ = 0.5 / s;
  } else {
    center_ = 0.5;
  }
  for (std::size_t i = 0; i < side_.size(); ++i) unit_side_[i] = side_[i] / center_;
}

void HalfbandDecimator::load(const Complex* in, std::size_t n) noexcept {
  const StageInput d = input();
  kernels().split4(reinterpret_cast<const double*>(in), n, d.re, d.odd_re, d.im, d.odd_im);
}

StageInput HalfbandDecimator::input() noexcept {
  // The run starts at sample 30 of the sequence, an even one: index 15 of each phase after kFront.
  constexpr std::size_t h = kFront + kTail / 2;
  return {even_re_.data() + h, even_im_.data() + h, odd_re_.data() + h, odd_im_.data() + h};
}

std::size_t HalfbandDecimator::run(std::size_t n, const StageInput& out, std::span<const Complex> next,
                                   bool keep_next) noexcept {
  // Input t of this run completes an output when an odd number of inputs came before it;
  // that output is centred 15 samples before it, at sequence index t + 15.
  const std::size_t first = phase_ == 1 ? 0 : 1;
  const std::size_t m = n > first ? (n - first + 1) / 2 : 0;
  if (m > 0) {
    // Centres at c0 + 2j; their neighbours at odd distances lie in the other phase, the first
    // of them at c0 - 15.
    const std::size_t c0 = first + 15;
    const auto& k = kernels();
    const auto hb = out.odd_re ? k.halfband_split : k.halfband;
    // Each part reads half of the next inputs ahead.
    const auto* next_bytes = reinterpret_cast<const char*>(next.data());
    const std::size_t half = next.size_bytes() / 2;
    for (int part = 0; part < 2; ++part) {
      ReadAhead ahead{next_bytes, part == 0 ? 0 : half, part == 0 ? half : next.size_bytes(), keep_next};
      const double* even = (part == 0 ? even_re_.data() : even_im_.data()) + kFront;
      const double* odd = (part == 0 ? odd_re_.data() : odd_im_.data()) + kFront;
      const double* centre = (c0 % 2 == 0 ? even : odd) + c0 / 2;
      const double* other = (c0 % 2 == 0 ? odd : even) + (c0 - 15) / 2;
      hb(centre, other, m, unit_side_.data(), part == 0 ? out.re : out.im, part == 0 ? out.odd_re : out.odd_im,
         ahead);
    }
  }
  phase_ = static_cast<unsigned>((phase_ + n) & 1u);
  keep_split_tail<kTail / 2>(even_re_, odd_re_, kFront, n);
  keep_split_tail<kTail / 2>(even_im_, odd_im_, kFront, n);
  return m;
}

std::optional<Complex> HalfbandDecimator::push(Complex x) noexcept {
  load(&x, 1);
  double re = 0.0, im = 0.0;
  if (run(1, StageInput{&re, &im}) == 0) return std::nullopt;
  return Complex(re, im) * center_;
}

std::size_t HalfbandDecimator::process(std::span<const Complex> in, std::span<Complex> out) noexcept {
  double re[kDdcChunk / 2 + 1], im[kDdcChunk / 2 + 1];
  return in_chunks(*this, in, out, [&](std::size_t n, Complex* o) {
    const std::size_t m = run(n, StageInput{re, im});
    for (std::size_t j = 0; j < m; ++j) o[j] = Complex(re[j], im[j]) * center_;
    return m;
  });
}

// ---- FIR decimator

FirDecimator::FirDecimator(std::size_t factor, double output_rate, FirDecimatorBand band, double input_gain)
    : factor_(factor) {
  const double r = static_cast<double>(factor);
  double want = std::ceil(5.5 * r / band.transition);
  if (want < 16.0) want = 15.0;
  if (want > 2047.0) want = 2047.0;
  const std::size_t n = static_cast<std::size_t>(want) | 1u;

  const double fc = (band.cutoff * output_rate) / (0.5 * r * output_rate);
  const double m = static_cast<double>(n - 1) / 2.0;
  taps_.resize(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i) - m;
    const double s = std::abs(d) < 1e-12 ? fc : std::sin(kPi * fc * d) / (kPi * d);
    const double fi = static_cast<double>(i), l = static_cast<double>(n - 1);
    const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * fi / l) + 0.08 * std::cos(4.0 * kPi * fi / l);
    taps_[i] = w * s;
    sum += taps_[i];
  }
  if (std::abs(sum) > 1e-12)
    for (auto& t : taps_) t /= sum;
  stride_ = (n + 7 + 7) / 8 * 8;
  shifted_.assign(8 * stride_, 0.0);
  for (std::size_t k = 0; k < 8; ++k)
    for (std::size_t i = 0; i < n; ++i) shifted_[k * stride_ + k + i] = taps_[n - 1 - i] * input_gain;
  // The N - 1 zeros before the first input stand for the inputs before it.
  re_.assign(tail() + kRoom + kSlack, 0.0);
  im_.assign(tail() + kRoom + kSlack, 0.0);
  flushed_ = fill_ = tail();
  if (factor_ == 2) {
    // The window's taps oldest-first, by phase of their place in it.
    for (std::size_t u = 0; u < n; ++u) (u % 2 == 0 ? even_taps_ : odd_taps_).push_back(taps_[n - 1 - u] * input_gain);
    by2_.assign(4 * kBy2Phase, 0.0);
  }
  // The fast form takes the taps in blocks of B = 4R lanes: kFastPairs pairs of them, then a
  // direct tail, which must hold the last taps' lanes and nothing past the window. Its tables
  // only where the kernels in use have it.
  const std::size_t b = 4 * factor_, span = (n + 6) / 4 * 4;
  if (kernels().fir_fast && factor_ == kFastFactor && 2 * kFastPairs * b <= n &&
      span < 2 * kFastPairs * b + 2 * b) {
    fast_tail_ = (span - 2 * kFastPairs * b) / 4;
    const std::size_t s_at = 2 * kNestedBlocks * b, tail_at = s_at + kFastPairs * b;
    fast_shift_ = (tail_at + 4 * fast_tail_ + 7) / 8 * 8;
    fast_taps_.assign(4 * fast_shift_, 0.0);
    for (std::size_t k = 0; k < 4; ++k) {
      auto h = [&](std::size_t t) { return t < stride_ ? shifted_[k * stride_ + t] : 0.0; };
      double* d = fast_taps_.data() + k * fast_shift_;
      for (std::size_t u = 0; u < b; ++u) {
        // E0 reads the even blocks H_2a, E1 the odd ones; each as G0 (T0, T2), G1 (T1, T3), H.
        for (std::size_t e = 0; e < 2; ++e) {
          auto t = [&](std::size_t a) { return h((2 * a + e) * b + u); };
          double* n = d + e * kNestedBlocks * b + u;
          n[0] = t(0);
          n[b] = t(2);
          n[2 * b] = t(1);
          n[3 * b] = t(3);
          n[4 * b] = t(0) + t(1);
          n[5 * b] = t(2) + t(3);
        }
        for (std::size_t a = 0; a < kFastPairs; ++a) d[s_at + a * b + u] = h(2 * a * b + u) + h(2 * a * b + b + u);
      }
      for (std::size_t u = 0; u < 4 * fast_tail_; ++u) d[tail_at + u] = h(2 * kFastPairs * b + u);
    }
  }
}

StageInput FirDecimator::input() noexcept { return {re_.data() + fill_, im_.data() + fill_}; }

void FirDecimator::load(const Complex* in, std::size_t n) noexcept {
  split(in, n, re_.data() + fill_, im_.data() + fill_);
}

std::size_t FirDecimator::run(std::size_t n, Complex* out) noexcept {
  append(n);
  return flush(out);
}

std::size_t FirDecimator::flush(Complex* out, bool all) noexcept {
  const std::size_t n = fill_ - flushed_;
  const std::size_t first = factor_ - 1 - count_;
  const std::size_t ready = n > first ? (n - first - 1) / factor_ + 1 : 0;
  // The kernel runs outputs in passes of kFirGroup (those of the AVX2 copy) at full speed and
  // the rest at a fraction of it; short of the last flush of a block, the rest waits for the
  // next flush. The inputs it holds back stay well inside the buffer.
  constexpr std::size_t kFirGroup = kFirOutputsPerGroup * kLanes<V4>;
  std::size_t m = ready;
  if (!all && m >= kFirGroup && kFirGroup * factor_ <= kGather / 2) m -= m % kFirGroup;
  // The inputs up to the one that completes the last output written.
  const std::size_t used = m == ready ? n : first + (m - 1) * factor_ + 1;
  count_ = (count_ + used) % factor_;
  // The kernel reads a little past the last window, against zero taps: never stale samples.
  std::fill_n(re_.data() + fill_, kSlack, 0.0);
  std::fill_n(im_.data() + fill_, kSlack, 0.0);
  // Input t completes an output whose window starts N - 1 inputs before it.
  const Kernels& k = kernels();
  if (m > 0 && k.fir2 && !even_taps_.empty()) {
    // The windows' inputs split by phase, from the first window's start on.
    const std::size_t s = flushed_ + first - tail(), len = 2 * (m - 1) + taps_.size();
    const std::size_t le = even_taps_.size(), lo = odd_taps_.size();
    double* e = by2_.data();
    double* o = e + kBy2Phase;
    double* y = o + kBy2Phase;
    double* yi = y + kBy2Phase;
    k.phases(re_.data() + s, len, e, o);
    k.fir2(e, o, m, even_taps_.data(), le, odd_taps_.data(), lo, y);
    k.phases(im_.data() + s, len, e, o);
    k.fir2(e, o, m, even_taps_.data(), le, odd_taps_.data(), lo, yi);
    for (std::size_t j = 0; j < m; ++j) out[j] = Complex(y[j], yi[j]);
  } else if (m > 0 && k.fir_fast && fast_tail_ > 0 && m <= kFastMaxOutputs) {
    k.fir_fast(re_.data(), im_.data(), flushed_ + first - tail(), m, emitted_, fast_taps_.data(), fast_shift_,
               fast_tail_, out);
  } else if (m > 0) {
    k.fir(re_.data(), im_.data(), flushed_ + first - tail(), factor_, m, shifted_.data(), stride_, taps_.size(), out);
  }
  emitted_ = static_cast<unsigned>((emitted_ + m) % 16);
  flushed_ += used;
  if (flushed_ + kGather > tail() + kRoom) {
    // The inputs not yet flushed and the N - 1 before them go to the front, to an index of the
    // same residue mod 8.
    const std::size_t from = flushed_ - tail(), to = from % 8;
    std::copy(re_.begin() + static_cast<std::ptrdiff_t>(from), re_.begin() + static_cast<std::ptrdiff_t>(fill_),
              re_.begin() + static_cast<std::ptrdiff_t>(to));
    std::copy(im_.begin() + static_cast<std::ptrdiff_t>(from), im_.begin() + static_cast<std::ptrdiff_t>(fill_),
              im_.begin() + static_cast<std::ptrdiff_t>(to));
    fill_ = to + (fill_ - from);
    flushed_ = to + tail();
  }
  return m;
}

std::optional<Complex> FirDecimator::push(Complex x) noexcept {
  load(&x, 1);
  Complex y;
  if (run(1, &y) == 0) return std::nullopt;
  return y;
}

std::size_t FirDecimator::process(std::span<const Complex> in, std::span<Complex> out) noexcept {
  return in_chunks(*this, in, out, [&](std::size_t n, Complex* o) { return run(n, o); });
}

// ---- cascade

Ddc::Ddc(double input_rate, double output_rate, FirDecimatorBand fir) : input_rate_(input_rate), output_rate_(input_rate) {
  if (!(std::isfinite(input_rate) && input_rate > 0.0) || !(output_rate > 0.0)) return;
  kernels();  // picked here, the first time, rather than in the radio's first block

  factor_ = saturating_cast<std::uint64_t>(std::round(input_rate / output_rate));
  if (factor_ == 0) factor_ = 1;

  std::uint64_t remainder = factor_;
  if (factor_ % 2 == 0 && factor_ >= 4) {
    while (remainder % 2 == 0 && remainder > 2) {
      stages_.emplace_back();
      remainder /= 2;
    }
  }
  output_rate_ = input_rate_ / static_cast<double>(factor_);
  // The stages leave the centre coefficient's factor out of their outputs; the FIR puts it back.
  double gain = 1.0;
  for (const auto& stage : stages_) gain *= stage.center();
  // The stages stop at a remainder of 2 or an odd one, so a cascade with stages always ends in a
  // FIR, which takes the last stage's outputs.
  if (remainder >= 2) fir_.emplace(static_cast<std::size_t>(remainder), output_rate_, fir, gain);
}

std::size_t Ddc::process_chunk(const Complex* in, std::size_t n, std::span<const Complex> next, bool keep_next,
                               Complex* out) noexcept {
  if (stages_.empty()) {
    fir_->load(in, n);
  } else {
    stages_.front().load(in, n);
    // The first stage reads the next piece ahead while it computes.
    for (std::size_t s = 0; s < stages_.size(); ++s)
      n = stages_[s].run(n, s + 1 < stages_.size() ? stages_[s + 1].input() : fir_->input(),
                         s == 0 ? next : std::span<const Complex>{}, keep_next);
  }
  fir_->append(n);
  return fir_->full() ? fir_->flush(out, false) : 0;
}

std::optional<Complex> Ddc::push(Complex x) noexcept {
  if (factor_ == 1) return x;
  Complex y;
  if (process(std::span<const Complex>(&x, 1), std::span<Complex>(&y, 1)) == 0) return std::nullopt;
  return y;
}

std::size_t Ddc::process(std::span<const Complex> in, std::span<Complex> out) noexcept {
  if (factor_ == 1) {
    if (out.data() != in.data()) std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  // Outputs never overtake the inputs already read, so `out` may alias `in`.
  std::size_t produced = 0;
  const bool keep = in.size_bytes() <= kKeptCallBytes;
  for (std::size_t off = 0; off < in.size(); off += kDdcChunk) {
    const std::size_t n = std::min(kDdcChunk, in.size() - off);
    const std::size_t after = off + n;
    produced += process_chunk(in.data() + off, n, in.subspan(after, std::min(kDdcChunk, in.size() - after)), keep,
                              out.data() + produced);
  }
  if (fir_) produced += fir_->flush(out.data() + produced);
  return produced;
}

namespace {
// The widest copy is not always the fastest: on some CPUs 512-bit shuffles and loads across
// cache lines cost more than the halved instruction count saves, and not by as much in every
// kernel. So each kernel of the eight-lane copy is set against its four-lane twin, one at a
// time, in the cascade on the shape where it weighs most (one half-band stage into a short FIR;
// four into a short one; one into a long one), and the twin is kept where the fastest of
// several interleaved runs comes out faster with it. The input stays in the caches here, so
// the first stage's read-ahead, which pays only on a stream from memory, is always on and not
// part of the choice: timed on cached input it looks like pure overhead, and a pick without
// it ran the chain at 2.4 MHz 12 to 19 % slower.
[[maybe_unused]] double cascade_time(const Kernels& k, double rate, const std::vector<Complex>& in,
                                     std::vector<Complex>& out) noexcept {
  t_trial = &k;
  Ddc d(rate, 48000);
  d.process(in, out);  // warms the caches and the branch history
  const auto t0 = std::chrono::steady_clock::now();
  d.process(in, out);
  t_trial = nullptr;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const Kernels* fastest_kernels() noexcept {
  const Kernels* const widest = widest_kernels();
#if TAMRIX_HAS_MULTIVERSION
  if (widest != &avx512_kernels) return widest;
  std::vector<Complex> in(16 * kDdcChunk), out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = std::polar(0.5, 0.01 * static_cast<double>(i * i % 4099)) + Complex(1e-3, 0.0);
  static Kernels mixed = avx512_kernels;
  // Each kernel on the shape where it weighs most.
  struct Swap {
    void (*apply)(Kernels&);
    double rate;
  };
  const Swap swaps[] = {
      {[](Kernels& k) { k.halfband = avx2_kernels.halfband; }, 192000},
      {[](Kernels& k) { k.halfband_split = avx2_kernels.halfband_split; }, 1536000},
      {[](Kernels& k) { k.split4 = avx2_kernels.split4; }, 2400000},
      {[](Kernels& k) {
         k.fir2 = avx2_kernels.fir2;
         k.phases = avx2_kernels.phases;
       },
       192000},
      {[](Kernels& k) { k.fir2 = nullptr; }, 192000},  // the direct form, the FIR's own copy
      {[](Kernels& k) {
         k.fir = avx2_kernels.fir;
         k.fir_fast = avx2_kernels.fir_fast;
       },
       2400000},
  };
  for (const Swap& swap : swaps) {
    Kernels trial = mixed;
    swap.apply(trial);
    double kept = 1e30, swapped = 1e30;
    for (int round = 0; round < 31; ++round) {
      kept = std::min(kept, cascade_time(mixed, swap.rate, in, out));
      swapped = std::min(swapped, cascade_time(trial, swap.rate, in, out));
    }
    if (swapped < kept) mixed = trial;
  }
  return &mixed;
#else
  return widest;
#endif
}
}  // namespace

namespace detail {
bool use_ddc_kernels(int width) noexcept {
  const Kernels* k = width == 2 ? &baseline_kernels : nullptr;
#if TAMRIX_HAS_MULTIVERSION
  if (width == 4 && __builtin_cpu_supports("x86-64-v3")) k = &avx2_kernels;
  if (width == 8 && __builtin_cpu_supports("x86-64-v4")) k = &avx512_kernels;
#endif
  if (width == 0) k = chosen_kernels();
  if (!k) return false;
  g_kernels.store(k, std::memory_order_relaxed);
  return true;
}
}  // namespace detail

}  // namespace tamrix::dsp
