#include "tamrix/runtime/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "tamrix/runtime/runtime.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

// Policies on an explicit clock: period 10 ms, first tick at t0, then the loop stalls.
TEST(Interval, MissedTickPolicies) {
  const Instant t0 = Clock::now();
  struct Case {
    MissedTick policy;
    Duration stall_until;                  // when the late tick is taken
    std::vector<Duration> immediate;       // ticks (scheduled times - t0) taken at that moment
    Duration next;                         // next deadline - t0 afterwards
  };
  const std::vector<Case> cases = {
      {MissedTick::Burst, 47ms, {10ms, 20ms, 30ms, 40ms}, 50ms},
      {MissedTick::Skip, 47ms, {10ms}, 50ms},
      {MissedTick::Skip, 50ms, {10ms}, 60ms},
      {MissedTick::Delay, 47ms, {10ms}, 57ms},
      // Lateness within the tolerance keeps the schedule under every policy.
      {MissedTick::Burst, 13ms, {10ms}, 20ms},
      {MissedTick::Skip, 13ms, {10ms}, 20ms},
      {MissedTick::Delay, 13ms, {10ms}, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    SCOPED_TRACE(c.stall_until.count());
    Interval iv(t0, 10ms, c.policy);
    EXPECT_EQ(iv.poll_tick(t0), t0);  // the first tick is due at once
    EXPECT_EQ(iv.poll_tick(t0 + 5ms), std::nullopt);
    const Instant now = t0 + c.stall_until;
    std::vector<Duration> got;
    while (auto t = iv.poll_tick(now)) got.push_back(*t - t0);
    EXPECT_EQ(got, c.immediate);
    EXPECT_EQ(iv.next_deadline() - t0, c.next);
  }
}

TEST(Interval, TicksOnScheduleWithAShortPeriod) {
  auto rt = make_runtime();
  auto h = rt.handle().spawn([]() -> Task<std::vector<Duration>> {
    const Instant start = Clock::now();
    Interval iv(start, 2ms, MissedTick::Burst);
    std::vector<Duration> offsets;
    for (int i = 0; i < 10; ++i) offsets.push_back(co_await iv.tick() - start);
    offsets.push_back(Clock::now() - start);
    co_return offsets;
  }());
  auto offsets = h.join_for(10s).value();
  ASSERT_EQ(offsets.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(offsets[i], i * 2ms);  // scheduled times
  EXPECT_GE(offsets[10], 18ms);  // the last one was not delivered early
}

TEST(Interval, PoliciesAfterARealStall) {
  auto rt = make_runtime();
  for (MissedTick policy : {MissedTick::Burst, MissedTick::Skip, MissedTick::Delay}) {
    SCOPED_TRACE(static_cast<int>(policy));
    auto h = rt.handle().spawn([](MissedTick policy) -> Task<std::pair<int, Duration>> {
      const Instant start = Clock::now();
      Interval iv(start, 5ms, policy);
      (void)co_await iv.tick();
      std::this_thread::sleep_for(32ms);  // the loop is busy elsewhere (blocks on purpose)
      const Instant late = Clock::now();
      int immediate = 0;
      while (iv.poll_tick(late)) ++immediate;
      co_return std::pair{immediate, iv.next_deadline() - late};
    }(policy));
    auto [immediate, next_in] = h.join_for(10s).value();
    switch (policy) {
      case MissedTick::Burst:
        EXPECT_GE(immediate, 6);  // every tick due at 5..30 ms
        EXPECT_LE(next_in, 5ms);
        break;
      case MissedTick::Skip:
        EXPECT_EQ(immediate, 1);
        EXPECT_GT(next_in, 0ms);
        EXPECT_LE(next_in, 5ms);
        break;
      case MissedTick::Delay:
        EXPECT_EQ(immediate, 1);
        EXPECT_EQ(next_in, 5ms);
        break;
    }
  }
}

TEST(Sleep, WaitsAtLeastTheDuration) {
  auto rt = make_runtime();
  auto h = rt.handle().spawn([]() -> Task<Duration> {
    const Instant start = Clock::now();
    co_await sleep_for(20ms);
    co_await sleep_until(start + 30ms);
    co_await sleep_until(start);  // already passed: returns at once
    co_return Clock::now() - start;
  }());
  auto took = h.join_for(10s).value();
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 5s);
}


TEST(Sleep, TheLongestSleepHasNoEnd) {
  auto rt = make_runtime();
  EXPECT_EQ(Deadline::after(Duration::max()).when(), Instant::max());
  auto h = rt.handle().spawn([]() -> Task<void> { co_await sleep_for(Duration::max()); }());
  auto r = h.join_for(50ms);
  ASSERT_FALSE(r.ok()) << "the sleep ended at once";
  EXPECT_EQ(r.error(), JoinError::TimedOut);
  h.abort();
  r = h.join_for(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JoinError::Aborted);
}

}  // namespace
}  // namespace tamrix::runtime
