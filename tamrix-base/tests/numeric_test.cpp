/*
 * Pins the numeric helpers at their edges: casts that clamp instead of overflowing, a clamp
 * defined for NaN and crossed bounds, shortest float text, and the decibel and smoother formulas.
 * The tests share no state and compare direct results with literals or standard-library values.
 * EXPECT_EQ marks results that must match exactly, while the DOUBLE_EQ and FLOAT_EQ forms allow a
 * few units in the last place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tamrix/base/float_text.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix {
namespace {

TEST(SaturatingCast, FloatToInteger) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_cast<std::int16_t>(nan), 0);
  EXPECT_EQ(saturating_cast<std::int16_t>(40000.0), 32767);
  EXPECT_EQ(saturating_cast<std::int16_t>(-40000.0), -32768);
  // The fraction is cut toward zero, so -1.9 becomes -1; rounding or flooring would give -2.
  EXPECT_EQ(saturating_cast<std::int16_t>(-1.9), -1);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-3.0f), 0);
  EXPECT_EQ(saturating_cast<std::uint64_t>(inf), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.0), 2147483647);
  // A float cannot hold 4294967295; its nearest value is 2^32, one past the largest uint32, so the
  // upper limit has to catch it.
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0f), 4294967295u);
}

TEST(SaturatingCast, IntegerToInteger) {
  EXPECT_EQ(saturating_cast<std::uint8_t>(-1), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300u), 255);
  EXPECT_EQ(saturating_cast<std::int8_t>(200u), 127);
  EXPECT_EQ(saturating_cast<std::int8_t>(-200), -128);
  // A plain static_cast would wrap here to 4294967291, just as 300 above would become 44 in eight
  // bits.
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::int64_t{-5}), 0u);
  EXPECT_EQ(saturating_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
}

TEST(ClampTotal, DefinedWhenBoundsCross) {
  EXPECT_EQ(clamp_total(5, 0, 10), 5);
  EXPECT_EQ(clamp_total(-5, 0, 10), 0);
  EXPECT_EQ(clamp_total(15, 0, 10), 10);
  // Same outcome as raising to lo first and then lowering to hi: 5 goes to 10, then to 0.
  EXPECT_EQ(clamp_total(5, 10, 0), 0);  // lo > hi gives hi
  EXPECT_DOUBLE_EQ(clamp_total(0.5, 2.0, 1.0), 1.0);
}

TEST(ClampTotal, NanGivesTheLowBoundAndInfinitiesTheirEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with both bounds, so two ordinary comparisons would let it through
  // unchanged.
  EXPECT_EQ(clamp_total(nan, 0.0, 1.0), 0.0);
  EXPECT_EQ(clamp_total(-nan, -10.0, 40.0), -10.0);
  EXPECT_EQ(clamp_total(std::numeric_limits<float>::quiet_NaN(), 0.1f, 3.0f), 0.1f);
  EXPECT_EQ(clamp_total(nan, 2.0, 1.0), 1.0);  // crossed bounds: still hi
  EXPECT_EQ(clamp_total(inf, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamp_total(-inf, 0.0, 1.0), 0.0);
}

TEST(FloatText, ShortestRoundTripWithFractionOrExponent) {
  const std::pair<double, const char*> f64[] = {
      {1.0, "1.0"},          {0.1, "0.1"},       {-2.5, "-2.5"},      {100.0, "100.0"},
      {1e20, "1e20"},        {1.5e-7, "1.5e-7"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1234567.125, "1234567.125"}, {0.0, "0.0"}, {1e16, "1e16"},     {1e15, "1000000000000000.0"},
  };
  for (auto [v, text] : f64) EXPECT_EQ(format_f64(v), text) << v;
  EXPECT_EQ(format_f32(0.1f), "0.1");  // not the widened 0.10000000149011612
  EXPECT_EQ(format_f32(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(format_f32(-60.0f), "-60.0");
  // The two widths switch to an exponent at different points: format_f64 writes 1e-6 for the same
  // number in the table above.
  EXPECT_EQ(format_f32(1e-6f), "0.000001");
  EXPECT_EQ(format_f64(std::nan("")), "NaN");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "-inf");
  // Parsing the text back must give the identical double, down to the smallest subnormal, 5e-324.
  for (double v : {0.3, 1.0 / 7.0, 6.02214076e23, 5e-324})
    EXPECT_EQ(std::strtod(format_f64(v).c_str(), nullptr), v);
}

TEST(SignalHelpers, LevelsAndSmoothersInTheirOwnPrecision) {
  EXPECT_DOUBLE_EQ(db_to_gain(-20.0), 0.1);
  EXPECT_DOUBLE_EQ(db_to_gain(0.0), 1.0);
  EXPECT_FLOAT_EQ(db_to_gain(20.0f), 10.0f);
  // The float overload stays in float: the chains' fixed-point scalings depend on it.
  EXPECT_EQ(db_to_gain(-18.0f), std::pow(10.0f, -18.0f / 20.0f));
  // The divisor is 40 here, not 20: 10^(40/40) is 10, where db_to_gain(40.0) would be 100.
  EXPECT_DOUBLE_EQ(db_to_eq_amplitude(40.0), 10.0);
  // tau * fs = 1 sample: one step covers 1 - 1/e of a change.
  EXPECT_DOUBLE_EQ(one_pole_coefficient(1.0 / 48000.0, 48000.0), 1.0 - std::exp(-1.0));
  // Both forms must agree bit for bit: 0.05 s at 48000 Hz is 2400 samples.
  EXPECT_EQ(one_pole_coefficient(0.05, 48000.0), one_pole_from_samples(0.05 * 48000.0));
  EXPECT_EQ(one_pole_from_samples(0.0), 1.0);  // no time constant: follow at once
  EXPECT_EQ(one_pole_from_samples(-3.0), 1.0);
  EXPECT_DOUBLE_EQ(kTwoPi, 6.283185307179586);
  EXPECT_FLOAT_EQ(kTwoPiF, 6.2831855f);
}

TEST(SignalHelpers, GainToDbIsTheInverseOfDbToGain) {
  EXPECT_DOUBLE_EQ(gain_to_db(0.1), -20.0);
  EXPECT_DOUBLE_EQ(gain_to_db(1.0), 0.0);
  EXPECT_FLOAT_EQ(gain_to_db(10.0f), 20.0f);
  EXPECT_EQ(gain_to_db(0.125f), 20.0f * std::log10(0.125f));  // the float overload stays in float
  EXPECT_DOUBLE_EQ(gain_to_db(db_to_gain(-37.5)), -37.5);
  // No floor of its own: each caller keeps the one its level needs.
  EXPECT_EQ(gain_to_db(0.0), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace tamrix
