/*
 * Checks how a frequency is mapped to a band, and how the per-band image calibration is limited,
 * loaded and applied. The plain tests call the library on values built in memory, while the
 * fixture tests put tables into the simulated radio and let calibration::load read them back
 * through the device. Band indices run from 0 for 160m to 10 for 6m, and each expected error text
 * ties the table, the band and the value together.
 */
#include <cmath>
#include <limits>

#include "flex_fixture.hpp"
#include "tamrix/flex1500/bands.hpp"
#include "tamrix/flex1500/calibration.hpp"

namespace tamrix::flex1500 {
namespace {

using testing::FlexTest;

std::string_view band_name(std::uint64_t hz) { return kBands[band_for_frequency(hz)].name; }

// Edges lie at an equal ratio from two neighbouring centres, so 10m gives way to 6m between
// 38'357'000 and 38'359'000 Hz. Input beyond the outer centres, even 0 or the largest 64-bit
// value, still gets an end band.
TEST(FlexBands, NearestCentreByRatio) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "160m"},          {1'000'000, "160m"},   {2'669'000, "160m"},  {2'670'000, "80m"},
      {4'482'000, "80m"},   {4'484'000, "60m"},    {7'074'000, "40m"},   {10'136'000, "30m"},
      {14'074'000, "20m"},  {18'100'000, "17m"},   {21'074'000, "15m"},  {24'915'000, "12m"},
      {28'074'000, "10m"},  {38'357'000, "10m"},   {38'359'000, "6m"},   {50'313'000, "6m"},
      {~std::uint64_t{0}, "6m"},
  };
  for (auto [hz, name] : cases) EXPECT_EQ(band_name(hz), name) << hz;
  EXPECT_DOUBLE_EQ(band_log_centres()[5], std::log(14'175'000.0));
}

Flex1500Calibration flat(float v = 0.0f) {
  Flex1500Calibration c;
  c.rx_image_gain.fill(v);
  c.rx_image_phase.fill(v);
  c.tx_image_gain.fill(v);
  c.tx_image_phase.fill(v);
  return c;
}

// RX values are accepted up to a magnitude of 1 and TX values up to 1000, both limits included.
// NaN and infinities are refused too.
TEST(FlexCalibration, LimitsAndNonFiniteValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Flex1500Calibration::Table Flex1500Calibration::*table;
    std::size_t band;
    float value;
    const char* error;  // nullptr: accepted
  };
  // The literal 1.0000001f rounds to the next float above 1, so that row probes the RX limit at
  // the smallest possible step.
  const Case cases[] = {
      {&Flex1500Calibration::tx_image_phase, 10, 1000.5f, "TX image phase calibration unusable on 6m: 1000.5"},
      {&Flex1500Calibration::tx_image_phase, 10, 1000.0f, nullptr},
      {&Flex1500Calibration::tx_image_gain, 0, -1000.0f, nullptr},
      {&Flex1500Calibration::rx_image_gain, 3, 1.0000001f, "RX image gain calibration unusable on 40m: 1.0000001"},
      {&Flex1500Calibration::rx_image_phase, 0, -1.0f, nullptr},
      {&Flex1500Calibration::rx_image_phase, 5, nan, "RX image phase calibration unusable on 20m: NaN"},
      {&Flex1500Calibration::tx_image_gain, 9, -inf, "TX image gain calibration unusable on 10m: -inf"},
      {&Flex1500Calibration::tx_image_gain, 1, 1001.0f, "TX image gain calibration unusable on 80m: 1001"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case with a harmless 0.001 everywhere, so the one value replaced below is
    // the only one that can be refused.
    Flex1500Calibration cal = flat(0.001f);
    (cal.*(c.table))[c.band] = c.value;
    auto r = calibration::check(cal);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    }
  }
}

// The order is table first, then band: RX phase on band 7 wins over TX gain on band 0, and over
// band 8 of its own table.
TEST(FlexCalibration, TheFirstOffendingValueIsReported) {
  Flex1500Calibration cal = flat();
  cal.tx_image_gain[0] = 2000.0f;
  cal.rx_image_phase[7] = 2.0f;
  cal.rx_image_phase[8] = 3.0f;
  auto r = calibration::check(cal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "RX image phase calibration unusable on 15m: 2");
}

TEST_F(FlexTest, CalibrationIsReadTableByTable) {
  Flex1500 dev = open();
  Flex1500Calibration cal = flat();
  // The four ramps differ, so swapped tables or shifted bands would break the comparison, yet all
  // stay within the limits: TX phase, for example, ends at 35.
  for (std::size_t b = 0; b < kBandCount; ++b) {
    cal.rx_image_gain[b] = 0.01f * static_cast<float>(b);
    cal.rx_image_phase[b] = -0.02f * static_cast<float>(b);
    cal.tx_image_gain[b] = -15.0f + static_cast<float>(b);
    cal.tx_image_phase[b] = 3.5f * static_cast<float>(b);
  }
  sim.set_calibration(cal);
  auto loaded = calibration::load(dev);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, cal);
  // A table is 11 floats, or 44 bytes, fetched as 38 and then 6: 0x3050 + 38 = 0x3076. The tables
  // start 0x30 bytes apart.
  const std::vector<std::string> want = {"read 0x3050 38", "read 0x3076 6", "read 0x3080 38", "read 0x30a6 6",
                                         "read 0x30b0 38", "read 0x30d6 6", "read 0x30e0 38", "read 0x3106 6"};
  EXPECT_EQ(sim.texts(), want);
}

TEST_F(FlexTest, ANanInTheRadioIsRefusedWhenLoading) {
  Flex1500 dev = open();
  Flex1500Calibration cal = flat();
  cal.tx_image_phase[2] = std::numeric_limits<float>::quiet_NaN();
  sim.set_calibration(cal);
  auto loaded = calibration::load(dev);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string(), "TX image phase calibration unusable on 60m: NaN");
}

TEST(FlexCalibration, AppliedPerBandBelowTheLo) {
  Flex1500Calibration cal = flat();
  const std::size_t b40 = 3, b20 = 5;
  cal.rx_image_gain[b40] = 0.02f;
  cal.rx_image_phase[b40] = 0.01f;
  cal.tx_image_gain[b20] = -15.0f;
  cal.tx_image_phase[b20] = 4.0f;
  cal.rx_image_gain[0] = 0.5f;
  const std::optional<Flex1500Calibration> held = cal;

  Flex1500Corrections c;
  Flex1500::apply_calibration(held, 7'074'000, 14'074'000, 3800, c);
  EXPECT_NEAR(c.rx_w.real(), 0.02, 1e-7);
  // The RX phase enters the complex weight with its sign turned: 0.01 becomes -0.01.
  EXPECT_NEAR(c.rx_w.imag(), -0.01, 1e-7);
  // TX values count in thousandths: 1 - 15/1000 = 0.985 for the gain and 4/1000 = 0.004 for the
  // phase.
  EXPECT_NEAR(c.tx_gain, 0.985, 1e-12);
  EXPECT_NEAR(c.tx_phase, 0.004, 1e-9);

  // 1000 - 3800 is below zero and has to stop at 0. Wrapped to a huge unsigned value it would
  // select 6m, whose RX gain here is 0 and not 0.5.
  Flex1500::apply_calibration(held, 1'000, 14'074'000, 3800, c);  // taken at 0 Hz: 160m
  EXPECT_NEAR(c.rx_w.real(), 0.5, 1e-7);

  Flex1500Corrections untouched;
  Flex1500::apply_calibration(std::nullopt, 7'074'000, 7'074'000, 3800, untouched);
  EXPECT_EQ(untouched.rx_w, std::complex<double>(0, 0));
  EXPECT_EQ(untouched.tx_gain, 1.0);
  EXPECT_EQ(untouched.tx_phase, 0.0);
}

}  // namespace
}  // namespace tamrix::flex1500
