#pragma once
// A broadcast channel of fixed capacity: every receiver sees every item sent after it
// subscribed, in order. Sending never waits; the oldest item is overwritten when the ring is
// full, and a receiver that fell more than `capacity` items behind is told how many it missed
// (Lagged) and goes on with the oldest item still held.
//
//   auto [tx, rx] = Broadcast<Frame>::make(64);
//   auto rx2 = tx.subscribe();
//   (void)tx.send(frame);                   // fails (hands the item back) with no receiver
//   auto r = co_await rx.recv();            // item, or BroadcastError {Lagged, n} / {Closed}
//
// The channel closes for receivers when the last sender goes (held items are still delivered).
// A BroadcastSubscriber (tx.subscriber()) hands out receivers without keeping the channel open.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tamrix/base/check.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {

struct BroadcastError {
  enum Kind : std::uint8_t { Empty, Lagged, Closed, Timeout } kind;
  std::uint64_t missed = 0;  // Lagged: how many items this receiver lost
};

namespace detail {

class BroadcastCore {
 public:
  explicit BroadcastCore(std::size_t cap) noexcept : capacity(cap) {}
  BroadcastCore(const BroadcastCore&) = delete;
  BroadcastCore& operator=(const BroadcastCore&) = delete;

  // Guarded by m.
  std::mutex m;
  std::condition_variable cv;
  const std::size_t capacity;
  std::uint64_t tail = 0;  // sequence number of the next item
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::vector<Waker> waiters;

  void notify_all(std::unique_lock<std::mutex>& lock) noexcept;  // unlocks
  void add_sender() noexcept;
  void drop_sender() noexcept;

  // Readiness of one receiver at position *next.
  class RxSource final : public WaitSource {
   public:
    RxSource(BroadcastCore* c, const std::uint64_t* next) noexcept : c_(c), next_(next) {}
    bool arm(const Waker& w) override;
    void disarm(const Waker& w) noexcept override;

   private:
    BroadcastCore* c_;
    const std::uint64_t* next_;
  };
};

template <class T>
class BroadcastState final : public BroadcastCore {
 public:
  explicit BroadcastState(std::size_t cap) : BroadcastCore(cap), ring(cap) {}
  std::vector<std::optional<T>> ring;  // item n lives at n % capacity
};

}  // namespace detail

template <class T>
class BroadcastReceiver;
template <class T>
class BroadcastSubscriber;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) noexcept : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) noexcept {
    if (this != &o) *this = BroadcastSender(o);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  bool valid() const noexcept { return s_ != nullptr; }

  // Never waits. Returns how many receivers will see the item; with none the item comes back.
  Result<std::size_t, T> send(T item) const {
    TAMRIX_CHECK(s_, "send on an empty BroadcastSender");
    std::unique_lock lock(s_->m);
    if (s_->receivers == 0) return Err{std::move(item)};
    s_->ring[s_->tail % s_->capacity] = std::move(item);
    ++s_->tail;
    const std::size_t n = s_->receivers;
    s_->notify_all(lock);
    return n;
  }

  // A new receiver that sees the items sent from now on.
  BroadcastReceiver<T> subscribe() const;
  BroadcastSubscriber<T> subscriber() const;

  std::size_t receiver_count() const {
    TAMRIX_CHECK(s_, "receiver_count on an empty BroadcastSender");
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }

 private:
  template <class U>
  friend class Broadcast;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) noexcept : s_(std::move(s)) {}
  void release() noexcept {
    if (s_) {
      s_->drop_sender();
      s_.reset();
    }
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_), src_(s_.get(), &next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
      src_ = detail::BroadcastCore::RxSource(s_.get(), &next_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  bool valid() const noexcept { return s_ != nullptr; }

  // An item; or Empty, Lagged (then the next call gives the oldest item held) or Closed.
  Result<T, BroadcastError> try_recv() {
    TAMRIX_CHECK(s_, "receive on an empty BroadcastReceiver");
    std::lock_guard lock(s_->m);
    return take();
  }

  // Awaitable: an item, Lagged or Closed. The receiver must stay in place meanwhile.
  Task<Result<T, BroadcastError>> recv() {
    TAMRIX_CHECK(s_, "receive on an empty BroadcastReceiver");
    co_await detail::Checkpoint{};
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != BroadcastError::Empty) co_return r;
      co_await detail::WaitOne(src_);
    }
  }

  // For plain threads: an item, Lagged, Closed or Timeout.
  Result<T, BroadcastError> recv_for(std::chrono::steady_clock::duration timeout) {
    TAMRIX_CHECK(s_, "receive on an empty BroadcastReceiver");
    std::unique_lock lock(s_->m);
    const bool ready = s_->cv.wait_until(lock, detail::saturating_after(std::chrono::steady_clock::now(), timeout), [&] { return next_ < s_->tail || s_->senders == 0; });
    if (!ready) return Err{BroadcastError{BroadcastError::Timeout}};
    return take();
  }

  detail::WaitSource& ready_source() noexcept { return src_; }

 private:
  friend class BroadcastSender<T>;
  friend class BroadcastSubscriber<T>;
  template <class U>
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next) noexcept
      : s_(std::move(s)), next_(next), src_(s_.get(), &next_) {}

  Result<T, BroadcastError> take() {  // under the lock
    const std::uint64_t oldest = s_->tail > s_->capacity ? s_->tail - s_->capacity : 0;
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return Err{BroadcastError{BroadcastError::Lagged, missed}};
    }
    if (next_ < s_->tail) return T(*s_->ring[next_++ % s_->capacity]);
    return Err{BroadcastError{s_->senders == 0 ? BroadcastError::Closed : BroadcastError::Empty}};
  }

  void release() noexcept {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      --s_->receivers;
    }
    s_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
  detail::BroadcastCore::RxSource src_{nullptr, nullptr};
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  TAMRIX_CHECK(s_, "subscribe on an empty BroadcastSender");
  std::lock_guard lock(s_->m);
  ++s_->receivers;
  return BroadcastReceiver<T>(s_, s_->tail);
}

// Subscribes to a channel whose senders are held elsewhere; once the last of them goes, its
// receivers report Closed at once.
template <class T>
class BroadcastSubscriber {
 public:
  BroadcastSubscriber() = default;

  bool valid() const noexcept { return s_ != nullptr; }

  BroadcastReceiver<T> subscribe() const {
    TAMRIX_CHECK(s_, "subscribe on an empty BroadcastSubscriber");
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastSubscriber(std::shared_ptr<detail::BroadcastState<T>> s) noexcept : s_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
BroadcastSubscriber<T> BroadcastSender<T>::subscriber() const {
  TAMRIX_CHECK(s_, "subscriber of an empty BroadcastSender");
  return BroadcastSubscriber<T>(s_);
}

template <class T>
class Broadcast {
 public:
  static std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make(std::size_t capacity) {
    TAMRIX_CHECK(capacity > 0, "a broadcast channel needs a capacity of at least 1");
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
    return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
  }
};

}  // namespace tamrix::runtime
