#pragma once
// The Q15 oscillator: a 256-entry sine table indexed by the top bits of a 32-bit phase (a full
// turn is 2^32, so the phase wraps for free), linearly interpolated on the next 8 bits.
#include <array>
#include <cstdint>

namespace tamrix::dsp_lite {

const std::array<std::int16_t, 256>& q15_sine_table() noexcept;

struct SinCosQ15 {
  std::int16_t sin;
  std::int16_t cos;
};
SinCosQ15 q15_sin_cos(std::uint32_t phase) noexcept;

// 2^32·hz/rate as a phase increment, wrapping (negative frequencies turn backwards).
std::uint32_t q15_phase_increment(double hz, double rate) noexcept;

}  // namespace tamrix::dsp_lite
