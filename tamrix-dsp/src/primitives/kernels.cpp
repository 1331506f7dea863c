#include "primitives/kernels.hpp"

#include "tamrix/base/simd.hpp"

namespace tamrix::dsp::detail {

// Written on the raw doubles so that it vectorises (std::complex's operator* carries the NaN
// recovery of C Annex G).
TAMRIX_MULTIVERSION
void complex_multiply(const double* __restrict x, const double* __restrict h, double* __restrict acc,
                      std::size_t n) noexcept {
  for (std::size_t k = 0; k < 2 * n; k += 2) {
    const double xr = x[k], xi = x[k + 1], hr = h[k], hi = h[k + 1];
    acc[k] = xr * hr - xi * hi;
    acc[k + 1] = xr * hi + xi * hr;
  }
}

TAMRIX_MULTIVERSION
void complex_multiply_add(const double* __restrict x, const double* __restrict h, double* __restrict acc,
                          std::size_t n) noexcept {
  for (std::size_t k = 0; k < 2 * n; k += 2) {
    const double xr = x[k], xi = x[k + 1], hr = h[k], hi = h[k + 1];
    acc[k] += xr * hr - xi * hi;
    acc[k + 1] += xr * hi + xi * hr;
  }
}

TAMRIX_MULTIVERSION
void complex_multiply_pair(const double* __restrict x0, const double* __restrict h0, const double* __restrict x1,
                           const double* __restrict h1, double* __restrict acc, std::size_t n) noexcept {
  for (std::size_t k = 0; k < 2 * n; k += 2) {
    const double ar = x0[k], ai = x0[k + 1], br = h0[k], bi = h0[k + 1];
    const double cr = x1[k], ci = x1[k + 1], dr = h1[k], di = h1[k + 1];
    acc[k] = (ar * br - ai * bi) + (cr * dr - ci * di);
    acc[k + 1] = (ar * bi + ai * br) + (cr * di + ci * dr);
  }
}

TAMRIX_MULTIVERSION_WIDE
void magnitudes(const double* __restrict iq, std::size_t n, double* __restrict mag) noexcept {
  for (std::size_t k = 0; k < n; ++k) mag[k] = __builtin_sqrt(iq[2 * k] * iq[2 * k] + iq[2 * k + 1] * iq[2 * k + 1]);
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
