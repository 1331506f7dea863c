/*
 * Finds the calibration band of a frequency by comparing logarithms, so that distance is a matter
 * of ratio.
 */
#include "tamrix/flex1500/bands.hpp"

#include <algorithm>
#include <cmath>

namespace tamrix::flex1500 {

const std::array<double, kBandCount>& band_log_centres() {
  static const std::array<double, kBandCount> table = [] {
    std::array<double, kBandCount> t{};
    for (std::size_t i = 0; i < kBandCount; ++i) t[i] = std::log(static_cast<double>(kBands[i].centre_hz));
    return t;
  }();
  return table;
}

std::size_t band_for_frequency(std::uint64_t hz) {
  const double x = std::log(static_cast<double>(std::max<std::uint64_t>(hz, 1)));
  const auto& centres = band_log_centres();
  std::size_t best = 0;
  double best_d = std::abs(x - centres[0]);
  for (std::size_t i = 1; i < kBandCount; ++i) {
    const double d = std::abs(x - centres[i]);
    // 8.5 MHz goes to 30m: 10.125 / 8.5 is 1.191 and 8.5 / 7.1 is 1.197, although 7.1 MHz is
    // nearer in hertz.
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

}  // namespace tamrix::flex1500
