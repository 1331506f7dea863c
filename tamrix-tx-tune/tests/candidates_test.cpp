/*
 * Checks how the tuner lays out its coarse search: the values tried around each current setting,
 * the rounding to settings that can be dialled in, and the full product of those values over the
 * varied dimensions. Dimensions are plain indexes into Params, 0 for mic gain up to 4 for the
 * leveler's maximum gain. Later stages count their work from these sizes, so a changed step or
 * bound shifts the totals here and in the job tests.
 */
#include "tamrix/tx_tune/candidates.hpp"

#include <gtest/gtest.h>

namespace tamrix::tx_tune {
namespace {

TxState mid_tx() {
  TxState tx;
  tx.mode = Mode::USB;
  tx.mic_gain_db = 10.0;
  tx.compressor_threshold_db = -20.0;
  tx.compressor_ratio = 5.0;
  tx.leveler_target_db = -18.0;
  tx.leveler_max_gain_db = 12.0;
  return tx;
}

TEST(TuneGridTest, ValuesAroundTheCurrentSettingClampAndMergeAtTheBounds) {
  struct Case {
    std::size_t dim;
    double current;
    std::vector<double> want;
  };
  // Mic gain steps by 7 dB, three steps each way. At 0 dB the points -21 and -14 both clamp to -10
  // and merge, leaving six values; at 40 dB the three upper points merge into 40, leaving four.
  const Case cases[] = {
      {0, 10.0, {-10, -4, 3, 10, 17, 24, 31}}, {0, 0.0, {-10, -7, 0, 7, 14, 21}}, {0, 40.0, {19, 26, 33, 40}},
      {0, 38.0, {17, 24, 31, 38, 40}},         {2, 1.0, {1.0, 2.0, 3.0}},         {2, 2.5, {1.0, 1.5, 2.5, 3.5, 4.5}},
      {1, -20.0, {-30, -25, -20, -15, -10}},   {3, -18.0, {-20, -18, -16}},       {4, 12.0, {0, 6, 12, 18, 24}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = grid_values(c.dim, c.current);
    ASSERT_EQ(got.size(), c.want.size()) << "dim " << c.dim << " at " << c.current;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12) << "dim " << c.dim;
  }
}

TEST(TuneGridTest, QuantiseClampsThenRoundsHalvesAwayFromZero) {
  EXPECT_EQ(quantise(0, 36.5), 37.0);
  // Rounding alone would give 44, beyond the 40 dB bound.
  EXPECT_EQ(quantise(0, 43.5), 40.0);
  EXPECT_EQ(quantise(0, -2.5), -3.0);
  EXPECT_EQ(quantise(1, 3.0), 0.0);
  EXPECT_NEAR(quantise(2, 0.5), 1.0, 1e-12);
  // The ratio is rounded to tenths, not to whole numbers like the mic gain.
  EXPECT_NEAR(quantise(2, 2.34), 2.3, 1e-12);
}

TEST(TuneGridTest, DimensionsAndCountsFollowTheSwitches) {
  TxState tx = mid_tx();
  CandidateGrid g = build_candidate_grid(tx);
  EXPECT_EQ(g.dims, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(g.candidates.size(), 7u);

  tx.compressor_enabled = true;
  g = build_candidate_grid(tx);
  EXPECT_EQ(g.dims, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(g.candidates.size(), 175u);

  tx.leveler_enabled = true;
  g = build_candidate_grid(tx);
  EXPECT_EQ(g.dims, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(g.candidates.size(), 2625u);
  // Each varied dimension adds 48 refinement runs (5 x 48 = 240), and three final runs close the
  // job.
  EXPECT_EQ(total_work(g.candidates.size(), g.dims.size()), 2625u + 240u + 3u);

  tx.compressor_enabled = false;
  tx.mic_gain_db = 40.0;
  g = build_candidate_grid(tx);
  EXPECT_EQ(g.dims, (std::vector<std::uint8_t>{0, 3, 4}));
  EXPECT_EQ(g.candidates.size(), 4u * 3u * 5u);
}

TEST(TuneGridTest, OdometerTurnsTheFirstDimensionFastestAndLeavesUnlistedFieldsAlone) {
  TxState tx = mid_tx();
  tx.compressor_enabled = true;
  tx.leveler_target_db = -17.3;  // not varied: neither clamped nor quantised
  const CandidateGrid g = build_candidate_grid(tx);
  const auto mic = grid_values(0, 10.0), thr = grid_values(1, -20.0), ratio = grid_values(2, 5.0);
  // With 7 mic gains and 5 thresholds, index 7 is the first mic gain with the second threshold,
  // and index 35 the first with the second ratio. The loops below must nest in this order.
  std::size_t i = 0;
  for (double r : ratio)
    for (double t : thr)
      for (double m : mic) {
        const Params& p = g.candidates[i++];
        EXPECT_EQ(p.mic_gain_db, m);
        EXPECT_EQ(p.compressor_threshold_db, t);
        EXPECT_NEAR(p.compressor_ratio, r, 1e-12);
        EXPECT_EQ(p.leveler_target_db, -17.3);
        EXPECT_EQ(p.leveler_max_gain_db, 12.0);
      }
  EXPECT_EQ(i, g.candidates.size());
}

}  // namespace
}  // namespace tamrix::tx_tune
