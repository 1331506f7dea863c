#include "primitives/kernels.hpp"

#include "tamrix/base/simd.hpp"

namespace tamrix::dsp::detail {

// Written on the raw doubles so that they vectorise (std::complex's operator* carries the NaN
// recovery of C Annex G).
TAMRIX_MULTIVERSION
void complex_multiply_split(const double* __restrict xr, const double* __restrict xi, const double* __restrict hr,
                            const double* __restrict hi, double* __restrict ar, double* __restrict ai,
                            std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    ar[k] = xr[k] * hr[k] - xi[k] * hi[k];
    ai[k] = xr[k] * hi[k] + xi[k] * hr[k];
  }
}

TAMRIX_MULTIVERSION
void complex_multiply_add_split(const double* __restrict xr, const double* __restrict xi, const double* __restrict hr,
                                const double* __restrict hi, double* __restrict ar, double* __restrict ai,
                                std::size_t n) noexcept {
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
  for (std::size_t k = 0; k < n; ++k) {
    ar[k] = (ar0[k] * br0[k] - ai0[k] * bi0[k]) + (cr0[k] * dr0[k] - ci0[k] * di0[k]);
    ai[k] = (ar0[k] * bi0[k] + ai0[k] * br0[k]) + (cr0[k] * di0[k] + ci0[k] * dr0[k]);
  }
}

TAMRIX_MULTIVERSION
void deinterleave(const double* __restrict iq, std::size_t n, double* __restrict re, double* __restrict im) noexcept {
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
  for (std::size_t k = 0; k < n; ++k) {
    const double cr = iq[2 * k], ci = iq[2 * k + 1], pr = prev_re[k], pi = prev_im[k];
    even_re[k] = pr + cr;
    even_im[k] = pi + ci;
    const double dr = pr - cr, di = pi - ci;
    odd_re[k] = dr * w_re[k] - di * w_im[k];
    odd_im[k] = dr * w_im[k] + di * w_re[k];
    prev_re[k] = cr;
    prev_im[k] = ci;
  }
}

TAMRIX_MULTIVERSION
void unfold_half(const double* __restrict even_re, const double* __restrict even_im, const double* __restrict odd_re,
                 const double* __restrict odd_im, const double* __restrict w_re, const double* __restrict w_im,
                 std::size_t n, double* __restrict iq) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    // even - conj(w) * odd
    iq[2 * k] = even_re[k] - (w_re[k] * odd_re[k] + w_im[k] * odd_im[k]);
    iq[2 * k + 1] = even_im[k] - (w_re[k] * odd_im[k] - w_im[k] * odd_re[k]);
  }
}

TAMRIX_MULTIVERSION_WIDE
void squared_magnitudes(const double* __restrict iq, std::size_t n, double* __restrict sq,
                        double* __restrict above) noexcept {
  constexpr double kMargin = 1.0 + 0x1p-40, kFloor = 0x1p-900;
  for (std::size_t k = 0; k < n; ++k) {
    const double s = iq[2 * k] * iq[2 * k] + iq[2 * k + 1] * iq[2 * k + 1];
    sq[k] = s;
    // As a select that keeps a NaN: a NaN bound fails every comparison.
    const double b = s * kMargin;
    above[k] = b < kFloor ? kFloor : b;
  }
}

TAMRIX_MULTIVERSION_WIDE
void envelopes(double* __restrict iq, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    const double re = iq[2 * k], im = iq[2 * k + 1];
    iq[2 * k] = __builtin_sqrt(re * re + im * im);
    iq[2 * k + 1] = 0.0;
  }
}

// As a select on every lane, so that it vectorises into whole loads, blends and stores.
TAMRIX_MULTIVERSION_WIDE
void clear_imaginary(double* __restrict iq, std::size_t n) noexcept {
  for (std::size_t k = 0; k < 2 * n; ++k) iq[k] = (k & 1) != 0 ? 0.0 : iq[k];
}

TAMRIX_MULTIVERSION
double sum_of_squares(const double* __restrict x, std::size_t n) noexcept {
  // Eight partial sums: the additions no longer wait on one another.
  double part[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (std::size_t l = 0; l < 8; ++l) part[l] += x[k + l] * x[k + l];
  for (std::size_t l = 0; k < n; ++k, ++l) part[l] += x[k] * x[k];
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

}  // namespace tamrix::dsp::detail
