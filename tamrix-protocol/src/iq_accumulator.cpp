/*
 * Gathers samples that arrive in runs of varying length and hands them out in blocks of fixed
 * size. They wait in a ring buffer described by head_ and size_; push grows it up to limit() and
 * then discards the oldest samples, and pop_block takes from the front.
 */
#include "tamrix/protocol/iq_accumulator.hpp"

#include <algorithm>

#include "tamrix/base/check.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::protocol {

namespace {
constexpr const char* kTarget = "tamrix_protocol::iq_accumulator";
}

// A size of zero would leave an empty ring, and the index arithmetic divides by the ring's size.
IqAccumulator::IqAccumulator(std::size_t block_size) : block_size_(block_size), ring_(4 * block_size) {
  TAMRIX_CHECK(block_size > 0, "IqAccumulator block size must be positive");
}

// Doubles the ring, held to the limit but never below n. The queue is copied out in order, its
// wrapped part second, so head_ restarts at 0.
void IqAccumulator::reserve(std::size_t n) {
  if (n <= ring_.size()) return;
  std::vector<Sample> grown(std::max(n, std::min(2 * ring_.size(), limit())));
  const std::size_t first = std::min(size_, ring_.size() - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, grown.begin());
  std::copy_n(ring_.begin(), size_ - first, grown.begin() + static_cast<std::ptrdiff_t>(first));
  ring_ = std::move(grown);
  head_ = 0;
}

// n must not exceed size_, which is unsigned and would wrap.
void IqAccumulator::drop_front(std::size_t n) noexcept {
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
}

void IqAccumulator::push(std::span<const Sample> samples) {
  const std::size_t total = size_ + samples.size();
  if (total > limit()) {
    // The result equals appending everything and trimming afterwards, without ever holding
    // more than the limit.
    const std::size_t excess = total - limit();
    // The oldest samples go first. With a limit of 100, 90 queued and 130 pushed, the excess is
    // 120: 90 leave the queue and the first 30 new ones are skipped.
    const std::size_t from_queue = std::min(excess, size_);
    drop_front(from_queue);
    samples = samples.subspan(excess - from_queue);
    TAMRIX_WARN(kTarget, "IqAccumulator overflow: {} samples buffered (cap {}), draining {} excess", total, limit(),
                excess);
  }
  reserve(size_ + samples.size());
  // Worked out after reserve, which may have moved head_ and changed the ring's size.
  std::size_t tail = (head_ + size_) % ring_.size();
  // With a ring of 8 and the tail at 6, five samples go two at the end and three at the start.
  const std::size_t first = std::min(samples.size(), ring_.size() - tail);
  std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
  size_ += samples.size();
}

// On false neither the queue nor out is touched. A longer out has only its first block_size_
// samples written.
bool IqAccumulator::pop_block(std::span<Sample> out) noexcept {
  if (size_ < block_size_ || out.size() < block_size_) return false;
  const std::size_t first = std::min(block_size_, ring_.size() - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(ring_.begin(), block_size_ - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  drop_front(block_size_);
  return true;
}

}  // namespace tamrix::protocol
