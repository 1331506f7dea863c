// The whole receive path of one radio as its run loop does it per link item (63 IQ samples per
// subframe): panadapter thinning and FFT, receive blocks through the pipeline, meters and load,
// and stereo audio into a playback ring. "rt_fraction" is the share of one core that real-time
// operation needs. The anchor row is a packaged chain doing the least of that work: liquid-dsp's
// mix-down, decimating FIR to 48 kHz (a 2 kHz transition at 60 dB, as a typical
// frequency-translating filter is designed), AGC and AM/SSB demodulator.
#include <benchmark/benchmark.h>
#include <liquid/liquid.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "run/loop.hpp"
#include "tamrix/radio/radio.hpp"

namespace {

using tamrix::radio::Iq;
using tamrix::types::Mode;

constexpr std::size_t kItem = 63;

std::vector<Iq> source(std::size_t n, double rate) {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1e-3);
  std::vector<Iq> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::polar(0.01, 2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / rate) +
           Iq(noise(rng), noise(rng));
  return v;
}

Mode mode_of(long code) { return code == 0 ? Mode::USB : Mode::AM; }

void BM_RadioReceivePath(benchmark::State& state) {
  const Mode mode = mode_of(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  tamrix::protocol::DiscoveredDevice device;
  device.board = tamrix::protocol::HpsdrBoard::Hermes;
  device.receivers = 1;
  auto radio = std::move(tamrix::radio::Radio::create(device)).value();
  radio.state.sample_rate = rate;
  radio.state.receivers[0].mode = mode;
  auto events = std::move(radio.take_event_rx()).value();
  auto frames = std::move(radio.take_rx_spectrum_rx()).value();
  namespace rd = tamrix::radio::run_detail;
  rd::RunLoop loop(radio, tamrix::radio::RunOptions{});
  loop.rx_acc.emplace(loop.rx_input_block);
  loop.rx_spectrum_acc.emplace(rd::kSpectrumFft);
  loop.spectrum_decimation = std::max<std::uint32_t>(1, rate / 48'000);
  auto [writer, reader] = tamrix::audio::make_ring<float>(tamrix::audio::sample_ring_capacity(48'000, 2));
  loop.playback = std::move(writer);
  std::vector<float> drain(4096);

  const auto src = source(kItem * 4096, rate);
  std::size_t pos = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    rd::on_iq_block(loop, std::span<const Iq>(src.data() + pos, kItem));
    pos = (pos + kItem) % src.size();
    if (++count % 256 != 0) continue;
    // What the window and the sound card would take (a 4 k queue frame holds 64 frames).
    state.PauseTiming();
    while (reader.pop(drain) != 0) {
    }
    while (events.try_recv().ok()) {
    }
    while (frames.try_recv().ok()) {
    }
    state.ResumeTiming();
  }
  state.SetLabel(mode == Mode::USB ? "USB" : "AM");
  state.counters["rt_fraction"] = benchmark::Counter(
      static_cast<double>(kItem) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RadioReceivePath)->ArgsProduct({{0, 1}, {384'000, 1'536'000}})->Unit(benchmark::kMicrosecond);

void BM_LiquidReceiveAnchor(benchmark::State& state) {
  const bool usb = state.range(0) == 0;
  const auto rate = static_cast<unsigned>(state.range(1));
  const unsigned decim = rate / 48'000;
  const float df = 2000.0f / static_cast<float>(rate);
  const unsigned taps = static_cast<unsigned>(estimate_req_filter_len(df, 60.0f)) | 1u;
  std::vector<float> h(taps);
  liquid_firdes_kaiser(taps, 5000.0f / static_cast<float>(rate), 60.0f, 0.0f, h.data());
  firdecim_crcf decimator = firdecim_crcf_create(decim, h.data(), taps);
  nco_crcf nco = nco_crcf_create(LIQUID_NCO);
  nco_crcf_set_frequency(nco, 2.0f * static_cast<float>(M_PI) * 1500.0f / static_cast<float>(rate));
  agc_crcf agc = agc_crcf_create();
  agc_crcf_set_bandwidth(agc, 1e-3f);
  ampmodem demod = ampmodem_create(1.0f, usb ? LIQUID_AMPMODEM_USB : LIQUID_AMPMODEM_DSB, usb ? 1 : 0);

  const std::size_t out = 1024;
  const std::size_t in = out * decim;
  const auto src64 = source(in * 4, rate);
  std::vector<liquid_float_complex> src(src64.size());
  for (std::size_t i = 0; i < src.size(); ++i)
    src[i] = liquid_float_complex(static_cast<float>(src64[i].real()), static_cast<float>(src64[i].imag()));
  std::vector<liquid_float_complex> mixed(in), base(out), levelled(out);
  std::vector<float> audio(out);
  std::size_t pos = 0;
  for (auto _ : state) {
    nco_crcf_mix_block_down(nco, src.data() + pos, mixed.data(), static_cast<unsigned>(in));
    firdecim_crcf_execute_block(decimator, mixed.data(), static_cast<unsigned>(out), base.data());
    agc_crcf_execute_block(agc, base.data(), static_cast<unsigned>(out), levelled.data());
    ampmodem_demodulate_block(demod, levelled.data(), static_cast<unsigned>(out), audio.data());
    benchmark::DoNotOptimize(audio.data());
    pos = (pos + in) % src.size();
  }
  state.SetLabel(std::string(usb ? "USB" : "AM") + " taps=" + std::to_string(taps));
  state.counters["rt_fraction"] = benchmark::Counter(
      static_cast<double>(in) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ampmodem_destroy(demod);
  agc_crcf_destroy(agc);
  nco_crcf_destroy(nco);
  firdecim_crcf_destroy(decimator);
}

BENCHMARK(BM_LiquidReceiveAnchor)->ArgsProduct({{0, 1}, {384'000, 1'536'000}})->Unit(benchmark::kMicrosecond);

}  // namespace
