#pragma once
// Block kernels shared by the full-precision stages, each built for the baseline CPU and for
// AVX2/FMA (chosen at load time).
#include <cstddef>

namespace tamrix::dsp::detail {

// Interleaved complex vectors of n values: acc = x * h.
void complex_multiply(const double* x, const double* h, double* acc, std::size_t n) noexcept;
// acc += x * h.
void complex_multiply_add(const double* x, const double* h, double* acc, std::size_t n) noexcept;
// acc = x0 * h0 + x1 * h1: two partitions in one pass.
void complex_multiply_pair(const double* x0, const double* h0, const double* x1, const double* h1, double* acc,
                           std::size_t n) noexcept;
// mag[k] = sqrt(re^2 + im^2) of n interleaved complex values (no overflow guard: callers feed
// signal levels, far from the range where the squares overflow).
void magnitudes(const double* iq, std::size_t n, double* mag) noexcept;
// Each of n interleaved complex values becomes (sqrt(re^2 + im^2), 0); the same guard as above.
void envelopes(double* iq, std::size_t n) noexcept;
// Each of n interleaved complex values becomes (re, 0).
void clear_imaginary(double* iq, std::size_t n) noexcept;
// The sum of x[k]^2 over n values, in partial sums (the order differs from a running sum).
double sum_of_squares(const double* x, std::size_t n) noexcept;

}  // namespace tamrix::dsp::detail
