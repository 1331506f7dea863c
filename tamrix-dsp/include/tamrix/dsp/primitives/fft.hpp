#pragma once
// FFT plans on FFTW with buffers aligned for its SIMD kernels.
//
// Transforms are unnormalised: a forward transform followed by the inverse multiplies a signal
// by the length. Plans are made with FFTW_ESTIMATE (no measuring, inputs are not touched) from a
// planner made thread safe once per process, so chains may be built on any thread. A plan
// object is used by one owner at a time; executing never allocates.
#include <complex>
#include <cstddef>
#include <span>
#include <type_traits>

namespace tamrix::dsp {

// Makes the FFTW planners (double and float) thread safe; runs once, later calls do nothing.
// Every plan constructor calls it, so callers need not.
void fft_init_threads();

enum class FftDirection { Forward, Inverse };
enum class FftPlacement { InPlace, OutOfPlace };

// A fixed-size, zero-initialised buffer from fftw_malloc (SIMD-aligned). Move-only.
// T is one of float, double, std::complex<float>, std::complex<double>.
template <class T>
class AlignedBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  AlignedBuffer() noexcept = default;
  explicit AlignedBuffer(std::size_t n);
  ~AlignedBuffer();
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }
  void fill_zero() noexcept;

 private:
  T* data_ = nullptr;  // [size: size_]
  std::size_t size_ = 0;
};

// Owner of one FFTW plan (fftw_plan or fftwf_plan by Real); destroys it under the planner lock.
template <class Real>
class FftPlan {
 public:
  FftPlan() = default;
  explicit FftPlan(void* plan) noexcept : plan_(plan) {}
  ~FftPlan() { reset(); }
  FftPlan(FftPlan&& o) noexcept : plan_(o.plan_) { o.plan_ = nullptr; }
  FftPlan& operator=(FftPlan&& o) noexcept {
    if (this != &o) {
      reset();
      plan_ = o.plan_;
      o.plan_ = nullptr;
    }
    return *this;
  }
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  void* get() const noexcept { return plan_; }
  explicit operator bool() const noexcept { return plan_ != nullptr; }
  void reset() noexcept;

 private:
  void* plan_ = nullptr;
};

// Complex transform of length n. The plan owns an aligned buffer of n values (`buffer()`);
// `execute()` transforms it in place. `execute(data)` transforms any run of n values in place
// (runs with FFTW's alignment go straight through, others through the buffer).
// An out-of-place plan transforms buffer() into a second buffer of its own (`output()`), or
// with `execute(in, out)` any aligned run into another, leaving the input as it was.
template <class Real>
class BasicComplexFft {
 public:
  using value_type = std::complex<Real>;

  BasicComplexFft(std::size_t n, FftDirection direction);
  BasicComplexFft(std::size_t n, FftDirection direction, FftPlacement placement);
  BasicComplexFft(BasicComplexFft&&) noexcept = default;
  BasicComplexFft& operator=(BasicComplexFft&&) noexcept = default;
  BasicComplexFft(const BasicComplexFft&) = delete;
  BasicComplexFft& operator=(const BasicComplexFft&) = delete;

  std::size_t size() const noexcept { return buffer_.size(); }
  FftDirection direction() const noexcept { return direction_; }
  std::span<value_type> buffer() noexcept { return buffer_.span(); }
  std::span<const value_type> buffer() const noexcept { return buffer_.span(); }

  // Out-of-place plans only: the result of execute().
  std::span<value_type> output() noexcept { return output_.span(); }

  void execute() noexcept;
  void execute(std::span<value_type> data) noexcept;  // in-place plans; data.size() must equal size()
  // Out-of-place plans only; in and out hold size() values each and do not overlap.
  void execute(std::span<const value_type> in, std::span<value_type> out) noexcept;

 private:
  AlignedBuffer<value_type> buffer_;  // [size: n]
  AlignedBuffer<value_type> output_;  // [size: n] out-of-place plans, else empty
  FftPlan<Real> plan_;
  FftDirection direction_ = FftDirection::Forward;
};

// Real-to-complex forward transform of n real points into n/2 + 1 bins.
// `input()` (n reals) and `output()` (n/2+1 bins) are the plan's own aligned buffers.
template <class Real>
class BasicRealFft {
 public:
  using complex_type = std::complex<Real>;

  explicit BasicRealFft(std::size_t n);
  BasicRealFft(BasicRealFft&&) noexcept = default;
  BasicRealFft& operator=(BasicRealFft&&) noexcept = default;
  BasicRealFft(const BasicRealFft&) = delete;
  BasicRealFft& operator=(const BasicRealFft&) = delete;

  std::size_t size() const noexcept { return input_.size(); }
  std::span<Real> input() noexcept { return input_.span(); }
  std::span<complex_type> output() noexcept { return output_.span(); }

  void execute() noexcept;  // input() -> output(); input is preserved
  // in: n reals, out: n/2+1 bins (copied through the plan's buffers when not aligned).
  void execute(std::span<const Real> in, std::span<complex_type> out) noexcept;

 private:
  AlignedBuffer<Real> input_;           // [size: n]
  AlignedBuffer<complex_type> output_;  // [size: n/2 + 1]
  FftPlan<Real> plan_;
};

// Complex-to-real inverse transform of n/2 + 1 bins into n real points (unnormalised).
// The bins are overwritten by the transform (FFTW's c2r destroys its input).
template <class Real>
class BasicRealIfft {
 public:
  using complex_type = std::complex<Real>;

  explicit BasicRealIfft(std::size_t n);
  BasicRealIfft(BasicRealIfft&&) noexcept = default;
  BasicRealIfft& operator=(BasicRealIfft&&) noexcept = default;
  BasicRealIfft(const BasicRealIfft&) = delete;
  BasicRealIfft& operator=(const BasicRealIfft&) = delete;

  std::size_t size() const noexcept { return output_.size(); }
  std::span<complex_type> input() noexcept { return input_.span(); }
  std::span<Real> output() noexcept { return output_.span(); }

  void execute() noexcept;  // input() -> output(); input() is clobbered
  // in: n/2+1 bins (left unchanged: copied into the plan's buffer), out: n reals.
  void execute(std::span<const complex_type> in, std::span<Real> out) noexcept;

 private:
  AlignedBuffer<complex_type> input_;  // [size: n/2 + 1]
  AlignedBuffer<Real> output_;         // [size: n]
  FftPlan<Real> plan_;
};

// Complex transform of length n in double precision on split arrays (real parts in one, imaginary
// parts in another), out of place: FFTW's estimate plans of that form take other kernels than
// the interleaved ones, and the products between transforms then need no shuffles. Each part
// holds n values, the imaginary ones `separation` values after the real ones, in and out alike;
// they must have FFTW's alignment (as AlignedBuffer's do, and any offset into them by a
// multiple of four values). The input is left unchanged.
class SplitComplexFft {
 public:
  // Fatal where the parts would overlap (separation < n).
  SplitComplexFft(std::size_t n, FftDirection direction, std::size_t separation);
  SplitComplexFft(SplitComplexFft&&) noexcept = default;
  SplitComplexFft& operator=(SplitComplexFft&&) noexcept = default;
  SplitComplexFft(const SplitComplexFft&) = delete;
  SplitComplexFft& operator=(const SplitComplexFft&) = delete;

  std::size_t size() const noexcept { return n_; }
  void execute(const double* in_re, double* out_re) noexcept;

 private:
  std::size_t n_ = 0;
  std::size_t separation_ = 0;
  FftPlan<double> plan_;
  FftDirection direction_ = FftDirection::Forward;
};

using ComplexFft = BasicComplexFft<double>;
using ComplexFftF = BasicComplexFft<float>;
using RealFft = BasicRealFft<double>;
using RealFftF = BasicRealFft<float>;
using RealIfft = BasicRealIfft<double>;
using RealIfftF = BasicRealIfft<float>;

extern template class AlignedBuffer<float>;
extern template class AlignedBuffer<double>;
extern template class AlignedBuffer<std::complex<float>>;
extern template class AlignedBuffer<std::complex<double>>;
extern template class FftPlan<double>;
extern template class FftPlan<float>;
extern template class BasicComplexFft<double>;
extern template class BasicComplexFft<float>;
extern template class BasicRealFft<double>;
extern template class BasicRealFft<float>;
extern template class BasicRealIfft<double>;
extern template class BasicRealIfft<float>;

}  // namespace tamrix::dsp
