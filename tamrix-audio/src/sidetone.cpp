/*
 * Creates the shared sidetone and passes key edges to the playback callback through a queue.
 * Installing a queue replaces the one before it, and the mutex keeps that from overlapping a push.
 */
#include "tamrix/audio/sidetone.hpp"

namespace tamrix::audio {

std::shared_ptr<Sidetone> Sidetone::create(double frequency_hz, float volume) {
  return std::make_shared<Sidetone>(frequency_hz, volume);
}

void Sidetone::push_key(std::uint32_t delay_ms, bool key_down) {
  std::lock_guard lock(edge_mutex_);
  if (edge_queue_) edge_queue_.push(KeyEdge{delay_ms, key_down});
}

RingReader<KeyEdge> Sidetone::install_queue() {
  auto [writer, reader] = make_ring<KeyEdge>(kKeyEdgeQueueCapacity);
  std::lock_guard lock(edge_mutex_);
  edge_queue_ = std::move(writer);
  return std::move(reader);
}

}  // namespace tamrix::audio
