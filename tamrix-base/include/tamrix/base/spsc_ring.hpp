#pragma once
// Lock-free single-producer single-consumer ring. One thread pushes, one thread pops;
// bulk operations move as much as fits and return the count. No allocation after construction.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "tamrix/base/check.hpp"

namespace tamrix {

template <class T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>, "SpscRing holds plain samples");

 public:
  explicit SpscRing(std::size_t capacity) : cap_(capacity), buf_(new T[capacity + 1]{}) {
    TAMRIX_CHECK(capacity > 0, "SpscRing capacity must be positive");
  }

  std::size_t capacity() const noexcept { return cap_; }

  // Items ready to pop (exact on the consumer side, a lower bound elsewhere).
  std::size_t size() const noexcept {
    std::size_t w = write_.load(std::memory_order_acquire);
    std::size_t r = read_.load(std::memory_order_acquire);
    return w >= r ? w - r : w + slots() - r;
  }
  std::size_t free_space() const noexcept { return cap_ - size(); }
  bool empty() const noexcept { return size() == 0; }

  // Producer side.
  bool push(const T& v) noexcept { return push_bulk(std::span<const T>(&v, 1)) == 1; }
  std::size_t push_bulk(std::span<const T> items) noexcept {
    std::size_t w = write_.load(std::memory_order_relaxed);
    std::size_t r = read_.load(std::memory_order_acquire);
    std::size_t used = w >= r ? w - r : w + slots() - r;
    std::size_t n = std::min(items.size(), cap_ - used);
    std::size_t first = std::min(n, slots() - w);
    std::copy_n(items.data(), first, buf_.get() + w);
    std::copy_n(items.data() + first, n - first, buf_.get());
    write_.store((w + n) % slots(), std::memory_order_release);
    return n;
  }

  // Consumer side.
  bool pop(T& out) noexcept { return pop_bulk(std::span<T>(&out, 1)) == 1; }
  std::size_t pop_bulk(std::span<T> out) noexcept {
    std::size_t r = read_.load(std::memory_order_relaxed);
    std::size_t w = write_.load(std::memory_order_acquire);
    std::size_t avail = w >= r ? w - r : w + slots() - r;
    std::size_t n = std::min(out.size(), avail);
    std::size_t first = std::min(n, slots() - r);
    std::copy_n(buf_.get() + r, first, out.data());
    std::copy_n(buf_.get(), n - first, out.data() + first);
    read_.store((r + n) % slots(), std::memory_order_release);
    return n;
  }
  // Drops up to n items from the consumer side; returns how many were dropped.
  std::size_t discard(std::size_t n) noexcept {
    std::size_t r = read_.load(std::memory_order_relaxed);
    std::size_t w = write_.load(std::memory_order_acquire);
    std::size_t avail = w >= r ? w - r : w + slots() - r;
    n = std::min(n, avail);
    read_.store((r + n) % slots(), std::memory_order_release);
    return n;
  }

 private:
  std::size_t slots() const noexcept { return cap_ + 1; }

  const std::size_t cap_;
  std::unique_ptr<T[]> buf_;  // [size: capacity + 1], one slot stays empty
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace tamrix
