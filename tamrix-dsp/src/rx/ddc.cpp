#include "tamrix/dsp/rx/ddc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "tamrix/base/simd.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kPi = std::numbers::pi;

// Eight doubles: one AVX-512 register, two AVX2 or four SSE2 registers, as the copy runs.
using V8 = double __attribute__((vector_size(64)));
using V8i = long long __attribute__((vector_size(64)));

inline V8 load8(const double* p) noexcept {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(double* p, V8 v) noexcept { std::memcpy(p, &v, sizeof v); }
inline V8 splat8(double x) noexcept { return V8{x, x, x, x, x, x, x, x}; }

// Half-band outputs on one component, y[j] centred on x[c0 + 2j], from the input split into its
// two phases: e[j] = x[c0 + 2j], and o[t] = x[c0 - 15 + 2t] for the neighbours at odd distances.
// The outputs are independent, so they go through eight at a time; each keeps the summation
// order of a single output.
TAMRIX_MULTIVERSION_WIDE
void halfband_outputs(const double* __restrict e, const double* __restrict o, std::size_t m, double center,
                      const double* __restrict side, double* __restrict y) noexcept {
  // o[j + 7 - i] and o[j + 8 + i]: the samples 2i + 1 before and after the centre of output j.
  const V8 c = splat8(center);
  V8 s[8];
  for (int i = 0; i < 8; ++i) s[i] = splat8(side[i]);
  std::size_t j = 0;
  // Each output's sum is one dependent chain: several chains side by side keep the
  // multipliers busy.
  for (; j + 32 <= m; j += 32) {
    V8 a0 = c * load8(e + j), a1 = c * load8(e + j + 8), a2 = c * load8(e + j + 16), a3 = c * load8(e + j + 24);
    for (int i = 0; i < 8; ++i) {
      const double* lo = o + j + 7 - i;
      const double* hi = o + j + 8 + i;
      a0 += s[i] * (load8(lo) + load8(hi));
      a1 += s[i] * (load8(lo + 8) + load8(hi + 8));
      a2 += s[i] * (load8(lo + 16) + load8(hi + 16));
      a3 += s[i] * (load8(lo + 24) + load8(hi + 24));
    }
    store8(y + j, a0);
    store8(y + j + 8, a1);
    store8(y + j + 16, a2);
    store8(y + j + 24, a3);
  }
  for (; j + 8 <= m; j += 8) {
    V8 acc = c * load8(e + j);
    for (int i = 0; i < 8; ++i) acc += s[i] * (load8(o + j + 7 - i) + load8(o + j + 8 + i));
    store8(y + j, acc);
  }
  for (; j < m; ++j) {
    double acc = center * e[j];
    for (int i = 0; i < 8; ++i) acc += side[i] * (o[j + 7 - i] + o[j + 8 + i]);
    y[j] = acc;
  }
}

// FIR outputs: out[j] = sum over u of h[u] * x[t0 + j*r + u] for I and Q, with sixteen partial
// sums per component (two vectors) so the dot product runs on full vectors.
TAMRIX_MULTIVERSION_WIDE
void fir_outputs(const double* __restrict xr, const double* __restrict xi, std::size_t t0, std::size_t r,
                 std::size_t m, const double* __restrict h, std::size_t n, Complex* out) noexcept {
  const std::size_t whole = n & ~std::size_t{15};
  for (std::size_t j = 0; j < m; ++j) {
    const double* a = xr + t0 + j * r;
    const double* b = xi + t0 + j * r;
    V8 r0{}, r1{}, i0{}, i1{};
    for (std::size_t u = 0; u < whole; u += 16) {
      const V8 h0 = load8(h + u), h1 = load8(h + u + 8);
      r0 += h0 * load8(a + u);
      r1 += h1 * load8(a + u + 8);
      i0 += h0 * load8(b + u);
      i1 += h1 * load8(b + u + 8);
    }
    const V8 rs = r0 + r1, is = i0 + i1;
    double re = ((rs[0] + rs[4]) + (rs[1] + rs[5])) + ((rs[2] + rs[6]) + (rs[3] + rs[7]));
    double im = ((is[0] + is[4]) + (is[1] + is[5])) + ((is[2] + is[6]) + (is[3] + is[7]));
    for (std::size_t u = whole; u < n; ++u) {
      re += h[u] * a[u];
      im += h[u] * b[u];
    }
    out[j] = Complex(re, im);
  }
}

// Splits x[0..n) into its even and odd samples.
TAMRIX_MULTIVERSION_WIDE
void phases(const double* __restrict x, std::size_t n, double* __restrict even, double* __restrict odd) noexcept {
  std::size_t k = 0;
  for (; 2 * k + 16 <= n; k += 8) {
    const V8 a = load8(x + 2 * k), b = load8(x + 2 * k + 8);
    store8(even + k, __builtin_shuffle(a, b, V8i{0, 2, 4, 6, 8, 10, 12, 14}));
    store8(odd + k, __builtin_shuffle(a, b, V8i{1, 3, 5, 7, 9, 11, 13, 15}));
  }
  for (; 2 * k < n; ++k) {
    even[k] = x[2 * k];
    if (2 * k + 1 < n) odd[k] = x[2 * k + 1];
  }
}

// Splits n interleaved samples into I and Q arrays.
void split(const Complex* in, std::size_t n, double* __restrict re, double* __restrict im) noexcept {
  phases(reinterpret_cast<const double*>(in), 2 * n, re, im);
}

// Keeps the last `tail` values of a run of n in front of the next run.
void keep_tail(double* buf, std::size_t tail, std::size_t n) noexcept {
  std::copy(buf + n, buf + n + tail, buf);
}

// Runs a block through a stage in pieces, for the stage-level process() calls.
template <class Stage, class Run>
std::size_t in_chunks(Stage& s, std::span<const Complex> in, std::span<Complex> out, Run&& run) noexcept {
  std::size_t produced = 0;
  for (std::size_t off = 0; off < in.size(); off += kDdcChunk) {
    const std::size_t n = std::min(kDdcChunk, in.size() - off);
    split(in.data() + off, n, s.in_re(), s.in_im());
    produced += run(n, out.data() + produced);
  }
  return produced;
}
}  // namespace

// ---- half-band stage

HalfbandDecimator::HalfbandDecimator()
    : re_(kTail + kDdcChunk), im_(kTail + kDdcChunk), even_((kTail + kDdcChunk) / 2 + 1), odd_((kTail + kDdcChunk) / 2 + 1) {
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
}

std::size_t HalfbandDecimator::run(std::size_t n, double* out_re, double* out_im) noexcept {
  // Input t of this run completes an output when an odd number of inputs came before it;
  // that output is centred 15 samples before it, at buffer index t + 15.
  const std::size_t first = phase_ == 1 ? 0 : 1;
  const std::size_t m = n > first ? (n - first + 1) / 2 : 0;
  if (m > 0) {
    // Centres at c0 + 2j; their neighbours at odd distances lie in the other phase.
    const std::size_t c0 = first + 15, p = c0 & 1u;
    const std::size_t used = c0 + 2 * (m - 1) + 16;  // one past the last sample read
    for (int part = 0; part < 2; ++part) {
      const double* x = part == 0 ? re_.data() : im_.data();
      phases(x, used, even_.data(), odd_.data());
      const double* centre = (p == 0 ? even_.data() : odd_.data()) + c0 / 2;
      // x[c0 - 15] is the first neighbour; it is sample (c0 - 15) / 2 of the other phase.
      const double* other = (p == 0 ? odd_.data() : even_.data()) + (c0 - 15) / 2;
      halfband_outputs(centre, other, m, center_, side_.data(), part == 0 ? out_re : out_im);
    }
  }
  phase_ = static_cast<unsigned>((phase_ + n) & 1u);
  keep_tail(re_.data(), kTail, n);
  keep_tail(im_.data(), kTail, n);
  return m;
}

std::optional<Complex> HalfbandDecimator::push(Complex x) noexcept {
  in_re()[0] = x.real();
  in_im()[0] = x.imag();
  double re = 0.0, im = 0.0;
  if (run(1, &re, &im) == 0) return std::nullopt;
  return Complex(re, im);
}

std::size_t HalfbandDecimator::process(std::span<const Complex> in, std::span<Complex> out) noexcept {
  double re[kDdcChunk / 2 + 1], im[kDdcChunk / 2 + 1];
  return in_chunks(*this, in, out, [&](std::size_t n, Complex* o) {
    const std::size_t m = run(n, re, im);
    for (std::size_t j = 0; j < m; ++j) o[j] = Complex(re[j], im[j]);
    return m;
  });
}

// ---- FIR decimator

FirDecimator::FirDecimator(std::size_t factor, double output_rate, FirDecimatorBand band) : factor_(factor) {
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
  reversed_.assign(taps_.rbegin(), taps_.rend());
  re_.assign(n - 1 + kDdcChunk, 0.0);
  im_.assign(n - 1 + kDdcChunk, 0.0);
}

std::size_t FirDecimator::run(std::size_t n, Complex* out) noexcept {
  // Input t completes an output when count + t + 1 reaches a multiple of R; the window of that
  // output starts at buffer index t (the N - 1 kept inputs come first).
  const std::size_t first = factor_ - 1 - count_;
  const std::size_t m = n > first ? (n - first - 1) / factor_ + 1 : 0;
  fir_outputs(re_.data(), im_.data(), first, factor_, m, reversed_.data(), reversed_.size(), out);
  count_ = (count_ + n) % factor_;
  keep_tail(re_.data(), tail(), n);
  keep_tail(im_.data(), tail(), n);
  return m;
}

std::optional<Complex> FirDecimator::push(Complex x) noexcept {
  in_re()[0] = x.real();
  in_im()[0] = x.imag();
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
  if (remainder >= 2) fir_.emplace(static_cast<std::size_t>(remainder), output_rate_, fir);
  if (!fir_ && !stages_.empty()) {
    last_re_.resize(kDdcChunk / 2 + 1);
    last_im_.resize(kDdcChunk / 2 + 1);
  }
}

std::size_t Ddc::process_chunk(const Complex* in, std::size_t n, Complex* out) noexcept {
  if (stages_.empty()) {
    split(in, n, fir_->in_re(), fir_->in_im());
    return fir_->run(n, out);
  }
  split(in, n, stages_.front().in_re(), stages_.front().in_im());
  for (std::size_t s = 0; s < stages_.size(); ++s) {
    double* re = s + 1 < stages_.size() ? stages_[s + 1].in_re() : fir_ ? fir_->in_re() : last_re_.data();
    double* im = s + 1 < stages_.size() ? stages_[s + 1].in_im() : fir_ ? fir_->in_im() : last_im_.data();
    n = stages_[s].run(n, re, im);
  }
  if (fir_) return fir_->run(n, out);
  for (std::size_t j = 0; j < n; ++j) out[j] = Complex(last_re_[j], last_im_[j]);
  return n;
}

std::optional<Complex> Ddc::push(Complex x) noexcept {
  if (factor_ == 1) return x;
  Complex y;
  if (process_chunk(&x, 1, &y) == 0) return std::nullopt;
  return y;
}

std::size_t Ddc::process(std::span<const Complex> in, std::span<Complex> out) noexcept {
  if (factor_ == 1) {
    if (out.data() != in.data()) std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  // Outputs never overtake the inputs already read, so `out` may alias `in`.
  std::size_t produced = 0;
  for (std::size_t off = 0; off < in.size(); off += kDdcChunk) {
    const std::size_t n = std::min(kDdcChunk, in.size() - off);
    produced += process_chunk(in.data() + off, n, out.data() + produced);
  }
  return produced;
}

}  // namespace tamrix::dsp
