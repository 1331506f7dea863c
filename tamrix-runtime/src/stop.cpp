/*
 * Keeps a one-way stop flag that threads and tasks can wait for. The first request sets it and
 * wakes the waiters registered so far; tasks register through arm, which returns true instead if
 * the flag is already set.
 */
#include "tamrix/runtime/stop.hpp"

namespace tamrix::runtime {
namespace detail {

void StopState::request() noexcept {
  std::vector<Waker> ws;
  {
    std::lock_guard lock(m_);
    if (requested_) return;
    requested_ = true;
    ws.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : ws) w.wake();
}

bool StopState::requested() const noexcept {
  std::lock_guard lock(m_);
  return requested_;
}

bool StopState::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(m_);
  // True once stop is requested, false if the timeout passes first; after an earlier request it
  // returns at once.
  return cv_.wait_until(lock, saturating_after(std::chrono::steady_clock::now(), timeout), [&] { return requested_; });
}

bool StopState::arm(const Waker& w) {
  std::lock_guard lock(m_);
  if (requested_) return true;
  waiters_.push_back(w);
  return false;
}

void StopState::disarm(const Waker& w) noexcept {
  std::lock_guard lock(m_);
  std::erase_if(waiters_, [&](const Waker& x) { return x.same_wait(w); });
}

}  // namespace detail

Task<void> StopToken::wait() const {
  TAMRIX_CHECK(s_, "wait on an empty StopToken");
  co_await detail::Checkpoint{};
  while (!s_->requested()) co_await detail::WaitOne(*s_);
}

}  // namespace tamrix::runtime
