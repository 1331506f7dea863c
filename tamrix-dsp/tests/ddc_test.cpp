#include "tamrix/dsp/rx/ddc.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

struct DdcCase {
  double in, out;
  std::uint64_t factor;
  std::size_t stages;
  std::size_t fir_taps;  // 0: no FIR
  double out_rate;
};

TEST(Ddc, StageTable) {
  const DdcCase cases[] = {
      {96000, 48000, 2, 0, 67, 48000},      {192000, 48000, 4, 1, 67, 48000},
      {384000, 48000, 8, 2, 67, 48000},     {1536000, 48000, 32, 4, 67, 48000},
      {2400000, 48000, 50, 1, 825, 48000},  {250000, 48000, 5, 0, 165, 50000},
      {288000, 48000, 6, 1, 99, 48000},     {48000, 48000, 1, 0, 0, 48000},
      {3000000, 1000, 3000, 3, 2047, 1000}, {384000, 192000, 2, 0, 67, 192000},
  };
  for (const auto& c : cases) {
    Ddc d(c.in, c.out);
    EXPECT_EQ(d.factor(), c.factor) << c.in;
    EXPECT_EQ(d.num_halfband_stages(), c.stages) << c.in;
    EXPECT_EQ(d.fir() ? d.fir()->taps().size() : 0u, c.fir_taps) << c.in;
    EXPECT_DOUBLE_EQ(d.output_rate(), c.out_rate) << c.in;
  }
}

TEST(Ddc, UnusableRatesPassThrough) {
  for (double in : {0.0, -48000.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    Ddc d(in, 48000);
    EXPECT_EQ(d.factor(), 1u);
    const auto y = d.push(Complex(0.25, -0.5));
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(*y, Complex(0.25, -0.5));
  }
  Ddc zero_out(96000, 0.0);
  EXPECT_EQ(zero_out.factor(), 1u);
  EXPECT_EQ(zero_out.output_rate(), 96000.0);
}

TEST(Ddc, FirstOutputComesWithInputNumberFactor) {
  for (double in : {96000.0, 192000.0, 384000.0, 250000.0, 2400000.0}) {
    Ddc d(in, 48000);
    std::size_t first = 0, count = 0;
    for (std::size_t i = 1; i <= 200 * d.factor(); ++i)
      if (d.push(Complex(1, 0))) {
        if (!first) first = i;
        ++count;
      }
    EXPECT_EQ(first, d.factor()) << in;
    EXPECT_EQ(count, 200u) << in;
  }
}

TEST(Ddc, UnitDcGainAndAliasRejection) {
  Ddc d(384000, 48000);
  std::optional<Complex> last;
  for (int i = 0; i < 20000; ++i)
    if (auto y = d.push(Complex(0.5, -0.25))) last = y;
  ASSERT_TRUE(last);
  EXPECT_NEAR(last->real(), 0.5, 1e-9);
  EXPECT_NEAR(last->imag(), -0.25, 1e-9);

  // A tone inside 20 kHz passes; one that would alias into the output band is rejected.
  auto level = [](double f) {
    Ddc ddc(384000, 48000);
    const auto in = testing::complex_tone(f, 384000, 384000);
    std::vector<Complex> out(in.size() / 8 + 1);
    const std::size_t n = ddc.process(in, out);
    return testing::rms_abs(std::span<const Complex>(out.data() + n / 2, n / 2));
  };
  EXPECT_NEAR(testing::db(level(10000)), 0.0, 0.1);
  EXPECT_LT(testing::db(level(-40000)), -60.0);
  EXPECT_LT(testing::db(level(100000)), -60.0);
}

TEST(Ddc, ProcessMatchesPushAndMayWorkInPlace) {
  const auto in = testing::random_complex(4000, 9);
  Ddc a(192000, 48000), b(192000, 48000);
  std::vector<Complex> pushed;
  for (const auto& x : in)
    if (auto y = a.push(x)) pushed.push_back(*y);
  auto buf = in;
  const std::size_t n = b.process(buf, buf);
  ASSERT_EQ(n, pushed.size());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(buf[i], pushed[i]);
}

}  // namespace
}  // namespace tamrix::dsp
