#pragma once
// Channels between tasks and plain threads.
//
//   auto [tx, rx] = Channel<Block>::bounded(64);   // or Channel<Block>::unbounded()
//   if (auto r = tx.try_send(std::move(b)); !r) { /* r.error().reason, r.error().item */ }
//   while (auto item = co_await rx.recv()) { ... }    // nullopt once closed and drained
//
// Sender<T> is copyable; the channel closes when the last sender goes (buffered items are still
// delivered) or when the receiver goes or closes (senders fail at once). A bounded channel
// holds exactly its capacity. Waiting receivers and senders are woken, never handed an item,
// so a wait that is cancelled or aborted loses nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <condition_variable>

#include "tamrix/base/check.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {

enum class SendFailure : std::uint8_t { Full, Closed };

// try_send refused the item; it comes back untouched.
template <class T>
struct TrySendError {
  SendFailure reason;
  T item;
  bool full() const noexcept { return reason == SendFailure::Full; }
  bool closed() const noexcept { return reason == SendFailure::Closed; }
};

// The awaitable send found the channel closed.
template <class T>
struct SendError {
  T item;
};

enum class TryRecvError : std::uint8_t { Empty, Closed };
enum class RecvTimeoutError : std::uint8_t { Timeout, Closed };

namespace detail {

// The untyped part of a channel; the items live in ChannelState<T> under the same mutex.
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) noexcept;  // 0: unbounded
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  // Everything below is guarded by m.
  std::mutex m;
  std::condition_variable cv;  // plain threads in recv_for
  const std::size_t capacity;
  std::size_t len = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_closed = false;
  std::size_t blocked_receivers = 0;
  Waker rx_waker;
  std::vector<Waker> tx_wakers;

  bool send_closed() const noexcept { return !receiver_alive || receiver_closed; }
  bool recv_closed() const noexcept { return senders == 0 || receiver_closed; }
  bool full() const noexcept { return capacity != 0 && len >= capacity; }

  // Unlock, then wake whoever waits for an item / for room.
  void notify_receiver(std::unique_lock<std::mutex>& lock) noexcept;
  void notify_senders(std::unique_lock<std::mutex>& lock) noexcept;
  void add_sender() noexcept;
  void drop_sender() noexcept;
  // The receiver closed (drop: also discards the items, which the caller destroys unlocked).
  void close_receiver(std::unique_lock<std::mutex>& lock, bool dropping) noexcept;

  WaitSource& recv_source() noexcept { return recv_src_; }
  WaitSource& send_source() noexcept { return send_src_; }

 private:
  struct RecvSource final : WaitSource {
    ChannelCore* c;
    bool arm(const Waker& w) override;
    void disarm(const Waker& w) noexcept override;
  };
  struct SendSource final : WaitSource {
    ChannelCore* c;
    bool arm(const Waker& w) override;
    void disarm(const Waker& w) noexcept override;
  };
  RecvSource recv_src_;
  SendSource send_src_;
};

template <class T>
class ChannelState final : public ChannelCore {
 public:
  using ChannelCore::ChannelCore;
  std::deque<T> items;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) noexcept : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) noexcept {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  bool valid() const noexcept { return s_ != nullptr; }

  // Never waits. On failure the item comes back with Full or Closed.
  Result<void, TrySendError<T>> try_send(T item) const {
    TAMRIX_CHECK(s_, "send on an empty Sender");
    std::unique_lock lock(s_->m);
    if (s_->send_closed()) return Err{TrySendError<T>{SendFailure::Closed, std::move(item)}};
    if (s_->full()) return Err{TrySendError<T>{SendFailure::Full, std::move(item)}};
    s_->items.push_back(std::move(item));
    ++s_->len;
    s_->notify_receiver(lock);
    return {};
  }

  // Never waits and never finds the channel full: on a full bounded channel the oldest waiting
  // item gives way, so a slow receiver sees only the newest `capacity` items. Fails (handing
  // the item back) only when the channel is closed.
  Result<void, TrySendError<T>> send_replacing_oldest(T item) const {
    TAMRIX_CHECK(s_, "send on an empty Sender");
    std::optional<T> displaced;
    std::unique_lock lock(s_->m);
    if (s_->send_closed()) return Err{TrySendError<T>{SendFailure::Closed, std::move(item)}};
    if (s_->full()) {
      displaced.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      --s_->len;
    }
    s_->items.push_back(std::move(item));
    ++s_->len;
    s_->notify_receiver(lock);
    return {};  // `displaced` goes here, outside the lock
  }

  // Waits for room; fails (handing the item back) only when the channel closes.
  Task<Result<void, SendError<T>>> send(T item) const { return send_task(*this, std::move(item)); }

  // Waits until the channel has room (true) or is closed (false). Another sender may take the
  // room first, so a try_send after it can still find the channel full.
  Task<bool> wait_room() const { return wait_room_task(*this); }

  // The receiver has gone or closed.
  bool is_closed() const {
    TAMRIX_CHECK(s_, "is_closed on an empty Sender");
    std::lock_guard lock(s_->m);
    return s_->send_closed();
  }
  std::size_t capacity() const noexcept { return s_ ? s_->capacity : 0; }  // 0: unbounded

 private:
  template <class U>
  friend class Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) noexcept : s_(std::move(s)) {}

  static Task<Result<void, SendError<T>>> send_task(Sender self, T item) {
    co_await detail::Checkpoint{};
    for (;;) {
      {
        std::unique_lock lock(self.s_->m);
        if (self.s_->send_closed()) co_return Err{SendError<T>{std::move(item)}};
        if (!self.s_->full()) {
          self.s_->items.push_back(std::move(item));
          ++self.s_->len;
          self.s_->notify_receiver(lock);
          co_return Result<void, SendError<T>>{};
        }
      }
      co_await detail::WaitOne(self.s_->send_source());
    }
  }

  static Task<bool> wait_room_task(Sender self) {
    co_await detail::Checkpoint{};
    for (;;) {
      {
        std::lock_guard lock(self.s_->m);
        if (self.s_->send_closed()) co_return false;
        if (!self.s_->full()) co_return true;
      }
      co_await detail::WaitOne(self.s_->send_source());
    }
  }

  void release() noexcept {
    if (s_) {
      s_->drop_sender();
      s_.reset();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  bool valid() const noexcept { return s_ != nullptr; }

  Result<T, TryRecvError> try_recv() {
    TAMRIX_CHECK(s_, "receive on an empty Receiver");
    std::unique_lock lock(s_->m);
    if (s_->len == 0) return Err{s_->recv_closed() ? TryRecvError::Closed : TryRecvError::Empty};
    return pop(lock);
  }

  // The next item, or nullopt once the channel is closed and drained. Awaitable from tasks;
  // the receiver must stay in place until the await ends.
  Task<std::optional<T>> recv() {
    TAMRIX_CHECK(s_, "receive on an empty Receiver");
    co_await detail::Checkpoint{};
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == TryRecvError::Closed) co_return std::nullopt;
      co_await detail::WaitOne(s_->recv_source());
    }
  }

  // For plain threads: waits up to `timeout` for an item.
  Result<T, RecvTimeoutError> recv_for(std::chrono::steady_clock::duration timeout) {
    TAMRIX_CHECK(s_, "receive on an empty Receiver");
    const auto deadline = detail::saturating_after(std::chrono::steady_clock::now(), timeout);
    std::unique_lock lock(s_->m);
    ++s_->blocked_receivers;
    const bool got = s_->cv.wait_until(lock, deadline, [&] { return s_->len > 0 || s_->recv_closed(); });
    --s_->blocked_receivers;
    if (s_->len > 0) return pop(lock);
    return Err{got ? RecvTimeoutError::Closed : RecvTimeoutError::Timeout};
  }

  // For plain threads: waits without a limit; nullopt once closed and drained.
  std::optional<T> blocking_recv() {
    TAMRIX_CHECK(s_, "receive on an empty Receiver");
    std::unique_lock lock(s_->m);
    ++s_->blocked_receivers;
    s_->cv.wait(lock, [&] { return s_->len > 0 || s_->recv_closed(); });
    --s_->blocked_receivers;
    if (s_->len == 0) return std::nullopt;
    return std::optional<T>(pop(lock));
  }

  // Stops further sends at once; what is buffered can still be received.
  void close() {
    TAMRIX_CHECK(s_, "close on an empty Receiver");
    std::unique_lock lock(s_->m);
    s_->close_receiver(lock, false);
  }

  std::size_t size() const {
    TAMRIX_CHECK(s_, "size on an empty Receiver");
    std::lock_guard lock(s_->m);
    return s_->len;
  }

  // Readiness (an item or the close) for select.
  detail::WaitSource& ready_source() const noexcept { return s_->recv_source(); }

 private:
  template <class U>
  friend class Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) noexcept : s_(std::move(s)) {}

  T pop(std::unique_lock<std::mutex>& lock) {
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    --s_->len;
    s_->notify_senders(lock);
    return item;
  }

  void release() noexcept {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::unique_lock lock(s_->m);
      dropped.swap(s_->items);
      s_->len = 0;
      s_->close_receiver(lock, true);
    }
    s_.reset();
    // `dropped` goes here, outside the lock.
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Channel {
 public:
  // Holds exactly `capacity` items (at least 1).
  static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    TAMRIX_CHECK(capacity > 0, "a bounded channel needs a capacity of at least 1");
    return make(capacity);
  }
  static std::pair<Sender<T>, Receiver<T>> unbounded() { return make(0); }

 private:
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
  }
};

// One value, once.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(Sender<T> tx) noexcept : tx_(std::move(tx)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;

  // Hands the value back when the receiver is gone.
  Result<void, T> send(T value) && {
    TAMRIX_CHECK(tx_.valid(), "OneShotSender used twice");
    Sender<T> tx = std::move(tx_);
    auto r = tx.try_send(std::move(value));
    if (!r) return Err{std::move(r.error().item)};
    return {};
  }
  bool is_closed() const { return !tx_.valid() || tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(Receiver<T> rx) noexcept : rx_(std::move(rx)) {}

  // The value, or nullopt when the sender went without sending.
  Task<std::optional<T>> recv() { return rx_.recv(); }
  Result<T, TryRecvError> try_recv() { return rx_.try_recv(); }
  Result<T, RecvTimeoutError> recv_for(std::chrono::steady_clock::duration timeout) { return rx_.recv_for(timeout); }
  std::optional<T> blocking_recv() { return rx_.blocking_recv(); }
  Receiver<T>& receiver() noexcept { return rx_; }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto [tx, rx] = Channel<T>::bounded(1);
  return {OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

}  // namespace tamrix::runtime
