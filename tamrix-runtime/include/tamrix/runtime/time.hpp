#pragma once
// Deadline sleeps and interval timers on the steady clock.
//
//   co_await sleep_for(50ms);
//   Interval tick(100ms, MissedTick::Skip);     // first tick at once
//   for (;;) { Instant t = co_await tick.tick(); ... }
//
// Deadline and Interval are also select branches (select.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

namespace detail {
struct TimerImpl;
struct TimerImplDeleter {
  void operator()(TimerImpl* t) const noexcept;
};

// Ready once the clock has reached `deadline`. The timer behind it is made on first use, on
// the runtime of the waiting task.
class TimerSource final : public WaitSource {
 public:
  TimerSource() = default;
  TimerSource(TimerSource&&) noexcept = default;
  TimerSource& operator=(TimerSource&&) noexcept = default;

  Instant deadline{};
  bool arm(const Waker& w) override;
  void disarm(const Waker& w) noexcept override;

 private:
  std::unique_ptr<TimerImpl, TimerImplDeleter> impl_;
};
}  // namespace detail

// Waits until `when` (at once when it has passed).
Task<void> sleep_until(Instant when);
Task<void> sleep_for(Duration d);

// A resettable deadline; as a select branch it is ready whenever the deadline has passed.
class Deadline {
 public:
  explicit Deadline(Instant when) { src_.deadline = when; }
  static Deadline after(Duration d) { return Deadline(detail::saturating_after(Clock::now(), d)); }

  Instant when() const noexcept { return src_.deadline; }
  bool expired(Instant now = Clock::now()) const noexcept { return now >= src_.deadline; }
  void reset(Instant when) noexcept { src_.deadline = when; }
  Task<void> wait();

  detail::WaitSource& ready_source() noexcept { return src_; }

 private:
  detail::TimerSource src_;
};

// What an interval does with ticks it could not deliver on time.
enum class MissedTick : std::uint8_t {
  Burst,  // deliver every missed tick back to back, then keep the original schedule
  Delay,  // next tick one period after the late one
  Skip,   // drop the missed ticks, keep to the original grid
};

// Ticks at start, start + period, ... A tick counts as missed when it is taken more than
// kMissedTolerance late; smaller lateness keeps the schedule under every policy.
class Interval {
 public:
  static constexpr Duration kMissedTolerance = std::chrono::milliseconds(5);

  explicit Interval(Duration period, MissedTick policy = MissedTick::Burst) : Interval(Clock::now(), period, policy) {}
  Interval(Instant start, Duration period, MissedTick policy = MissedTick::Burst);

  Duration period() const noexcept { return period_; }
  MissedTick policy() const noexcept { return policy_; }
  Instant next_deadline() const noexcept { return src_.deadline; }

  // Waits for the next tick; returns its scheduled time.
  Task<Instant> tick();
  // Takes a tick that is due at `now` (the scheduled time), or nullopt when none is.
  std::optional<Instant> poll_tick(Instant now = Clock::now()) noexcept;
  // The next tick one period from now.
  void reset(Instant now = Clock::now()) noexcept { src_.deadline = now + period_; }

  detail::WaitSource& ready_source() noexcept { return src_; }

 private:
  detail::TimerSource src_;
  Duration period_;
  MissedTick policy_;
};

}  // namespace tamrix::runtime
