#pragma once
// Q15 fixed point: a 16-bit value v stands for v/32768. Products are rounded by adding 16384
// and shifting right by 15; results saturate instead of wrapping.
#include <cstdint>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp_lite::q15 {

inline constexpr std::int32_t kOne = 32768;  // unity as a Q15 gain (not representable in 16 bits)

constexpr std::int16_t sat(std::int64_t v) noexcept {
  return static_cast<std::int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
constexpr std::int32_t sat32(std::int64_t v) noexcept {
  return static_cast<std::int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}
// Arithmetic shift: rounds half up, negative values included.
constexpr std::int64_t round_shift(std::int64_t p) noexcept { return (p + 16384) >> 15; }

// With the small Q15 coefficients the rounded step is 0 within about 16384/c of the target, so
// a meter or the VOX envelope would stop short of it (a meter stuck near −11 dB in silence, a
// VOX that never releases). Where the rounded step is 0, these move one LSB toward the target.
// A select, not a branch: it sits on recursions that run once per sample.
constexpr std::int32_t nudge(std::int32_t next, std::int32_t old, std::int32_t target) noexcept {
  return next == old ? old + (target > old) - (target < old) : next;
}

// x·32768 truncated toward zero, NaN → 0, saturated. Scaling by a power of two is exact.
inline std::int16_t from_float(float x) noexcept { return saturating_cast<std::int16_t>(x * 32768.0f); }
constexpr float to_float(std::int32_t v) noexcept { return static_cast<float>(v) * (1.0f / 32768.0f); }

// |x| as an unsigned 16-bit magnitude: −32768 gives 32768.
constexpr std::uint16_t mag(std::int16_t x) noexcept {
  return static_cast<std::uint16_t>(x < 0 ? -static_cast<std::int32_t>(x) : x);
}

// A gain that may exceed unity (32768 = 1.0) applied to a sample.
constexpr std::int16_t apply_gain(std::int32_t g, std::int16_t x) noexcept {
  return sat(static_cast<std::int64_t>(g >> 15) * x + round_shift(static_cast<std::int64_t>(g & 32767) * x));
}

}  // namespace tamrix::dsp_lite::q15
