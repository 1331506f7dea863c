#pragma once
// Small pieces the radio loop and its neighbours share: the pool that recycles audio blocks
// between the loop and an audio consumer (kept below, where the local audio host reaches it too),
// the conversion of a loaded clip to 48 kHz, and the
// microphone source over the audio engine's capture ring.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/audio/buffer_pool.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/base/result.hpp"

namespace tamrix::radio {

using audio::SampleBufferPool;

inline constexpr std::uint32_t kMinClipRate = 8'000;
inline constexpr std::uint32_t kMaxClipRate = 384'000;
inline constexpr std::size_t kMaxClipSamples = 60 * 48'000;

// Why a loaded clip was refused: a code with its fixed text and the values it names.
struct ClipError {
  enum class Code : std::uint8_t {
    RateOutside,  // sample rate {rate} Hz is outside 8000 .. 384000 Hz
    TooLong,      // clip of {samples} samples at {rate} Hz is longer than 60 s
    LoopTooLong,  // clip is longer than 60 s
  };
  Code code = Code::RateOutside;
  std::uint32_t rate = 0;    // Hz
  std::size_t samples = 0;  // as loaded

  std::string message() const;
};

// Linear interpolation to 48 kHz. 0 and 48000 Hz give a copy. The rate comes from a file
// header: rates outside 8 .. 384 kHz, and results longer than 60 s, are refused.
Result<std::vector<float>, ClipError> resample_to_48k(std::span<const float> samples, std::uint32_t rate);

// Microphone samples as the transmit side takes them: a NaN or infinite one (a driver's glitch,
// a float capture) would stay in every filter and level detector after it, so it becomes
// silence. Returns the count.
std::size_t zero_non_finite(std::span<float> samples) noexcept;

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
