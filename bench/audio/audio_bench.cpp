// Cost of one sound-card period in the playback and capture callbacks.
#include <benchmark/benchmark.h>

#include <vector>

#include "tamrix/audio/capture_adapt.hpp"
#include "tamrix/audio/playback.hpp"

namespace {

using namespace tamrix::audio;

// 48 kHz stereo, 256-frame periods, ring kept full, optionally with a keyed sidetone.
void BM_PlaybackPeriod(benchmark::State& st) {
  const bool with_tone = st.range(0) != 0;
  auto [writer, reader] = make_ring<float>(sample_ring_capacity(48000, 2));
  std::shared_ptr<Sidetone> tone;
  if (with_tone) tone = Sidetone::create(600.0, 0.5f);
  PlaybackState state(48000, 2, tone, false, reader);
  if (tone) tone->push_key(0, true);
  std::vector<float> feed(512, 0.1f), out(512);
  for (auto _ : st) {
    writer.push(std::span<const float>(feed));
    playback_callback(state, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * 256);
}
BENCHMARK(BM_PlaybackPeriod)->Arg(0)->Arg(1);

// 44.1 kHz stereo device presented as 48 kHz mono: averaging and rate conversion per period.
void BM_CapturePeriodAveragedResampled(benchmark::State& st) {
  auto adapter = CaptureAdapter::create(44100, 2, 48000, 1);
  auto [writer, reader] = make_ring<float>(38400);
  CaptureState state{std::move(**adapter), writer, std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::vector<float> in(441 * 2, 0.1f), sink(4096);
  for (auto _ : st) {
    capture_callback(state, in);
    reader.pop(std::span<float>(sink));
  }
  st.SetItemsProcessed(st.iterations() * 441);
}
BENCHMARK(BM_CapturePeriodAveragedResampled);

}  // namespace
