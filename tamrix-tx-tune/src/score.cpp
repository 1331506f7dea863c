/*
 * Turns the measurements and stage probes of a run into penalty terms, and decides whether a
 * proposal really beats the current settings. The weights of the chosen objective shape each term,
 * and their total ranks candidates. The judgement also looks at single terms, so a better total
 * cannot hide a clear loss in one that must be kept.
 */
#include "tamrix/tx_tune/score.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "tamrix/base/numeric.hpp"

namespace tamrix::tx_tune {
namespace {

// The values are positional, so their order must follow the member order of ObjectiveWeights.
constexpr ObjectiveWeights kLoudness{2.0, 4.0,  1.0, 0.5,  1.0,  1.0, -0.5, 0.05, -12.0, 0.02,
                                     9.0, 20.0, 0.1, -3.0, 0.15, 3.0, 0.2,  -0.5, 0.3};
constexpr ObjectiveWeights kFidelity{2.5,  3.0,  0.4, 1.0,  1.0, 2.5, -3.0, 0.0,  -25.0, 0.005,
                                     14.0, 22.0, 0.2, -1.0, 0.4, 1.0, 0.5,  -0.1, 0.6};

// Stages whose peak above an allowance counts as overload, when switched on.
struct StressRule {
  std::string_view name;
  double allowance_db;
  double rate;
  // A member pointer lets one loop read a different switch of the TxState for each rule.
  bool TxState::*enabled;
};
// A Compressor peak of 5 dB is 2 dB over its allowance and adds -0.1 * 2 = -0.2.
constexpr StressRule kStressRules[] = {
    {"Compressor", 3.0, 0.1, &TxState::compressor_enabled},
    {"CESSB", 0.5, 0.2, &TxState::cessb_enabled},
    {"ALC", 0.0, 0.2, &TxState::alc_enabled},
};

}  // namespace

const ObjectiveWeights& weights_for(Objective objective) noexcept {
  return objective == Objective::Loudness ? kLoudness : kFidelity;
}

ScoreTerms score_terms(const TuneMetrics& m, std::span<const StageProbe> probes, const TxState& tx,
                       const ObjectiveWeights& w) noexcept {
  ScoreTerms t;
  const double p = m.peak_db;
  // The first two branches meet at 0 dB. With a target of -1 both give -0.3 times the weight
  // there; above 0 the penalty grows at the full weight.
  if (p > 0.0)
    t.peak = -w.peak_weight * (p - 0.3 * w.peak_target_db);
  else if (p > w.peak_target_db)
    t.peak = -0.3 * w.peak_weight * (p - w.peak_target_db);
  else
    t.peak = -w.peak_weight * w.quiet_slope * (w.peak_target_db - p);

  // Capped at -30 dBc: a quieter splatter floor earns nothing that could hide a loss elsewhere.
  t.acpr = -0.1 * w.acpr_weight * std::max(m.acpr_db + 30.0, 0.0);
  // The shortfall is squared, so being 4 dB too quiet costs four times as much as 2 dB.
  const double g = std::max(w.loudness_floor_db - m.loudness_db, 0.0);
  t.loudness = -w.loudness_shortfall_coeff * w.loudness_weight * g * g;

  if (m.crest_db > w.crest_max_db)
    t.crest = -w.crest_weight * w.crest_slope * (m.crest_db - w.crest_max_db);
  else if (m.crest_db < w.crest_min_db)
    t.crest = -w.crest_weight * w.crest_slope * (w.crest_min_db - m.crest_db);

  double stress = 0.0, activity = 0.0;
  for (const StageProbe& probe : probes) {
    for (const StressRule& r : kStressRules) {
      if (probe.name != r.name || !(tx.*r.enabled)) continue;
      // The floor keeps a silent stage from taking the logarithm of zero.
      const double pk = gain_to_db(std::max(probe.peak, 1e-12));
      if (pk > r.allowance_db) stress += -r.rate * (pk - r.allowance_db);
    }
    // Without counted samples there is no mean or spread to dereference below; the stress part
    // above still counts.
    if (!probe.stats || probe.stats->stat_count == 0) continue;
    if (probe.name == "Compressor" && tx.compressor_enabled) {
      const double mean = *mean_gain_db(*probe.stats);
      if (mean < w.compressor_gr_limit_db) activity += -w.compressor_gr_slope * (w.compressor_gr_limit_db - mean);
    } else if (probe.name == "Leveler" && tx.leveler_enabled) {
      // The leveler is judged by how much its gain moves, not by its mean.
      const double spread = *gain_std_db(*probe.stats);
      if (spread > w.leveler_ride_limit_db) activity += -w.leveler_ride_slope * (spread - w.leveler_ride_limit_db);
    } else if (probe.name == "ALC" && tx.alc_enabled) {
      const double mean = *mean_gain_db(*probe.stats);
      if (mean < w.alc_gr_limit_db) activity += -w.alc_gr_slope * (w.alc_gr_limit_db - mean);
    }
  }
  t.stress = w.stress_weight * stress;
  t.activity = w.activity_weight * activity;
  return t;
}

double score_metrics(const TuneMetrics& m, std::span<const StageProbe> probes, const TxState& tx,
                     const ObjectiveWeights& w) noexcept {
  return score_terms(m, probes, tx, w).total();
}

bool is_improved(Objective objective, const Judged& current, const Judged& proposed) noexcept {
  const ScoreTerms& c = current.terms;
  const ScoreTerms& p = proposed.terms;
  if (!is_improved(p.total(), c.total())) return false;
  // A term may slip by the tolerance, so tiny differences do not refuse a proposal.
  auto kept = [](double proposed_term, double current_term) {
    return proposed_term >= current_term - kOtherTermTolerance;
  };
  if (objective == Objective::Loudness)
    return proposed.metrics.loudness_db >= current.metrics.loudness_db + kLouderByDb && kept(p.peak, c.peak) &&
           kept(p.acpr, c.acpr) && kept(p.crest, c.crest) && kept(p.stress, c.stress) &&
           kept(p.activity, c.activity);
  // These three are compared as a sum, so a loss in one can be made up by another.
  const double linear_c = c.peak + c.stress + c.activity, linear_p = p.peak + p.stress + p.activity;
  return linear_p >= linear_c + kMoreLinearBy && kept(p.acpr, c.acpr) && kept(p.loudness, c.loudness) &&
         kept(p.crest, c.crest);
}

// Does measuring and scoring in one call; the metrics are kept so that they can be scored again
// under other weights.
Evaluation evaluate_candidate(const InstrumentedRun& run, std::uint32_t sample_rate, const TxState& tx,
                              const ObjectiveWeights& w) {
  Evaluation e;
  e.metrics = measure_run(run.samples, sample_rate, tx);
  e.score = score_metrics(e.metrics, run.probes, tx, w);
  return e;
}

}  // namespace tamrix::tx_tune
