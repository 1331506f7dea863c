// Lite receivers and transmitters on 1024-sample blocks at 48 kHz, the rate and block the radio
// uses. "rt_factor" is how many times faster than real time one core processes the stream.
// BM_FullRx and BM_FullTx run the full-precision chains on the same blocks: the ratio of CPU
// times, Lite over full, in the same run is the figure to read (bench/README.md keeps the last
// measured ones; below 1 the Lite profile is the lighter).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tamrix/dsp_lite/rx_f32.hpp"
#include "tamrix/dsp_lite/rx_q15.hpp"
#include "tamrix/dsp_lite/tx_f32.hpp"
#include "tamrix/dsp_lite/tx_q15.hpp"
#if TAMRIX_BENCH_FULL
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/rx/rx_chain.hpp"
#include "tamrix/dsp/tx/tx_chain.hpp"
#endif

namespace {

using tamrix::dsp_lite::Mode;
constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kStream = 16 * kBlock;

// A 1 kHz tone 10 dB above noise, complex, at 48 kHz.
struct IqStream {
  std::vector<float> i, q;
  IqStream() : i(kStream), q(kStream) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.05f);
    for (std::size_t k = 0; k < kStream; ++k) {
      const double ph = 2 * std::numbers::pi * 1000.0 * double(k) / kRate;
      i[k] = float(0.3 * std::cos(ph)) + g(rng);
      q[k] = float(0.3 * std::sin(ph)) + g(rng);
    }
  }
};

// Two voice-band tones, the microphone input of every transmit benchmark.
std::vector<float> mic_stream() {
  std::vector<float> m(kStream);
  for (std::size_t k = 0; k < kStream; ++k)
    m[k] = float(0.3 * std::sin(2 * std::numbers::pi * 700 * double(k) / kRate) +
                 0.2 * std::sin(2 * std::numbers::pi * 1900 * double(k) / kRate));
  return m;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * std::int64_t(kBlock));
  state.counters["rt_factor"] =
      benchmark::Counter(double(state.iterations()) * double(kBlock) / kRate, benchmark::Counter::kIsRate);
}

template <class Rx>
void run_rx(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  Rx rx(static_cast<std::uint64_t>(state.range(1)));
  rx.set_mode(mode);
  static const IqStream in;
  std::vector<float> wi(kBlock), wq(kBlock);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(in.i.begin() + std::ptrdiff_t(pos), kBlock, wi.begin());
    std::copy_n(in.q.begin() + std::ptrdiff_t(pos), kBlock, wq.begin());
    pos = (pos + kBlock) % kStream;
    rx.process(wi, wq);
    benchmark::DoNotOptimize(wi.data());
    benchmark::DoNotOptimize(wq.data());
  }
  finish(state);
}

template <class Tx>
void run_tx(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  Tx tx(static_cast<std::uint64_t>(state.range(1)));
  tx.set_mode(mode);
  if (mode == Mode::CWL || mode == Mode::CWU) tx.set_cw_key(true);
  static const std::vector<float> mic = mic_stream();
  std::vector<float> wi(kBlock), wq(kBlock);
  std::size_t pos = 0;
  for (auto _ : state) {
    tx.process(std::span<const float>(mic.data() + pos, kBlock), wi, wq);
    pos = (pos + kBlock) % kStream;
    benchmark::DoNotOptimize(wi.data());
    benchmark::DoNotOptimize(wq.data());
  }
  finish(state);
}

void BM_LiteRxF32(benchmark::State& s) { run_rx<tamrix::dsp_lite::LiteRxF32>(s); }
void BM_LiteRxQ15(benchmark::State& s) { run_rx<tamrix::dsp_lite::LiteRxQ15>(s); }
void BM_LiteTxF32(benchmark::State& s) { run_tx<tamrix::dsp_lite::LiteTxF32>(s); }
void BM_LiteTxQ15(benchmark::State& s) { run_tx<tamrix::dsp_lite::LiteTxQ15>(s); }

const Mode kRxModes[] = {Mode::USB, Mode::LSB, Mode::CWU, Mode::AM, Mode::SAM, Mode::FM};
const Mode kTxModes[] = {Mode::USB, Mode::LSB, Mode::AM, Mode::FM, Mode::CWU, Mode::TUNE};

void rx_args(benchmark::internal::Benchmark* b) {
  for (Mode m : kRxModes)
    for (int taps : {63, 127}) b->Args({int(m), taps});
  b->ArgNames({"mode", "taps"});
}
void tx_args(benchmark::internal::Benchmark* b) {
  for (Mode m : kTxModes)
    for (int taps : {63, 127}) b->Args({int(m), taps});
  b->ArgNames({"mode", "taps"});
}

BENCHMARK(BM_LiteRxF32)->Apply(rx_args);
BENCHMARK(BM_LiteRxQ15)->Apply(rx_args);
BENCHMARK(BM_LiteTxF32)->Apply(tx_args);
BENCHMARK(BM_LiteTxQ15)->Apply(tx_args);

#if TAMRIX_BENCH_FULL
// The full-precision transmit processor on the same microphone blocks, as the transmit
// pipeline drives it (complex 64-bit samples, the microphone in the real part).
void BM_FullTx(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  tamrix::dsp::TxDsp dsp(mode, 48000, kBlock);
  dsp.active = true;
  if (mode == Mode::CWL || mode == Mode::CWU)
    dsp.chain.find<tamrix::dsp::Modulator>()->set_key_down(true);
  static const std::vector<float> mic = mic_stream();
  std::vector<tamrix::dsp::Complex> work(kBlock);
  std::size_t pos = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kBlock; ++k) work[k] = {mic[pos + k], 0.0};
    pos = (pos + kBlock) % kStream;
    dsp.chain.process(work);
    benchmark::DoNotOptimize(work.data());
  }
  finish(state);
}
void full_tx_args(benchmark::internal::Benchmark* b) {
  for (Mode m : kTxModes) b->Args({int(m)});
  b->ArgNames({"mode"});
}
BENCHMARK(BM_FullTx)->Apply(full_tx_args);

// The full-precision receive chain on the same IQ blocks (48 kHz in: no down-converter).
void BM_FullRx(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  tamrix::dsp::FullRxChain rx(mode, 48000, kBlock);
  static const IqStream in;
  std::vector<tamrix::dsp::Complex> work(kBlock);
  std::size_t pos = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kBlock; ++k) work[k] = {in.i[pos + k], in.q[pos + k]};
    pos = (pos + kBlock) % kStream;
    std::size_t n = kBlock;
    if (rx.ddc) n = rx.ddc->process(work, work);
    n = rx.chain.process(std::span<tamrix::dsp::Complex>(work.data(), n));
    benchmark::DoNotOptimize(n);
  }
  finish(state);
}
void full_rx_args(benchmark::internal::Benchmark* b) {
  for (Mode m : kRxModes) b->Args({int(m)});
  b->ArgNames({"mode"});
}
BENCHMARK(BM_FullRx)->Apply(full_rx_args);
#endif

}  // namespace
