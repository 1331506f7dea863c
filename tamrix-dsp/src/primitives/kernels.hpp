#pragma once
// Block kernels shared by the full-precision stages, each built for the baseline CPU and for
// AVX2/FMA (chosen at load time).
#include <cstddef>

namespace tamrix::dsp::detail {

// Interleaved complex vectors of n values: acc = x * h.
void complex_multiply(const double* x, const double* h, double* acc, std::size_t n) noexcept;
// acc += x * h.
void complex_multiply_add(const double* x, const double* h, double* acc, std::size_t n) noexcept;
// mag[k] = sqrt(re^2 + im^2) of n interleaved complex values (no overflow guard: callers feed
// signal levels, far from the range where the squares overflow).
void magnitudes(const double* iq, std::size_t n, double* mag) noexcept;

}  // namespace tamrix::dsp::detail
