#pragma once
// The enumerations the Lite back ends switch on. Codes and order are the shared ones
// (demodulation mode 0..13, AGC mode 0..4, de-emphasis 0..2) so a value converts by its code.
#include <cstdint>

namespace tamrix::dsp_lite {

enum class Mode : std::uint8_t {
  LSB = 0, USB = 1, DSB = 2, CWL = 3, CWU = 4, FM = 5, AM = 6, SAM = 7,
  DIGL = 8, DIGU = 9, DRM = 10, SPEC = 11, TUNE = 12, WFM = 13,
};

enum class AgcMode : std::uint8_t { Fixed = 0, Long = 1, Slow = 2, Medium = 3, Fast = 4 };

enum class Deemphasis : std::uint8_t { Off = 0, Us50 = 1, Us75 = 2 };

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
