#pragma once
// What the tuner asks of a captured clip before it searches: a rate it can bring to the chain's,
// enough length for its measurements, and speech above the noise floor without clipping.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/tx_tune/types.hpp"

namespace tamrix::tx_tune {

// The live transmit chain runs at this rate; a clip at another rate is resampled to it.
inline constexpr std::uint32_t kChainRate = 48000;
// Below 8 kHz the speech band (up to 2.7 kHz) and the filter edge no longer fit; the upper end
// is the highest rate any capture path delivers.
inline constexpr std::uint32_t kMinClipRate = 8000;
inline constexpr std::uint32_t kMaxClipRate = 384000;

// The capture caps a clip at this length; a longer one is refused.
inline constexpr std::uint32_t kMaxClipSeconds = 60;
// Twice the leveler's slowest ride (0.5 s) and about four syllables: the gain statistics and
// the crest factor then describe speech rather than the chain settling on one word.
inline constexpr double kMinClipSeconds = 1.0;

inline constexpr double kLevelFrameSeconds = 0.02;
// Speech from a working microphone sits well above this; the hiss of a dead or muted input
// well below it.
inline constexpr double kSilentBelowDb = -55.0;
// A sample this close to full scale counts as clipped; more than this share of them is more
// than the odd peak or click.
inline constexpr double kFullScale = 0.99;
inline constexpr double kClippedAbovePercent = 0.1;
// Speech moves its frame level by tens of dB between syllables and pauses; steady noise by one
// or two.
inline constexpr double kMinSpeechOverNoiseDb = 10.0;

// Levels of the clip at its own rate (non-finite samples are skipped).
ClipLevels measure_clip_levels(std::span<const float> clip, std::uint32_t sample_rate);

// The first reason the clip cannot be judged (rate, length, level), or none. The caller has
// already refused an empty clip and a wrong mode.
std::optional<TuneError> check_clip(std::span<const float> clip, std::uint32_t sample_rate);

// The clip at the chain's rate (a copy when it already is), or the resampler's complaint.
Result<std::vector<float>, std::string> to_chain_rate(std::span<const float> clip, std::uint32_t sample_rate);

}  // namespace tamrix::tx_tune
