// RtlSdrRadio::process_block on the dongle's own block sizes: 32,768 samples at 2.4 MS/s
// (integer down-converter) and 24,576 at 2.048 MS/s (rational resampler), spectrum, meter and
// pipeline included. "rt_fraction" is the share of one core that real-time operation needs.
// The anchor does the same front-end work with packaged code: liquid-dsp's multi-stage
// resampler to 48 kHz and a bare FFTW 4096-point transform for every frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>  // before liquid.h: its complex type becomes std::complex<float>
#include <memory>
#include <random>
#include <vector>

#include <fftw3.h>
#include <liquid/liquid.h>

#include "tamrix/radio/rtlsdr.hpp"

namespace {

using Iq = std::complex<double>;

// Only the rate is read: the benchmark feeds the blocks itself.
class RateOnly final : public tamrix::radio::RtlSource {
 public:
  explicit RateOnly(std::uint32_t rate) : rate_(rate) {}
  std::uint32_t sample_rate() const override { return rate_; }
  tamrix::Result<void, tamrix::radio::RtlError> retune(std::uint32_t) override { return {}; }
  tamrix::Result<void, tamrix::radio::RtlError> set_gain(std::optional<std::int32_t>) override { return {}; }
  tamrix::Result<std::size_t, tamrix::radio::RtlError> read_block(tamrix::radio::IqBuffer&) override { return std::size_t{0}; }

 private:
  std::uint32_t rate_;
};

std::vector<Iq> dongle_signal(std::size_t n, double rate) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-2, 2);
  std::vector<Iq> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Iq tone = std::polar(40.0, 2.0 * 3.141592653589793 * 25'000.0 * static_cast<double>(i) / rate);
    v[i] = {(std::round(127.5 + tone.real()) + noise(rng) - 127.5) / 127.5,
            (std::round(127.5 + tone.imag()) + noise(rng) - 127.5) / 127.5};
  }
  return v;
}

std::size_t block_of(std::uint32_t rate) { return rate == 2'400'000 ? 32'768 : 24'576; }

void BM_RtlReceivePath(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t block = block_of(rate);
  tamrix::radio::RtlRadioParams params;
  auto radio = tamrix::radio::RtlSdrRadio::create(std::make_unique<RateOnly>(rate), params);
  radio.build_receive_path();
  const auto src = dongle_signal(block * 8, rate);
  std::size_t k = 0;
  for (auto _ : state) {
    radio.process_block(std::span<const Iq>(src.data() + (k % 8) * block, block));
    ++k;
    // The queues are not drained by anyone: empty them so every send stays the same work.
    while (radio.event_rx->try_recv()) {
    }
    while (radio.spectrum_rx->try_recv()) {
    }
  }
  state.SetLabel(rate % 48'000 == 0 ? "Ddc" : "IqResampler");
  state.counters["rt_fraction"] = benchmark::Counter(
      static_cast<double>(block) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RtlReceivePath)->Arg(2'400'000)->Arg(2'048'000)->Unit(benchmark::kMicrosecond);

void BM_AnchorLiquidResampleFftw(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t block = block_of(rate);
  const std::uint32_t stride = std::max<std::uint32_t>(1, rate / 81'920);
  msresamp_crcf q = msresamp_crcf_create(48'000.0f / static_cast<float>(rate), 60.0f);
  const auto src64 = dongle_signal(block * 8, rate);
  std::vector<liquid_float_complex> src(src64.size());
  for (std::size_t i = 0; i < src.size(); ++i)
    src[i] = {static_cast<float>(src64[i].real()), static_cast<float>(src64[i].imag())};
  std::vector<liquid_float_complex> out(block);
  auto* fft_in = fftw_alloc_complex(4096);
  fftw_plan plan = fftw_plan_dft_1d(4096, fft_in, fft_in, FFTW_FORWARD, FFTW_ESTIMATE);
  std::size_t k = 0, spectrum_blocks = 0;
  for (auto _ : state) {
    liquid_float_complex* in = src.data() + (k % 8) * block;
    unsigned written = 0;
    msresamp_crcf_execute(q, in, static_cast<unsigned>(block), out.data(), &written);
    benchmark::DoNotOptimize(written);
    for (std::size_t s = 0; s + 4096 <= block; s += 4096) {
      if (++spectrum_blocks % stride != 0) continue;
      for (std::size_t j = 0; j < 4096; ++j) {
        fft_in[j][0] = in[s + j].real();
        fft_in[j][1] = in[s + j].imag();
      }
      fftw_execute(plan);
      benchmark::DoNotOptimize(fft_in[0][0]);
    }
    ++k;
  }
  fftw_destroy_plan(plan);
  fftw_free(fft_in);
  msresamp_crcf_destroy(q);
  state.counters["rt_fraction"] = benchmark::Counter(
      static_cast<double>(block) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnchorLiquidResampleFftw)->Arg(2'400'000)->Arg(2'048'000)->Unit(benchmark::kMicrosecond);

}  // namespace
