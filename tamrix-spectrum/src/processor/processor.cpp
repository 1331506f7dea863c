#include "tamrix/spectrum/processor.hpp"

#include <fftw3.h>
#include <volk/volk.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tamrix/base/check.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/simd.hpp"
#include "../plans/planner.hpp"

namespace tamrix::spectrum {

namespace {

template <class T>
T* alloc_zeroed(std::size_t n) {
  auto* p = static_cast<T*>(fftw_malloc(sizeof(T) * n));
  TAMRIX_CHECK(p != nullptr, "spectrum buffer allocation failed");
  std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
  return p;
}

constexpr double kPowerFloor = 1e-30;
// 10·log10(p) = log2(p) · 10·log10(2)
constexpr float kDbPerOctave = static_cast<float>(10.0 * std::numbers::ln2 / std::numbers::ln10);

constexpr double kFloatMax = std::numeric_limits<float>::max();

// The per-bin loops run for every panadapter frame: an AVX2/FMA clone is picked at load time,
// the baseline one serves older processors.
#define TAMRIX_SPECTRUM_KERNEL TAMRIX_MULTIVERSION

// w2 holds each weight twice, for the real and the imaginary part: a plain product of two
// runs, with no lane shuffles.
TAMRIX_SPECTRUM_KERNEL
void apply_window(const double* __restrict in, const double* __restrict w2, double* __restrict out, std::size_t m) {
  for (std::size_t i = 0; i < 2 * m; ++i) out[i] = in[i] * w2[i];
}

// |X|² (the norm is in the window) in double, handed to the float log kernel. Bins at or below
// the floor (and NaN) get 0, which finish_db turns into the floor level; powers beyond float
// range are counted and redone exactly by the caller. Four bins a step with shuffles inside each
// 128-bit half (the compiler's own form moves lanes across the halves, which costs several
// times more on some cores): the squares' sums come out as bins 0 2 1 3 and go back in order
// after the conversion to float.
using V4d = double __attribute__((vector_size(32)));
using V4l = long long __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));
using V4u = int __attribute__((vector_size(16)));

TAMRIX_SPECTRUM_KERNEL
std::size_t power_to_float(const double* __restrict x, float* __restrict lin, std::size_t n) {
  const V4d top = {kFloatMax, kFloatMax, kFloatMax, kFloatMax};
  const V4d floor = {kPowerFloor, kPowerFloor, kPowerFloor, kPowerFloor};
  const V4d zero = {0.0, 0.0, 0.0, 0.0};
  V4l over = {0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    V4d a, b;
    std::memcpy(&a, x + 2 * k, sizeof a);
    std::memcpy(&b, x + 2 * k + 4, sizeof b);
    a *= a;
    b *= b;
#if defined(__clang__)
    const V4d p = __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7);
#else
    const V4d p = __builtin_shuffle(a, b, V4l{0, 4, 2, 6}) + __builtin_shuffle(a, b, V4l{1, 5, 3, 7});
#endif
    over -= p > top;  // a true lane is -1
    const V4d kept = p > floor ? (p > top ? top : p) : zero;
    const V4f q = __builtin_convertvector(kept, V4f);
#if defined(__clang__)
    const V4f ordered = __builtin_shufflevector(q, q, 0, 2, 1, 3);
#else
    const V4f ordered = __builtin_shuffle(q, V4u{0, 2, 1, 3});
#endif
    std::memcpy(lin + k, &ordered, sizeof ordered);
  }
  std::size_t beyond = static_cast<std::size_t>(over[0] + over[1] + over[2] + over[3]);
  for (; k < n; ++k) {
    const double re = x[2 * k];
    const double im = x[2 * k + 1];
    const double p = re * re + im * im;
    beyond += p > kFloatMax ? 1u : 0u;
    const float q = static_cast<float>(p > kFloatMax ? kFloatMax : p);
    lin[k] = p > kPowerFloor ? q : 0.0f;
  }
  return beyond;
}

TAMRIX_SPECTRUM_KERNEL
void finish_db(const float* __restrict log2p, const float* __restrict lin, float* __restrict db, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const float v = log2p[k] * kDbPerOctave;
    db[k] = lin[k] > 0.0f ? v : kSpectrumFloorDb;
  }
}

// finish_db and the exponential average in one pass, for the frames after the first.
TAMRIX_SPECTRUM_KERNEL
void finish_db_exponential(const float* __restrict log2p, const float* __restrict lin, float* __restrict avg, float a,
                           std::size_t n) {
  const float b = 1.0f - a;
  for (std::size_t k = 0; k < n; ++k) {
    const float v = log2p[k] * kDbPerOctave;
    const float now = lin[k] > 0.0f ? v : kSpectrumFloorDb;
    avg[k] = now * b + avg[k] * a;
  }
}

TAMRIX_SPECTRUM_KERNEL
void average_peak(const float* __restrict now, float* __restrict avg, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) avg[k] = now[k] > avg[k] ? now[k] : avg[k];
}

void fill_window(double* w, std::size_t n, std::uint64_t kind) {
  const double nd = static_cast<double>(n);
  const double sym = static_cast<double>(n - 1);
  if (n == 1 && kind != SpectrumWindow::Hann) {
    w[0] = 1.0;  // a symmetric window of one point; the formula would give 0/0
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    switch (kind) {
      case SpectrumWindow::Hann:
        w[i] = 0.5 * (1.0 - std::cos(kTwoPi * x / nd));
        break;
      case SpectrumWindow::Hamming:
        w[i] = 0.54 - 0.46 * std::cos(kTwoPi * x / sym);
        break;
      default:
        w[i] = 0.35875 - 0.48829 * std::cos(kTwoPi * x / sym) + 0.14128 * std::cos(2.0 * kTwoPi * x / sym) -
               0.01168 * std::cos(3.0 * kTwoPi * x / sym);
        break;
    }
  }
}

}  // namespace

SpectrumProcessor::SpectrumProcessor(std::size_t fft_size, std::uint64_t window_kind)
    : fft_size_(fft_size), window_kind_(window_kind) {
  if (!std::has_single_bit(fft_size)) [[unlikely]] {
    const std::string text = fmt::format("FFT size must be a power of 2 for efficient FFT (got {})", fft_size);
    detail::check_failed(text.c_str(), "std::has_single_bit(fft_size)", std::source_location::current());
  }
  plans::init_planner();
  window_ = alloc_zeroed<double>(fft_size);
  window_pairs_ = alloc_zeroed<double>(2 * fft_size);
  fft_ = alloc_zeroed<std::complex<double>>(fft_size);
  linear_ = alloc_zeroed<float>(fft_size);
  power_ = alloc_zeroed<float>(fft_size);
  shifted_ = alloc_zeroed<float>(fft_size);
  auto* buf = reinterpret_cast<fftw_complex*>(fft_);
  plan_ = fftw_plan_dft_1d(static_cast<int>(fft_size), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
  TAMRIX_CHECK(plan_ != nullptr, "FFT plan creation failed");

  fill_window(window_, fft_size, window_kind);
  double sum = 0.0;
  for (std::size_t i = 0; i < fft_size; ++i) sum += window_[i];
  const double n = static_cast<double>(fft_size);
  norm_ = 1.0 / ((sum / n) * n);
  // The transform is linear: the norm applied with the window scales |X|² by norm².
  for (std::size_t i = 0; i < fft_size; ++i) window_pairs_[2 * i] = window_pairs_[2 * i + 1] = window_[i] * norm_;
}

SpectrumProcessor::~SpectrumProcessor() { release(); }

void SpectrumProcessor::release() noexcept {
  if (plan_) fftw_destroy_plan(static_cast<fftw_plan>(plan_));
  fftw_free(window_);
  fftw_free(window_pairs_);
  fftw_free(fft_);
  fftw_free(linear_);
  fftw_free(power_);
  fftw_free(shifted_);
  plan_ = nullptr;
  measured_ = nullptr;
  window_ = window_pairs_ = nullptr;
  fft_ = nullptr;
  linear_ = power_ = shifted_ = nullptr;
}

SpectrumProcessor::SpectrumProcessor(SpectrumProcessor&& o) noexcept { *this = std::move(o); }

SpectrumProcessor& SpectrumProcessor::operator=(SpectrumProcessor&& o) noexcept {
  if (this == &o) return *this;
  release();
  averaging = o.averaging;
  average = std::move(o.average);
  center_hz = o.center_hz;
  span_hz = o.span_hz;
  fft_size_ = std::exchange(o.fft_size_, 0);
  window_kind_ = o.window_kind_;
  norm_ = o.norm_;
  plan_ = std::exchange(o.plan_, nullptr);
  measured_ = std::exchange(o.measured_, nullptr);
  window_ = std::exchange(o.window_, nullptr);
  window_pairs_ = std::exchange(o.window_pairs_, nullptr);
  fft_ = std::exchange(o.fft_, nullptr);
  linear_ = std::exchange(o.linear_, nullptr);
  power_ = std::exchange(o.power_, nullptr);
  shifted_ = std::exchange(o.shifted_, nullptr);
  return *this;
}

SpectrumFrame SpectrumProcessor::process(std::span<const std::complex<double>> samples) {
  const std::size_t n = fft_size_;
  const std::size_t m = std::min(n, samples.size());

  // Window (real and imaginary parts each scaled), zero-pad the rest.
  double* buf = reinterpret_cast<double*>(fft_);
  apply_window(reinterpret_cast<const double*>(samples.data()), window_pairs_, buf, m);
  if (m < n) std::memset(static_cast<void*>(fft_ + m), 0, sizeof(std::complex<double>) * (n - m));

  // The measured plan once it is ready; the estimate serves until then.
  if (!measured_) measured_ = plans::measured_plan(n);
  if (measured_)
    fftw_execute_dft(static_cast<fftw_plan>(measured_), reinterpret_cast<fftw_complex*>(fft_),
                     reinterpret_cast<fftw_complex*>(fft_));
  else
    fftw_execute(static_cast<fftw_plan>(plan_));

  const std::size_t beyond_float = power_to_float(buf, linear_, n);
  volk_32f_log2_32f(power_, linear_, static_cast<unsigned>(n));
  if (beyond_float != 0) [[unlikely]] {
    for (std::size_t k = 0; k < n; ++k) {
      const double p = buf[2 * k] * buf[2 * k] + buf[2 * k + 1] * buf[2 * k + 1];
      if (p > kFloatMax) power_[k] = static_cast<float>(std::log2(p));
    }
  }

  // dB in display order: negative frequencies first, DC at N/2.
  const std::size_t h = n / 2;
  const auto* e = std::get_if<averaging::Exponential>(&averaging);
  if (e && average.size() == n) {
    const auto a = static_cast<float>(clamp_total(e->alpha, 0.0, 1.0));
    finish_db_exponential(power_ + (n - h), linear_ + (n - h), average.data(), a, h);
    finish_db_exponential(power_, linear_, average.data() + h, a, n - h);
    return make_frame(average.data());
  }
  finish_db(power_ + (n - h), linear_ + (n - h), shifted_, h);
  finish_db(power_, linear_, shifted_ + h, n - h);

  const float* result = shifted_;
  if (e) {
    average.assign(shifted_, shifted_ + n);
    result = average.data();
  } else if (std::holds_alternative<averaging::PeakHold>(averaging)) {
    if (average.size() != n) {
      average.assign(shifted_, shifted_ + n);
    } else {
      average_peak(shifted_, average.data(), n);
    }
    result = average.data();
  }

  return make_frame(result);
}

SpectrumFrame SpectrumProcessor::make_frame(const float* bins) const {
  SpectrumFrame frame;
  frame.bins.assign(bins, bins + fft_size_);
  frame.center_hz = center_hz;
  frame.reserved = 0;
  frame.span_hz = span_hz;
  return frame;
}

}  // namespace tamrix::spectrum
