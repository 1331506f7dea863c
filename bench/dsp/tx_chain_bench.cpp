// The whole transmit chain per mode, at the 48 kHz microphone rate and at a 192 kHz chain rate.
// "rt_factor" is how many times faster than real time one block is processed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tamrix/dsp/tx/tx_chain.hpp"

namespace {

using tamrix::dsp::Complex;
using tamrix::dsp::TxChain;
using mc = tamrix::dsp::Mode;

// args: mode, rate, block size, all dynamics switched on (0/1)
void BM_TxChain(benchmark::State& state) {
  const auto mode = static_cast<mc>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const auto block = static_cast<std::size_t>(state.range(2));
  TxChain chain(mode, rate, block);
  if (state.range(3) != 0) {
    chain.set_mic_auto_gain(true);
    chain.set_vox_enabled(true);
    chain.set_eq_enabled(true);
    chain.set_eq_gains(-3, 4, 2);
    chain.set_leveler(true, -18, 12);
    chain.set_compressor_enabled(true);
    chain.find<tamrix::dsp::StftCompressor>()->set_enabled(true);
  }
  // In the CW modes the key stays down for the whole run, so the timed blocks are those of a keyed
  // transmitter.
  if (mode == mc::CWL || mode == mc::CWU) chain.find<tamrix::dsp::Modulator>()->set_key_down(true);

  // Sixteen blocks last 341 ms at either rate (16384 / 48000 or 65536 / 192000). pos steps by
  // whole blocks and wraps to 0 after the sixteenth, so the copy below never runs past the end.
  std::vector<Complex> mic(block * 16);
  for (std::size_t i = 0; i < mic.size(); ++i)
    mic[i] = {0.3 * std::sin(2 * std::numbers::pi * 700 * double(i) / rate) +
                  0.2 * std::sin(2 * std::numbers::pi * 1900 * double(i) / rate),
              0.0};
  std::vector<Complex> work(block);
  std::size_t pos = 0;
  for (auto _ : state) {
    // process works in place, so each pass needs fresh input; without the copy the chain would be
    // fed its own output. The copy is part of the measured time.
    std::copy_n(mic.begin() + std::ptrdiff_t(pos), block, work.begin());
    pos = (pos + block) % mic.size();
    chain.process(work);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(block));
  // The value is seconds of signal processed, and kIsRate divides it by the elapsed time: 1024
  // samples at 48 kHz are 21.3 ms, so 0.213 ms per block reads as 100.
  state.counters["rt_factor"] = benchmark::Counter(double(state.iterations()) * double(block) / rate,
                                                   benchmark::Counter::kIsRate);
}

void tx_args(benchmark::internal::Benchmark* b) {
  // Both rate and block pairs last 21.3 ms, so their times per iteration compare directly.
  for (mc mode : {mc::USB, mc::LSB, mc::DSB, mc::AM, mc::FM, mc::CWU, mc::TUNE, mc::DIGU})
    for (auto [rate, block] : {std::pair{48000, 1024}, {192000, 4096}}) b->Args({static_cast<int>(mode), rate, block, 0});
  for (auto [rate, block] : {std::pair{48000, 1024}, {192000, 4096}}) b->Args({static_cast<int>(mc::USB), rate, block, 1});
  b->ArgNames({"mode", "rate", "block", "all_on"});
}

BENCHMARK(BM_TxChain)->Apply(tx_args)->Unit(benchmark::kMicrosecond);

}  // namespace
