#pragma once
// The sample rates the RTL2832's resampler accepts; the dongle refuses any other.
#include <cstdint>

namespace tamrix::rtlsdr {

struct SampleRateRange {
  std::uint32_t low, high;  // inclusive
};
inline constexpr SampleRateRange kSampleRateRanges[] = {{225'001, 300'000}, {900'001, 3'200'000}};

constexpr bool supported_sample_rate(std::uint32_t rate) noexcept {
  for (const SampleRateRange& r : kSampleRateRanges)
    if (rate >= r.low && rate <= r.high) return true;
  return false;
}

}  // namespace tamrix::rtlsdr
