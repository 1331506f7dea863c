#pragma once
// Block kernels shared by the full-precision stages, each built for the baseline CPU and for
// AVX2/FMA (chosen at load time).
#include <cstddef>

namespace tamrix::dsp::detail {

// Complex vectors of n values in split arrays (real parts, imaginary parts): a = x * h.
void complex_multiply_split(const double* xr, const double* xi, const double* hr, const double* hi, double* ar,
                            double* ai, std::size_t n) noexcept;
// a += x * h.
void complex_multiply_add_split(const double* xr, const double* xi, const double* hr, const double* hi, double* ar,
                                double* ai, std::size_t n) noexcept;
// a = x0 * h0 + x1 * h1, two partitions in one pass: x and h hold the real and imaginary arrays
// of x0 and x1, of h0 and h1.
void complex_multiply_pair_split(const double* const* x, const double* const* h, double* ar, double* ai,
                                 std::size_t n) noexcept;
// n interleaved complex values to split arrays, and back.
void deinterleave(const double* iq, std::size_t n, double* re, double* im) noexcept;
void interleave(const double* re, const double* im, std::size_t n, double* iq) noexcept;
// One overlap-save frame of 2n points, p (the previous n values, split) then c (these n,
// interleaved), folded into the two n-point inputs whose transforms are its spectrum's even and
// odd bins: even = p + c, odd = (p - c) * w, with w[k] = exp(-i pi k / n). p then takes c.
void fold_frame(const double* iq, std::size_t n, double* prev_re, double* prev_im, const double* w_re,
                const double* w_im, double* even_re, double* even_im, double* odd_re, double* odd_im) noexcept;
// The second half of a 2n-point inverse transform from the n-point inverses of its even and
// odd bins: iq[k] = even[k] - conj(w[k]) * odd[k], interleaved.
void unfold_half(const double* even_re, const double* even_im, const double* odd_re, const double* odd_im,
                 const double* w_re, const double* w_im, std::size_t n, double* iq) noexcept;
// The same in four: a frame of 4q points, p (2q values, split) then c (2q, interleaved), cut in
// quarters x0 .. x3, folded into the four q-point inputs whose transforms are its bins of each
// residue r mod 4: u_r = w^r (x0 + (-i)^r x1 + (-1)^r x2 + i^r x3), with w[k] = exp(-i pi k / 2q),
// input r at re + r part and im + r part. w_re, w_im hold w, w^2, w^3 (q values each). p then
// takes c.
void fold_frame4(const double* iq, std::size_t q, double* prev_re, double* prev_im, const double* w_re,
                 const double* w_im, double* re, double* im, std::size_t part) noexcept;
// The second half of a 4q-point inverse transform from the q-point inverses y_r of its bins of
// each residue r mod 4 (at re + r part, im + r part): with z_r = conj(w^r) y_r, the first q
// outputs z0 - z1 + z2 - z3, the next q (z0 - z2) - i (z1 - z3), interleaved.
void unfold_half4(const double* re, const double* im, std::size_t part, const double* w_re, const double* w_im,
                  std::size_t q, double* iq) noexcept;
// sq[k] = re^2 + im^2 of n interleaved complex values (no overflow guard: callers feed signal
// levels, far from the range where the squares overflow), and above[k] = max(sq[k] * (1 + 2^-40),
// 2^-900), NaN kept: a non-negative x whose rounded square exceeds above[k] exceeds sqrt(sq[k])
// itself, in spite of both roundings.
void squared_magnitudes(const double* iq, std::size_t n, double* sq, double* above) noexcept;
// Each of n interleaved complex values becomes (sqrt(re^2 + im^2), 0), with no overflow guard.
void envelopes(double* iq, std::size_t n) noexcept;
// Each of n interleaved complex values becomes (re, 0).
void clear_imaginary(double* iq, std::size_t n) noexcept;
// The sum of x[k]^2 over n values, in partial sums (the order differs from a running sum).
double sum_of_squares(const double* x, std::size_t n) noexcept;

}  // namespace tamrix::dsp::detail
