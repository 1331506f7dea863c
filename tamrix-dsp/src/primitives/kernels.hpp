#pragma once
// Block kernels shared by the full-precision stages, each built for the baseline CPU and for
// AVX2/FMA (chosen at load time).
#include <cstddef>

namespace tamrix::dsp::detail {

// Interleaved complex vectors of n values: acc = x * h.
void complex_multiply(const double* x, const double* h, double* acc, std::size_t n) noexcept;
// acc += x * h.
void complex_multiply_add(const double* x, const double* h, double* acc, std::size_t n) noexcept;

}  // namespace tamrix::dsp::detail
