#pragma once
// Shared arithmetic of the transmit stages.
#include <cmath>
#include <cstdint>

#include "tamrix/dsp/rx/modes.hpp"

namespace tamrix::dsp::detail {

// One-pole smoothing coefficient for time constant tau (seconds) at rate fs.
inline double one_pole(double tau_s, std::uint32_t fs) noexcept {
  return 1.0 - std::exp(-1.0 / (tau_s * static_cast<double>(fs)));
}

inline double db_to_gain(double db) noexcept { return std::pow(10.0, db / 20.0); }

constexpr bool is_cw_mode(std::uint8_t m) noexcept { return m == mode::CWL || m == mode::CWU; }
constexpr bool is_ssb_mode(std::uint8_t m) noexcept {
  return m == mode::LSB || m == mode::USB || m == mode::DIGL || m == mode::DIGU;
}

}  // namespace tamrix::dsp::detail
