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

TAMRIX_MULTIVERSION_WIDE
void magnitudes(const double* __restrict iq, std::size_t n, double* __restrict mag) noexcept {
  for (std::size_t k = 0; k < n; ++k) mag[k] = __builtin_sqrt(iq[2 * k] * iq[2 * k] + iq[2 * k + 1] * iq[2 * k + 1]);
}

}  // namespace tamrix::dsp::detail
