#pragma once
// Helpers the CI-V drivers share.
#include <cstdint>

#include "tamrix/cat/radios/civ_radios.hpp"

namespace tamrix::cat::civ::detail {
// The stock Icom sub-commands, which the X6100 answers too.
inline constexpr CivRadio::SubTables kIcomSubs = {
    {0x01, 0x02, 0x03, 0x0A, 0x15}, {0x02, 0x11, 0x12, 0x13}, {0x02, 0x22, 0x40, 0x44, 0x46}};

// v clamped to 0..1, times `scale`, rounded half away from zero; NaN and below give 0.
std::uint32_t round_fraction(float v, double scale);
}  // namespace tamrix::cat::civ::detail
