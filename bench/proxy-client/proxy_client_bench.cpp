// Transport and dispatcher of a remote session. Goal: a full-rate session (48 kHz Opus audio in
// 20 ms frames and 12 spectrum frames/s of 4096 bins) costs <= 2 % of one core in the dispatcher
// and the transport callbacks: BM_DispatchOneSecond's process CPU time per iteration <= 20 ms.
// The echo rows give the loopback latency and rate of each channel (process CPU included).
#include <benchmark/benchmark.h>
#include <opus.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cmath>
#include <thread>

#include "frames.hpp"
#include "loopback_answerer.hpp"
#include "tamrix/proxy_client/session_task.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace {

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
namespace pt = tamrix::proxy_protocol::test;

runtime::Runtime& rt() {
  static runtime::Runtime r = [] {
    auto x = runtime::Runtime::create();
    TAMRIX_CHECK(x.ok(), "runtime");
    return std::move(x).value();
  }();
  return r;
}

// One second of a full-rate session as the proxy sends it.
std::vector<pt::Frame> one_second() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<float> pcm(960);
  std::vector<pt::Frame> out;
  std::vector<std::uint8_t> bins(4096);
  std::uint32_t x = 1;
  for (auto& b : bins) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(static_cast<std::int8_t>(-110 + static_cast<int>(x >> 29)));
  }
  const pt::Frame spec = pt::spectrum(1, 4096, pt::deflate_raw(bins));
  for (int k = 0; k < 50; ++k) {
    for (int i = 0; i < 960; ++i) pcm[i] = 0.3f * std::sin(0.06f * static_cast<float>(k * 960 + i));
    std::vector<std::uint8_t> pkt(1500);
    int n = opus_encode_float(enc, pcm.data(), 960, pkt.data(), static_cast<opus_int32>(pkt.size()));
    pkt.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out.push_back(pt::audio(2, 960, pkt));
    if (k % 4 == 0 && out.size() < 70) out.push_back(spec);
  }
  while (std::count_if(out.begin(), out.end(), [](const pt::Frame& f) { return f[0] == 0xA1; }) < 12)
    out.push_back(spec);
  opus_encoder_destroy(enc);
  return out;
}

void BM_DispatchOneSecond(benchmark::State& state) {
  const auto frames = one_second();
  for (auto _ : state) {
    auto [itx, irx] = runtime::Channel<IncomingMessage>::bounded(kIncomingCapacity);
    auto [etx, erx] = runtime::Channel<ProxyEvent>::bounded(kEventCapacity);
    auto [stx, srx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumCapacity);
    auto [atx, arx] = runtime::Channel<AudioBlock>::bounded(kAudioCapacity);
    auto [a2tx, a2rx] = runtime::Channel<AudioBlock>::bounded(kAudioCapacity);
    for (const auto& f : frames) (void)itx.try_send(IncomingBinary{SharedBytes::copy_of(f)});
    itx = {};
    SessionSinks s{std::move(etx), std::move(stx), std::move(atx), std::move(a2tx), std::chrono::steady_clock::now(),
                   nullptr, 0ms};
    (void)rt().handle().spawn(session_task(std::move(irx), std::move(s))).join_for(10s);
    benchmark::DoNotOptimize(arx.try_recv());
  }
  state.counters["frames"] = static_cast<double>(frames.size());
}
BENCHMARK(BM_DispatchOneSecond)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

struct Link {
  test::Answerer far;  // echoes every message on the channel it came on
  Transport t;
  Link() {
    t = std::move(build_peer_connection({}, TransportOptions{{"127.0.0.1"}, 10000ms})).value();
    auto offer = rt().handle().spawn(create_offer_and_gather(t)).join_for(15s);
    (void)rt().handle().spawn(apply_answer(t, far.answer(std::move(offer).value().value()))).join_for(10s);
    t = std::move(rt().handle().spawn(wait_channels_open(std::move(t), 10000ms)).join_for(25s).value()).value();
  }
};

Link& link() {
  static Link l;
  return l;
}

// Echo of one message at a time: the round trip; half of it is the one-way latency.
template <bool Media>
void BM_EchoOne(benchmark::State& state) {
  Link& l = link();
  const std::vector<std::uint8_t> bin(1024, 0xA1);
  const std::string text(200, 'x');
  for (auto _ : state) {
    if constexpr (Media) (void)send_media_bytes(l.t, bin);
    else (void)send_control_text(l.t, text);
    benchmark::DoNotOptimize(incoming(l.t).recv_for(5s));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoOne<true>)->Name("BM_EchoOne/media_1KiB")->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoOne<false>)->Name("BM_EchoOne/control_200B")->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// Batches of 32 in flight: the message rate each way.
template <bool Media>
void BM_EchoBatch(benchmark::State& state) {
  Link& l = link();
  const std::vector<std::uint8_t> bin(1024, 0xA1);
  const std::string text(200, 'x');
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) {
      if constexpr (Media) (void)send_media_bytes(l.t, bin);
      else (void)send_control_text(l.t, text);
    }
    int got = 0;
    // The media channel may drop: a lost message ends the batch by time-out.
    while (got < 32 && incoming(l.t).recv_for(200ms).ok()) ++got;
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_EchoBatch<true>)->Name("BM_EchoBatch/media_1KiB")->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoBatch<false>)->Name("BM_EchoBatch/control_200B")->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
