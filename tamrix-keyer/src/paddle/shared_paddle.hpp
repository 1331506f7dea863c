#pragma once
// The paddle record that several threads write (MIDI callback, merging threads) and the keyer
// thread reads: contacts, change time and a change counter, with one wake-up per change.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tamrix/keyer/paddle.hpp"

namespace tamrix::keyer::detail {

class SharedPaddle {
 public:
  explicit SharedPaddle(Instant now) { state_.changed_at = now; }

  struct Snapshot {
    PaddleState state;
    std::uint64_t counter;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(m_);
    return {state_, counter_};
  }

  // A change: stored, counted, one waiter woken.
  void publish(const PaddleState& s) {
    {
      std::lock_guard lock(m_);
      state_ = s;
      ++counter_;
    }
    cv_.notify_one();
  }

  // Sleeps until the counter differs from `reference` or the timeout runs out (none: no limit).
  Snapshot wait_past(std::uint64_t reference, std::optional<Duration> timeout) const {
    std::unique_lock lock(m_);
    auto moved = [&] { return counter_ != reference; };
    if (!timeout) {
      cv_.wait(lock, moved);
    } else if (*timeout > Duration::zero()) {
      // Far-future deadlines overflow the clock: treat them as no limit.
      if (*timeout > std::chrono::hours(24 * 365)) {
        cv_.wait(lock, moved);
      } else {
        cv_.wait_for(lock, *timeout, moved);
      }
    }
    return {state_, counter_};
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  PaddleState state_;
  std::uint64_t counter_ = 0;
};

}  // namespace tamrix::keyer::detail
