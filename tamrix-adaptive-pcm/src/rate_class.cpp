/*
 * Doubles the highest audio frequency the mode needs, adds the margin, and scans the ascending
 * rate table for the first entry that suffices.
 */
#include "tamrix/adaptive_pcm/rate_class.hpp"

#include <algorithm>
#include <cmath>

namespace tamrix::adaptive_pcm {

namespace {
constexpr std::uint8_t kModeCwl = 3;
constexpr std::uint8_t kModeCwu = 4;
}  // namespace

RateChoice choose_rate_class(std::uint8_t mode, double low_hz, double high_hz, double cw_pitch_hz) {
  double need = 0.0;
  if (mode == kModeCwl || mode == kModeCwu) {
    need = std::abs(cw_pitch_hz) + std::abs(high_hz - low_hz) * 0.5;
  } else {
    // std::fmax prefers the number when one edge is NaN.
    need = std::fmax(std::abs(low_hz), std::abs(high_hz));
  }
  need = need * 2.0;
  need = need * 1.1;
  // A NaN would fail every comparison below and end in the last class; this sends it to class 0.
  if (std::isnan(need) || need < 1.0) need = 1.0;
  for (std::size_t c = 0; c < RATE_CLASS_HZ.size(); ++c) {
    if (static_cast<double>(RATE_CLASS_HZ[c]) >= need) return {static_cast<std::uint8_t>(c), double(RATE_CLASS_HZ[c])};
  }
  return {kMaxRateClass, double(RATE_CLASS_HZ[kMaxRateClass])};
}

}  // namespace tamrix::adaptive_pcm
