// The reconnect schedule on a clock of the test's own.
#include <gtest/gtest.h>

#include "tamrix/gui/remote_reconnect.hpp"

using namespace tamrix;
using namespace tamrix::gui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Only the target is set; the rest keeps its defaults, so the first loss scheduled on this slot
// counts as attempt 1.
PendingSlot armed() {
  PendingSlot s;
  s.target = RemoteTarget{types::remote_target::Direct{"http://127.0.0.1:8080", "10.0.0.2:1024"}};
  return s;
}

// Link lost, then frames until the attempt starts; the delay each time.
std::vector<double> delays(PendingSlot& slot, const JitterSource& jitter, int n) {
  std::vector<double> out;
  // Time is a plain variable moved on by each returned delay, so the cycle runs without sleeping.
  Clock::time_point now{};
  for (int i = 0; i < n; ++i) {
    const ReconnectCountdown c = schedule_reconnect(slot, now, jitter);
    EXPECT_EQ(c.attempts, static_cast<std::uint32_t>(i + 1));
    out.push_back(c.seconds);
    ReconnectCountdown shown;
    // One millisecond early nothing may start; at the exact delay the attempt must. Starting it
    // also ends the wait, so the next round counts a new attempt.
    EXPECT_FALSE(reconnect_due(slot, now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds)) - 1ms, shown));
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
    EXPECT_TRUE(reconnect_due(slot, now, shown).has_value());
  }
  return out;
}

}  // namespace

TEST(Reconnect, DoublingUpToThirtySecondsTimesTheJitterFactor) {
  PendingSlot plain = armed();
  // An empty jitter source leaves the delays whole: 2, 4, 8, 16, then 32 is cut to 30.
  EXPECT_EQ(delays(plain, {}, 7), (std::vector<double>{2, 4, 8, 16, 30, 30, 30}));
  PendingSlot low = armed();
  // A draw of 0 halves each delay. The cap comes before the factor, so the fifth is 30 / 2 = 15
  // and not 32 / 2 = 16.
  EXPECT_EQ(delays(low, [] { return 0.0; }, 5), (std::vector<double>{1, 2, 4, 8, 15}));
  // Out-of-range draws are held in [0, 1].
  PendingSlot wild = armed();
  EXPECT_EQ(delays(wild, [] { return 7.0; }, 2), (std::vector<double>{2, 4}));
  PendingSlot nan = armed();
  // NaN counts as the lowest draw, so the first delay is 2 / 2 = 1.
  EXPECT_EQ(delays(nan, [] { return std::nan(""); }, 1), (std::vector<double>{1}));
  const double j = wall_clock_jitter();
  EXPECT_GE(j, 0.0);
  EXPECT_LT(j, 1.0);
}

TEST(Reconnect, ALossWhileAnAttemptIsPendingOnlyShowsTheCountdown) {
  PendingSlot slot = armed();
  const Clock::time_point t0{};
  EXPECT_EQ(schedule_reconnect(slot, t0, {}).seconds, 2.0);
  // The start stays at t0 + 2 s, so 500 ms later 1.5 s remain and the attempt count does not rise.
  const ReconnectCountdown again = schedule_reconnect(slot, t0 + 500ms, {});
  EXPECT_EQ(again.attempts, 1u);
  EXPECT_DOUBLE_EQ(again.seconds, 1.5);
  ReconnectCountdown shown;
  EXPECT_FALSE(reconnect_due(slot, t0 + 1200ms, shown));
  EXPECT_DOUBLE_EQ(shown.seconds, 0.8);
  EXPECT_EQ(reconnect_text(shown), "Connection lost. Reconnecting (attempt 1, next in 1s)...");
  // The operator's disconnect stops the cycle.
  slot.operator_disconnected = true;
  // Ten seconds is well past the 2 s start, so only the flag can hold the attempt back.
  EXPECT_FALSE(reconnect_due(slot, t0 + 10s, shown));
}

TEST(Reconnect, CountdownTextBeyondNinetyNineAttempts) {
  // Seconds are rounded to whole numbers (29.6 gives 30, 3.2 gives 3), and 100 is the first count
  // shown as 99+.
  EXPECT_EQ(reconnect_text({29.6, 100}), "Connection lost. Reconnecting (attempt 99+, next in 30s)...");
  EXPECT_EQ(reconnect_text({0.0, 99}), "Connection lost. Reconnecting (attempt 99, next in 0s)...");
  EXPECT_EQ(reconnect_text({3.2, 2, "proxy connect: hub signaling: token expired"}),
            "Connection lost. Reconnecting (attempt 2, next in 3s)... Last attempt failed: proxy connect: hub signaling: "
            "token expired");
}
