/*
 * Checks the search that polishes a grid winner. For each listed dimension it probes a point on
 * either side of the best value, moves to a better one, halves the interval and repeats, in two
 * passes. The tests replace the chain with a small scoring function and record which values it is
 * asked for, so they fix the exact probe order as well as the result. Scores are better when
 * higher.
 */
#include "tamrix/tx_tune/refine.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tamrix/base/log.hpp"

namespace tamrix::tx_tune {
namespace {

constexpr Params kStart{10.0, -20.0, 3.0, -18.0, 12.0};
const std::uint8_t kMicOnly[] = {0};

TEST(TuneRefineTest, EmptyDimensionListMakesNoRunsAndStillLogsBothPasses) {
  log::CaptureSink logs;
  int calls = 0;
  const Scored r = refine_with({}, -4.0, kStart, [&](const Params&) { return ++calls, 0.0; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.params, kStart);
  EXPECT_EQ(r.score, -4.0);
  EXPECT_TRUE(logs.contains("tamrix-tx-tune::refine: pass 0 done, score=-4.000"));
  EXPECT_TRUE(logs.contains("tamrix-tx-tune::refine: pass 1 done, score=-4.000"));
}

TEST(TuneRefineTest, NoGainOnlyShrinksTheIntervalAroundTheCentre) {
  std::vector<double> probes;
  const Scored r = refine_with(kMicOnly, 0.0, kStart, [&](const Params& p) {
    probes.push_back(p.mic_gain_db);
    return -1.0;
  });
  EXPECT_EQ(r.params, kStart);
  EXPECT_EQ(r.score, 0.0);
  // This count is what the job's work total relies on: 24 runs for one dimension and one target.
  ASSERT_EQ(probes.size(), 24u);  // 2 passes x 6 iterations x 2 probes
  // Interval [3, 17] halves around 10: ±3.5, ±1.75, ±0.875, ... then quantised to whole dB.
  const double want[] = {7, 14, 8, 12, 9, 11, 10, 10, 10, 10, 10, 10};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(probes[i], want[i]) << i;
    // With nothing gained, the second pass starts again from the full interval and repeats the
    // same probes.
    EXPECT_EQ(probes[i + 12], want[i]) << i;
  }
}

TEST(TuneRefineTest, FirstProbesAtTheUpperBound) {
  Params start = kStart;
  start.mic_gain_db = 40.0;
  std::vector<double> probes;
  refine_with(kMicOnly, 0.0, start, [&](const Params& p) { return probes.push_back(p.mic_gain_db), -1.0; });
  ASSERT_GE(probes.size(), 2u);
  // The probes are 40 ± 3.5: 36.5 rounds to 37, and 43.5 clamps to the 40 dB bound.
  EXPECT_EQ(probes[0], 37.0);
  EXPECT_EQ(probes[1], 40.0);
}

TEST(TuneRefineTest, ATieBetweenBetterProbesTakesTheFirst) {
  int call = 0;
  double first_probe = 0.0;
  const Scored r = refine_with(kMicOnly, -5.0, kStart, [&](const Params& p) {
    if (call++ == 0) first_probe = p.mic_gain_db;
    // The counter has already gone up here, so calls one and two score -1 and all later ones -9.
    // The winner must come from the first pair, 7 and 14 dB.
    return call <= 2 ? -1.0 : -9.0;  // the first pair ties above the start score
  });
  EXPECT_EQ(r.params.mic_gain_db, first_probe);
  EXPECT_EQ(r.params.mic_gain_db, 7.0);
  EXPECT_EQ(r.score, -1.0);
}

TEST(TuneRefineTest, FollowsABetterSecondProbeAndVisitsDimensionsInOrder) {
  // A peak at mic gain 15 dB and threshold -30 dB.
  std::vector<std::size_t> changed;
  Params last = kStart;
  const std::uint8_t dims[] = {0, 1};
  // The very low start score makes the first probe an improvement, so the search moves off the
  // start at once.
  const Scored r = refine_with(dims, -1e9, kStart, [&](const Params& p) {
    // Notes which field differs from the previous probe, skipping repeats, so the list shows the
    // order in which dimensions were visited.
    for (std::size_t d = 0; d < Params::kDims; ++d)
      if (p[d] != last[d] && (changed.empty() || changed.back() != d)) changed.push_back(d);
    last = p;
    return -std::abs(p.mic_gain_db - 15.0) - std::abs(p.compressor_threshold_db + 30.0);
  });
  EXPECT_EQ(r.params.mic_gain_db, 15.0);
  EXPECT_LT(r.params.compressor_threshold_db, -23.0);
  // Holds only if the mic gain's share of the loss is exactly zero, and if the returned score
  // belongs to the returned settings.
  EXPECT_EQ(r.score, -std::abs(r.params.compressor_threshold_db + 30.0));
  EXPECT_EQ(r.params.compressor_ratio, kStart.compressor_ratio);
  EXPECT_EQ(changed.front(), 0u);
}

TEST(TuneRefineTest, ACancelledRefinementMakesNoRuns) {
  TuneRunSetup setup;
  setup.sample_rate = 48000;
  setup.clip.assign(1 << 20, {0.1, 0.0});  // would be slow if it ran
  std::atomic<bool> cancel{true};
  // Uses the real chain with the flag already set, so it must be checked before the first run; the
  // start settings and score come back unchanged.
  const Scored r =
      refine_candidates(setup, 48000, setup.tx, weights_for(Objective::Loudness), kMicOnly, -3.0, kStart, &cancel);
  EXPECT_EQ(r.params, kStart);
  EXPECT_EQ(r.score, -3.0);
}

}  // namespace
}  // namespace tamrix::tx_tune
