/*
 * Turns deadlines into awaitable waits on an asio steady_timer. Each wait goes through WaitOne on
 * a TimerSource, whose arm() either reports that the deadline has passed or sets a timer to wake
 * the task. The waiting loops then check the clock again, so waking early just leads to another
 * wait. An Interval reuses one source and moves its deadline on with each tick taken.
 */
#include "tamrix/runtime/time.hpp"

#include <asio/steady_timer.hpp>

#include "runtime_shared.hpp"

namespace tamrix::runtime {
namespace detail {

struct TimerImpl {
  explicit TimerImpl(std::shared_ptr<RuntimeShared> r) : rt(std::move(r)), timer(rt->io()) {}
  std::shared_ptr<RuntimeShared> rt;  // keeps the io_context alive
  asio::steady_timer timer;
  bool armed = false;
};

void TimerImplDeleter::operator()(TimerImpl* t) const noexcept { delete t; }

bool TimerSource::arm(const Waker& w) {
  if (Clock::now() >= deadline) return true;
  // A timer is bound to one io_context, so a source now awaited on another runtime gets a new
  // timer there.
  if (!impl_ || impl_->rt != w.core->runtime_ptr()) impl_.reset(new TimerImpl(w.core->runtime_ptr()));
  impl_->timer.expires_at(deadline);
  impl_->timer.async_wait([w](const std::error_code& ec) {
    if (!ec) w.wake();
  });
  impl_->armed = true;
  return false;
}

void TimerSource::disarm(const Waker&) noexcept {
  if (impl_ && impl_->armed) {
    impl_->timer.cancel();
    impl_->armed = false;
  }
}

}  // namespace detail

Task<void> sleep_until(Instant when) {
  detail::TimerSource src;
  src.deadline = when;
  co_await detail::Checkpoint{};
  while (Clock::now() < when) co_await detail::WaitOne(src);
}

Task<void> sleep_for(Duration d) { return sleep_until(detail::saturating_after(Clock::now(), d)); }

Task<void> Deadline::wait() {
  co_await detail::Checkpoint{};
  while (!expired()) co_await detail::WaitOne(src_);
}

Interval::Interval(Instant start, Duration period, MissedTick policy) : period_(period), policy_(policy) {
  TAMRIX_CHECK(period > Duration::zero(), "an interval needs a positive period");
  src_.deadline = start;
}

std::optional<Instant> Interval::poll_tick(Instant now) noexcept {
  const Instant due = src_.deadline;
  if (now < due) return std::nullopt;
  Instant next = due + period_;
  if (now > due + kMissedTolerance) {
    switch (policy_) {
      case MissedTick::Burst: break;
      case MissedTick::Delay: next = now + period_; break;
      // Stays on the original grid: with due 100, period 10 and now 137, 37 / 10 + 1 gives 4
      // periods, so the next tick is at 140.
      case MissedTick::Skip: next = due + period_ * ((now - due) / period_ + 1); break;
    }
  }
  src_.deadline = next;
  return due;
}

Task<Instant> Interval::tick() {
  co_await detail::Checkpoint{};
  for (;;) {
    if (auto t = poll_tick()) co_return *t;
    co_await detail::WaitOne(src_);
  }
}

}  // namespace tamrix::runtime
