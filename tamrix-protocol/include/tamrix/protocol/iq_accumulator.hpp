#pragma once
// Turns IQ that arrives in pieces of any length into fixed-size blocks. Holds at most
// 16 blocks: older samples beyond that are dropped (with a warning) so a stalled consumer
// cannot make it grow without bound.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace tamrix::protocol {

class IqAccumulator {
 public:
  using Sample = std::complex<double>;
  static constexpr std::size_t kMaxBlocks = 16;

  explicit IqAccumulator(std::size_t block_size);

  std::size_t block_size() const noexcept { return block_size_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t limit() const noexcept { return kMaxBlocks * block_size_; }

  // Appends every sample in order, then trims the oldest beyond the limit.
  void push(std::span<const Sample> samples);
  // Copies the oldest block into out[0, block_size) and removes it. False, with nothing
  // changed, when less than a block is queued or `out` is shorter than a block.
  bool pop_block(std::span<Sample> out) noexcept;

 private:
  void reserve(std::size_t n);
  void drop_front(std::size_t n) noexcept;

  std::size_t block_size_;
  std::vector<Sample> ring_;  // [size: grows from 4 to at most 16 blocks]
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tamrix::protocol
