#pragma once
// Running statistics of a stage gain, read by the TX audio auto-tune.
#include <cmath>
#include <cstdint>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

struct GainStats {
  double sum_log = 0.0;     // sum of ln g
  double sum_log_sq = 0.0;  // sum of (ln g)^2
  double max_abs_db = 0.0;  // largest |20 log10 g| seen
  std::uint64_t stat_count = 0;

  // Counts g only when it is positive beyond 1e-12 and finite.
  void update(double g) noexcept {
    if (!(g > 1e-12) || !std::isfinite(g)) return;
    const double l = std::log(g);
    sum_log += l;
    sum_log_sq += l * l;
    const double db = std::fabs(gain_to_db(g));
    if (db > max_abs_db) max_abs_db = db;
    ++stat_count;
  }
  void reset() noexcept { *this = GainStats{}; }
};

// The signal state of a level stage whose gain the auto-tune reads.
struct GainState {
  double gain = 1.0;
  GainStats stats;
};

}  // namespace tamrix::dsp
