/*
 * Looks up the filter edges that belong to a mode, with fixed values for a mode that is not known,
 * and bounds requested tap counts.
 */
#include "tamrix/dsp_lite/mode.hpp"

#include <algorithm>
#include <cstdlib>

#include "tamrix/types/mode_traits.hpp"

namespace tamrix::dsp_lite {

Passband lite_passband_for_mode(Mode mode) noexcept {
  if (!types::is_known_mode(mode)) return {150.0f, 2850.0f};
  const types::FilterEdges e = types::default_filter_edges(mode);
  return {static_cast<float>(e.low), static_cast<float>(e.high)};
}

// The outer edge of the mode's receive passband.
float lite_tx_edge_for_mode(Mode mode) noexcept {
  if (!types::is_known_mode(mode)) return 2850.0f;
  const types::FilterEdges e = types::default_filter_edges(mode);
  // Absolute values, because an edge may be negative: edges of -2850 and -150 give 2850.
  return static_cast<float>(std::max(std::abs(e.low), std::abs(e.high)));
}

// Clamps while still 64 bits wide, so 2^32 becomes the maximum rather than wrapping to 0; 0
// becomes 1.
std::uint32_t clamp_lite_taps(std::uint64_t taps) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(taps, 1, kMaxLiteTaps));
}

}  // namespace tamrix::dsp_lite
