#pragma once
// Facts of each mode that the window and the signal chains share: the default receive passband
// (one table for the window's filter edges, the full-precision band-pass and the Lite back
// ends) and the mode families.
#include <cstddef>
#include <cstdint>

#include "tamrix/types/enums.hpp"

namespace tamrix::types {

inline constexpr std::size_t kModeCount = 14;

// (low, high) in Hz relative to the carrier; negative below it.
struct FilterEdges {
  std::int32_t low = 0;
  std::int32_t high = 0;
  friend bool operator==(const FilterEdges&, const FilterEdges&) = default;
};

// Indexed by mode code.
inline constexpr FilterEdges kDefaultFilterEdges[kModeCount] = {
    {-2850, -150},      // LSB
    {150, 2850},        // USB
    {-2850, 2850},      // DSB
    {-400, 400},        // CWL
    {-400, 400},        // CWU
    {-8000, 8000},      // FM
    {-5000, 5000},      // AM
    {-5000, 5000},      // SAM
    {-2850, -150},      // DIGL
    {150, 2850},        // DIGU
    {-5000, 5000},      // DRM
    {-24000, 24000},    // SPEC
    {-5000, 5000},      // TUNE
    {-110000, 110000},  // WFM
};

// Whether a value is one of the fourteen modes (a raw code cast to Mode need not be).
constexpr bool is_known_mode(Mode mode) noexcept { return static_cast<std::size_t>(mode) < kModeCount; }

// The mode's default edges; AM's for a value outside the table.
constexpr FilterEdges default_filter_edges(Mode mode) noexcept {
  return is_known_mode(mode) ? kDefaultFilterEdges[static_cast<std::size_t>(mode)] : FilterEdges{-5000, 5000};
}

constexpr bool is_cw(Mode m) noexcept { return m == Mode::CWL || m == Mode::CWU; }
// The single-sideband voice and data modes.
constexpr bool is_ssb(Mode m) noexcept { return m == Mode::LSB || m == Mode::USB || m == Mode::DIGL || m == Mode::DIGU; }

}  // namespace tamrix::types
