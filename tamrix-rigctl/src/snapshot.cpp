#include "tamrix/rigctl/snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::rigctl {

void on_vfo_frequency(RigctlSnapshot& s, std::uint8_t vfo, std::uint64_t hz) {
  (vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz) = hz;
  if (vfo == s.active_vfo) s.frequency_hz = hz;
}

void on_rx_frequency(RigctlSnapshot& s, std::uint64_t hz) { on_vfo_frequency(s, s.active_vfo, hz); }

void on_active_vfo(RigctlSnapshot& s, std::uint8_t vfo) {
  s.active_vfo = vfo == 1 ? 1 : 0;
  s.frequency_hz = s.active_vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz;
}

void on_rx_filter(RigctlSnapshot& s, std::int32_t low, std::int32_t high) {
  s.filter_low_hz = low;
  s.filter_high_hz = high;
  const std::int64_t width = std::int64_t{high} - low;
  s.passband_hz = width < 1 ? 0 : saturating_cast<std::int32_t>(width);
}

double alc_level_from_db(double db) {
  if (!(db > -200.0)) return 0.0;  // NaN too
  return std::min(std::pow(10.0, db / 20.0), 1.0);
}

double alc_level_from_cat(double twenty_times) {
  if (!(twenty_times > 0.0)) return 0.0;  // NaN too
  return std::min(twenty_times / 20.0, 1.0);
}

std::pair<double, double> default_passband_hz(types::Mode mode) {
  const types::FilterEdges e = types::default_filter_edges(mode);
  return {static_cast<double>(e.low), static_cast<double>(e.high)};
}

std::int32_t default_passband_width(types::Mode mode) {
  const auto [low, high] = default_passband_hz(mode);
  return saturating_cast<std::int32_t>(std::max(high - low, 0.0));
}

}  // namespace tamrix::rigctl
