#pragma once
// Audio blocks recycled between the producer of a radio's audio and whoever consumes it, so the
// steady state allocates no block.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tamrix::audio {

// A stack of idle sample buffers, the most recently returned first.
class SampleBufferPool {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  static std::shared_ptr<SampleBufferPool> create() { return std::make_shared<SampleBufferPool>(); }

  std::optional<std::vector<float>> take();
  // Empties the buffer (its capacity stays) and keeps it unless kMaxIdle are already idle.
  void put(std::vector<float> buffer);
  std::size_t idle() const;

 private:
  mutable std::mutex m_;
  std::vector<std::vector<float>> idle_;
};

}  // namespace tamrix::audio
