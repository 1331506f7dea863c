#include <gtest/gtest.h>

#include <vector>

#include "keyer_loop.hpp"
#include "fake_inputs.hpp"
#include "tamrix/base/log.hpp"

using namespace tamrix::keyer;
using namespace std::chrono_literals;
using tamrix::keyer::detail::KeyerLoop;

namespace {

struct Recorded {
  KeyerEvent event;
  std::uint64_t engine_ms;  // tick number
};

struct LoopFixture {
  Instant t0 = PaddleClock::now();
  std::vector<Recorded> events;
  std::shared_ptr<tamrix::keyer::testing::EdgeRecorder> sidetone = std::make_shared<tamrix::keyer::testing::EdgeRecorder>();
  KeyerLoop loop;

  explicit LoopFixture(KeyerMode mode = KeyerMode::IambicA)
      : loop(config(mode), [s = sidetone](std::uint32_t d, bool k) { s->push_key(d, k); }, [this](KeyerReport r) { events.push_back({r.event, loop.core().now_us() / 1000}); }, t0) {}
  static KeyerConfig config(KeyerMode mode) {
    KeyerConfig c;
    c.mode = mode;
    return c;
  }
  PaddleState dit_at(Duration after_t0) const { return {t0 + after_t0, true, false}; }
  std::vector<tamrix::keyer::testing::Edge> take_edges() { return sidetone->take(); }
};

}  // namespace

TEST(KeyerLoop, PaddleChangeIsPlacedOnItsMillisecond) {
  struct Case {
    const char* name;
    Duration elapsed;      // from the last tick to this pass
    Duration change;       // the input's change instant, from the last tick
    std::uint64_t ptt_on;  // tick number that raises PTT in this pass (0: none)
  };
  const Case cases[] = {
      {"E=1", 1000us, 500us, 1},           {"E=2, change 1.5 ms in", 2000us, 1500us, 2},
      {"E=3, change 2.3 ms in", 3000us, 2300us, 3}, {"E=3, change before the last tick", 3000us, -5ms, 1},
      {"E=4, change 3.9 ms in", 4000us, 3900us, 4}, {"E=3, change after the ticks", 3000us, 3500us, 0},
      {"E=5: before the first tick", 5000us, 4500us, 1}, {"E=0: no tick", 500us, 100us, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopFixture f;
    f.loop.pass(f.t0 + tc.elapsed, f.dit_at(tc.change), false);
    if (tc.ptt_on == 0) {
      EXPECT_TRUE(f.events.empty());
      // Applied anyway: the next tick raises PTT.
      const Instant next = f.loop.last_tick() + 1ms;
      f.loop.pass(next, f.dit_at(tc.change), false);
      ASSERT_EQ(f.events.size(), 1u);
      EXPECT_EQ(f.events[0].event, KeyerEvent::PttOn);
    } else {
      ASSERT_GE(f.events.size(), 1u);  // the key may go down on a later tick of the pass
      EXPECT_EQ(f.events[0].event, KeyerEvent::PttOn);
      EXPECT_EQ(f.events[0].engine_ms, tc.ptt_on);
    }
  }
}

TEST(KeyerLoop, TickInstantKeepsFractionsAndJumpsWhenLate) {
  LoopFixture f;
  f.loop.pass(f.t0 + 2700us, {}, false);
  EXPECT_EQ(f.loop.last_tick(), f.t0 + 2ms);
  EXPECT_EQ(f.loop.core().now_us(), 2000u);
  // A pass 10 ms late runs 4 ticks and moves the tick instant to now; when busy it counts.
  f.loop.pass(f.t0 + 12ms, {}, true);
  EXPECT_EQ(f.loop.core().now_us(), 6000u);
  EXPECT_EQ(f.loop.last_tick(), f.t0 + 12ms);
  EXPECT_EQ(f.loop.starved(), 1u);
  f.loop.pass(f.t0 + 30ms, {}, false);  // late but idle: not starvation
  EXPECT_EQ(f.loop.starved(), 1u);
  f.loop.pass(f.t0 + 29ms, {}, false);  // the clock went backwards: no tick
  EXPECT_EQ(f.loop.core().now_us(), 10'000u);
}

TEST(KeyerLoop, StarvationWarningOncePerSecond) {
  tamrix::log::CaptureSink capture("tamrix_keyer::handle=warn");
  LoopFixture f;
  f.loop.pass(f.t0 + 10ms, {}, true);
  EXPECT_EQ(capture.entries().size(), 0u);
  f.loop.pass(f.t0 + 1010ms, {}, true);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].message,
            "[keyer] tick thread starved 2× in ~1 s (worst 1000 ms ≫ 4 ms cap) — CW is stretching; "
            "thread-priority elevation is failing under load");
  EXPECT_EQ(f.loop.starved(), 0u);
  f.loop.pass(f.t0 + 1020ms, {}, true);
  EXPECT_EQ(capture.entries().size(), 1u);
}

TEST(KeyerLoop, SidetoneEdgesCarryTheMillisecondsSinceTheLastEdge) {
  LoopFixture f;
  Instant t = f.t0;
  auto run = [&](int passes, bool dit) {
    for (int i = 0; i < passes; ++i) {
      t += 1ms;
      f.loop.pass(t, {t, dit, false}, true);
    }
  };
  run(10, true);   // PTT on tick 1, key down tick 2
  run(300, false);  // the dit ends on tick 69; PTT still on (hang 300)
  auto edges = f.take_edges();
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].delay_ms, 2u);
  EXPECT_TRUE(edges[0].key_down);
  EXPECT_EQ(edges[1].delay_ms, 67u);
  EXPECT_FALSE(edges[1].key_down);
  run(1, true);  // tick 311: PTT is on, so the key goes down at once
  edges = f.take_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].delay_ms, 311u - 69u);
  run(100, false);
  run(400, false);  // PTT drops; the next press counts from the idle reset again
  f.take_edges();
  run(2, true);
  edges = f.take_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].delay_ms, 2u);
}

TEST(KeyerLoop, CommandsReachTheEngine) {
  LoopFixture f;
  KeyerCommand text = command::SendText{"E"};
  EXPECT_TRUE(f.loop.apply(text));
  EXPECT_FALSE(f.loop.core().text_queue().empty());
  KeyerCommand abort = command::Abort{};
  EXPECT_TRUE(f.loop.apply(abort));
  EXPECT_TRUE(f.loop.core().text_queue().empty());
  KeyerConfig c;
  c.speed_wpm = 30;
  KeyerCommand set = command::SetConfig{std::make_unique<KeyerConfig>(c)};
  EXPECT_TRUE(f.loop.apply(set));
  EXPECT_EQ(f.loop.core().config().speed_wpm, 30);
  KeyerCommand stop = command::Stop{};
  EXPECT_FALSE(f.loop.apply(stop));
}
