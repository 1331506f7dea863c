#pragma once
// The playback callback: keeps the queued audio between 120 ms (to start) and 400 ms (trimmed),
// re-primes after the producer stalls for 20 ms worth of samples, and mixes the sidetone.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tamrix/audio/ring.hpp"
#include "tamrix/audio/sidetone.hpp"

namespace tamrix::audio {

struct PendingEdge {
  bool key_down = false;
  std::uint64_t delay_frames = 0;
};

struct SidetoneTiming {
  std::optional<PendingEdge> pending;
  RingReader<KeyEdge> edges;
  std::uint32_t rate = 0;
  std::uint64_t frames_since_edge = 0;  // saturating
  bool key_down = false;
};

struct PlaybackState {
  // Builds the state for one stream; with a sidetone this installs a fresh key-edge queue in it.
  PlaybackState(std::uint32_t rate, std::uint16_t channels, std::shared_ptr<Sidetone> sidetone,
                bool no_prebuffer, SampleReader ring);

  std::optional<SidetoneTiming> timing;
  SampleReader ring;
  std::size_t trim_level = 0;       // 400 ms, interleaved samples
  std::size_t start_level = 0;      // 120 ms
  std::size_t shortfall_count = 0;  // saturating
  std::size_t underrun_level = 0;   // 20 ms
  std::shared_ptr<Sidetone> sidetone;
  double last_frequency = 0.0;
  double phase_increment = 0.0;
  double rate = 0.0;
  std::uint16_t channels = 0;
  double envelope_step = 0.0;  // one full rise or fall in 5 ms
  bool no_prebuffer = false;
  bool started = false;
};

// One period of N interleaved samples. Never allocates, locks or waits.
void playback_callback(PlaybackState& state, std::span<float> out) noexcept;

}  // namespace tamrix::audio
