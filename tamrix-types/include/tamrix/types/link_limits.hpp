#pragma once
// Limits of the radio links that window code checks before it sends.
#include <cstdint>

namespace tamrix::types {

// The largest frequency the radio links carry (32 bits on the wire): frequency commands beyond
// it are refused rather than wrapped.
inline constexpr std::uint64_t kMaxLinkFrequencyHz = 4294967295;

}  // namespace tamrix::types
