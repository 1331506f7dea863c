// One second of 48 kHz receive audio through the CW reader (ring, 187.5 analyses of 17 Goertzel
// bins, peaks, channels and their decoders), fed in the 1024-sample blocks the radio sends, with
// two keyed-looking tones in noise so that channels are tracked. The anchor: the same 17 tone
// magnitudes from a bare FFTW real transform of the windowed 512 samples every 256 samples.
// Report the reader's CPU time per second of audio as a share of a 16.7 ms frame, and reader /
// anchor.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "tamrix/gui/cw_reader_front.hpp"

namespace {

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kBlock = 1024;
constexpr double kFrameS = 0.0167;

std::vector<float> one_second() {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> v(kRate);
  for (std::size_t i = 0; i < kRate; ++i) {
    const double t = double(i) / kRate;
    // 20 wpm dits (60 ms) on 700 Hz, a steady 900 Hz carrier.
    const bool key = (i / 2880) % 2 == 0;
    v[i] = noise(rng) + float((key ? 0.3 : 0.0) * std::sin(2 * std::numbers::pi * 700 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * 900 * t));
  }
  return v;
}

void frame_share(benchmark::State& state) {
  state.counters["seconds_of_audio"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("1 s of audio per iteration; share of a frame = time / " + std::to_string(kFrameS) + " s");
}

void BM_CwReaderSecond(benchmark::State& state) {
  const std::vector<float> audio = one_second();
  tamrix::skimmer::CwReader reader(tamrix::types::CwReaderConfig{true, 10, 40, 0.4f});
  for (int warm = 0; warm < 3; ++warm)
    for (std::size_t i = 0; i < kRate; i += kBlock)
      tamrix::gui::cw_reader_push_samples(reader, std::span(audio).subspan(i, std::min(kBlock, kRate - i)));
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRate; i += kBlock)
      tamrix::gui::cw_reader_push_samples(reader, std::span(audio).subspan(i, std::min(kBlock, kRate - i)));
    reader.pieces.clear();
    benchmark::DoNotOptimize(reader.mags.data());
  }
  frame_share(state);
}
BENCHMARK(BM_CwReaderSecond)->Unit(benchmark::kMicrosecond);

// The anchor: ring and hop as the reader, then window, r2c FFT and the magnitudes of the FFT bins
// nearest 250…1050 Hz in 50 Hz steps.
void BM_FftwBinsSecond(benchmark::State& state) {
  constexpr std::size_t N = 512, H = 256, B = 17;
  const std::vector<float> audio = one_second();
  float* in = fftwf_alloc_real(N);
  fftwf_complex* out = fftwf_alloc_complex(N / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(N), in, out, FFTW_ESTIMATE);
  std::vector<float> window(N), ring(N);
  for (std::size_t i = 0; i < N; ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / N));
  std::size_t index[B];
  for (std::size_t b = 0; b < B; ++b) index[b] = std::size_t(std::lround((250.0 + 50.0 * double(b)) * N / kRate));
  float mags[B];
  std::size_t pos = 0, hop = 0;
  for (auto _ : state) {
    for (const float x : audio) {
      ring[pos] = x;
      pos = (pos + 1) % N;
      if (++hop < H) continue;
      hop = 0;
      for (std::size_t i = 0; i < N; ++i) in[i] = ring[(pos + i) % N] * window[i];
      fftwf_execute(plan);
      for (std::size_t b = 0; b < B; ++b)
        mags[b] = std::sqrt(out[index[b]][0] * out[index[b]][0] + out[index[b]][1] * out[index[b]][1]) / N;
      benchmark::DoNotOptimize(mags);
    }
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
  frame_share(state);
}
BENCHMARK(BM_FftwBinsSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
