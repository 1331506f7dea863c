#pragma once
// Writes one adaptive-PCM audio frame per block of 48 kHz samples:
// tag, codec 3, sequence (u16 LE), count n (u16 LE), class, n samples (i16 LE).
#include <cstdint>
#include <span>
#include <vector>

#include "tamrix/adaptive_pcm/resampler.hpp"

namespace tamrix::adaptive_pcm {

inline constexpr std::uint8_t kAdaptivePcmCodec = 3;
inline constexpr std::size_t kAdaptiveHeaderBytes = 7;

class AdaptivePcmEncoder {
 public:
  AdaptivePcmEncoder(std::uint8_t tag, std::uint8_t rate_class);

  // A new decimator for the class (history and phase from zero); the sequence stays.
  void set_class(std::uint8_t rate_class);

  // The frame for this block, valid until the next call; empty when the block produced no
  // class-rate sample (the sequence then does not advance).
  std::span<const std::uint8_t> encode(std::span<const float> block);

  std::uint8_t rate_class() const noexcept { return class_; }
  std::uint16_t sequence() const noexcept { return sequence_; }

 private:
  Decimator decimator_;
  std::vector<float> output_;        // [capacity: 2048] class-rate samples of one block
  std::vector<std::uint8_t> frame_;  // [capacity: 4103] 7 header bytes + 2048 samples
  std::uint16_t sequence_ = 0;
  std::uint8_t tag_;
  std::uint8_t class_;
};

}  // namespace tamrix::adaptive_pcm
