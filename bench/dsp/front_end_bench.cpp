// Receive front end: the FFT convolver of the band-pass stage and the down-converter.
// "rt_fraction" is the share of one core that real-time operation at the given rate needs
// (processing time divided by the duration of the signal processed).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/rx/ddc.hpp"
#include "tamrix/dsp/primitives/fir.hpp"

namespace {

using tamrix::dsp::Complex;

std::vector<Complex> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<double> d(0.0, 0.1);
  std::vector<Complex> v(n);
  for (auto& x : v) x = Complex(d(rng), d(rng));
  return v;
}

benchmark::Counter realtime_fraction(std::size_t samples, double rate) {
  return benchmark::Counter(static_cast<double>(samples) / rate,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// FftFir with the tap count the band-pass stage uses at a rate; arg 0: rate, arg 1: block.
void BM_FftFir(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto block = static_cast<std::size_t>(state.range(1));
  const std::size_t taps = tamrix::dsp::BandPassFilter::taps_for_rate(rate);
  const auto t = tamrix::dsp::design_complex_bandpass(taps, 150, 2850, rate);
  tamrix::dsp::FftFir fir(t, block);
  auto buf = noise(block);
  for (auto _ : state) {
    fir.process_block(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["taps"] = static_cast<double>(taps);
  state.counters["rt_fraction"] = realtime_fraction(block, rate);
}
BENCHMARK(BM_FftFir)
    ->Args({48000, 1024})
    ->Args({192000, 1024})
    ->Args({384000, 1024})
    ->Args({384000, 4096})
    ->Args({1536000, 4096});

// Down-converter to 48 kHz; arg: input rate.
void BM_Ddc(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  tamrix::dsp::Ddc ddc(rate, 48000);
  const std::size_t n = 16384;
  const auto in = noise(n);
  std::vector<Complex> out(n / ddc.factor() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ddc.process(in, out));
  }
  state.counters["rt_fraction"] = realtime_fraction(n, rate);
}
BENCHMARK(BM_Ddc)->Arg(384000)->Arg(1536000)->Arg(2400000);

}  // namespace
