/*
 * Decides whether a captured clip can be tuned on and brings it to the chain's sample rate.
 * check_clip tests the rate and length first, then judges the levels that measure_clip_levels
 * takes from short frames, and returns the first failure or nothing. to_chain_rate makes no such
 * checks and divides by the rate, so it expects a rate that check_clip has accepted.
 */
#include "tamrix/tx_tune/clip.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tamrix/base/numeric.hpp"

namespace tamrix::tx_tune {
namespace {

// Floored at -120 dBFS, below any capture's own noise: digital silence reads as that.
double db20(double v) noexcept { return gain_to_db(std::max(v, 1e-6)); }

// Nearest-rank percentile of an unsorted list; q in [0, 1].
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -120.0;
  // Adding 0.5 rounds to the nearest rank: for 50 frames, q = 0.95 gives 47.05, so index 47, the
  // third loudest. The list is a copy, so reordering it leaves the caller's frames alone.
  const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[static_cast<std::size_t>(k)];
}

}  // namespace

ClipLevels measure_clip_levels(std::span<const float> clip, std::uint32_t sample_rate) {
  ClipLevels out;
  // At least one sample, since a zero frame would never advance the loop and would break the
  // modulo below.
  const std::size_t frame = std::max<std::size_t>(static_cast<std::size_t>(sample_rate * kLevelFrameSeconds), 1);
  std::vector<double> frames;
  frames.reserve(clip.size() / frame + 1);
  double peak = 0.0;
  std::size_t full_scale = 0;
  for (std::size_t at = 0; at + frame <= clip.size(); at += frame) {
    double sum_sq = 0.0;
    for (float s : clip.subspan(at, frame)) {
      // A skipped sample still counts in the frame length, so it lowers the frame's RMS as a zero
      // would.
      if (!std::isfinite(s)) continue;
      const double a = std::fabs(static_cast<double>(s));
      sum_sq += a * a;
      peak = std::max(peak, a);
      if (a >= kFullScale) ++full_scale;
    }
    frames.push_back(db20(std::sqrt(sum_sq / static_cast<double>(frame))));
  }
  // The tail shorter than a frame still counts for peak and clipping.
  for (float s : clip.subspan(clip.size() - clip.size() % frame)) {
    if (!std::isfinite(s)) continue;
    const double a = std::fabs(static_cast<double>(s));
    peak = std::max(peak, a);
    if (a >= kFullScale) ++full_scale;
  }
  out.speech_db = percentile(frames, 0.95);
  out.noise_db = percentile(frames, 0.10);
  out.peak_db = db20(peak);
  out.full_scale_percent =
      clip.empty() ? 0.0 : 100.0 * static_cast<double>(full_scale) / static_cast<double>(clip.size());
  return out;
}

std::optional<TuneError> check_clip(std::span<const float> clip, std::uint32_t sample_rate) {
  TuneError e;
  if (sample_rate < kMinClipRate || sample_rate > kMaxClipRate) {
    e.kind = TuneError::Kind::UnsupportedRate;
    e.sample_rate = sample_rate;
    return e;
  }
  // Widened to 64 bits so that the product cannot wrap; a clip of exactly the maximum length
  // passes.
  if (clip.size() > static_cast<std::uint64_t>(kMaxClipSeconds) * sample_rate) {
    e.kind = TuneError::Kind::ClipTooLong;
    return e;
  }
  const double seconds = static_cast<double>(clip.size()) / sample_rate;
  if (seconds < kMinClipSeconds) {
    e.kind = TuneError::Kind::ClipTooShort;
    e.seconds = seconds;
    return e;
  }
  // The levels stay in the error, so a refusal on level carries the figures it was based on.
  e.levels = measure_clip_levels(clip, sample_rate);
  if (e.levels.speech_db < kSilentBelowDb)
    e.kind = TuneError::Kind::Silent;
  else if (e.levels.full_scale_percent > kClippedAbovePercent)
    e.kind = TuneError::Kind::Clipped;
  else if (e.levels.speech_db - e.levels.noise_db < kMinSpeechOverNoiseDb)
    e.kind = TuneError::Kind::NoSpeech;
  else
    return std::nullopt;
  return e;
}

Result<std::vector<float>, std::string> to_chain_rate(std::span<const float> clip, std::uint32_t sample_rate) {
  if (sample_rate == kChainRate || clip.empty()) return std::vector<float>(clip.begin(), clip.end());
  const double ratio = static_cast<double>(kChainRate) / sample_rate;
  // Rounded up with one frame to spare: 101 samples at a ratio of 0.5 get room for 52. The resize
  // below cuts this to what the converter really produced.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(clip.size()) * ratio)) + 1);
  SRC_DATA d{};
  d.data_in = clip.data();
  d.input_frames = static_cast<long>(clip.size());
  d.data_out = out.data();
  d.output_frames = static_cast<long>(out.size());
  d.src_ratio = ratio;
  if (const int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1); err != 0) return Err{std::string(src_strerror(err))};
  out.resize(static_cast<std::size_t>(d.output_frames_gen));
  return out;
}

}  // namespace tamrix::tx_tune
