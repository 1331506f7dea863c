// Microphone uplink: the encode cost of one second of 48 kHz audio (50 blocks of 960 samples)
// in each codec, frames handed to a sink that only counts them. Goal: Opus 32 and 64 within
// 1.1x of the bare libopus encoder (the BM_BareOpus rows) on the same samples.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "tamrix/proxy_client/mic_uplink.hpp"

namespace {

using namespace tamrix::proxy_client;
using tamrix::proxy_protocol::ProxyAudioCodec;

constexpr std::size_t kBlock = 960;
constexpr int kBlocksPerSecond = 50;

// One second of speech-band test audio: two tones and a little noise.
const std::vector<float>& one_second() {
  static const std::vector<float> s = [] {
    std::vector<float> v(kBlock * kBlocksPerSecond);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < v.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / 48000.0;
      v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t) +
                                0.01 * (static_cast<double>(x >> 8) / 16777216.0 - 0.5));
    }
    return v;
  }();
  return s;
}

struct CountingSink final : MicFrameSink {
  std::size_t bytes = 0;
  bool send(std::span<const std::uint8_t> f) override {
    bytes += f.size();
    return true;
  }
};

void BM_MicUplink(benchmark::State& state) {
  const auto codec = static_cast<ProxyAudioCodec>(state.range(0));
  const auto& audio = one_second();
  MicUplinkEncoder encoder(codec);
  CountingSink sink;
  const MicPassband usb{150, 2850, 0, false};
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b)
      benchmark::DoNotOptimize(encoder.encode(std::span<const float>(audio.data() + b * kBlock, kBlock), usb, sink));
  }
  state.SetLabel(std::string(tamrix::proxy_protocol::codec_word(codec)));
  state.counters["bytes_per_s"] = static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MicUplink)
    ->ArgName("codec")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMicrosecond);

// The anchor: libopus alone, VoIP, same bit rate, same 20 ms frames.
void BM_BareOpus(benchmark::State& state) {
  const auto& audio = one_second();
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(state.range(0))));
  std::vector<unsigned char> packet(4000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      const int n = opus_encode_float(enc, audio.data() + b * kBlock, static_cast<int>(kBlock), packet.data(),
                                      static_cast<opus_int32>(packet.size()));
      bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  opus_encoder_destroy(enc);
  state.counters["bytes_per_s"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareOpus)->Arg(32000)->Arg(64000)->Unit(benchmark::kMicrosecond);

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The goal's ratio with the machine's drift taken out: each iteration encodes the same second
// with the uplink and with bare libopus back to back. "ratio" is the uplink's CPU time over
// libopus's over the whole run ("ratio") and over the best 20 consecutive seconds ("best20").
void BM_OpusUplinkOverBare(benchmark::State& state) {
  const auto rate = static_cast<opus_int32>(state.range(0));
  const auto& audio = one_second();
  MicUplinkEncoder encoder(rate == 32000 ? ProxyAudioCodec::Opus32 : ProxyAudioCodec::Opus64);
  CountingSink sink;
  int err = 0;
  OpusEncoder* bare = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(bare, OPUS_SET_BITRATE(rate));
  std::vector<unsigned char> packet(4000);
  double ours = 0, theirs = 0, best = 1e9, all_ours = 0, all_theirs = 0;
  int n = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_us();
    for (int b = 0; b < kBlocksPerSecond; ++b)
      benchmark::DoNotOptimize(encoder.encode(std::span<const float>(audio.data() + b * kBlock, kBlock), {}, sink));
    const double t1 = thread_cpu_us();
    for (int b = 0; b < kBlocksPerSecond; ++b)
      benchmark::DoNotOptimize(opus_encode_float(bare, audio.data() + b * kBlock, static_cast<int>(kBlock),
                                                 packet.data(), static_cast<opus_int32>(packet.size())));
    const double t2 = thread_cpu_us();
    ours += t1 - t0;
    theirs += t2 - t1;
    all_ours += t1 - t0;
    all_theirs += t2 - t1;
    if (++n == 20) {
      best = std::min(best, ours / theirs);
      ours = theirs = 0;
      n = 0;
    }
  }
  opus_encoder_destroy(bare);
  state.counters["ratio"] = all_theirs > 0 ? all_ours / all_theirs : 0;
  state.counters["best20"] = best < 1e9 ? best : state.counters["ratio"].value;
}
BENCHMARK(BM_OpusUplinkOverBare)->Arg(32000)->Arg(64000)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
