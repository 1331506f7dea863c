#pragma once
// Small pieces the radio loop and its neighbours share: a pool that recycles audio blocks
// between the loop and an audio consumer, the conversion of a loaded clip to 48 kHz, and the
// microphone source over the audio engine's capture ring.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/audio/mic_source.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/base/result.hpp"

namespace tamrix::radio {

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

inline constexpr std::uint32_t kMinClipRate = 8'000;
inline constexpr std::uint32_t kMaxClipRate = 384'000;
inline constexpr std::size_t kMaxClipSamples = 60 * 48'000;

// Linear interpolation to 48 kHz. 0 and 48000 Hz give a copy. The rate comes from a file
// header: rates outside 8 .. 384 kHz, and results longer than 60 s, are refused.
Result<std::vector<float>, std::string> resample_to_48k(std::span<const float> samples, std::uint32_t rate);

// The consuming end of the audio engine's capture ring as a microphone source.
class CaptureRingMicSource final : public audio::MicSource {
 public:
  explicit CaptureRingMicSource(audio::SampleReader ring) : ring_(std::move(ring)) {}

  std::size_t available() override { return ring_.size(); }
  std::size_t read(std::span<float> out) override { return ring_.pop(out); }

 private:
  audio::SampleReader ring_;
};

}  // namespace tamrix::radio
