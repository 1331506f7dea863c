#include "tamrix/dsp/rx/squelch.hpp"

#include <gtest/gtest.h>

#include "tamrix/dsp/modes.hpp"
#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

constexpr std::size_t kBlock = 480;  // 10 ms at 48 kHz

// Feeds blocks of a constant level (dB of the real part's RMS) until `until` says stop or
// `max_blocks` have passed; returns the number of blocks fed.
template <class Pred>
std::size_t feed_level(Squelch& sq, double level_db, std::size_t max_blocks, Pred until) {
  const double v = std::pow(10.0, level_db / 20.0);
  for (std::size_t b = 0; b < max_blocks; ++b) {
    std::vector<Complex> blk(kBlock, Complex(v, 0.0));
    sq.process(blk);
    if (until()) return b + 1;
  }
  return max_blocks;
}

TEST(Squelch, LevelZeroAndDiguAreInactive) {
  Squelch sq(Mode::AM, 48000);
  EXPECT_EQ(sq.name(), "Squelch");
  sq.configure(Mode::AM, true, 0.0);
  std::vector<Complex> quiet(kBlock, Complex(1e-9, 1e-9));
  auto copy = quiet;
  for (int i = 0; i < 100; ++i) sq.process(copy);
  EXPECT_EQ(copy, quiet);

  Squelch dig(Mode::DIGU, 48000);
  EXPECT_FALSE(dig.allowed());
  dig.configure(Mode::DIGU, true, 1.0);
  EXPECT_FALSE(dig.active());
  copy = quiet;
  for (int i = 0; i < 100; ++i) dig.process(copy);
  EXPECT_EQ(copy, quiet);
  EXPECT_TRUE(dig.is_open());
}

TEST(Squelch, AmAtHalfLevelOpensAtMinus60AndClosesAfter250ms) {
  Squelch sq(Mode::AM, 48000);
  sq.configure(Mode::AM, true, 0.5);
  feed_level(sq, -50, 20, [] { return false; });
  ASSERT_TRUE(sq.is_open());

  // Between the close (-63) and open (-60) thresholds it stays open.
  feed_level(sq, -61.5, 100, [] { return false; });
  EXPECT_TRUE(sq.is_open());

  // Below -63 dB: the hang counts down from the first block whose smoothed level is below the
  // close threshold, and the squelch closes exactly 250 ms (25 blocks of 10 ms) later.
  std::size_t below = 0, closed = 0;
  for (std::size_t b = 1; b <= 100 && !closed; ++b) {
    feed_level(sq, -70, 1, [] { return false; });
    if (!below && 20.0 * std::log10(sq.rms()) <= -63.0) below = b;
    if (!sq.is_open()) closed = b;
  }
  ASSERT_GT(below, 0u);
  EXPECT_EQ(closed - below + 1, 25u);
  // Ramped down over 6 ms, then whole blocks are zeroed.
  std::vector<Complex> blk(kBlock, Complex(1e-5, 1e-5));
  sq.process(blk);
  sq.process(blk);
  for (const auto& s : blk) EXPECT_EQ(s, Complex{});

  // Closed: -61 dB does not open it, -59 dB does.
  feed_level(sq, -61, 50, [] { return false; });
  EXPECT_FALSE(sq.is_open());
  const std::size_t open_after = feed_level(sq, -59, 50, [&] { return sq.is_open(); });
  EXPECT_LE(open_after, 10u);
  EXPECT_TRUE(sq.is_open());
}

TEST(Squelch, GainRampTakesSixMilliseconds) {
  Squelch sq(Mode::AM, 48000);
  sq.configure(Mode::AM, true, 1.0);  // threshold -20 dB: a -80 dB signal closes it
  const double v = 1e-4;
  std::vector<Complex> blk;
  for (std::size_t b = 0; b < 60; ++b) {
    blk.assign(kBlock, Complex(v, v));
    sq.process(blk);
    if (!sq.is_open()) break;
  }
  ASSERT_FALSE(sq.is_open());
  // In the closing block the gain falls by 1/288 per sample (6 ms at 48 kHz), on both parts.
  EXPECT_NEAR(blk[0].real() / v, 1.0 - 1.0 / 288.0, 1e-12);
  EXPECT_NEAR(blk[143].imag() / v, 0.5, 1e-9);
  EXPECT_NEAR(blk[287].real() / v, 0.0, 1e-9);
  EXPECT_EQ(blk[300], Complex{});
  EXPECT_EQ(sq.gain(), 0.0);
}

TEST(Squelch, FmThresholdsAtHalfLevel) {
  Squelch sq(Mode::FM, 48000);
  ASSERT_TRUE(sq.fm());
  sq.configure(Mode::FM, true, 0.5);
  std::vector<Complex> blk(kBlock, Complex(0.1, 0.0));
  auto run = [&](double ratio, std::size_t blocks) {
    sq.set_fm_ratio(ratio);
    for (std::size_t i = 0; i < blocks; ++i) {
      auto b = blk;
      sq.process(b);
    }
  };
  run(0.62, 100);  // open: below 1.15 * 0.54 = 0.621 refreshes
  EXPECT_TRUE(sq.is_open());
  EXPECT_EQ(sq.hang(), 12000u);
  run(0.621, 1);  // at 0.621 the hang starts
  EXPECT_EQ(sq.hang(), 12000u - kBlock);
  run(0.621, 24);
  EXPECT_FALSE(sq.is_open());
  run(0.545, 50);  // closed: needs below 0.54
  EXPECT_FALSE(sq.is_open());
  run(0.539, 1);
  EXPECT_TRUE(sq.is_open());
}

TEST(Squelch, SettingsResetOnlyWhenInactive) {
  Squelch sq(Mode::AM, 48000);
  sq.configure(Mode::AM, true, 1.0);
  feed_level(sq, -90, 60, [&] { return !sq.is_open(); });
  ASSERT_FALSE(sq.is_open());
  sq.configure(Mode::AM, true, 0.9);  // still active: state kept
  EXPECT_FALSE(sq.is_open());
  sq.configure(Mode::DIGU, true, 0.9);  // inactive in DIGU: open, full gain
  EXPECT_TRUE(sq.is_open());
  EXPECT_EQ(sq.gain(), 1.0);
  sq.configure(Mode::AM, true, 2.0);
  EXPECT_EQ(sq.level(), 1.0);
}

}  // namespace
}  // namespace tamrix::dsp
