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

// The score's six penalties, each 0 at its target and below 0 away from it: none can pay for
// another by going past its target.
struct ScoreTerms {
  double peak = 0.0, acpr = 0.0, loudness = 0.0, crest = 0.0, stress = 0.0, activity = 0.0;
  double total() const noexcept { return peak + acpr + loudness + crest + stress + activity; }
};

ScoreTerms score_terms(const TuneMetrics& m, std::span<const StageProbe> probes, const TxState& tx,
                       const ObjectiveWeights& w) noexcept;
double score_metrics(const TuneMetrics& m, std::span<const StageProbe> probes, const TxState& tx,
                     const ObjectiveWeights& w) noexcept;

// A run as the improvement judgement sees it.
struct Judged {
  TuneMetrics metrics;
  ScoreTerms terms;
};

// The least score gain that counts as an improvement.
inline constexpr double kImprovedMargin = 0.2;
// What any other term may lose. For Loudness about 1.7 dB more ALC or 3.3 dB more compressor
// gain reduction, 1.2 dB more splatter past -30 dBc, 0.25 dB over full scale; for Fidelity
// 1.7 dB of splatter, 2.5 dB of crest factor, or speech down to about 16 dB under its floor.
inline constexpr double kOtherTermTolerance = 0.5;
// The least gain on an objective's own goal: what the results' one-decimal figures still show.
inline constexpr double kLouderByDb = 0.1;    // Loudness: speech-band power, dB
inline constexpr double kMoreLinearBy = 0.1;  // Fidelity: peak, stress and activity terms, points

inline bool is_improved(double proposed, double current) noexcept { return proposed - current >= kImprovedMargin; }

// Improved: the score gains at least the margin, the proposal is better on the goal its
// objective is named for (Loudness: louder in the speech band; Fidelity: less peak, overload
// and gain activity penalty), and no other term is worse by more than the tolerance.
bool is_improved(Objective objective, const Judged& current, const Judged& proposed) noexcept;

struct Evaluation {
  double score = 0.0;
  TuneMetrics metrics;
};

Evaluation evaluate_candidate(const InstrumentedRun& run, std::uint32_t sample_rate, const TxState& tx,
                              const ObjectiveWeights& w);

}  // namespace tamrix::tx_tune
