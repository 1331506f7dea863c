/*
 * Runs a real keyer thread behind a `KeyerHandle` and checks what its owner sees: event order,
 * sidetone edges, commands and shutdown. Most tests replace the keyer's clock through
 * `options.now`, so keying time advances with clock reads or input waits, while the test thread
 * polls in real time with `eventually`. The thread priority test checks log lines instead.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_inputs.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/keyer/handle.hpp"
#include "tamrix/keyer/keyboard.hpp"
#include "tamrix/keyer/thread_priority.hpp"

using namespace tamrix::keyer;
using namespace tamrix::keyer::testing;
using namespace std::chrono_literals;

namespace {

// Polls in real time, whatever clock the keyer runs on. The predicate runs at least once and
// possibly many times, so one that drains a queue must add to a vector that outlives the call.
template <class Pred>
bool eventually(Pred pred, Duration limit = 10s) {
  const auto end = PaddleClock::now() + limit;
  while (!pred()) {
    if (PaddleClock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<Edge> drain(EdgeRecorder& r) { return r.take(); }

}  // namespace

TEST(KeyerHandle, KeyboardPaddleGivesPttThenKeyDownWithSidetoneDelay2) {
  // A virtual clock that moves 1 ms each time the keyer thread reads it: one tick per pass.
  auto clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  const Instant origin = PaddleClock::now();
  KeyerHandle::Options options;
  // `fetch_add` returns the old value, so the first read gives `origin` itself and the next one
  // `origin` + 1 ms.
  options.now = [clock_ms, origin] { return origin + std::chrono::milliseconds(clock_ms->fetch_add(1)); };
  auto sidetone = std::make_shared<EdgeRecorder>();
  EdgeRecorder& edges = *sidetone;
  auto keyboard = KeyboardPaddle::create();
  auto handle = KeyerHandle::spawn(KeyerConfig{}, std::move(keyboard.input), sidetone, options);
  ASSERT_TRUE(handle.ok());

  keyboard.sender.send(PaddleEvent::DitDown);
  std::vector<KeyerEvent> events;
  ASSERT_TRUE(eventually([&] {
    while (auto e = handle->try_recv_event()) events.push_back(*e);
    return events.size() >= 2;
  }));
  EXPECT_EQ(events[0], KeyerEvent::PttOn);
  EXPECT_EQ(events[1], KeyerEvent::KeyDown);
  ASSERT_TRUE(eventually([&] { return edges.size() >= 1; }));
  const auto first = drain(edges);
  // PTT comes on at tick 1 and the key goes down at tick 2, so the first edge carries 2 ms.
  EXPECT_EQ(first[0].delay_ms, 2u);
  EXPECT_TRUE(first[0].key_down);

  keyboard.sender.send(PaddleEvent::DitUp);
  handle->shutdown();
  EXPECT_FALSE(handle->running());
}

TEST(KeyerHandle, ReleasesSurviveAFullEventQueue) {
  tamrix::log::CaptureSink capture("tamrix_keyer::handle=warn");
  auto time = std::make_shared<VirtualTime>();
  // Dit held for 20 s of keyer time (about 300 events at 18 wpm), then released; the owner reads
  // nothing until the keyer has gone idle again.
  constexpr std::uint64_t kHeld = 20'000, kScript = kHeld + 1'000;
  // One call is 1 ms, so the dit is released at call 20,001. The other 1,000 calls leave room for
  // the last dit (1200 / 18, about 67 ms) and the PTT hang to run out.
  auto input = std::make_unique<ScriptedInput>(time, [](std::uint64_t call) { return std::pair{call <= kHeld, false}; },
                                               kScript);
  KeyerHandle::Options options;
  options.now = [time] { return time->now(); };
  auto sidetone = std::make_shared<EdgeRecorder>();
  EdgeRecorder& edges = *sidetone;
  auto handle = KeyerHandle::spawn(KeyerConfig{}, std::move(input), sidetone, options);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(eventually([&] { return time->calls.load() > kScript; }, 60s));

  std::vector<KeyerEvent> events;
  while (auto e = handle->try_recv_event()) events.push_back(*e);
  // A full queue keeps its oldest events, hence the exact count: its capacity plus one restored
  // release each for key and PTT.
  ASSERT_EQ(events.size(), kKeyerEventCapacity + 2);
  EXPECT_EQ(events[0], KeyerEvent::PttOn);
  EXPECT_EQ(events[1], KeyerEvent::KeyDown);
  // The lost tail (the last key-up and PTT off) comes back as the latest state.
  EXPECT_EQ(events[kKeyerEventCapacity], KeyerEvent::KeyUp);
  EXPECT_EQ(events[kKeyerEventCapacity + 1], KeyerEvent::PttOff);
  EXPECT_GT(capture.count("[Keyer] Output channel full, dropping event"), 0u);
  // Every key edge reached the sidetone anyway.
  const auto all = drain(edges);
  EXPECT_GT(all.size(), kKeyerEventCapacity);
  EXPECT_FALSE(all.back().key_down);
  handle->shutdown();
  EXPECT_FALSE(handle->try_recv_event());
}

TEST(KeyerHandle, ShutdownReleasesAKeyLeftDown) {
  auto time = std::make_shared<VirtualTime>();
  // The dit never goes up and a straight key makes no elements of its own, so the key-up expected
  // below can only come from the shutdown. Length 0 makes every wait sleep 1 ms of real time.
  auto input = std::make_unique<ScriptedInput>(time, [](std::uint64_t) { return std::pair{true, false}; }, 0);
  KeyerHandle::Options options;
  options.now = [time] { return time->now(); };
  KeyerConfig straight;
  straight.mode = KeyerMode::Straight;
  auto sidetone = std::make_shared<EdgeRecorder>();
  EdgeRecorder& edges = *sidetone;
  auto handle = KeyerHandle::spawn(straight, std::move(input), sidetone, options);
  ASSERT_TRUE(handle.ok());
  std::vector<KeyerEvent> events;
  ASSERT_TRUE(eventually([&] {
    while (auto e = handle->try_recv_event()) events.push_back(*e);
    return events.size() >= 2;
  }));
  handle->shutdown();
  while (auto e = handle->try_recv_event()) events.push_back(*e);
  EXPECT_EQ(events, (std::vector<KeyerEvent>{KeyerEvent::PttOn, KeyerEvent::KeyDown, KeyerEvent::KeyUp, KeyerEvent::PttOff}));
  const auto all = drain(edges);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].key_down);
  EXPECT_FALSE(all[1].key_down);
}

// The owner learns which key-downs begin a paddle press, whatever input the press came from:
// the first of a dit held for three, and the one pressed anew; a text's are none.
TEST(KeyerHandle, KeyDownsTellTheOwnerOfANewPaddlePress) {
  auto time = std::make_shared<VirtualTime>();
  // A dit and its gap take about 133 ms at 18 wpm, so holding for 300 ms starts three dits, near
  // 0, 133 and 267 ms. The second press lasts 20 ms, less than one dit, and gives one.
  auto input = std::make_unique<ScriptedInput>(
      time, [](std::uint64_t call) { return std::pair{call <= 300 || (call > 600 && call <= 620), false}; }, 1'500);
  KeyerHandle::Options options;
  options.now = [time] { return time->now(); };
  auto handle = KeyerHandle::spawn(KeyerConfig{}, std::move(input), nullptr, options);
  ASSERT_TRUE(handle.ok());
  std::vector<bool> presses;
  auto take = [&] {
    while (auto r = handle->try_recv_report())
      if (r->event == KeyerEvent::KeyDown) presses.push_back(r->press);
  };
  // The comma runs `take` on each poll, which keeps the queue from filling; the text goes out only
  // after the paddle script has ended.
  ASSERT_TRUE(eventually([&] { return take(), time->calls.load() > 1'500; }, 60s));
  handle->send(command::SendText{"E"});
  ASSERT_TRUE(eventually([&] { return take(), presses.size() >= 5; }));
  EXPECT_EQ(presses, (std::vector<bool>{true, false, false, true, false}));
}

TEST(KeyerHandle, ShutdownEndsTheThreadEvenWithAFullCommandQueue) {
  auto slow = std::make_unique<ManualInput>();  // sleeps through each 100 ms wait
  auto handle = KeyerHandle::spawn(KeyerConfig{}, std::move(slow), nullptr);
  ASSERT_TRUE(handle.ok());
  // Ten more than the queue holds, sent while the thread sleeps in its wait, so shutdown must work
  // without room for another command.
  for (std::size_t i = 0; i < kKeyerCommandCapacity + 10; ++i) handle->send(command::Abort{});
  const auto start = PaddleClock::now();
  handle->shutdown();  // joins
  EXPECT_LT(PaddleClock::now() - start, 5s);
  EXPECT_FALSE(handle->running());
  handle->shutdown();  // again: nothing to do
  handle->send(command::SendText{"E"});  // the thread has ended: dropped without notice
}

TEST(KeyerHandle, TextAndStopCommands) {
  auto time = std::make_shared<VirtualTime>();
  auto input = std::make_unique<ScriptedInput>(time, [](std::uint64_t) { return std::pair{false, false}; }, 0);
  KeyerHandle::Options options;
  options.now = [time] { return time->now(); };
  auto handle = KeyerHandle::spawn(KeyerConfig{}, std::move(input), nullptr, options);
  ASSERT_TRUE(handle.ok());
  handle->send(command::SendText{"EE"});
  std::vector<KeyerEvent> events;
  ASSERT_TRUE(eventually([&] {
    while (auto e = handle->try_recv_event()) events.push_back(*e);
    return events.size() >= 6;
  }));
  // E is a single dit, so two letters make two key-down and key-up pairs; PTT stays on across the
  // gap between them.
  EXPECT_EQ(events, (std::vector<KeyerEvent>{KeyerEvent::PttOn, KeyerEvent::KeyDown, KeyerEvent::KeyUp, KeyerEvent::KeyDown,
                                             KeyerEvent::KeyUp, KeyerEvent::PttOff}));
  handle->send(command::Stop{});
  ASSERT_TRUE(eventually([&] { return !handle->running(); }));
}

TEST(ThreadPriority, FourOutcomes) {
  tamrix::log::CaptureSink capture("tamrix_keyer::thread_priority::linux=info");
  // The arguments are the quoted thread name, the minimum priority (-1 when the query failed) and
  // the error code of the scheduling call (0 for success). Calling the logger directly reaches
  // each outcome whatever rights the test process has.
  detail::log_elevation("'cw-keyer'", -1, 0);
  detail::log_elevation("'cw-keyer'", 1, 0);
  detail::log_elevation("'main'", 1, EPERM);
  detail::log_elevation("'<unnamed>'", 1, EINVAL);
  const auto e = capture.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].message, "[keyer] thread 'cw-keyer': sched_get_priority_min(SCHED_RR) failed; staying at normal priority");
  EXPECT_EQ(e[0].level, tamrix::log::Level::Warn);
  EXPECT_EQ(e[1].message, "[keyer] thread 'cw-keyer': elevated to SCHED_RR (priority 1)");
  EXPECT_EQ(e[1].level, tamrix::log::Level::Info);
  EXPECT_EQ(e[2].message,
            "[keyer] thread 'main': NOT elevated — SCHED_RR denied (EPERM). CW keying will be jitter-prone under load; "
            "grant real-time scheduling (RLIMIT_RTPRIO / CAP_SYS_NICE, e.g. the audio group or a pro-audio/PipeWire setup)");
  EXPECT_EQ(e[3].message,
            "[keyer] thread '<unnamed>': NOT elevated — pthread_setschedparam failed (errno 22); staying at normal priority");

  capture.clear();
  // A thread of its own keeps the new name and any raised priority off the test thread; joining it
  // makes sure the message is there before it is counted.
  std::thread([] {
    pthread_setname_np(pthread_self(), "cw-keyer");
    elevate_thread_priority();
  }).join();
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_NE(capture.entries()[0].message.find("thread 'cw-keyer':"), std::string::npos);
}
