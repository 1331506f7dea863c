// Spectrum frames per second on one core (run under `taskset -c N`), beside the anchor: the same
// frame built from bare FFTW and VOLK kernels (window, magnitude, log), double-precision FFT as
// the processor uses, planned with FFTW_MEASURE. The processor runs the measured plan the window
// has once its background planning is done. The ratio to report is processor time / anchor time
// at the same size.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <volk/volk.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "tamrix/spectrum/fft_plans.hpp"
#include "tamrix/spectrum/processor.hpp"

namespace {

using cd = std::complex<double>;

std::vector<cd> noise_block(std::size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<double> d(0.0, 0.05);
  std::vector<cd> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = cd(d(rng), d(rng)) + std::polar(0.3, 2 * std::numbers::pi * 0.1 * static_cast<double>(i));
  return v;
}

void set_rate(benchmark::State& state, std::size_t n) {
  state.counters["frames_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(n) + " points");
}

// The anchor: window, FFT, |X|² and log through packaged kernels, then the half swap.
void BM_AnchorFftwVolk(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto input = noise_block(n);
  auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_MEASURE);
  const std::size_t align = volk_get_alignment();
  auto* win2 = static_cast<double*>(volk_malloc(sizeof(double) * 2 * n, align));
  auto* cf = static_cast<lv_32fc_t*>(volk_malloc(sizeof(lv_32fc_t) * n, align));
  auto* mag = static_cast<float*>(volk_malloc(sizeof(float) * n, align));
  auto* db = static_cast<float*>(volk_malloc(sizeof(float) * n, align));
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    win2[2 * i] = win2[2 * i + 1] = w;
    sum += w;
  }
  const float norm2 = static_cast<float>(1.0 / (sum * sum));
  const float db_per_octave = static_cast<float>(10.0 * std::numbers::ln2 / std::numbers::ln10);
  std::vector<float> out(n);
  for (auto _ : state) {
    volk_64f_x2_multiply_64f(reinterpret_cast<double*>(buf), reinterpret_cast<const double*>(input.data()), win2,
                             static_cast<unsigned>(2 * n));
    fftw_execute(plan);
    volk_64f_convert_32f(reinterpret_cast<float*>(cf), reinterpret_cast<const double*>(buf), static_cast<unsigned>(2 * n));
    volk_32fc_magnitude_squared_32f(mag, cf, static_cast<unsigned>(n));
    volk_32f_s32f_multiply_32f(mag, mag, norm2, static_cast<unsigned>(n));
    volk_32f_log2_32f(db, mag, static_cast<unsigned>(n));
    volk_32f_s32f_multiply_32f(db, db, db_per_octave, static_cast<unsigned>(n));
    std::memcpy(out.data(), db + n / 2, sizeof(float) * (n / 2));
    std::memcpy(out.data() + n / 2, db, sizeof(float) * (n / 2));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, n);
  volk_free(db);
  volk_free(mag);
  volk_free(cf);
  volk_free(win2);
  fftw_destroy_plan(plan);
  fftw_free(buf);
}
BENCHMARK(BM_AnchorFftwVolk)->Arg(4096)->Arg(16384);

// The processor as the main panadapter runs it: Blackman-Harris, exponential averaging 0.8,
// a fresh frame returned per block.
void BM_SpectrumProcessor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto input = noise_block(n);
  tamrix::spectrum::measure_fft_plans({n}, {});
  tamrix::spectrum::SpectrumProcessor p(n, tamrix::spectrum::SpectrumWindow::BlackmanHarris);
  p.averaging = tamrix::spectrum::averaging::Exponential{0.8};
  for (auto _ : state) {
    auto frame = p.process(input);
    benchmark::DoNotOptimize(frame.bins.data());
  }
  set_rate(state, n);
}
BENCHMARK(BM_SpectrumProcessor)->Arg(4096)->Arg(16384);

}  // namespace
