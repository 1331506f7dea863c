/*
 * Wakes the tasks and threads waiting on a channel when its state changes. One receiver waker and
 * a list of sender wakers are kept under the channel's mutex; the notify functions take them out,
 * unlock and only then wake.
 */
#include "tamrix/runtime/channel.hpp"

namespace tamrix::runtime::detail {

ChannelCore::ChannelCore(std::size_t cap) noexcept : capacity(cap) {
  recv_src_.c = this;
  send_src_.c = this;
}

void ChannelCore::notify_receiver(std::unique_lock<std::mutex>& lock) noexcept {
  Waker w = std::move(rx_waker);
  rx_waker = {};
  const bool blocked = blocked_receivers > 0;
  lock.unlock();
  if (blocked) cv.notify_all();
  w.wake();
}

void ChannelCore::notify_senders(std::unique_lock<std::mutex>& lock) noexcept {
  if (tx_wakers.empty()) {
    lock.unlock();
    return;
  }
  // Every waiting sender tries again; one that lost the race waits anew.
  std::vector<Waker> ws;
  ws.swap(tx_wakers);
  lock.unlock();
  for (auto& w : ws) w.wake();
}

void ChannelCore::add_sender() noexcept {
  std::lock_guard lock(m);
  ++senders;
}

void ChannelCore::drop_sender() noexcept {
  std::unique_lock lock(m);
  if (--senders == 0) {
    notify_receiver(lock);
  }
}

void ChannelCore::close_receiver(std::unique_lock<std::mutex>& lock, bool dropping) noexcept {
  receiver_closed = true;
  if (dropping) receiver_alive = false;
  notify_senders(lock);
  // Wakes a task of our own receiver that waits (only possible on close(), not on drop).
  lock.lock();
  notify_receiver(lock);
  // Both notify calls release the lock; the caller passed it in locked and gets it back that way.
  lock.lock();
}

bool ChannelCore::RecvSource::arm(const Waker& w) {
  std::lock_guard lock(c->m);
  // Checked under the lock, so a close cannot fall between the check and the storing of the waker.
  if (c->len > 0 || c->recv_closed()) return true;
  c->rx_waker = w;
  return false;
}

void ChannelCore::RecvSource::disarm(const Waker& w) noexcept {
  std::lock_guard lock(c->m);
  // Clears the slot only if it still holds this wait's waker, not that of a later one.
  if (c->rx_waker.same_wait(w)) c->rx_waker = {};
}

bool ChannelCore::SendSource::arm(const Waker& w) {
  std::lock_guard lock(c->m);
  if (!c->full() || c->send_closed()) return true;
  c->tx_wakers.push_back(w);
  return false;
}

void ChannelCore::SendSource::disarm(const Waker& w) noexcept {
  std::lock_guard lock(c->m);
  std::erase_if(c->tx_wakers, [&](const Waker& x) { return x.same_wait(w); });
}

}  // namespace tamrix::runtime::detail
