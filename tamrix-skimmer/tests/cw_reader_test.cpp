/*
 * Checks the reader's starting tables, its reset and its merging of text by working directly on
 * its public fields, with no audio run through it.
 */
#include <gtest/gtest.h>

#include "tamrix/skimmer/cw_reader.hpp"

using namespace tamrix::skimmer;

TEST(CwReader, StartsWithItsBinsAndWindow) {
  CwReader r(tamrix::types::CwReaderConfig{});
  EXPECT_FLOAT_EQ(r.bins[0].freq_hz, 250);
  EXPECT_FLOAT_EQ(r.bins[16].freq_hz, 1050);
  // Bins are 50 Hz apart, so bin 9 sits at 250 + 9 * 50 = 700 Hz.
  EXPECT_NEAR(r.bins[9].coeff, 2 * std::cos(2 * M_PI * 700 / 48'000), 1e-12);
  EXPECT_FLOAT_EQ(r.window[0], 0);
  EXPECT_FLOAT_EQ(r.window[256], 1);
  EXPECT_EQ(r.min_wpm, 8);
  EXPECT_EQ(r.max_wpm, 50);
}

// Each field checked below is first moved off its starting value, so a reset that skipped one
// would fail here.
TEST(CwReader, ResetDropsSignalsAndRestoresFloors) {
  CwReader r(tamrix::types::CwReaderConfig{});
  r.mags.fill(3);
  r.bins[4].floor = 0.5f;
  r.filled = 512;
  r.write_pos = 17;
  r.hop_count = 9;
  r.candidates.push_back({3, 2});
  r.channels.push_back({CwDecoder(48'000, 256, 8, 50, 0.4f), "AB", 9, 0, 700, true});
  r.pieces.push_back({"TEXT", 700, 20});
  r.reset();
  EXPECT_EQ(r.mags[0], 0);
  EXPECT_FLOAT_EQ(r.bins[4].floor, 1e-9f);
  EXPECT_EQ(r.filled, 0u);
  EXPECT_EQ(r.write_pos, 0u);
  EXPECT_EQ(r.hop_count, 0u);
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_TRUE(r.channels.empty());
  EXPECT_EQ(r.pieces.size(), 1u);  // this frame's pieces still go to the window
}

// The third call finds id 700 again: its text joins the first piece and 20 replaces 18, while 850
// keeps its own.
TEST(CwReader, AppendTextMergesBySignal) {
  CwReader r(tamrix::types::CwReaderConfig{});
  r.append_text(700, "CQ", 18);
  r.append_text(850, "TEST", 25);
  r.append_text(700, " DE", 20);
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0].text, "CQ DE");
  EXPECT_EQ(r.pieces[0].wpm, 20);
  EXPECT_EQ(r.pieces[1].id, 850);
  EXPECT_EQ(r.pieces[1].text, "TEST");
}
