/*
 * Turns recorded clips into 48 kHz float samples by linear interpolation, and replaces NaN and
 * infinity with zero either during that conversion or in place. The conversion checks the rate
 * first and the output length next, before it allocates the result. A refusal comes back as a
 * ClipError, whose text is built from the fields filled in at that point.
 */
#include "tamrix/radio/loop_helpers.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tamrix::radio {

std::string ClipError::message() const {
  switch (code) {
    case Code::RateOutside:
      return fmt::format("sample rate {} Hz is outside {} .. {} Hz", rate, kMinClipRate, kMaxClipRate);
    case Code::TooLong: return fmt::format("clip of {} samples at {} Hz is longer than 60 s", samples, rate);
    case Code::LoopTooLong: break;
  }
  return "clip is longer than 60 s";
}

Result<std::vector<float>, ClipError> resample_to_48k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return std::vector<float>{};
  // A broken sample (a float WAV may hold NaN or infinity) would stay in the transmit filters and
  // level detectors after it: it counts as silence.
  auto sample = [&](std::size_t i) -> double { return std::isfinite(samples[i]) ? samples[i] : 0.0; };
  // Rate 0 counts as 48 kHz here, ahead of the range check and the division by rate.
  if (rate == 48'000 || rate == 0) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(sample(i));
    return out;
  }
  if (rate < kMinClipRate || rate > kMaxClipRate)
    return Err{ClipError{.code = ClipError::Code::RateOutside, .rate = rate}};

  const double ratio = 48'000.0 / rate;
  const std::size_t n = samples.size();
  const double out_len = std::round(static_cast<double>(n) * ratio);
  if (out_len > static_cast<double>(kMaxClipSamples))
    return Err{ClipError{.code = ClipError::Code::TooLong, .rate = rate, .samples = n}};

  std::vector<float> out(static_cast<std::size_t>(out_len));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double p = static_cast<double>(i) / ratio;
    const double k = std::floor(p);
    const std::size_t ki = static_cast<std::size_t>(k);
    // Both indexes stop at n - 1, so the tail holds the last sample instead of reading past it.
    // With a ratio of 2, output 3 sits at p = 1.5, halfway between inputs 1 and 2.
    const double a = sample(std::min(ki, n - 1));
    const double b = sample(std::min(ki + 1, n - 1));
    out[i] = static_cast<float>(a + (b - a) * (p - k));
  }
  return out;
}

std::size_t zero_non_finite(std::span<float> samples) noexcept {
  for (float& x : samples)
    if (!std::isfinite(x)) x = 0.0f;
  // The span's length, not the number of samples replaced.
  return samples.size();
}

}  // namespace tamrix::radio
