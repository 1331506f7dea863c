#pragma once
// CW sidetone shared between its owner, the threads that key it and the playback callback that
// mixes it. Key edges travel through a lock-free queue so that their spacing survives whatever
// period size the sound card uses.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tamrix/audio/ring.hpp"

namespace tamrix::audio {

struct KeyEdge {
  std::uint32_t delay_ms = 0;  // from the previous edge to this one
  bool key_down = false;       // key state from this edge on
};

inline constexpr std::size_t kKeyEdgeQueueCapacity = 1024;

class Sidetone {
 public:
  static std::shared_ptr<Sidetone> create(double frequency_hz, float volume);
  Sidetone(double frequency_hz, float volume) : frequency_hz(frequency_hz), volume(volume) {}

  // Queues an edge for the playback stream; dropped silently when no stream has started with
  // this sidetone or the queue is full. Any thread.
  void push_key(std::uint32_t delay_ms, bool key_down);

  // Replaces the edge queue with a fresh one and returns its reader (edges still queued in the
  // old one are lost). Called when a playback stream starts.
  RingReader<KeyEdge> install_queue();

  // Written by the owner at any time.
  std::atomic<double> frequency_hz;
  std::atomic<float> volume;
  // Written by the playback callback after each period; key_down also by the owner.
  std::atomic<double> phase{0.0};     // radians, [0, 2π)
  std::atomic<double> envelope{0.0};  // 0..1
  std::atomic<bool> key_down{false};

 private:
  std::mutex edge_mutex_;
  RingWriter<KeyEdge> edge_queue_;  // guarded by edge_mutex_
};

}  // namespace tamrix::audio
