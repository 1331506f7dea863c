/*
 * Wakes receivers waiting for broadcast messages, and counts the senders so that the last one to
 * go wakes them too.
 */
#include "tamrix/runtime/broadcast.hpp"

namespace tamrix::runtime::detail {

// Takes the lock held and returns with it released, so woken receivers can lock the mutex without
// waiting for the caller.
void BroadcastCore::notify_all(std::unique_lock<std::mutex>& lock) noexcept {
  std::vector<Waker> ws;
  ws.swap(waiters);
  lock.unlock();
  cv.notify_all();
  for (auto& w : ws) w.wake();
}

void BroadcastCore::add_sender() noexcept {
  std::lock_guard lock(m);
  ++senders;
}

void BroadcastCore::drop_sender() noexcept {
  std::unique_lock lock(m);
  if (--senders == 0) notify_all(lock);
}

bool BroadcastCore::RxSource::arm(const Waker& w) {
  std::lock_guard lock(c_->m);
  if (*next_ < c_->tail || c_->senders == 0) return true;
  c_->waiters.push_back(w);
  return false;
}

void BroadcastCore::RxSource::disarm(const Waker& w) noexcept {
  std::lock_guard lock(c_->m);
  std::erase_if(c_->waiters, [&](const Waker& x) { return x.same_wait(w); });
}

}  // namespace tamrix::runtime::detail
