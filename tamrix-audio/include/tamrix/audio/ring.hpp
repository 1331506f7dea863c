#pragma once
// The two ends of a lock-free single-producer single-consumer ring. Each end keeps the ring
// alive; dropping one leaves the other working on a ring that is no longer fed or drained.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "tamrix/base/spsc_ring.hpp"

namespace tamrix::audio {

template <class T>
class RingWriter {
 public:
  RingWriter() = default;
  explicit RingWriter(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}
  explicit operator bool() const noexcept { return ring_ != nullptr; }
  // Stores as many items as fit; returns how many.
  std::size_t push(std::span<const T> items) noexcept { return ring_->push_bulk(items); }
  bool push(const T& item) noexcept { return ring_->push(item); }
  std::size_t size() const noexcept { return ring_->size(); }
  std::size_t capacity() const noexcept { return ring_->capacity(); }

 private:
  std::shared_ptr<SpscRing<T>> ring_;
};

template <class T>
class RingReader {
 public:
  RingReader() = default;
  explicit RingReader(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}
  explicit operator bool() const noexcept { return ring_ != nullptr; }
  // Copies out up to out.size() items; returns how many.
  std::size_t pop(std::span<T> out) noexcept { return ring_->pop_bulk(out); }
  bool pop(T& out) noexcept { return ring_->pop(out); }
  std::size_t discard(std::size_t n) noexcept { return ring_->discard(n); }
  std::size_t size() const noexcept { return ring_->size(); }
  std::size_t capacity() const noexcept { return ring_->capacity(); }

 private:
  std::shared_ptr<SpscRing<T>> ring_;
};

template <class T>
std::pair<RingWriter<T>, RingReader<T>> make_ring(std::size_t capacity) {
  auto ring = std::make_shared<SpscRing<T>>(capacity);
  return {RingWriter<T>(ring), RingReader<T>(ring)};
}

using SampleWriter = RingWriter<float>;
using SampleReader = RingReader<float>;

// Samples a stream's ring holds: max(38400, channels * (rate / 10)), 400 ms of stereo at 48 kHz.
constexpr std::size_t sample_ring_capacity(std::uint32_t rate, std::uint16_t channels) noexcept {
  std::size_t tenth = static_cast<std::size_t>(channels) * (rate / 10);
  return tenth > 38400 ? tenth : 38400;
}

}  // namespace tamrix::audio
