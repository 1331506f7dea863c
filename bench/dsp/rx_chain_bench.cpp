// The whole receive chain (down-converter and twelve stages) per mode and input rate, on
// blocks of 1024 input samples as the radio delivers them. "rt_fraction" is the share of one
// core that real-time operation needs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "tamrix/dsp/rx/rx_chain.hpp"

namespace {

using tamrix::dsp::Complex;
using tamrix::dsp::FullRxChain;
using tamrix::dsp::RxChain;


void BM_RxChain(benchmark::State& state) {
  const auto mode = static_cast<tamrix::types::Mode>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  constexpr std::size_t kInput = 1024;
  // The band-pass block is what the chain sees per call: the input block after the converter.
  FullRxChain probe(mode, rate, 64);
  const std::size_t factor = probe.ddc ? static_cast<std::size_t>(probe.ddc->factor()) : 1;
  FullRxChain rx(mode, rate, std::max<std::size_t>(kInput / factor, 1));
  state.SetLabel(std::string(tamrix::types::name(mode)));

  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1e-3);
  std::vector<Complex> source(kInput * 16);
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = std::polar(0.01, 2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / rate) +
                Complex(noise(rng), noise(rng));
  std::vector<Complex> buf(kInput);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(pos), kInput, buf.begin());
    pos = (pos + kInput) % source.size();
    std::size_t n = kInput;
    if (rx.ddc) n = rx.ddc->process(buf, buf);
    n = rx.chain.process(std::span<Complex>(buf.data(), n));
    benchmark::DoNotOptimize(n);
  }
  state.counters["rt_fraction"] =
      benchmark::Counter(static_cast<double>(kInput) / rate,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Modes(benchmark::internal::Benchmark* b) {
  for (long rate : {48000L, 192000L, 384000L})
    for (long mode = 0; mode < 14; ++mode) b->Args({mode, rate});
}
BENCHMARK(BM_RxChain)->Apply(Modes);

}  // namespace
