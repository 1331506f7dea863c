// The dispatcher fed straight through its incoming queue: no WebRTC here.
#include <gtest/gtest.h>

#include <thread>

#include "frames.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/proxy_client/session_task.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
namespace pt = tamrix::proxy_protocol::test;

namespace {

// Runs session_task on a real runtime with plain bounded channels around it, and checks which
// queue each message comes out of. Dispatcher holds the outer ends: a test pushes texts and frames
// into `in`, and finish() closes that queue, joins the task and drains the events. The audio and
// spectrum queues stay readable after that, so their contents can be counted once the task is
// done. The round-trip value is shared with the task and starts at 7, a marker that shows whether
// a pong has written it.
struct Dispatcher {
  runtime::Runtime rt = [] {
    auto r = runtime::Runtime::create();
    TAMRIX_CHECK(r.ok(), "runtime");
    return std::move(r).value();
  }();
  runtime::Sender<IncomingMessage> in;
  runtime::Receiver<ProxyEvent> events;
  runtime::Receiver<spectrum::SpectrumFrame> spectrum;
  runtime::Receiver<AudioBlock> audio, audio_second;
  std::shared_ptr<std::atomic<std::uint32_t>> rtt = std::make_shared<std::atomic<std::uint32_t>>(7);
  runtime::TaskHandle<void> task;

  // `start` is the zero point of the millisecond stamps in pongs, so a test that puts it 100 ms in
  // the past gets a round trip it can predict.
  explicit Dispatcher(std::chrono::milliseconds silence = 0ms, std::chrono::steady_clock::time_point start =
                                                                    std::chrono::steady_clock::now()) {
    auto [itx, irx] = runtime::Channel<IncomingMessage>::bounded(kIncomingCapacity);
    auto [etx, erx] = runtime::Channel<ProxyEvent>::bounded(kEventCapacity);
    auto [stx, srx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumCapacity);
    auto [atx, arx] = runtime::Channel<AudioBlock>::bounded(kAudioCapacity);
    auto [a2tx, a2rx] = runtime::Channel<AudioBlock>::bounded(kAudioCapacity);
    in = std::move(itx);
    events = std::move(erx);
    spectrum = std::move(srx);
    audio = std::move(arx);
    audio_second = std::move(a2rx);
    SessionSinks s{std::move(etx), std::move(stx), std::move(atx), std::move(a2tx), start, rtt, silence};
    task = rt.handle().spawn(session_task(std::move(irx), std::move(s)));
  }
  void text(std::string t) { ASSERT_TRUE(in.try_send(IncomingText{std::move(t)}).ok()); }
  void frame(std::span<const std::uint8_t> f) { ASSERT_TRUE(in.try_send(IncomingBinary{SharedBytes::copy_of(f)}).ok()); }
  // Ends the session and gives every event it sent.
  std::vector<ProxyEvent> finish() {
    in = {};
    // The task returns because its incoming queue has just closed. The join comes before the
    // drain, or events sent late would be missed.
    EXPECT_TRUE(task.join_for(5s).ok());
    std::vector<ProxyEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(e).value());
    return out;
  }
};

}  // namespace

TEST(SessionTask, PongSetsRoundTripOtherTextIsLogged) {
  log::CaptureSink logs("debug");
  Dispatcher d(0ms, std::chrono::steady_clock::now() - 100ms);
  // No digits, a bare sign, a minus, a trailing letter, and a number above the 64-bit range: each
  // must be refused whole, not read up to the bad character.
  for (const char* bad : {"pong:", "pong:+", "pong:-", "pong:-5", "pong:12a", "pong:99999999999999999999"}) d.text(bad);
  d.text("ping:5");
  auto ev = d.finish();
  EXPECT_EQ(d.rtt->load(), 7u);  // unchanged by every malformed pong
  EXPECT_EQ(logs.count("proxy text: ping:5"), 1u);
  // One entry in total, so the bad pongs are dropped without a log line even at debug level.
  EXPECT_EQ(logs.entries().size(), 1u);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proxy_event::LinkLost>(ev[0]));

  Dispatcher e(0ms, std::chrono::steady_clock::now() - 100ms);
  // A leading plus is accepted. The session is at least 100 ms old and the stamp is 40, so the
  // round trip is 60 ms or more.
  e.text("pong:+40");
  e.finish();
  EXPECT_GE(e.rtt->load(), 60u);
  EXPECT_LT(e.rtt->load(), 2000u);
  Dispatcher f(0ms, std::chrono::steady_clock::now() - 100ms);
  // This stamp lies far ahead of the session's clock. The difference must stop at 0, not wrap
  // round to a huge unsigned value.
  f.text("pong:500000");
  f.finish();
  EXPECT_EQ(f.rtt->load(), 0u);
}

TEST(SessionTask, FramesGoToTheirQueuesAndErrorsToTheLog) {
  log::CaptureSink logs("debug");
  Dispatcher d;
  // Four bytes are two 16-bit samples, hence the block size of 2 expected from both audio queues.
  const pt::Frame pcm = {0x10, 0x00, 0x20, 0x00};
  d.frame(pt::audio(0, 2, pcm));
  d.frame(pt::audio(0, 2, pcm, 0xA6));
  d.frame(pt::spectrum(0, 3, {1, 2, 3}));
  d.frame(pt::spectrum(0, 3, {1, 2, 3}, 0xA5));
  d.frame(pt::compact(3, 0, {0x80, 0x00, 0x7F}));
  d.frame(pt::Builder(0xA3).u8(0).u8(1));  // PTT on
  struct Bad {
    pt::Frame f;
    const char* log;
  };
  const Bad bad[] = {
      {{}, "frame decode: frame too short: need 1 bytes, got 0"},
      {{0xA2}, "frame decode: frame too short: need 2 bytes, got 1"},
      {pt::Builder(0xA2).u8(0).fill(18), "frame decode: frame too short: need 24 bytes, got 18"},
      {pt::Builder(0xA2).u8(3).fill(30), "unknown frame tag 0xA2"},
      {pt::compact(5000, 0, {}), "frame decode: spectrum DEFLATE bin-count mismatch: got 5000, header said 4096"},
      {pt::compact(10, 0, pt::Frame(9, 1)), "frame decode: spectrum DEFLATE bin-count mismatch: got 9, header said 10"},
      {pt::compact(4096, 1, pt::deflate_raw(pt::Frame(5000, 1))), "spectrum deflate error: "},
      {pt::Builder(0xA3).u8(8).fill(8), "unknown frame tag 0xA3"},
      {{0xB0, 1, 2}, "unknown frame tag 0xB0"},
      {{0x00}, "unknown frame tag 0x00"},
      {pt::Builder(0xA1).fill(65536), "frame decode: "},  // over 64 KiB: dropped before decoding
  };
  // The bad frames go in one after another, and every message is looked for below, so one failed
  // frame must not stop the next from being handled.
  for (const Bad& b : bad) d.frame(b.f);
  auto ev = d.finish();

  ASSERT_EQ(ev.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<proxy_event::SecondSpectrum>(ev[0]));
  ASSERT_TRUE(std::holds_alternative<proxy_event::CompactSpectrum>(ev[1]));
  // Each byte is one signed bin: 0x80 is -128, 0x00 is 0 and 0x7F is 127.
  EXPECT_EQ(std::get<proxy_event::CompactSpectrum>(ev[1]).frame.bins, (std::vector<float>{-128.0f, 0.0f, 127.0f}));
  ASSERT_TRUE(std::holds_alternative<proxy_event::Ptt>(ev[2]));
  EXPECT_TRUE(std::get<proxy_event::Ptt>(ev[2]).on);
  EXPECT_TRUE(std::holds_alternative<proxy_event::LinkLost>(ev[3]));
  // Pins the position of LinkLost in the variant. An alternative added before it shifts the index
  // and fails here.
  EXPECT_EQ(ev[3].index(), 23u);

  EXPECT_EQ(d.audio.try_recv().value().size(), 2u);
  EXPECT_EQ(d.audio_second.try_recv().value().size(), 2u);
  EXPECT_EQ(d.spectrum.try_recv().value().bins.size(), 3u);
  for (const Bad& b : bad) EXPECT_TRUE(logs.contains(b.log)) << b.log;
  // The queues close with the task.
  EXPECT_EQ(d.audio.try_recv().error(), runtime::TryRecvError::Closed);
}

TEST(SessionTask, StalledAudioDropsAudioButEveryEventArrives) {
  Dispatcher d;
  const pt::Frame pcm(2 * 480, 0);
  // Feeding needs its own thread: the incoming queue is bounded, so the sender has to wait and
  // retry while this thread reads events.
  auto sender = std::thread([&] {
    for (int i = 0; i < 10000; ++i) {
      auto f = pt::audio(0, 480, pcm);
      while (!d.in.try_send(IncomingBinary{SharedBytes::copy_of(f)}).ok()) std::this_thread::sleep_for(100us);
      // A PTT frame follows every 20th block, 10000 / 20 = 500 in all. On is sent at i = 0, 40, 80
      // and off at 20, 60, so they alternate, starting with on.
      if (i % 20 == 0) {
        auto p = IncomingBinary{SharedBytes::copy_of(pt::Builder(0xA3).u8(0).u8(i % 40 == 0).bytes)};
        while (!d.in.try_send(p).ok()) std::this_thread::sleep_for(100us);
      }
    }
  });
  std::size_t got = 0;
  // Checking on and off by parity proves order as well as count: one lost or swapped event breaks
  // the alternation.
  while (got < 500) {
    auto r = d.events.recv_for(5s);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(std::holds_alternative<proxy_event::Ptt>(r.value()));
    EXPECT_EQ(std::get<proxy_event::Ptt>(r.value()).on, got % 2 == 0);
    ++got;
  }
  sender.join();
  auto rest = d.finish();
  ASSERT_EQ(rest.size(), 1u);
  std::size_t blocks = 0;
  while (d.audio.try_recv()) ++blocks;
  EXPECT_EQ(blocks, kAudioCapacity);  // nobody read audio: the rest was dropped
}

TEST(SessionTask, ProxyThatFallsSilentIsLost) {
  // `in` stays open and nothing follows the one pong, so LinkLost can come only from the 300 ms
  // silence limit. The task must then end by itself.
  Dispatcher d(300ms);
  d.text("pong:0");
  auto r = d.events.recv_for(5s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<proxy_event::LinkLost>(r.value()));
  EXPECT_TRUE(d.task.join_for(5s).ok());
}
