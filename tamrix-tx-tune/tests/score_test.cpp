/*
 * Checks the tuning score against figures worked by hand, from the weight tables through single
 * terms to the judgement between two runs. Metrics and stage probes are built directly from dB
 * figures, so only the last test hands samples to evaluate_candidate. A score is a sum of
 * penalties with 0 as its ceiling, and a stage adds to it only while TxState has that stage
 * switched on. The judgement test feeds score_terms results to is_improved, which applies limits
 * of its own beyond the total.
 */
#include "tamrix/tx_tune/score.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tamrix::tx_tune {
namespace {

// A run that sits inside every comfort zone of Loudness.
constexpr TuneMetrics kNeutralLoud{-0.5, 15.0, -30.0, -12.0};

// Takes the peak as an amplitude in dB and stores it linear: 0 dB gives 1.0, -6 dB about 0.5.
// Without stats the stage has a peak but no gain record.
StageProbe probe(std::string name, double peak_db, std::optional<dsp::GainStats> stats = std::nullopt) {
  return {stats, std::move(name), std::pow(10.0, peak_db / 20.0)};
}

dsp::GainStats stats_of(std::initializer_list<double> gains_db) {
  dsp::GainStats s;
  // Gains go in linear although the tests reason in dB: 0 and 10 dB enter as 1.0 and about 3.16.
  for (double g : gains_db) s.update(std::pow(10.0, g / 20.0));
  return s;
}

TEST(TuneScoreTest, WeightTablesHoldNineteenFieldsInOrder) {
  // Adding or removing a field stops the build here, a reminder to revisit both tables and the
  // spot values below.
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
  // Each penalised case moves one figure away from neutral, so its result is a single term. The
  // peak slopes add up: +1 dB costs 0.3 * 2.0 * 0.5 from the -0.5 dB target up to 0, plus 2.0 *
  // 1.0 above 0, giving 2.3.
  const Case cases[] = {
      {"neutral", kNeutralLoud, &L, 0.0},
      {"peak above full scale", {1.0, 15.0, -30.0, -12.0}, &L, -2.3},
      {"peak between target and 0", {-0.25, 15.0, -30.0, -12.0}, &L, -0.3 * 2.0 * 0.25},
      {"peak below target", {-10.5, 15.0, -30.0, -12.0}, &L, -2.0 * 0.05 * 10.0},
      {"fidelity has no quiet slope", {-20.0, 18.0, -30.0, -25.0}, &F, 0.0},
      {"acpr", {-0.5, 15.0, -20.0, -12.0}, &L, -0.1 * 4.0 * 10.0},
      {"acpr below -30 earns nothing", {-0.5, 15.0, -40.0, -12.0}, &L, 0.0},
      {"acpr 100 dB down earns nothing", {-20.0, 18.0, -100.0, -25.0}, &F, 0.0},
      {"loudness shortfall", {-0.5, 15.0, -30.0, -17.0}, &L, -0.02 * 1.0 * 25.0},
      {"crest above band", {-0.5, 23.0, -30.0, -12.0}, &L, -0.5 * 0.1 * 3.0},
      {"crest below band", {-0.5, 7.0, -30.0, -12.0}, &L, -0.5 * 0.1 * 2.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(score_metrics(c.m, {}, tx, *c.w), c.want, 1e-12) << c.what;
}

TEST(TuneScoreTest, StressAndActivityCountOnlySwitchedOnStages) {
  const auto& L = weights_for(Objective::Loudness);
  // The overloads follow from a different peak limit for each stage: 3 dB for the compressor, 0.5
  // dB for CESSB and 0 dB for the ALC.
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
  // Only the excess counts: compressor gain past -3 dB, leveler spread past 3 dB and ALC gain past
  // -0.5 dB.
  const double activity = -0.15 * 3.0 - 0.2 * (5.0 - 3.0) - 0.3 * 1.0;
  EXPECT_NEAR(score_metrics(kNeutralLoud, probes, on, L), stress + activity, 1e-9);

  TxState comp_only;
  comp_only.compressor_enabled = true;
  EXPECT_NEAR(score_metrics(kNeutralLoud, probes, comp_only, L), -0.2 - 0.45, 1e-9);
}

TEST(TuneScoreTest, EveryTermIsZeroAtBestSoTheBestScoreIsZero) {
  TxState on;
  on.compressor_enabled = on.cessb_enabled = on.alc_enabled = on.leveler_enabled = true;
  // CESSB and the leveler are switched on but have no probe, and the ALC has no stats; the terms
  // must cope with both.
  const std::vector<StageProbe> probes = {probe("Compressor", 5.0, stats_of({-6.0, 0.0})), probe("ALC", 1.0)};
  for (Objective o : {Objective::Loudness, Objective::Fidelity}) {
    const auto& w = weights_for(o);
    for (double peak : {-60.0, -3.0, -0.5, 0.0, 2.0})
      for (double acpr : {-120.0, -30.0, -10.0})
        for (double loud : {-60.0, -12.0, 0.0})
          for (double crest : {3.0, 15.0, 30.0}) {
            const TuneMetrics m{peak, crest, acpr, loud};
            const ScoreTerms t = score_terms(m, probes, on, w);
            for (double term : {t.peak, t.acpr, t.loudness, t.crest, t.stress, t.activity}) EXPECT_LE(term, 0.0);
            // Compared exactly, so the total and score_metrics must add the same terms in the same
            // order.
            EXPECT_EQ(t.total(), score_metrics(m, probes, on, w));
          }
  }
}

// The improvement judgement on runs described by their metrics and stage figures.
Judged judged(Objective o, const TuneMetrics& m, double compressor_mean_db = 0.0) {
  TxState tx;
  tx.compressor_enabled = true;
  // A peak of -6 dB keeps the stress term at 0, so only the compressor's mean gain tells two runs
  // apart here.
  const std::vector<StageProbe> probes = {probe("Compressor", -6.0, stats_of({compressor_mean_db}))};
  return {m, score_terms(m, probes, tx, weights_for(o))};
}

TEST(TuneScoreTest, ImprovedMeansBetterOnTheObjectivesOwnGoalAndNoWorseElsewhere) {
  constexpr auto L = Objective::Loudness;
  constexpr auto F = Objective::Fidelity;
  struct Case {
    const char* what;
    Objective o;
    Judged current, proposed;
    bool improved;
  };
  // Costs 0.75 for its peak and 0.32 for loudness, 1.07 in all. Against it the -7 dB compression
  // case still gains 0.32, so its refusal comes from the compression tolerance and not from the
  // score.
  const TuneMetrics quiet{-8.0, 15.0, -45.0, -16.0};
  const Case cases[] = {
      {"louder, peaks nearer the ceiling", L, judged(L, quiet), judged(L, {-2.0, 15.0, -45.0, -10.0}), true},
      // The fault this guards against: a quieter proposal whose far lower splatter used to pay
      // for it (the ACPR term now stops at -30 dBc).
      {"0.43 dB quieter, much cleaner", L, judged(L, {-1.0, 15.0, -30.0, -12.5}),
       judged(L, {-3.0, 15.0, -100.0, -12.93}), false},
      {"louder only by a hair", L, judged(L, quiet), judged(L, {-6.0, 15.0, -45.0, -15.95}), false},
      {"louder, bought with 4 dB more compression", L, judged(L, quiet, -3.0),
       judged(L, {-2.0, 15.0, -45.0, -10.0}, -7.0), false},
      {"louder, 2 dB more compression within the tolerance", L, judged(L, quiet, -3.0),
       judged(L, {-2.0, 15.0, -45.0, -10.0}, -5.0), true},
      {"louder, score gain under a fifth", L, judged(L, {-1.0, 15.0, -45.0, -12.1}),
       judged(L, {-0.7, 15.0, -45.0, -11.0}), false},
      {"fidelity: peaks back under -3 dBFS", F, judged(F, {-0.5, 16.0, -40.0, -16.0}),
       judged(F, {-4.0, 16.0, -40.0, -19.5}), true},
      {"fidelity: less compression", F, judged(F, {-4.0, 16.0, -40.0, -16.0}, -4.0),
       judged(F, {-4.0, 16.0, -40.0, -17.0}, -1.5), true},
      {"fidelity: only the splatter is lower", F, judged(F, {-4.0, 16.0, -20.0, -16.0}),
       judged(F, {-4.0, 16.0, -40.0, -16.0}), false},
      {"fidelity: cleaner but far too quiet", F, judged(F, {-0.5, 16.0, -40.0, -20.0}),
       judged(F, {-20.0, 16.0, -40.0, -45.0}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_improved(c.o, c.current, c.proposed), c.improved) << c.what;
}

TEST(TuneScoreTest, EvaluateCandidateScoresItsOwnMeasurements) {
  InstrumentedRun run;
  run.samples.assign(4096, {0.0, 0.0});
  TxState tx;
  tx.filter_high = 3000;
  const Evaluation e = evaluate_candidate(run, 48000, tx, weights_for(Objective::Fidelity));
  // Digital silence must give a finite floor, not minus infinity; -240 dB is an amplitude of
  // 1e-12.
  EXPECT_EQ(e.metrics.peak_db, -240.0);
  EXPECT_EQ(e.score, score_metrics(e.metrics, run.probes, tx, weights_for(Objective::Fidelity)));
}

}  // namespace
}  // namespace tamrix::tx_tune
