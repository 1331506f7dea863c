/*
 * Wraps FFTW plans for complex, split complex and real transforms in objects that own both the
 * plan and, apart from the split one, the aligned arrays it was planned on. Constructors validate
 * the length, then plan under one process-wide mutex; execution takes no lock. A caller either
 * works in the plan's own arrays and calls execute(), or passes spans, which go straight to FFTW
 * when their alignment allows and through the plan's own arrays otherwise. Those arrays are shared
 * state, so one object must not execute on two threads at once. No transform is normalised.
 */
#include "tamrix/dsp/primitives/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "tamrix/base/check.hpp"

namespace tamrix::dsp {

namespace {

// The double and float halves of the FFTW API behind one name.
template <class Real>
struct Fftw;

// FFTW_ESTIMATE chooses a plan without running trial transforms, so planning leaves the arrays'
// contents alone. The arrays still matter: their alignment and whether input and output coincide
// become conditions on every later exec_ call with other arrays.
template <>
struct Fftw<double> {
  using plan = fftw_plan;
  using cpx = fftw_complex;
  static plan dft(int n, cpx* in, cpx* out, int sign) {
    return fftw_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE);
  }
  static plan r2c(int n, double* in, cpx* out) { return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
  static plan c2r(int n, cpx* in, double* out) { return fftw_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
  static void exec(plan p) { fftw_execute(p); }
  static void exec_dft(plan p, cpx* in, cpx* out) { fftw_execute_dft(p, in, out); }
  static void exec_r2c(plan p, double* in, cpx* out) { fftw_execute_dft_r2c(p, in, out); }
  static void exec_c2r(plan p, cpx* in, double* out) { fftw_execute_dft_c2r(p, in, out); }
  static void destroy(plan p) { fftw_destroy_plan(p); }
  // FFTW's function takes a non-const pointer but looks only at the address, so the const_cast
  // writes nothing.
  static int alignment(const double* p) { return fftw_alignment_of(const_cast<double*>(p)); }
};

template <>
struct Fftw<float> {
  using plan = fftwf_plan;
  using cpx = fftwf_complex;
  static plan dft(int n, cpx* in, cpx* out, int sign) {
    return fftwf_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE);
  }
  static plan r2c(int n, float* in, cpx* out) { return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
  static plan c2r(int n, cpx* in, float* out) { return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
  static void exec(plan p) { fftwf_execute(p); }
  static void exec_dft(plan p, cpx* in, cpx* out) { fftwf_execute_dft(p, in, out); }
  static void exec_r2c(plan p, float* in, cpx* out) { fftwf_execute_dft_r2c(p, in, out); }
  static void exec_c2r(plan p, cpx* in, float* out) { fftwf_execute_dft_c2r(p, in, out); }
  static void destroy(plan p) { fftwf_destroy_plan(p); }
  static int alignment(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)); }
};

template <class Real>
typename Fftw<Real>::cpx* as_fftw(std::complex<Real>* p) noexcept {
  // Both types are two Reals laid out as real, then imaginary, so the pointer can be reinterpreted
  // without copying.
  return reinterpret_cast<typename Fftw<Real>::cpx*>(p);
}

// The planner is not reentrant; transforms are planned while chains are built, on any thread.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

int checked_length(std::size_t n) {
  // FFTW takes the length as an int, so the bound is tested while the value is still a size_t;
  // past it, the cast could change the value.
  TAMRIX_CHECK(n > 0 && n <= (1u << 30), "FFT length must be between 1 and 2^30");
  return static_cast<int>(n);
}

template <class Real>
bool fftw_aligned(const Real* p) noexcept {
  // Zero means the same alignment as memory from fftw_malloc, which is what the plans here are
  // made on.
  return Fftw<Real>::alignment(p) == 0;
}

}  // namespace

void fft_init_threads() {
  static std::once_flag once;
  // Each transform's constructor calls this before planning, and call_once makes the repeats
  // cheap. FFTW's own planner lock also covers planner calls in the process that do not take
  // planner_mutex.
  std::call_once(once, [] {
    fftw_make_planner_thread_safe();
    fftwf_make_planner_thread_safe();
  });
}

// ---- AlignedBuffer

template <class T>
AlignedBuffer<T>::AlignedBuffer(std::size_t n) : size_(n) {
  if (n == 0) return;
  // Plain new could return memory less aligned than FFTW's SIMD code expects; fftw_malloc memory
  // must in turn be released with fftw_free. A length of zero allocates nothing.
  data_ = static_cast<T*>(fftw_malloc(n * sizeof(T)));
  if (!data_) throw std::bad_alloc();
  fill_zero();
}

template <class T>
AlignedBuffer<T>::~AlignedBuffer() {
  if (data_) fftw_free(data_);
}

template <class T>
AlignedBuffer<T>& AlignedBuffer<T>::operator=(AlignedBuffer&& o) noexcept {
  // Without this test a self-move would free the array and then keep the dangling pointer.
  // Clearing the source below leaves its destructor nothing to free.
  if (this != &o) {
    if (data_) fftw_free(data_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

template <class T>
void AlignedBuffer<T>::fill_zero() noexcept {
  // All-zero bytes are 0.0 for the float, double and complex types instantiated at the end, which
  // is what makes memset valid here.
  if (data_) std::memset(static_cast<void*>(data_), 0, size_ * sizeof(T));
}

// ---- plan ownership

template <class Real>
void FftPlan<Real>::reset() noexcept {
  // Destroying a plan touches planner state, hence the lock. The null test comes first so that
  // resetting an empty plan takes no lock: the constructors assign plan_ while already holding
  // this mutex, which is not recursive.
  if (plan_) {
    std::lock_guard lock(planner_mutex());
    Fftw<Real>::destroy(static_cast<typename Fftw<Real>::plan>(plan_));
    plan_ = nullptr;
  }
}

// ---- complex transform

template <class Real>
BasicComplexFft<Real>::BasicComplexFft(std::size_t n, FftDirection direction)
    : BasicComplexFft(n, direction, FftPlacement::InPlace) {}

// The size of output_ records the placement: n elements for an out-of-place plan, none for an
// in-place one. The span overloads of execute test that size to reject the wrong kind of call.
template <class Real>
BasicComplexFft<Real>::BasicComplexFft(std::size_t n, FftDirection direction, FftPlacement placement)
    : buffer_(n), output_(placement == FftPlacement::OutOfPlace ? n : 0), direction_(direction) {
  fft_init_threads();
  const int len = checked_length(n);
  std::lock_guard lock(planner_mutex());
  auto* p = as_fftw<Real>(buffer_.data());
  auto* o = placement == FftPlacement::OutOfPlace ? as_fftw<Real>(output_.data()) : p;
  // Neither direction scales, so a forward transform of length 4 followed by its inverse returns 4
  // times the input.
  plan_ = FftPlan<Real>(Fftw<Real>::dft(len, p, o, direction == FftDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD));
  TAMRIX_CHECK(static_cast<bool>(plan_), "FFTW could not plan a complex transform");
}

template <class Real>
void BasicComplexFft<Real>::execute() noexcept {
  // The result lands in output_ for an out-of-place plan and replaces the input in buffer_ for an
  // in-place one.
  Fftw<Real>::exec(static_cast<typename Fftw<Real>::plan>(plan_.get()));
}

template <class Real>
void BasicComplexFft<Real>::execute(std::span<const value_type> in, std::span<value_type> out) noexcept {
  TAMRIX_CHECK(output_.size() == buffer_.size(), "FFT plan is not out of place");
  TAMRIX_CHECK(in.size() == buffer_.size() && out.size() == buffer_.size(),
               "FFT buffers differ from the plan length");
  auto plan = static_cast<typename Fftw<Real>::plan>(plan_.get());
  // FFTW may run a plan on other arrays only if they are aligned like the planned ones, so both
  // pointers must pass before the copy is skipped.
  if (fftw_aligned(reinterpret_cast<const Real*>(in.data())) && fftw_aligned(reinterpret_cast<const Real*>(out.data()))) {
    // An out-of-place complex plan leaves its input unchanged.
    Fftw<Real>::exec_dft(plan, as_fftw<Real>(const_cast<value_type*>(in.data())), as_fftw<Real>(out.data()));
  } else {
    // This route overwrites buffer_ and output_, while the direct one leaves them alone; neither
    // should be relied on after a call with spans.
    std::copy(in.begin(), in.end(), buffer_.begin());
    Fftw<Real>::exec(plan);
    std::copy(output_.begin(), output_.end(), out.begin());
  }
}

template <class Real>
void BasicComplexFft<Real>::execute(std::span<value_type> data) noexcept {
  // An in-place plan may run only with equal input and output pointers, so a plan made with a
  // separate output is refused.
  TAMRIX_CHECK(output_.size() == 0, "FFT plan is not in place");
  TAMRIX_CHECK(data.size() == buffer_.size(), "FFT input length differs from the plan length");
  auto plan = static_cast<typename Fftw<Real>::plan>(plan_.get());
  if (fftw_aligned(reinterpret_cast<const Real*>(data.data()))) {
    auto* p = as_fftw<Real>(data.data());
    Fftw<Real>::exec_dft(plan, p, p);
  } else {
    std::copy(data.begin(), data.end(), buffer_.begin());
    Fftw<Real>::exec(plan);
    std::copy(buffer_.begin(), buffer_.end(), data.begin());
  }
}

// ---- split complex transform

SplitComplexFft::SplitComplexFft(std::size_t n, FftDirection direction, std::size_t separation)
    : n_(n), separation_(separation), direction_(direction) {
  fft_init_threads();
  const int len = checked_length(n);
  TAMRIX_CHECK(separation >= n, "split FFT parts must not overlap");
  // A plan may build the distance between the parts into itself (a transform of one point is
  // a copy of both parts at once), so it is planned at the distance every call will use.
  AlignedBuffer<double> in(separation + n), out(separation + n);
  // One dimension of len points, with input and output strides of 1: the split parts are
  // contiguous arrays, not interleaved pairs. The rank of 0 in the calls below asks for a single
  // transform.
  const fftw_iodim dim{len, 1, 1};
  std::lock_guard lock(planner_mutex());
  // FFTW's split transforms are forward ones; the inverse is the same with the real and the
  // imaginary arrays traded, in and out.
  double* const i0 = in.data();
  double* const o0 = out.data();
  const std::size_t s = separation;
  // The plan outlives the arrays it is made on: they are freed when the constructor returns, and
  // execute always supplies its own.
  plan_ = FftPlan<double>(direction == FftDirection::Forward
                              ? fftw_plan_guru_split_dft(1, &dim, 0, nullptr, i0, i0 + s, o0, o0 + s, FFTW_ESTIMATE)
                              : fftw_plan_guru_split_dft(1, &dim, 0, nullptr, i0 + s, i0, o0 + s, o0, FFTW_ESTIMATE));
  TAMRIX_CHECK(static_cast<bool>(plan_), "FFTW could not plan a split complex transform");
}

// Each argument points to real parts whose imaginary parts start separation_ doubles later.
// Trading the two parts turns z into i * conj(z); doing so before and after a forward transform
// yields the unnormalised inverse, so execution must trade them exactly as planning did.
void SplitComplexFft::execute(const double* in_re, double* out_re) noexcept {
  const double* in_im = in_re + separation_;
  double* out_im = out_re + separation_;
  // There is no copying fallback here, so separation_ itself has to preserve alignment, or the
  // imaginary pointers fail even when the real ones pass.
  TAMRIX_CHECK(fftw_aligned(in_re) && fftw_aligned(in_im) && fftw_aligned(out_re) && fftw_aligned(out_im),
               "split FFT arrays need FFTW's alignment");
  auto plan = static_cast<fftw_plan>(plan_.get());
  if (direction_ == FftDirection::Forward)
    fftw_execute_split_dft(plan, const_cast<double*>(in_re), const_cast<double*>(in_im), out_re, out_im);
  else
    fftw_execute_split_dft(plan, const_cast<double*>(in_im), const_cast<double*>(in_re), out_im, out_re);
}

// ---- real forward

template <class Real>
BasicRealFft<Real>::BasicRealFft(std::size_t n) : input_(n), output_(n / 2 + 1) {
  // A real signal's spectrum is conjugate-symmetric, so only n / 2 + 1 bins are stored: 5 for n =
  // 8 and 4 for n = 7.
  fft_init_threads();
  const int len = checked_length(n);
  std::lock_guard lock(planner_mutex());
  plan_ = FftPlan<Real>(Fftw<Real>::r2c(len, input_.data(), as_fftw<Real>(output_.data())));
  TAMRIX_CHECK(static_cast<bool>(plan_), "FFTW could not plan a real transform");
}

template <class Real>
void BasicRealFft<Real>::execute() noexcept {
  Fftw<Real>::exec(static_cast<typename Fftw<Real>::plan>(plan_.get()));
}

template <class Real>
void BasicRealFft<Real>::execute(std::span<const Real> in, std::span<complex_type> out) noexcept {
  TAMRIX_CHECK(in.size() == input_.size() && out.size() == output_.size(),
               "real FFT buffers differ from the plan length");
  auto plan = static_cast<typename Fftw<Real>::plan>(plan_.get());
  // The plan is out of place, so spans starting at the same address must not go to it directly.
  // They take the copying route, which has read all the input before it writes any output.
  const bool aligned = fftw_aligned(in.data()) && fftw_aligned(reinterpret_cast<const Real*>(out.data())) &&
                       static_cast<const void*>(in.data()) != static_cast<const void*>(out.data());
  if (aligned) {
    // An out-of-place r2c plan leaves its input unchanged.
    Fftw<Real>::exec_r2c(plan, const_cast<Real*>(in.data()), as_fftw<Real>(out.data()));
  } else {
    std::copy(in.begin(), in.end(), input_.begin());
    Fftw<Real>::exec(plan);
    std::copy(output_.begin(), output_.end(), out.begin());
  }
}

// ---- real inverse

template <class Real>
BasicRealIfft<Real>::BasicRealIfft(std::size_t n) : input_(n / 2 + 1), output_(n) {
  // The length of the real output has to be given, since the bin count does not determine it: n =
  // 8 and n = 9 both have 5 bins.
  fft_init_threads();
  const int len = checked_length(n);
  std::lock_guard lock(planner_mutex());
  plan_ = FftPlan<Real>(Fftw<Real>::c2r(len, as_fftw<Real>(input_.data()), output_.data()));
  TAMRIX_CHECK(static_cast<bool>(plan_), "FFTW could not plan a real inverse transform");
}

template <class Real>
void BasicRealIfft<Real>::execute() noexcept {
  // This destroys the bins in input_, so they must be written again before the next call.
  Fftw<Real>::exec(static_cast<typename Fftw<Real>::plan>(plan_.get()));
}

template <class Real>
void BasicRealIfft<Real>::execute(std::span<const complex_type> in, std::span<Real> out) noexcept {
  TAMRIX_CHECK(in.size() == input_.size() && out.size() == output_.size(),
               "real inverse FFT buffers differ from the plan length");
  auto plan = static_cast<typename Fftw<Real>::plan>(plan_.get());
  // c2r destroys its input: always work on the plan's own copy of the bins.
  std::copy(in.begin(), in.end(), input_.begin());
  // Only the output's alignment matters, because the input is by now in the plan's own array.
  if (fftw_aligned(out.data())) {
    Fftw<Real>::exec_c2r(plan, as_fftw<Real>(input_.data()), out.data());
  } else {
    Fftw<Real>::exec(plan);
    std::copy(output_.begin(), output_.end(), out.begin());
  }
}

// The template bodies are visible only in this source, so an element type used elsewhere must be
// instantiated here or it will not link.
template class AlignedBuffer<float>;
template class AlignedBuffer<double>;
template class AlignedBuffer<std::complex<float>>;
template class AlignedBuffer<std::complex<double>>;
template class FftPlan<double>;
template class FftPlan<float>;
template class BasicComplexFft<double>;
template class BasicComplexFft<float>;
template class BasicRealFft<double>;
template class BasicRealFft<float>;
template class BasicRealIfft<double>;
template class BasicRealIfft<float>;

}  // namespace tamrix::dsp
