// RxPipeline::process and TxPipeline::process per DSP profile, fed as the radio feeds them:
// one output block of 1024 audio samples per call (1024 x rate / 48 kHz IQ samples in).
// "rt_fraction" is the share of one core that real-time operation needs. The anchor row is a
// bare FFTW forward and inverse transform of 2048 points per 1024 samples, the floor of any
// FFT-convolution filter doing the same block.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "tamrix/radio/pipelines.hpp"

namespace {

using tamrix::radio::Iq;
using tamrix::types::DspProfile;
using tamrix::types::Mode;

// The same code indexes kProfileNames, so the two must keep one order. 3 reaches lite_usdx through
// default, as any other value would, but names exist only for 0 to 3.
DspProfile profile_of(long code) {
  switch (code) {
    case 0: return DspProfile::full();
    case 1: return DspProfile::lite_f32(127);
    case 2: return DspProfile::lite_q15(127);
    default: return DspProfile::lite_usdx();
  }
}
constexpr const char* kProfileNames[] = {"Full", "LiteF32", "LiteQ15", "LiteUsdx"};

std::vector<Iq> source(std::size_t n, double rate) {
  // The fixed seed gives the same noise on each run. Its deviation of 0.001 per component against
  // a tone of 0.01 puts the tone's power 50 times above the noise (1e-4 to 2e-6).
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1e-3);
  std::vector<Iq> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::polar(0.01, 2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / rate) +
           Iq(noise(rng), noise(rng));
  return v;
}

void BM_RxPipeline(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  tamrix::radio::RadioState radio =
      tamrix::radio::RadioState::create(tamrix::protocol::HpsdrBoard::Hermes, tamrix::protocol::HpsdrProtocol::Protocol1, 1);
  // Profile and rate have to be in place before rebuild_rx_pipeline, which builds from this state.
  radio.dsp_profile = profile_of(state.range(0));
  radio.sample_rate = rate;
  auto p = tamrix::radio::rebuild_rx_pipeline(radio, 1024);
  // The input length grows with the rate while its duration stays 21.3 ms: 1024 samples at 48 kHz,
  // 4096 at 192 kHz, 8192 at 384 kHz.
  const std::size_t input = p.input_block_len();
  state.SetLabel(kProfileNames[state.range(0)]);
  const auto src = source(input * 8, rate);
  std::vector<Iq> buf(input);
  std::size_t pos = 0;
  for (auto _ : state) {
    // pos moves by whole blocks through the eight in src and then wraps, so the copy stays in
    // range.
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(pos), input, buf.begin());
    pos = (pos + input) % src.size();
    benchmark::DoNotOptimize(p.process(buf));
  }
  // Signal seconds per elapsed second, turned over by kInvert: 2.13 ms spent on a 21.3 ms block
  // gives 0.1, a tenth of a core.
  state.counters["rt_fraction"] = benchmark::Counter(
      static_cast<double>(input) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RxPipeline)->ArgsProduct({{0, 1, 2}, {48000, 192000, 384000}});

void BM_TxPipeline(benchmark::State& state) {
  tamrix::radio::RadioState radio =
      tamrix::radio::RadioState::create(tamrix::protocol::HpsdrBoard::Hermes, tamrix::protocol::HpsdrProtocol::Protocol1, 1);
  radio.dsp_profile = profile_of(state.range(0));
  auto p = tamrix::radio::rebuild_tx_pipeline(radio, 1024);
  state.SetLabel(kProfileNames[state.range(0)]);
  std::vector<Iq> mic(1024 * 8);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = {0.3 * std::sin(2.0 * 3.141592653589793 * 700.0 * i / 48000.0), 0.0};
  std::vector<Iq> buf(1024);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(pos), 1024, buf.begin());
    pos = (pos + 1024) % mic.size();
    // The result replaces the input in buf, so the copy above has to refill it on each pass.
    p.process(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["rt_fraction"] = benchmark::Counter(
      1024.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TxPipeline)->DenseRange(0, 3);

void BM_FftwAnchor(benchmark::State& state) {
  constexpr int kN = 2048;
  auto* buf = fftw_alloc_complex(kN);
  // FFTW_ESTIMATE picks a plan without trial transforms, which keeps setup short. Input and output
  // are the same array, so both directions run in place.
  fftw_plan fwd = fftw_plan_dft_1d(kN, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_plan inv = fftw_plan_dft_1d(kN, buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
  for (int i = 0; i < kN; ++i) buf[i][0] = buf[i][1] = 1e-3 * i;
  for (auto _ : state) {
    fftw_execute(fwd);
    fftw_execute(inv);
    benchmark::DoNotOptimize(buf[0][0]);
  }
  // Only 1024 of the 2048 points count as new signal, which puts this row on the same 21.3 ms base
  // as the pipeline rows.
  state.counters["rt_fraction"] = benchmark::Counter(
      1024.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  fftw_destroy_plan(fwd);
  fftw_destroy_plan(inv);
  fftw_free(buf);
}
BENCHMARK(BM_FftwAnchor);

}  // namespace
