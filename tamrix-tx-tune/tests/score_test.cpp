#include "tamrix/tx_tune/score.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tamrix::tx_tune {
namespace {

// A run that sits inside every comfort zone of Loudness.
constexpr TuneMetrics kNeutralLoud{-0.5, 15.0, -30.0, -12.0};

StageProbe probe(std::string name, double peak_db, std::optional<dsp::GainStats> stats = std::nullopt) {
  return {stats, std::move(name), std::pow(10.0, peak_db / 20.0)};
}

dsp::GainStats stats_of(std::initializer_list<double> gains_db) {
  dsp::GainStats s;
  for (double g : gains_db) s.update(std::pow(10.0, g / 20.0));
  return s;
}

TEST(TuneScoreTest, WeightTablesHoldNineteenFieldsInOrder) {
  static_assert(sizeof(ObjectiveWeights) == 19 * sizeof(double));
  const auto& l = weights_for(Objective::Loudness);
  const auto& f = weights_for(Objective::Fidelity);
  EXPECT_EQ(l.peak_weight, 2.0);
  EXPECT_EQ(l.alc_gr_slope, 0.3);
  EXPECT_EQ(f.peak_target_db, -3.0);
  EXPECT_EQ(f.quiet_slope, 0.0);
  EXPECT_EQ(f.loudness_shortfall_coeff, 0.005);
  EXPECT_EQ(f.alc_gr_limit_db, -0.1);
}

TEST(TuneScoreTest, TermsOfTheFormula) {
  const TxState tx;  // every switch off
  const auto& L = weights_for(Objective::Loudness);
  const auto& F = weights_for(Objective::Fidelity);
  struct Case {
    const char* what;
    TuneMetrics m;
    const ObjectiveWeights* w;
    double want;
  };
  const Case cases[] = {
      {"neutral", kNeutralLoud, &L, 0.0},
      {"peak above full scale", {1.0, 15.0, -30.0, -12.0}, &L, -2.3},
      {"peak between target and 0", {-0.25, 15.0, -30.0, -12.0}, &L, -0.3 * 2.0 * 0.25},
      {"peak below target", {-10.5, 15.0, -30.0, -12.0}, &L, -2.0 * 0.05 * 10.0},
      {"fidelity has no quiet slope", {-20.0, 18.0, -30.0, -25.0}, &F, 0.0},
      {"acpr", {-0.5, 15.0, -20.0, -12.0}, &L, -0.1 * 4.0 * 10.0},
      {"acpr below -30 rewards", {-0.5, 15.0, -40.0, -12.0}, &L, 4.0},
      {"loudness shortfall", {-0.5, 15.0, -30.0, -17.0}, &L, -0.02 * 1.0 * 25.0},
      {"crest above band", {-0.5, 23.0, -30.0, -12.0}, &L, -0.5 * 0.1 * 3.0},
      {"crest below band", {-0.5, 7.0, -30.0, -12.0}, &L, -0.5 * 0.1 * 2.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(score_metrics(c.m, {}, tx, *c.w), c.want, 1e-12) << c.what;
}

TEST(TuneScoreTest, StressAndActivityCountOnlySwitchedOnStages) {
  const auto& L = weights_for(Objective::Loudness);
  const std::vector<StageProbe> probes = {
      probe("EQ", 12.0),
      probe("Compressor", 5.0, stats_of({-6.0, -6.0})),  // overload 2 dB, mean gain -6 dB
      probe("CESSB", 1.5),                               // overload 1 dB
      probe("ALC", 1.0, stats_of({-1.5, -1.5})),         // overload 1 dB, mean -1.5 dB
      probe("Leveler", -3.0, stats_of({0.0, 10.0})),     // spread 5 dB
  };
  TxState off;
  EXPECT_NEAR(score_metrics(kNeutralLoud, probes, off, L), 0.0, 1e-12);

  TxState on;
  on.compressor_enabled = on.cessb_enabled = on.alc_enabled = on.leveler_enabled = true;
  const double stress = -0.1 * 2.0 - 0.2 * 1.0 - 0.2 * 1.0;
  const double activity = -0.15 * 3.0 - 0.2 * (5.0 - 3.0) - 0.3 * 1.0;
  EXPECT_NEAR(score_metrics(kNeutralLoud, probes, on, L), stress + activity, 1e-9);

  TxState comp_only;
  comp_only.compressor_enabled = true;
  EXPECT_NEAR(score_metrics(kNeutralLoud, probes, comp_only, L), -0.2 - 0.45, 1e-9);
}

TEST(TuneScoreTest, EvaluateCandidateScoresItsOwnMeasurements) {
  InstrumentedRun run;
  run.samples.assign(4096, {0.0, 0.0});
  TxState tx;
  tx.filter_high = 3000;
  const Evaluation e = evaluate_candidate(run, 48000, tx, weights_for(Objective::Fidelity));
  EXPECT_EQ(e.metrics.peak_db, -240.0);
  EXPECT_EQ(e.score, score_metrics(e.metrics, run.probes, tx, weights_for(Objective::Fidelity)));
}

}  // namespace
}  // namespace tamrix::tx_tune
