// The band-pass stage's partitioned FFT convolver beside a bare FFTW uniformly partitioned
// overlap-save loop with the same partition (the floor), on the tap counts the chain runs:
// 2048 taps at 48 kHz, 8192 at the 192 kHz wide-FM rate, in 1024-sample blocks.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "tamrix/dsp/primitives/fir.hpp"

namespace {

using tamrix::dsp::Complex;

std::vector<Complex> noise(std::size_t n) {
  // The fixed seed gives both benchmarks identical input for the same block size.
  std::mt19937 rng(1);
  std::normal_distribution<double> d(0.0, 0.1);
  std::vector<Complex> v(n);
  for (auto& x : v) x = Complex(d(rng), d(rng));
  return v;
}

// args: taps, block.
void BM_FftFir(benchmark::State& state) {
  const auto taps = static_cast<std::size_t>(state.range(0));
  const auto block = static_cast<std::size_t>(state.range(1));
  tamrix::dsp::FftFir fir(tamrix::dsp::design_complex_bandpass(taps, 150, 2850, 48000), block);
  auto buf = noise(block);
  for (auto _ : state) {
    fir.process_block(buf);
    benchmark::DoNotOptimize(buf.data());
  }
}

// The floor: the same algorithm in its plainest form on FFTW.
void BM_FftwFloor(benchmark::State& state) {
  const auto ntaps = static_cast<std::size_t>(state.range(0));
  const auto b = static_cast<std::size_t>(state.range(1));
  // Each transform spans two blocks, and p rounds up so that a partial last partition still
  // counts: 2048 taps in 1024-sample blocks give p = 2, 8192 give p = 8.
  const std::size_t f = 2 * b, p = (ntaps + b - 1) / b;
  const auto taps = tamrix::dsp::design_complex_bandpass(ntaps, 150, 2850, 48000);
  auto* frame = fftw_alloc_complex(f);
  auto* acc = fftw_alloc_complex(f);
  auto* parts = fftw_alloc_complex(p * f);
  auto* ring = fftw_alloc_complex(p * f);
  // The plan is made once and later run on other arrays through fftw_execute_dft, which requires
  // the same size, out-of-place layout and alignment as here.
  fftw_plan fwd = fftw_plan_dft_1d(static_cast<int>(f), frame, ring, FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_plan inv = fftw_plan_dft_1d(static_cast<int>(f), acc, acc, FFTW_BACKWARD, FFTW_ESTIMATE);
  for (std::size_t i = 0; i < p; ++i) {
    std::memset(frame, 0, f * sizeof(fftw_complex));
    // The upper half of the frame stays zero, and the last partition stops at ntaps when the taps
    // do not fill it.
    for (std::size_t k = 0; k < b && i * b + k < ntaps; ++k) {
      // FFTW does not normalise, so a forward and inverse pair scales by f; dividing the taps once
      // here cancels that outside the timed loop.
      frame[k][0] = taps[i * b + k].real() / static_cast<double>(f);
      frame[k][1] = taps[i * b + k].imag() / static_cast<double>(f);
    }
    fftw_execute_dft(fwd, frame, parts + i * f);
  }
  // The frame still holds the last partition's taps; zeros in it and in the ring make the filter
  // start from silence.
  std::memset(frame, 0, f * sizeof(fftw_complex));
  std::memset(ring, 0, p * f * sizeof(fftw_complex));
  auto buf = noise(b);
  std::size_t slot = 0;
  for (auto _ : state) {
    std::memcpy(frame + b, buf.data(), b * sizeof(fftw_complex));
    fftw_execute_dft(fwd, frame, ring + slot * f);
    // This must follow the transform: the new block becomes the lower half, the history for the
    // next call.
    std::memcpy(frame, frame + b, b * sizeof(fftw_complex));
    std::memset(acc, 0, f * sizeof(fftw_complex));
    for (std::size_t i = 0; i < p; ++i) {
      // Partition i meets the spectrum from i calls ago. With p = 8 and slot = 0, i = 1 reads slot
      // 7; adding p first keeps the unsigned subtraction from wrapping.
      const fftw_complex* x = ring + ((slot + p - i) % p) * f;
      const fftw_complex* h = parts + i * f;
      for (std::size_t k = 0; k < f; ++k) {
        acc[k][0] += x[k][0] * h[k][0] - x[k][1] * h[k][1];
        acc[k][1] += x[k][0] * h[k][1] + x[k][1] * h[k][0];
      }
    }
    fftw_execute(inv);
    // The first b outputs are corrupted by circular wrap-around, so only the upper half is kept.
    std::memcpy(buf.data(), acc + b, b * sizeof(fftw_complex));
    slot = (slot + 1) % p;
    benchmark::DoNotOptimize(buf.data());
  }
  fftw_destroy_plan(fwd);
  fftw_destroy_plan(inv);
  fftw_free(frame);
  fftw_free(acc);
  fftw_free(parts);
  fftw_free(ring);
}

BENCHMARK(BM_FftFir)->Args({2048, 1024})->Args({8192, 1024})->ArgNames({"taps", "block"});
BENCHMARK(BM_FftwFloor)->Args({2048, 1024})->Args({8192, 1024})->ArgNames({"taps", "block"});

}  // namespace
