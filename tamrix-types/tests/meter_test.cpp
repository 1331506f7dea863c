/*
 * Checks the smoothing of receive and transmit meters and a sliding count of threshold crossings.
 * Timestamps in milliseconds are passed in, so the tests drive hold, release and publication by
 * choosing them. State carries over between updates, which makes the order and times of the calls
 * part of what is expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tamrix/types/meter.hpp"

using namespace tamrix::types;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SMeterBallistics, ScaleAndZones) {
  EXPECT_EQ(s_units_for(-121), 0.0);
  // Below -73 a unit spans 6, so -120.9 gives 9 - 47.9 / 6, about 1.02; at -121 the result drops
  // straight to 0. Above -73 a unit spans 10.
  EXPECT_NEAR(s_units_for(-120.9), 1.0, 0.02);
  EXPECT_EQ(s_units_for(-73), 9.0);
  EXPECT_EQ(s_units_for(-53), 11.0);
  EXPECT_EQ(s_zone_for(-97.1), 0);
  EXPECT_EQ(s_zone_for(-97), 1);
  EXPECT_EQ(s_zone_for(-73), 2);
  EXPECT_EQ(s_zone_for(-53), 3);
}

TEST(SMeterBallistics, PeakHoldThenDecay) {
  SMeter m;
  SMeterReading r = m.update(-100, 1.5, 0);
  EXPECT_EQ(r.smoothed, -100);
  EXPECT_EQ(r.peak, -100);
  EXPECT_EQ(r.aux, 1.5);
  r = m.update(-60, 0, 10);  // attack: half-way
  EXPECT_EQ(r.smoothed, -80);
  EXPECT_EQ(r.peak, -60);
  r = m.update(-100, 0, 20);  // release: a tenth of the way
  EXPECT_EQ(r.smoothed, -82);
  for (double t = 30; t <= 1000; t += 10) EXPECT_EQ(m.update(-100, 0, t).peak, -60) << t;  // held until 1010
  // The peak was set at 10 and held for 1000 ms. It then falls 5% of the way to the raw reading,
  // not to the smoothed value: -60 to -62, then -63.9.
  r = m.update(-100, 0, 1010);
  EXPECT_DOUBLE_EQ(r.peak, -60 + (-100 + 60) * 0.05);
  r = m.update(-100, 0, 1020);
  EXPECT_DOUBLE_EQ(r.peak, -62 + (-100 + 62) * 0.05);
}

TEST(SMeterBallistics, NonFiniteReadingsAreSkipped) {
  SMeter m;
  m.update(-80, 0, 0);
  SMeterReading before = m.reading();
  EXPECT_EQ(m.update(kNaN, 0, 10), before);
  EXPECT_EQ(m.update(std::numeric_limits<double>::infinity(), 0, 20), before);
  EXPECT_EQ(m.update(-80, 0, 30).smoothed, -80);
  SMeter fresh;
  fresh.update(kNaN, 0, 0);
  EXPECT_FALSE(fresh.started);
}

TEST(TxMeterBallistics, PublicationHoldAndSwr) {
  TxMeters m;
  TxMeterReadings in{10, 1, 7.0, -3, -6, -20, 2};
  TxMeterReadings p = m.update(in, 0);  // first update publishes
  EXPECT_EQ(p.forward_w, 10);
  EXPECT_EQ(p.reflected_w, 1);
  // A power ratio of 0.1 gives a reflection of about 0.316 and an SWR near 1.92.
  EXPECT_DOUBLE_EQ(p.swr, (1 + std::sqrt(0.1)) / (1 - std::sqrt(0.1)));  // input swr ignored
  EXPECT_DOUBLE_EQ(p.mic_db, -20 * 0.04);  // below the start value 0: released, not held
  EXPECT_EQ(p.alc_gr_db, -6);  // held at its minimum
  EXPECT_DOUBLE_EQ(p.aux, 2 * 0.7);

  TxMeterReadings lower{5, 0.5, 0, -10, 0, -30, 0};
  EXPECT_EQ(m.update(lower, 100), p);  // under 200 ms: unchanged
  p = m.update(lower, 200);
  EXPECT_EQ(p.forward_w, 10);  // still held (until 500)
  p = m.update(lower, 500);
  // Once the hold ends, 4% of the way from 10 to 5 gives 9.8, and from -6 to 0 gives -5.76.
  EXPECT_DOUBLE_EQ(p.forward_w, 10 + (5 - 10) * 0.04);
  EXPECT_DOUBLE_EQ(p.alc_gr_db, -6 + (0 + 6) * 0.04);

  // Equal powers would divide by zero, so the reflection is capped: 39 is (1 + 0.95) / (1 - 0.95).
  EXPECT_NEAR(swr_from_powers(10, 10), 39.0, 1e-9);
  EXPECT_EQ(swr_from_powers(0, 10), 1.0);
  EXPECT_EQ(swr_from_powers(0.04, 0.04), 1.0);  // coupler noise, shown as 0.0 W
  EXPECT_NEAR(swr_from_powers(0.05, 0.05), 39.0, 1e-9);
  EXPECT_EQ(swr_from_powers(-1, 10), 1.0);
  EXPECT_EQ(swr_from_powers(10, -5), 1.0);
}

TEST(TxMeterBallistics, NonFiniteChannelsAreSkipped) {
  TxMeters m;
  m.update({10, 1, 0, 0, 0, -20, 1}, 0);
  TxMeterReadings p = m.update({kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 1000);
  EXPECT_TRUE(std::isfinite(p.forward_w) && std::isfinite(p.swr) && std::isfinite(p.aux));
  p = m.update({20, 0, 0, 0, 0, 0, 0}, 1200);
  EXPECT_EQ(p.forward_w, 20);
}

TEST(MeterEventWindowCounting, RisingCrossingsOnly) {
  MeterEventWindow w = MeterEventWindow::make(5000, -1);
  EXPECT_EQ(meter_event_window(w, -10, 0), 0u);
  EXPECT_EQ(meter_event_window(w, 0, 100), 1u);
  EXPECT_EQ(meter_event_window(w, 2, 200), 1u);  // still above: no new crossing
  EXPECT_EQ(meter_event_window(w, kNaN, 300), 1u);  // NaN clears `above`
  EXPECT_FALSE(w.above);
  EXPECT_EQ(meter_event_window(w, -1, 400), 2u);  // reaching the threshold counts
  // A crossing exactly 5000 ms old is dropped, while the one at 400 still counts until 5400.
  EXPECT_EQ(meter_event_window(w, -5, 5100), 1u);  // the crossing at 100 has left the window
  EXPECT_EQ(meter_event_window(w, -5, 5400), 0u);
  // Each pass rises over the threshold and falls back, making 40 crossings inside the window; the
  // count stops at 32.
  for (int i = 0; i < 40; ++i) {
    meter_event_window(w, 0, 6000 + i);
    meter_event_window(w, -9, 6000 + i);
  }
  EXPECT_EQ(w.count, 32u);
  EXPECT_EQ(meter_event_window(w, -9, 6100), 32u);
}
