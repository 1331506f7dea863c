#pragma once
// The noise-reduction engine of one receiver, numbered as the shared enumeration numbers it
// (one byte, codes 0..8), so the receive pipeline converts by code.
#include <cstdint>
#include <string_view>

namespace tamrix::dsp {

enum class NrMode : std::uint8_t {
  Off = 0,
  Nr1 = 1,
  Nr2 = 2,
  Nr3 = 3,
  Nr4 = 4,
  Nr5 = 5,
  Nr6 = 6,
  MultibandExpander = 7,
  OmLsa = 8,
};

inline constexpr std::uint8_t kNrModeCount = 9;

// The variant name, as log lines print it ("Off", "Nr3", "OmLsa").
constexpr std::string_view nr_mode_name(NrMode mode) noexcept {
  constexpr std::string_view names[kNrModeCount] = {"Off", "Nr1", "Nr2", "Nr3", "Nr4",
                                                    "Nr5", "Nr6", "MultibandExpander", "OmLsa"};
  const auto code = static_cast<std::uint8_t>(mode);
  return code < kNrModeCount ? names[code] : std::string_view("?");
}

// The mode of a shared-enumeration code; codes past the last variant are Off.
constexpr NrMode nr_mode_from_code(std::uint8_t code) noexcept {
  return code < kNrModeCount ? static_cast<NrMode>(code) : NrMode::Off;
}

}  // namespace tamrix::dsp
