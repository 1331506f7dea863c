/*
 * Designs FIR taps and runs long complex filters by partitioned overlap-save convolution. FftFir
 * cuts its taps into pieces of one block and stores their spectra; for each block it transforms
 * the previous and current samples together, puts the spectrum in a ring, sums the products of
 * ring and tap spectra, and keeps the second half of the inverse. Bins stay in the split order the
 * folding kernels produce, because the products go bin by bin and the inverse expects the same
 * order. Blocks must arrive in sequence, since the ring and the previous block carry state between
 * calls.
 */
#include "tamrix/dsp/primitives/fir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <source_location>
#include <string>

#include "primitives/kernels.hpp"
#include "tamrix/base/check.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kPi = std::numbers::pi;

// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only if one bit
// was set: 8 & 7 = 0, but 12 & 11 = 8.
bool is_power_of_two(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace

// Builds a windowed low-pass and shifts it to the band's centre. Edges of 300 and 2700 Hz at 48000
// Hz give fc = 1500 and w = 0.025. The edges may come in either order, and negative ones select
// negative frequencies.
std::vector<Complex> design_complex_bandpass(std::size_t ntaps, double low_hz, double high_hz,
                                             double sample_rate) {
  TAMRIX_CHECK(ntaps > 1, "ntaps must be > 1");
  const double fc = (low_hz + high_hz) * 0.5;
  const double w = std::abs(high_hz - low_hz) / (2.0 * sample_rate);
  const double m = 0.5 * static_cast<double>(ntaps - 1);
  const double last = static_cast<double>(ntaps - 1);

  std::vector<Complex> taps(ntaps);
  for (std::size_t i = 0; i < ntaps; ++i) {
    const double fi = static_cast<double>(i);
    const double d = fi - m;
    // With an odd ntaps the middle tap has d = 0 and takes the limit 2w; with an even one, d is
    // never zero.
    const double h = std::abs(d) < 1e-12 ? 2.0 * w : std::sin(2.0 * kPi * w * d) / (kPi * d);
    // 7-term Blackman-Harris window as a polynomial in cos(2*pi*i/(N-1)).
    const double c = std::cos(2.0 * kPi * fi / last);
    // At both ends c = 1 and the terms nearly cancel; in the middle c = -1 and they add up to
    // about 1.
    const double v = (((((0.00043778825791773474 * c - 0.012320203369293225) * c + 0.08543825605585803) * c -
                        0.24774111897080783) * c + 0.3501595632382047) * c - 0.23993864599352804) * c +
                     0.06396442411439038;
    const double phi = 2.0 * kPi * fc * fi / sample_rate;
    taps[i] = Complex(v * h * std::cos(phi), v * h * std::sin(phi));
  }

  // Evaluates the filter's response at fc. Only its magnitude is divided out, so the centre gain
  // becomes 1 and the phase is kept.
  double gr = 0.0, gi = 0.0;
  for (std::size_t o = 0; o < ntaps; ++o) {
    const double a = -2.0 * kPi * fc * static_cast<double>(o) / sample_rate;
    const double cr = std::cos(a), ci = std::sin(a);
    gr += taps[o].real() * cr - taps[o].imag() * ci;
    gi += taps[o].real() * ci + taps[o].imag() * cr;
  }
  const double g = std::hypot(gr, gi);
  // With equal band edges every tap is zero; the guard then returns them as they are instead of
  // dividing by zero.
  if (g > 1e-20) {
    const double inv = 1.0 / g;
    for (auto& t : taps) t = Complex(t.real() * inv, t.imag() * inv);
  }
  return taps;
}

std::vector<double> design_blackman_lowpass(std::size_t num_taps, double cutoff_hz, double sample_rate) {
  // Setting the lowest bit makes the count odd, so there is a centre tap: 64 becomes 65, and 0
  // becomes 1.
  const std::size_t n = num_taps | 1u;
  // The cutoff as a fraction of Nyquist: 6000 Hz at 48000 Hz gives 0.25, which is also the centre
  // tap before windowing and scaling.
  const double u = cutoff_hz / (sample_rate * 0.5);
  const double l = static_cast<double>(n - 1);
  std::vector<double> taps(n);
  if (n == 1) {
    // A single tap has no window span; it is the DC-normalised identity.
    taps[0] = 1.0;
    return taps;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double fi = static_cast<double>(i);
    const double d = fi - 0.5 * l;
    const double h = std::abs(d) < 1e-12 ? u : std::sin(kPi * u * d) / (kPi * d);
    const double x = 2.0 * kPi * fi / l;
    const double window = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
    taps[i] = window * h;
    sum += taps[i];
  }
  // Dividing by the sum gives gain 1 at DC. A cutoff of 0 makes every tap zero, and they are then
  // left undivided.
  if (std::abs(sum) > 1e-12)
    for (auto& t : taps) t /= sum;
  return taps;
}

// ---- RealFir

RealFir::RealFir(std::vector<double> taps) : taps_(std::move(taps)) {
  // Reads the member, because the parameter has already been moved from.
  TAMRIX_CHECK(!taps_.empty(), "RealFir requires at least one tap");
  history_.assign(2 * taps_.size(), 0.0);
}

void RealFir::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0);
  pos_ = 0;
}

// ---- FftFir

namespace {
// Bins accumulated over all partitions at a time: 4 KiB of accumulator.
constexpr std::size_t kAccumulateRun = 256;

// Returns the size it checks so that it can run inside FftFir's initialiser list. A power of two
// keeps fft_size_ divisible by ways_ and 1 / fft_size_ exact.
std::size_t checked_block_size(std::span<const Complex> taps, std::size_t block_size) {
  TAMRIX_CHECK(!taps.empty(), "FIR taps must not be empty");
  TAMRIX_CHECK(block_size > 0, "block_size must be > 0");
  if (!is_power_of_two(block_size)) [[unlikely]] {
    const std::string text = fmt::format("block_size must be a power of 2 for efficient FFT (got {})", block_size);
    ::tamrix::detail::check_failed(text.c_str(), "is_power_of_two(block_size)", std::source_location::current());
  }
  return block_size;
}
}  // namespace

// A block of 1024 with 1025 taps gives 2 partitions and a 2048-point frame, split into 4
// transforms of 512 points. Each part then takes 520 doubles and stride_ is 2080. part_ is a
// multiple of 8 doubles, so stepping by parts or strides keeps the alignment SplitComplexFft
// insists on. Blocks of 1 or 2 samples are too short for quarters and use 2 ways.
FftFir::FftFir(std::span<const Complex> taps, std::size_t block_size)
    : block_size_(checked_block_size(taps, block_size)),
      fft_size_(2 * block_size),
      num_taps_(taps.size()),
      num_partitions_((taps.size() + block_size - 1) / block_size),
      ways_(block_size_ >= 4 ? 4 : 2),
      points_(fft_size_ / ways_),
      part_((points_ + 7) / 8 * 8 + 8),
      stride_(ways_ * part_),
      partitions_(2 * num_partitions_ * stride_),
      spectra_(2 * num_partitions_ * stride_),
      frame_(2 * stride_),
      acc_(2 * stride_),
      out_(2 * stride_),
      prev_re_(block_size_),
      prev_im_(block_size_),
      twiddle_re_((ways_ - 1) * points_),
      twiddle_im_((ways_ - 1) * points_),
      forward_(points_, FftDirection::Forward, stride_),
      inverse_(points_, FftDirection::Inverse, stride_) {
  const std::size_t b = block_size_, n = points_;
  for (std::size_t r = 1; r < ways_; ++r)
    for (std::size_t k = 0; k < n; ++k) {
      // Row r - 1 holds w^(r * k) for w = exp(-2 * pi * i / fft_size_). With b = 1024, r = 2 and k
      // = 256 the angle is pi / 2, giving -i.
      const double a = kPi * static_cast<double>(r * k) / static_cast<double>(b);
      twiddle_re_[(r - 1) * n + k] = std::cos(a);
      twiddle_im_[(r - 1) * n + k] = -std::sin(a);
    }
  // The inverse transform's factor F is folded into the taps: 1/F is a power of two, so the
  // result is the same as scaling every output. A piece of taps is a frame's first half with
  // silence after it.
  const double scale = 1.0 / static_cast<double>(fft_size_);
  const std::vector<Complex> silence(b);
  for (std::size_t i = 0; i < num_partitions_; ++i) {
    const std::size_t begin = i * b;
    // The last piece may be short: 1500 taps with blocks of 1024 leave 476 for the second,
    // followed by zeros.
    const std::size_t end = std::min(num_taps_, begin + b);
    prev_re_.fill_zero();
    prev_im_.fill_zero();
    for (std::size_t k = begin; k < end; ++k) {
      prev_re_[k - begin] = taps[k].real() * scale;
      prev_im_[k - begin] = taps[k].imag() * scale;
    }
    transform_frame(reinterpret_cast<const double*>(silence.data()), partitions_.data() + 2 * i * stride_);
  }
  // Building the partitions used frame_ and the previous-block arrays as scratch, so they are
  // cleared before any signal arrives.
  reset();
}

// Zero spectra stand for a silent past. The tap spectra and twiddles do not depend on the signal
// and stay.
void FftFir::reset() noexcept {
  spectra_.fill_zero();
  frame_.fill_zero();
  prev_re_.fill_zero();
  prev_im_.fill_zero();
  slot_ = 0;
}

// Folding also replaces the stored previous block with iq, so this must run exactly once per
// block. The imaginary half of x starts stride_ doubles after the real half.
void FftFir::transform_frame(const double* iq, double* x) noexcept {
  double* fr = frame_.data();
  double* fi = fr + stride_;
  if (ways_ == 4)
    detail::fold_frame4(iq, points_, prev_re_.data(), prev_im_.data(), twiddle_re_.data(), twiddle_im_.data(), fr,
                        fi, part_);
  else
    detail::fold_frame(iq, block_size_, prev_re_.data(), prev_im_.data(), twiddle_re_.data(), twiddle_im_.data(), fr,
                       fi, fr + part_, fi + part_);
  for (std::size_t r = 0; r < ways_; ++r) forward_.execute(fr + r * part_, x + r * part_);
}

void FftFir::process_block(std::span<Complex> block) noexcept {
  TAMRIX_CHECK(block.size() == block_size_, "FftFir::process_block needs exactly block_size samples");
  const std::size_t p = num_partitions_;

  // The frame (the previous block, then this one) folded into its transforms, whose spectra go
  // straight into the ring; this block becomes the previous one.
  double* x = spectra_.data() + 2 * slot_ * stride_;
  transform_frame(reinterpret_cast<const double*>(block.data()), x);

  // The newest spectrum meets partition 0, the one before it partition 1, and so on. With
  // two partitions (the band-pass's taps at every rate) both go in one pass, the accumulator
  // written once.
  double* ar = acc_.data();
  double* ai = ar + stride_;
  if (p == 2) {
    // With two slots, 1 - slot_ is always the other one, holding the previous block's spectrum.
    const double* older = spectra_.data() + 2 * (1 - slot_) * stride_;
    const double* hp = partitions_.data();
    const double* xs[4] = {x, x + stride_, older, older + stride_};
    const double* hs[4] = {hp, hp + stride_, hp + 2 * stride_, hp + 3 * stride_};
    detail::complex_multiply_pair_split(xs, hs, ar, ai, stride_);
  } else {
    accumulate(ar, ai);
  }
  double* yr = out_.data();
  double* yi = yr + stride_;
  for (std::size_t r = 0; r < ways_; ++r) inverse_.execute(ar + r * part_, yr + r * part_);

  double* iq = reinterpret_cast<double*>(block.data());
  // Only the frame's second half is computed. The first half contains wrapped-around products and
  // is not needed.
  if (ways_ == 4)
    detail::unfold_half4(yr, yi, part_, twiddle_re_.data(), twiddle_im_.data(), points_, iq);
  else
    detail::unfold_half(yr, yi, yr + part_, yi + part_, twiddle_re_.data(), twiddle_im_.data(), block_size_, iq);
  // Advances only now, because the products above used slot_ to find the newest spectrum.
  slot_ = slot_ + 1 == p ? 0 : slot_ + 1;
}

void FftFir::accumulate(double* acc_re, double* acc_im) const noexcept {
  // The bins go in runs that stay in L1 while every partition adds to them, instead of one
  // pass per partition over the whole accumulator.
  const std::size_t f = stride_, p = num_partitions_;
  for (std::size_t k = 0; k < f; k += kAccumulateRun) {
    const std::size_t n = std::min(kAccumulateRun, f - k);
    for (std::size_t i = 0; i < p; ++i) {
      // Steps back i slots around the ring: with p = 3 and slot_ = 1, i = 0, 1, 2 reads slots 1,
      // 0, 2.
      const std::size_t s = slot_ >= i ? slot_ - i : slot_ + p - i;
      const double* x = spectra_.data() + 2 * s * stride_ + k;
      const double* h = partitions_.data() + 2 * i * stride_ + k;
      // The first partition overwrites its run, so the accumulator needs no clearing between
      // blocks.
      if (i == 0)
        detail::complex_multiply_split(x, x + stride_, h, h + stride_, acc_re + k, acc_im + k, n);
      else
        detail::complex_multiply_add_split(x, x + stride_, h, h + stride_, acc_re + k, acc_im + k, n);
    }
  }
}

}  // namespace tamrix::dsp
