/*
 * Holds the inner loops of block convolution and a few passes over interleaved complex samples.
 * The fold kernels do the first butterfly stage of a forward transform over the previous and
 * current blocks, leaving shorter transforms for the caller; the unfold kernels do the matching
 * last stage of the inverse, for the second half only. Between them, the multiply kernels combine
 * split spectra bin by bin, so the order of the bins does not matter to them. The functions keep
 * no state of their own; the previous block lives in the caller's arrays.
 */
#include "primitives/kernels.hpp"

#include "tamrix/base/simd.hpp"

namespace tamrix::dsp::detail {

// Written on the raw doubles so that they vectorise (std::complex's operator* carries the NaN
// recovery of C Annex G).
TAMRIX_MULTIVERSION
void complex_multiply_split(const double* __restrict xr, const double* __restrict xi, const double* __restrict hr,
                            const double* __restrict hi, double* __restrict ar, double* __restrict ai,
                            std::size_t n) noexcept {
  // The outputs must not overlap the inputs: __restrict promises that, and ar[k] is written before
  // xr[k] and xi[k] are read again for ai[k].
  for (std::size_t k = 0; k < n; ++k) {
    ar[k] = xr[k] * hr[k] - xi[k] * hi[k];
    ai[k] = xr[k] * hi[k] + xi[k] * hr[k];
  }
}

TAMRIX_MULTIVERSION
void complex_multiply_add_split(const double* __restrict xr, const double* __restrict xi, const double* __restrict hr,
                                const double* __restrict hi, double* __restrict ar, double* __restrict ai,
                                std::size_t n) noexcept {
  // Adds to what ar and ai already hold, so a plain multiply has to fill them first.
  for (std::size_t k = 0; k < n; ++k) {
    ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
    ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
  }
}

// x and h: the real and imaginary arrays of the two inputs and of the two tap spectra.
TAMRIX_MULTIVERSION
void complex_multiply_pair_split(const double* const* x, const double* const* h, double* __restrict ar,
                                 double* __restrict ai, std::size_t n) noexcept {
  const double* __restrict ar0 = x[0];
  const double* __restrict ai0 = x[1];
  const double* __restrict cr0 = x[2];
  const double* __restrict ci0 = x[3];
  const double* __restrict br0 = h[0];
  const double* __restrict bi0 = h[1];
  const double* __restrict dr0 = h[2];
  const double* __restrict di0 = h[3];
  // Equals one multiply followed by one multiply-add, but each accumulator element is stored once
  // and never read back.
  for (std::size_t k = 0; k < n; ++k) {
    ar[k] = (ar0[k] * br0[k] - ai0[k] * bi0[k]) + (cr0[k] * dr0[k] - ci0[k] * di0[k]);
    ai[k] = (ar0[k] * bi0[k] + ai0[k] * br0[k]) + (cr0[k] * di0[k] + ci0[k] * dr0[k]);
  }
}

TAMRIX_MULTIVERSION
void deinterleave(const double* __restrict iq, std::size_t n, double* __restrict re, double* __restrict im) noexcept {
  // n counts complex samples, so iq holds 2 * n doubles.
  for (std::size_t k = 0; k < n; ++k) {
    re[k] = iq[2 * k];
    im[k] = iq[2 * k + 1];
  }
}

TAMRIX_MULTIVERSION
void interleave(const double* __restrict re, const double* __restrict im, std::size_t n, double* __restrict iq) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    iq[2 * k] = re[k];
    iq[2 * k + 1] = im[k];
  }
}

TAMRIX_MULTIVERSION
void fold_frame(const double* __restrict iq, std::size_t n, double* __restrict prev_re, double* __restrict prev_im,
                const double* __restrict w_re, const double* __restrict w_im, double* __restrict even_re,
                double* __restrict even_im, double* __restrict odd_re, double* __restrict odd_im) noexcept {
  // Splits a transform of 2n points in two: the sums lead to its even bins and the differences
  // times w to its odd bins. With n = 1, w = 1, a previous sample of 3 and a current one of 1, the
  // results are 4 and 2, the two-point transform of (3, 1).
  for (std::size_t k = 0; k < n; ++k) {
    const double cr = iq[2 * k], ci = iq[2 * k + 1], pr = prev_re[k], pi = prev_im[k];
    even_re[k] = pr + cr;
    even_im[k] = pi + ci;
    const double dr = pr - cr, di = pi - ci;
    odd_re[k] = dr * w_re[k] - di * w_im[k];
    odd_im[k] = dr * w_im[k] + di * w_re[k];
    // The current sample becomes the previous one only after both have been read into locals.
    prev_re[k] = cr;
    prev_im[k] = ci;
  }
}

TAMRIX_MULTIVERSION
void unfold_half(const double* __restrict even_re, const double* __restrict even_im, const double* __restrict odd_re,
                 const double* __restrict odd_im, const double* __restrict w_re, const double* __restrict w_im,
                 std::size_t n, double* __restrict iq) noexcept {
  // Adding conj(w) * odd would give the first half of the frame; subtracting gives the second, the
  // only one written. Taking 4 and 2 from the fold's example returns 2, the current sample 1 times
  // the unnormalised length 2.
  for (std::size_t k = 0; k < n; ++k) {
    // even - conj(w) * odd
    iq[2 * k] = even_re[k] - (w_re[k] * odd_re[k] + w_im[k] * odd_im[k]);
    iq[2 * k + 1] = even_im[k] - (w_re[k] * odd_im[k] - w_im[k] * odd_re[k]);
  }
}

// The runs these two touch lie at offsets the compiler cannot tell apart (they never overlap),
// so it is told that they are independent: else it would not vectorise.
#if defined(__clang__)
#define TAMRIX_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#else
#define TAMRIX_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#endif
// Q and Part as constants (0: at run time). With offsets known only at run time each run takes
// a register of its own, and the loop reloads some of them from the stack on every pass.
template <std::size_t Q, std::size_t Part>
[[gnu::always_inline]] inline void fold_frame4_body(const double* iq, std::size_t q, double* prev_re, double* prev_im,
                                                    const double* w_re, const double* w_im, double* re, double* im,
                                                    std::size_t part) noexcept {
  // A nonzero template argument replaces the run-time value, so a caller must choose an
  // instantiation that matches what it passes.
  if constexpr (Q != 0) q = Q;
  if constexpr (Part != 0) part = Part;
  const double* __restrict c0 = iq;
  // The current block is interleaved, so its second quarter-frame starts 2 * q doubles in, while
  // the split previous block's starts at q.
  const double* __restrict c1 = iq + 2 * q;
  double* __restrict p0r = prev_re;
  double* __restrict p0i = prev_im;
  double* __restrict p1r = prev_re + q;
  double* __restrict p1i = prev_im + q;
  const double* __restrict w1r = w_re;
  const double* __restrict w1i = w_im;
  const double* __restrict w2r = w_re + q;
  const double* __restrict w2i = w_im + q;
  const double* __restrict w3r = w_re + 2 * q;
  const double* __restrict w3i = w_im + 2 * q;
  double* __restrict u0r = re;
  double* __restrict u0i = im;
  double* __restrict u1r = re + part;
  double* __restrict u1i = im + part;
  double* __restrict u2r = re + 2 * part;
  double* __restrict u2i = im + 2 * part;
  double* __restrict u3r = re + 3 * part;
  double* __restrict u3i = im + 3 * part;
  TAMRIX_INDEPENDENT_ITERATIONS
  for (std::size_t k = 0; k < q; ++k) {
    // x0 to x3 are the points at k, k + q, k + 2q and k + 3q of the frame: two from the previous
    // block, two from the current one. They are loaded before the stores at the end of the loop
    // overwrite the previous block.
    const double x0r = p0r[k], x0i = p0i[k], x1r = p1r[k], x1i = p1i[k];
    const double x2r = c0[2 * k], x2i = c0[2 * k + 1], x3r = c1[2 * k], x3i = c1[2 * k + 1];
    // For k = 0, where each w is 1, points 1, 2, 3, 4 give a = 4, b = -2, c = 6 and d = -2. The
    // outputs are then 10, -2 + 2i, -2 and -2 - 2i, the four-point transform.
    const double ar = x0r + x2r, ai = x0i + x2i, br = x0r - x2r, bi = x0i - x2i;
    const double cr = x1r + x3r, ci = x1i + x3i, dr = x1r - x3r, di = x1i - x3i;
    u0r[k] = ar + cr;
    u0i[k] = ai + ci;
    // u1 = (b - i d) w, u2 = (a - c) w^2, u3 = (b + i d) w^3
    const double vr = br + di, vi = bi - dr, sr = ar - cr, si = ai - ci, tr = br - di, ti = bi + dr;
    u1r[k] = vr * w1r[k] - vi * w1i[k];
    u1i[k] = vr * w1i[k] + vi * w1r[k];
    u2r[k] = sr * w2r[k] - si * w2i[k];
    u2i[k] = sr * w2i[k] + si * w2r[k];
    u3r[k] = tr * w3r[k] - ti * w3i[k];
    u3i[k] = tr * w3i[k] + ti * w3r[k];
    // The current block moves into the previous-block arrays, so folding the same block twice
    // would lose the real past.
    p0r[k] = x2r;
    p0i[k] = x2i;
    p1r[k] = x3r;
    p1i[k] = x3i;
  }
}

template <std::size_t Q, std::size_t Part>
[[gnu::always_inline]] inline void unfold_half4_body(const double* re, const double* im, std::size_t part,
                                                     const double* w_re, const double* w_im, std::size_t q,
                                                     double* iq) noexcept {
  if constexpr (Q != 0) q = Q;
  if constexpr (Part != 0) part = Part;
  const double* __restrict y0r = re;
  const double* __restrict y0i = im;
  // Each part holds every fourth bin's contribution, already inverse transformed by the caller,
  // and the parts lie part doubles apart, padding included.
  const double* __restrict y1r = re + part;
  const double* __restrict y1i = im + part;
  const double* __restrict y2r = re + 2 * part;
  const double* __restrict y2i = im + 2 * part;
  const double* __restrict y3r = re + 3 * part;
  const double* __restrict y3i = im + 3 * part;
  const double* __restrict w1r = w_re;
  const double* __restrict w1i = w_im;
  const double* __restrict w2r = w_re + q;
  const double* __restrict w2i = w_im + q;
  const double* __restrict w3r = w_re + 2 * q;
  const double* __restrict w3i = w_im + 2 * q;
  double* __restrict o0 = iq;
  double* __restrict o1 = iq + 2 * q;
  TAMRIX_INDEPENDENT_ITERATIONS
  for (std::size_t k = 0; k < q; ++k) {
    // z_r = conj(w^r) y_r
    const double z1r = w1r[k] * y1r[k] + w1i[k] * y1i[k], z1i = w1r[k] * y1i[k] - w1i[k] * y1r[k];
    const double z2r = w2r[k] * y2r[k] + w2i[k] * y2i[k], z2i = w2r[k] * y2i[k] - w2i[k] * y2r[k];
    const double z3r = w3r[k] * y3r[k] + w3i[k] * y3i[k], z3i = w3r[k] * y3i[k] - w3i[k] * y3r[k];
    // Feeding back the fold's example (10, -2 + 2i, -2, -2 - 2i) with each w equal to 1 gives s =
    // 8, t = 12, u = -4 and v = 4i. The outputs are 12 and 16: the last two points, 3 and 4, times
    // the unnormalised length 4.
    const double sr = y0r[k] + z2r, si = y0i[k] + z2i, tr = y0r[k] - z2r, ti = y0i[k] - z2i;
    const double ur = z1r + z3r, ui = z1i + z3i, vr = z1r - z3r, vi = z1i - z3i;
    // z0 - z1 + z2 - z3, then (z0 - z2) - i (z1 - z3)
    o0[2 * k] = sr - ur;
    o0[2 * k + 1] = si - ui;
    o1[2 * k] = tr + vi;
    o1[2 * k + 1] = ti - vr;
  }
}

// The band-pass's block of 1024 (q 512, part 520) with its offsets known.
TAMRIX_MULTIVERSION
void fold_frame4(const double* iq, std::size_t q, double* prev_re, double* prev_im, const double* w_re,
                 const double* w_im, double* re, double* im, std::size_t part) noexcept {
  // Both values must match, since the constants replace them in the body. Other sizes run the same
  // arithmetic with run-time offsets, so a change to the caller's padding affects speed, not
  // results.
  if (q == 512 && part == 520)
    fold_frame4_body<512, 520>(iq, q, prev_re, prev_im, w_re, w_im, re, im, part);
  else
    fold_frame4_body<0, 0>(iq, q, prev_re, prev_im, w_re, w_im, re, im, part);
}

TAMRIX_MULTIVERSION
void unfold_half4(const double* re, const double* im, std::size_t part, const double* w_re, const double* w_im,
                  std::size_t q, double* iq) noexcept {
  // The same pair of constants as in fold_frame4, because both kernels work on the same layout of
  // parts.
  if (q == 512 && part == 520)
    unfold_half4_body<512, 520>(re, im, part, w_re, w_im, q, iq);
  else
    unfold_half4_body<0, 0>(re, im, part, w_re, w_im, q, iq);
}

TAMRIX_MULTIVERSION_WIDE
void squared_magnitudes(const double* __restrict iq, std::size_t n, double* __restrict sq,
                        double* __restrict above) noexcept {
  // The margin puts the bound just above the square, and the floor keeps it positive for silence:
  // a sample 3 + 4i gives sq = 25 and a bound of 25 * (1 + 2^-40), while a zero sample gives 0 and
  // 2^-900.
  constexpr double kMargin = 1.0 + 0x1p-40, kFloor = 0x1p-900;
  for (std::size_t k = 0; k < n; ++k) {
    const double s = iq[2 * k] * iq[2 * k] + iq[2 * k + 1] * iq[2 * k + 1];
    sq[k] = s;
    // As a select that keeps a NaN: a NaN bound fails every comparison.
    const double b = s * kMargin;
    // Writing the test the other way round, as b > kFloor ? b : kFloor, would turn a NaN into the
    // floor.
    above[k] = b < kFloor ? kFloor : b;
  }
}

TAMRIX_MULTIVERSION_WIDE
void envelopes(double* __restrict iq, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    // Both parts are read before either is overwritten, as the result replaces the sample: 3 + 4i
    // becomes 5 + 0i.
    const double re = iq[2 * k], im = iq[2 * k + 1];
    iq[2 * k] = __builtin_sqrt(re * re + im * im);
    iq[2 * k + 1] = 0.0;
  }
}

// As a select on every lane, so that it vectorises into whole loads, blends and stores.
TAMRIX_MULTIVERSION_WIDE
void clear_imaginary(double* __restrict iq, std::size_t n) noexcept {
  // n counts complex samples, hence 2 * n lanes. Odd indices are the imaginary parts; even ones
  // are stored back unchanged.
  for (std::size_t k = 0; k < 2 * n; ++k) iq[k] = (k & 1) != 0 ? 0.0 : iq[k];
}

TAMRIX_MULTIVERSION
double sum_of_squares(const double* __restrict x, std::size_t n) noexcept {
  // Eight partial sums: the additions no longer wait on one another.
  double part[8] = {};
  std::size_t k = 0;
  // Here n counts doubles, not complex samples. The test k + 8 <= n stops before a partial group,
  // and n = 0 returns 0.
  for (; k + 8 <= n; k += 8)
    for (std::size_t l = 0; l < 8; ++l) part[l] += x[k + l] * x[k + l];
  // The remaining elements, at most 7, go to the partial sums from the first on: n = 11 adds the
  // last three to part[0], part[1] and part[2].
  for (std::size_t l = 0; k < n; ++k, ++l) part[l] += x[k] * x[k];
  // Floating-point addition is not associative, so regrouping these sums can change the last bits
  // of the result.
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

}  // namespace tamrix::dsp::detail
