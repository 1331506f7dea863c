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

// The far peer: echoes every message on the channel it came on.
struct Echo {
  GstElement* pipe;
  GstElement* w;
  explicit Echo() {
    ensure_glib_loop();
    pipe = gst_pipeline_new(nullptr);
    w = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipe), w);
    g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(w, "ice-agent", &ice, nullptr);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    gst_object_unref(ice);
    g_signal_connect(w, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer) {
                       g_object_ref(ch);
                       g_signal_connect(ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel* c, gchar* s, gpointer) {
                                          gst_webrtc_data_channel_send_string_full(c, s, nullptr);
                                        }), nullptr);
                       g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel* c, GBytes* b, gpointer) {
                                          gst_webrtc_data_channel_send_data_full(c, b, nullptr);
                                        }), nullptr);
                     }), nullptr);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
  }
  std::string answer(const std::string& offer_sdp) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp);
    auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(w, "set-remote-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    p = gst_promise_new();
    g_signal_emit_by_name(w, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* ans = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr);
    gst_promise_unref(p);
    p = gst_promise_new();
    g_signal_emit_by_name(w, "set-local-description", ans, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(ans);
    for (int i = 0; i < 1000; ++i) {
      GstWebRTCICEGatheringState s{};
      g_object_get(w, "ice-gathering-state", &s, nullptr);
      if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
      std::this_thread::sleep_for(10ms);
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(w, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }
};

struct Link {
  Echo far;
  Transport t;
  Link() {
    t = std::move(build_peer_connection({}, TransportOptions{{"127.0.0.1"}, 10000ms})).value();
    auto offer = rt().handle().spawn(create_offer_and_gather(t)).join_for(15s);
    (void)apply_answer(t, far.answer(std::move(offer).value().value()));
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
