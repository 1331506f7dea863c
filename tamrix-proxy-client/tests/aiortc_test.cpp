// The far side on an independent WebRTC stack: Debian's aiortc running a proxy stand-in, the
// offer and answer exchanged over its pipes. Candidates on 127.0.0.1 only on both sides.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "aiortc_peer.hpp"
#include "tamrix/base/log.hpp"
#include "frames.hpp"
#include "tamrix/proxy_client/session_task.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
namespace pt = tamrix::proxy_protocol::test;

namespace {

using test::AiortcProxy;

std::string hex(const pt::Frame& f) {
  std::string s;
  for (auto b : f) s += fmt::format("{:02x}", b);
  return s;
}

// Ends the run with the test's name once it has outlived its limit, teardown included: a stalled
// link would otherwise hold CI for the minutes the SCTP stack takes to give up.
struct Watchdog {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread th;
  explicit Watchdog(std::chrono::seconds limit)
      : th([this, limit] {
          std::unique_lock lock(m);
          if (cv.wait_for(lock, limit, [this] { return done; })) return;
          const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
          std::fprintf(stderr, "%s.%s: no end within %llds: the link stalled\n", info ? info->test_suite_name() : "?",
                       info ? info->name() : "?", static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::abort();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    th.join();
  }
};

// A console line that the stand-in relays as this frame on the media channel.
std::string relayed(const pt::Frame& f) { return "media:" + hex(f); }
// Numbered events, so that loss and order show.
std::string frequency_event(std::uint64_t n) { return relayed(pt::Builder(0xA3).u8(4).u8(0).le(n)); }

struct AiortcLink : ::testing::Test {
  Watchdog watchdog{60s};  // first: it outlives the rest
  runtime::Runtime rt = [] {
    auto r = runtime::Runtime::create();
    TAMRIX_CHECK(r.ok(), "runtime");
    return std::move(r).value();
  }();
  AiortcProxy proxy;
  Transport t;

  void SetUp() override {
    auto built = build_peer_connection({}, TransportOptions{{"127.0.0.1"}, 10000ms});
    ASSERT_TRUE(built.ok());
    t = std::move(built).value();
    auto offer = rt.handle().spawn(create_offer_and_gather(t)).join_for(15s);
    ASSERT_TRUE(offer.ok() && offer.value().ok());
    // What the console takes is announced: a peer has no reason to send more.
    EXPECT_NE(offer.value().value().find("a=max-message-size:65536\r\n"), std::string::npos);
    const std::string answer = proxy.answer(offer.value().value());
    ASSERT_NE(answer.find("m=application"), std::string::npos) << answer;
    auto applied = rt.handle().spawn(apply_answer(t, answer)).join_for(10s);
    ASSERT_TRUE(applied.ok() && applied.value().ok());
    auto open = rt.handle().spawn(wait_channels_open(std::move(t), 10000ms)).join_for(25s);
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(open.value().ok()) << display(open.value().error());
    t = std::move(open).value().value();
  }

  struct Session {
    runtime::Receiver<ProxyEvent> events;
    runtime::Receiver<spectrum::SpectrumFrame> spectrum;
    runtime::Receiver<AudioBlock> audio, audio_second;
    std::shared_ptr<std::atomic<std::uint32_t>> rtt = std::make_shared<std::atomic<std::uint32_t>>(0);
    runtime::TaskHandle<void> task;
  };
  Session start(std::chrono::milliseconds silence, std::size_t audio_cap = kAudioCapacity) {
    Session s;
    auto [etx, erx] = runtime::Channel<ProxyEvent>::bounded(kEventCapacity);
    auto [stx, srx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumCapacity);
    auto [atx, arx] = runtime::Channel<AudioBlock>::bounded(audio_cap);
    auto [a2tx, a2rx] = runtime::Channel<AudioBlock>::bounded(kAudioCapacity);
    s.events = std::move(erx);
    s.spectrum = std::move(srx);
    s.audio = std::move(arx);
    s.audio_second = std::move(a2rx);
    SessionSinks sinks{std::move(etx), std::move(stx), std::move(atx), std::move(a2tx),
                       std::chrono::steady_clock::now(), s.rtt, silence};
    s.task = rt.handle().spawn(session_task(std::move(incoming(t)), std::move(sinks)));
    return s;
  }
};

}  // namespace

TEST_F(AiortcLink, EchoAndFramesBecomeEvents) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_control_text(t, fmt::format("echo {}", i)).ok());
  for (int i = 0; i < 20; ++i) {
    auto m = incoming(t).recv_for(10s);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::get<IncomingText>(m.value()).text, fmt::format("echo {}", i));
  }
  // Media from the console reaches aiortc and comes back unchanged.
  const std::vector<std::uint8_t> up = {0xB0, 1, 2, 3};
  ASSERT_TRUE(send_media_bytes(t, up).ok());
  auto back = incoming(t).recv_for(10s);
  ASSERT_TRUE(back.ok());
  auto b = std::get<IncomingBinary>(back.value()).data.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), up);

  Session s = start(0ms);
  ASSERT_TRUE(send_control_text(t, "media:" + hex(pt::Builder(0xA3).u8(0).u8(1))).ok());
  ASSERT_TRUE(send_control_text(t, "media:" + hex(pt::audio(0, 2, {1, 0, 2, 0}))).ok());
  ASSERT_TRUE(send_control_text(t, "media:" + hex(pt::spectrum(0, 3, {1, 2, 3}))).ok());
  ASSERT_TRUE(send_control_text(t, "media:" + hex(pt::compact(3, 0, {0x80, 0, 0x7F}))).ok());
  auto e1 = s.events.recv_for(10s);
  ASSERT_TRUE(e1.ok());
  EXPECT_TRUE(std::holds_alternative<proxy_event::Ptt>(e1.value()));
  auto e2 = s.events.recv_for(10s);
  ASSERT_TRUE(e2.ok());
  EXPECT_TRUE(std::holds_alternative<proxy_event::CompactSpectrum>(e2.value()));
  EXPECT_EQ(s.audio.recv_for(5s).value().size(), 2u);
  EXPECT_EQ(s.spectrum.recv_for(5s).value().bins.size(), 3u);
}

// A peer that ignores the announced limit: the stack hands its 66,011-byte message over as a
// 66,000-byte piece and the rest, which holds a whole retune frame. Neither piece is decoded,
// the next message is; an empty message is a decode error, not text.
TEST_F(AiortcLink, AMessageInPiecesIsDroppedWholeAndAnEmptyOneIsADecodeError) {
  log::CaptureSink logs("debug");
  Session s = start(0ms);
  ASSERT_TRUE(send_control_text(t, "padded:66000:" + hex(pt::Builder(0xA3).u8(4).u8(0).le(std::uint64_t{14'000'000}))).ok());
  ASSERT_TRUE(send_control_text(t, frequency_event(7)).ok());
  auto e = s.events.recv_for(10s);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(std::holds_alternative<proxy_event::RxFrequency>(e.value()));
  EXPECT_EQ(std::get<proxy_event::RxFrequency>(e.value()).hz, 7u);
  EXPECT_EQ(logs.count("a message over 65536 bytes on tamrix-media dropped whole"), 1u);

  ASSERT_TRUE(send_control_text(t, "media:").ok());
  ASSERT_TRUE(send_control_text(t, frequency_event(8)).ok());
  e = s.events.recv_for(10s);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(std::holds_alternative<proxy_event::RxFrequency>(e.value()));
  EXPECT_EQ(std::get<proxy_event::RxFrequency>(e.value()).hz, 8u);
  EXPECT_TRUE(logs.contains("frame decode: frame too short: need 1 bytes, got 0"));
  EXPECT_FALSE(logs.contains("unexpected text on media channel"));
}

namespace {

// Five times the audio queue with 100 numbered events among it; `pause` runs after line `at`.
void flood(const Transport& t, int at = -1, const std::function<void()>& pause = {}) {
  const std::string line = relayed(pt::audio(0, 480, pt::Frame(960, 0)));
  for (int i = 0; i < 2500; ++i) {
    ASSERT_TRUE(send_control_text(t, line).ok());
    if (i % 25 == 0) {
      ASSERT_TRUE(send_control_text(t, frequency_event(static_cast<std::uint64_t>(i / 25))).ok());
    }
    if (i == at) pause();
  }
}

// The numbers of the events that arrived, until 100 have or none came for `gap`.
std::vector<std::uint64_t> numbered_events(runtime::Receiver<ProxyEvent>& events, std::chrono::milliseconds gap) {
  std::vector<std::uint64_t> got;
  while (got.size() < 100) {
    auto e = events.recv_for(gap);
    if (!e.ok()) break;
    if (const auto* f = std::get_if<proxy_event::RxFrequency>(&e.value())) got.push_back(f->hz);
  }
  return got;
}

void expect_in_order(const std::vector<std::uint64_t>& got) {
  // The media channel may lose frames (no retransmission), never reorder or repeat them.
  EXPECT_GE(got.size(), 90u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << "at " << i;
}

}  // namespace

TEST_F(AiortcLink, AudioFloodWithStalledConsumerDropsAudioOnly) {
  Session s = start(0ms);
  flood(t);
  if (HasFatalFailure()) return;
  expect_in_order(numbered_events(s.events, 3s));
  std::this_thread::sleep_for(500ms);  // let the tail of the flood through
  std::size_t blocks = 0;
  while (s.audio.try_recv()) ++blocks;
  // Nobody read audio: the queue filled and the rest was dropped (a few may land while draining).
  EXPECT_GE(blocks, kAudioCapacity);
  EXPECT_LT(blocks, 2 * kAudioCapacity);
}

TEST_F(AiortcLink, StandInFrozenMidFloodCatchesUp) {
  Session s = start(0ms);
  // A second without CPU in the middle: the sends queue up, the window fills, then all resumes.
  flood(t, 1250, [&] {
    kill(proxy.pid, SIGSTOP);
    std::this_thread::sleep_for(1s);
    kill(proxy.pid, SIGCONT);
  });
  if (HasFatalFailure()) return;
  expect_in_order(numbered_events(s.events, 5s));
  ASSERT_TRUE(send_control_text(t, "pong:0").ok());  // echoed back on the control channel
  for (int i = 0; i < 500 && s.rtt->load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(s.rtt->load(), 0u) << "the control channel carries nothing after the freeze";
  std::size_t blocks = 0;
  while (s.audio.try_recv()) ++blocks;
  EXPECT_GE(blocks, kAudioCapacity);
  EXPECT_LT(blocks, 2 * kAudioCapacity);
}

TEST_F(AiortcLink, CloseEndsWhileTheFarSideTakesNoData) {
  kill(proxy.pid, SIGSTOP);
  // Far more than the far side's window: the stack is left waiting to send the rest.
  const std::string line = relayed(pt::audio(0, 480, pt::Frame(960, 0)));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(send_control_text(t, line).ok());
  std::this_thread::sleep_for(500ms);
  auto closed = std::async(std::launch::async, [this] { close(t); });
  const bool ended = closed.wait_for(10s) == std::future_status::ready;
  kill(proxy.pid, SIGCONT);
  ASSERT_TRUE(ended) << "closing waits for a far side that takes no data";
  EXPECT_FALSE(is_open(t));
}

TEST_F(AiortcLink, FarCloseIsSeen) {
  ASSERT_TRUE(send_control_text(t, "close").ok());
  for (int i = 0; i < 500 && is_open(t); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_open(t));
}

TEST_F(AiortcLink, KilledOrFrozenProxyEndsTheSessionBySilence) {
  for (int sig : {SIGKILL, SIGSTOP}) {
    if (sig == SIGSTOP) {
      SetUp();
      if (HasFatalFailure()) return;
    }
    Session s = start(800ms);
    ASSERT_TRUE(send_control_text(t, "pong:0").ok());  // echoed back: a live heartbeat
    std::this_thread::sleep_for(300ms);
    kill(proxy.pid, sig);
    auto e = s.events.recv_for(10s);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(std::holds_alternative<proxy_event::LinkLost>(e.value())) << e.value().index();
    if (sig == SIGSTOP) kill(proxy.pid, SIGCONT);
    if (sig == SIGKILL) {
      waitpid(proxy.pid, nullptr, 0);
      proxy.pid = -1;
      proxy.~AiortcProxy();
      new (&proxy) AiortcProxy();
    }
  }
}
