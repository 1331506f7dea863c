/*
 * Checks the second-order filter section against its difference equation and its design functions
 * by the gain they give a sine. The filter is also left to ring out on zeros, since its two stored
 * states must drop to exactly zero before they become subnormal numbers, which can be slow to
 * compute with.
 */
#include "tamrix/dsp/primitives/biquad.hpp"

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

// The filter is taken by value, so the caller's states are not touched. Only the second half of
// the run is summed, which leaves out the start-up transient.
double sine_gain_db(Biquad b, double f, double fs) {
  const std::size_t n = 48000;
  double in = 0.0, out = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = std::sin(testing::kTwoPi * f * static_cast<double>(i) / fs);
    const double y = b.process(x);
    if (i >= n / 2) {
      in += x * x;
      out += y * y;
    }
  }
  return 10.0 * std::log10(out / in);
}

TEST(Biquad, TransposedDirectFormTwo) {
  Biquad b;
  b.b0 = 0.5;
  b.b1 = 0.2;
  b.b2 = 0.1;
  b.a1 = -0.3;
  b.a2 = 0.05;
  // Reference: the difference equation y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
  const double x[] = {1, 0, 0, 2, -1, 0.5};
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double xi : x) {
    // The feedback terms are subtracted, so a1 = -0.3 appears here as +0.3.
    const double want = 0.5 * xi + 0.2 * x1 + 0.1 * x2 + 0.3 * y1 - 0.05 * y2;
    EXPECT_NEAR(b.process(xi), want, 1e-15);
    // The older value moves first; otherwise x1 would be overwritten before x2 had taken it.
    x2 = x1;
    x1 = xi;
    y2 = y1;
    y1 = want;
  }
}

TEST(Biquad, DecayingStatesNeverBecomeSubnormal) {
  Biquad b = design_lowpass(2500, 48000, 0.5);
  b.process(1.0);
  for (int i = 0; i < 200000; ++i) {
    b.process(0.0);
    ASSERT_NE(std::fpclassify(b.s1), FP_SUBNORMAL);
    ASSERT_NE(std::fpclassify(b.s2), FP_SUBNORMAL);
    ASSERT_TRUE(b.s1 == 0.0 || std::abs(b.s1) >= 1e-20);
    ASSERT_TRUE(b.s2 == 0.0 || std::abs(b.s2) >= 1e-20);
  }
  EXPECT_LT(std::abs(b.s1), 1e-18);
  Biquad c;
  c.b0 = 1.0;
  c.b1 = 1e-25;  // a state that would be 1e-25 is stored as 0
  c.process(1.0);
  EXPECT_EQ(c.s1, 0.0);
}

TEST(Biquad, DesignsHaveTheirShapes) {
  EXPECT_NEAR(sine_gain_db(design_peaking(1000, 48000, 6.0, 1.0), 1000, 48000), 6.0, 0.05);
  // At 0 dB a peaking filter must be flat, which is tested away from its centre.
  EXPECT_NEAR(sine_gain_db(design_peaking(1000, 48000, 0.0, 1.0), 3000, 48000), 0.0, 1e-9);
  // An all-pass filter changes phase alone, so its gain is 0 dB on both sides of 1100 Hz.
  EXPECT_NEAR(sine_gain_db(design_allpass(1100, 48000, 2.5), 300, 48000), 0.0, 1e-6);
  EXPECT_NEAR(sine_gain_db(design_allpass(1100, 48000, 2.5), 5000, 48000), 0.0, 1e-6);
  EXPECT_NEAR(sine_gain_db(design_lowpass(2500, 48000, 0.5), 100, 48000), 0.0, 0.1);
  EXPECT_LT(sine_gain_db(design_lowpass(2500, 48000, 0.5), 12000, 48000), -20.0);
  EXPECT_NEAR(sine_gain_db(design_low_shelf(500, 48000, 4.5), 30, 48000), 4.5, 0.1);
  EXPECT_NEAR(sine_gain_db(design_low_shelf(500, 48000, 4.5), 10000, 48000), 0.0, 0.1);
  EXPECT_LT(sine_gain_db(design_highpass(4500, 48000, 0.7071067811865476), 300, 48000), -40.0);
}

}  // namespace
}  // namespace tamrix::dsp
