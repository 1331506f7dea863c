#pragma once
// The shared enumerations the Lite back ends switch on, and their per-mode tables.
#include <cstdint>

#include "tamrix/types/enums.hpp"

namespace tamrix::dsp_lite {

using types::AgcMode;
using types::Deemphasis;
using types::Mode;

// Receive passband of a mode in Hz (low, high); the Lite designs use the absolute values.
struct Passband {
  float low;
  float high;
};
Passband lite_passband_for_mode(Mode mode) noexcept;

// Transmit mode-filter edge in Hz.
float lite_tx_edge_for_mode(Mode mode) noexcept;

// Longest filter or Hilbert length the Lite back ends build; a profile's tap count is clamped
// to 1..kMaxLiteTaps so neither an empty design nor a runaway allocation can happen.
inline constexpr std::uint32_t kMaxLiteTaps = 4095;
std::uint32_t clamp_lite_taps(std::uint64_t taps) noexcept;

}  // namespace tamrix::dsp_lite
