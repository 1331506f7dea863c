#include "tamrix/rigctl/snapshot.hpp"

#include <algorithm>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::rigctl {

std::pair<double, double> default_passband_hz(types::Mode mode) {
  const types::FilterEdges e = types::default_filter_edges(mode);
  return {static_cast<double>(e.low), static_cast<double>(e.high)};
}

std::int32_t default_passband_width(types::Mode mode) {
  const auto [low, high] = default_passband_hz(mode);
  return saturating_cast<std::int32_t>(std::max(high - low, 0.0));
}

}  // namespace tamrix::rigctl
