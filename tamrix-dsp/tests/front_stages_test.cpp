/*
 * Exercises three receive stages that run in place on complex blocks: a frequency shifter, an
 * impulse blanker and a level meter. Each carries state from block to block (a phase, a running
 * mean, a smoothed level), so the tests look both at the samples and at what is kept, cleared or
 * left alone between calls.
 */
#include "tamrix/dsp/rx/front_stages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

TEST(FreqShift, TurnsDcIntoATone) {
  FreqShift fs(48000);
  std::vector<Complex> v(480, Complex(1, 0));
  auto same = v;
  fs.process(same);
  EXPECT_EQ(same, v);  // offset 0 leaves the block unchanged

  fs.set_offset_hz(1000);
  fs.process(v);
  const auto want = testing::complex_tone(1000, 48000, 480);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(std::abs(v[i] - want[i]), 0.0, 1e-9) << i;
}

TEST(FreqShift, RetuningKeepsThePhaseARateChangeRestartsIt) {
  FreqShift fs(48000);
  fs.set_offset_hz(1000);
  // At 1000 Hz and 48000 samples/s a turn takes 48 samples, so 100 samples end 30 degrees past two
  // full turns. A multiple of 48 would bring the phase back to about zero and make the checks
  // below meaningless.
  std::vector<Complex> v(100, Complex(1, 0));
  fs.process(v);
  const double ph = fs.phase();
  EXPECT_NE(ph, 0.0);
  fs.set_offset_hz(-300);
  EXPECT_EQ(fs.phase(), ph);
  EXPECT_DOUBLE_EQ(fs.increment(), -300 * testing::kTwoPi / 48000);
  fs.set_sample_rate(96000);
  EXPECT_EQ(fs.phase(), 0.0);
  EXPECT_DOUBLE_EQ(fs.increment(), -300 * testing::kTwoPi / 96000);
}

// Over many blocks of odd lengths the rotation stays on the exact phase ramp and the stored
// phase within -pi..pi: no rounding builds up from block to block.
TEST(FreqShift, LongRunsStayOnThePhaseRamp) {
  FreqShift f(48000);
  f.set_sample_rate(48000);
  f.set_offset_hz(-7123.4);
  const double inc = -7123.4 * testing::kTwoPi / 48000;
  std::size_t t = 0;
  double worst = 0.0;
  for (int b = 0; b < 400; ++b) {
    // Lengths run 1, 38, 75 and so on, wrapping at 1500. The index t is not restarted per block,
    // so the reference is one unbroken ramp.
    std::vector<Complex> v(1 + (b * 37) % 1500, Complex(0.5, 0.0));
    f.process(v);
    for (std::size_t k = 0; k < v.size(); ++k, ++t)
      worst = std::max(worst, std::abs(v[k] - std::polar(0.5, inc * static_cast<double>(t))));
    ASSERT_LE(std::abs(f.phase()), std::numbers::pi);
  }
  EXPECT_LT(worst, 1e-9);
}

TEST(NoiseBlanker, BlanksTheSpikeAndSevenAfterIt) {
  NoiseBlanker nb;
  std::vector<Complex> v(200, Complex(0.6, 0.8));  // magnitude 1
  auto off = v;
  nb.process(off);
  EXPECT_EQ(off, v);  // disabled

  nb.set_enabled(true);
  v[100] = Complex(40, 0);
  v[150] = Complex(0, 30);  // below 33.5 times the mean: passes
  nb.process(v);
  for (std::size_t i = 0; i < 200; ++i) {
    // The comparison below works both ways: these eight samples must be zero and the others must
    // not be.
    const bool blanked = i >= 100 && i <= 107;
    EXPECT_EQ(v[i] == Complex{}, blanked) << i;
  }
  EXPECT_EQ(v[150], Complex(0, 30));
}

TEST(NoiseBlanker, SilenceUntilTheFirstSampleSeedsTheMean) {
  NoiseBlanker nb;
  nb.set_enabled(true);
  std::vector<Complex> v(10);
  v[5] = Complex(100, 0);  // seeds the mean, is not blanked
  v[6] = Complex(100, 0);
  nb.process(v);
  EXPECT_EQ(v[5], Complex(100, 0));
  EXPECT_EQ(v[6], Complex(100, 0));
  EXPECT_GT(nb.average(), 99.0);  // seeded at 100, then following the silence after it
  nb.set_enabled(false);
  EXPECT_EQ(nb.average(), 0.0);
  // A level above the range is limited to 1.
  nb.set_level(3.0);
  EXPECT_EQ(nb.level(), 1.0);
}

TEST(LevelMeter, ConvergesAndLeavesSamplesAlone) {
  LevelMeter m;
  std::vector<Complex> v(64, Complex(0, 1));
  // The block's RMS is 1 and the level moves 30 % of the way to it each time: 0.3, then 0.3 + 0.3
  // * 0.7 = 0.51, then 0.51 + 0.3 * 0.49 = 0.657.
  const double want[] = {0.3, 0.51, 0.657};
  for (double w : want) {
    auto copy = v;
    m.process(copy);
    EXPECT_EQ(copy, v);
    EXPECT_NEAR(m.level(), w, 1e-12);
  }
  // An empty block has no mean to take and must leave the level as it was.
  m.process(std::span<Complex>{});
  EXPECT_NEAR(m.level(), 0.657, 1e-12);
}

TEST(LevelMeter, TakesTheRmsOfBlocksOfAnyLength) {
  for (std::size_t n : {1u, 3u, 4u, 5u, 37u}) {
    LevelMeter m;
    auto v = testing::random_complex(n, 9);
    double sum = 0.0;
    for (const auto& x : v) sum += std::norm(x);
    m.process(v);
    EXPECT_NEAR(m.level(), 0.3 * std::sqrt(sum / static_cast<double>(n)), 1e-14) << n;
  }
}

}  // namespace
}  // namespace tamrix::dsp
