/*
 * Reads a 32-bit phase, 2^32 being one full turn, as interpolated Q15 sine and cosine, and
 * converts a frequency into the phase step per sample.
 */
#include "tamrix/dsp_lite/primitives/nco.hpp"

#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp_lite {

namespace {
std::array<std::int16_t, 256> make_table() {
  std::array<std::int16_t, 256> t{};
  for (int k = 0; k < 256; ++k)
    t[k] = static_cast<std::int16_t>(std::trunc(32767.0 * std::sin(kTwoPi * k / 256.0)));
  t[64] = 32766;
  return t;
}
}  // namespace

const std::array<std::int16_t, 256>& q15_sine_table() noexcept {
  static const std::array<std::int16_t, 256> table = make_table();
  return table;
}

SinCosQ15 q15_sin_cos(std::uint32_t phase) noexcept {
  const auto& t = q15_sine_table();
  const std::uint32_t i = phase >> 24;
  // The low 16 phase bits are dropped; f weighs the next entry in 256ths.
  const std::int32_t f = static_cast<std::int32_t>((phase >> 16) & 255);
  const std::int32_t s = (t[i] * (256 - f) + t[(i + 1) & 255] * f) >> 8;
  // Cosine is the sine 64 entries, a quarter turn, ahead; the mask wraps past entry 255.
  const std::int32_t c = (t[(i + 65) & 255] * f + t[(i + 64) & 255] * (256 - f)) >> 8;
  return {static_cast<std::int16_t>(s), static_cast<std::int16_t>(c)};
}

std::uint32_t q15_phase_increment(double hz, double rate) noexcept {
  if (!(rate > 0.0)) return 0;
  const double inc = 4294967296.0 * hz / rate;
  // Going through int64 wraps negative steps modulo 2^32: −6000 Hz at 24000 gives −2^30, stored as
  // 3·2^30.
  return static_cast<std::uint32_t>(saturating_cast<std::int64_t>(inc));
}

}  // namespace tamrix::dsp_lite
