/*
 * Recycles sample vectors under one mutex: put() empties a buffer but keeps its memory, discarding
 * it once kMaxIdle are idle, and take() returns the latest or nothing.
 */
#include "tamrix/audio/buffer_pool.hpp"

#include <utility>

namespace tamrix::audio {

std::optional<std::vector<float>> SampleBufferPool::take() {
  std::lock_guard l(m_);
  if (idle_.empty()) return std::nullopt;
  std::vector<float> b = std::move(idle_.back());
  idle_.pop_back();
  return b;
}

void SampleBufferPool::put(std::vector<float> buffer) {
  buffer.clear();
  std::lock_guard l(m_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(buffer));
}

std::size_t SampleBufferPool::idle() const {
  std::lock_guard l(m_);
  return idle_.size();
}

}  // namespace tamrix::audio
