#pragma once
// The shared enumerations as the chains use them, and the wide-FM path's own de-emphasis coding.
#include <cstdint>

#include "tamrix/types/enums.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::dsp {

using types::AgcMode;
using types::Deemphasis;
using types::Mode;
using types::NrMode;

// The wide-FM path's own de-emphasis coding.
namespace wfm_deemphasis {
inline constexpr std::uint8_t kUs50 = 0;
inline constexpr std::uint8_t kUs75 = 1;
inline constexpr std::uint8_t kOff = 2;
// Us50 -> 0, Us75 -> 1, Off -> 2.
constexpr std::uint8_t code_for(Deemphasis d) noexcept {
  switch (d) {
    case Deemphasis::Us50: return kUs50;
    case Deemphasis::Us75: return kUs75;
    case Deemphasis::Off: break;
  }
  return kOff;
}
}  // namespace wfm_deemphasis

}  // namespace tamrix::dsp
