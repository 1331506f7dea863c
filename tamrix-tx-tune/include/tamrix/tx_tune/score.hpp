#pragma once
// The two objectives' weights and the score of one chain run (0 at best, higher is better).
#include <span>

#include "tamrix/tx_tune/instrumented.hpp"
#include "tamrix/tx_tune/types.hpp"

namespace tamrix::tx_tune {

struct ObjectiveWeights {
  double peak_weight, acpr_weight, loudness_weight, crest_weight, stress_weight, activity_weight;
  double peak_target_db, quiet_slope;
  double loudness_floor_db, loudness_shortfall_coeff;
  double crest_min_db, crest_max_db, crest_slope;
  double compressor_gr_limit_db, compressor_gr_slope;
  double leveler_ride_limit_db, leveler_ride_slope;
  double alc_gr_limit_db, alc_gr_slope;
};

const ObjectiveWeights& weights_for(Objective objective) noexcept;

double score_metrics(const TuneMetrics& m, std::span<const StageProbe> probes, const TxState& tx,
                     const ObjectiveWeights& w) noexcept;

struct Evaluation {
  double score = 0.0;
  TuneMetrics metrics;
};

Evaluation evaluate_candidate(const InstrumentedRun& run, std::uint32_t sample_rate, const TxState& tx,
                              const ObjectiveWeights& w);

}  // namespace tamrix::tx_tune
