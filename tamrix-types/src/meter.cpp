/*
 * Turns raw level and power samples into steadier readings. The receive and transmit meters share
 * one scheme: a new extreme is taken at once and held for a while, then the held value glides back
 * by a fraction on each update, so the fall depends on how often updates come. Callers supply all
 * times in milliseconds, and the meter objects keep their state between calls.
 */
#include "tamrix/types/meter.hpp"

#include <algorithm>
#include <cmath>

namespace tamrix::types {

// Counts upward crossings of the threshold within the last window_ms. The above flag makes a level
// that stays high count once, until it has dropped below again.
std::uint32_t meter_event_window(MeterEventWindow& w, double level, double now_ms) {
  const bool at_or_above = level >= w.threshold;  // false for NaN
  if (at_or_above && !w.above) {
    w.times[w.head] = now_ms;
    w.head = (w.head + 1) % MeterEventWindow::kSlots;
    if (w.count < MeterEventWindow::kSlots) ++w.count;
    w.above = true;
  } else {
    w.above = at_or_above;
    if (w.count == 0) return 0;
  }
  std::uint32_t n = 0;
  const double since = now_ms - w.window_ms;
  for (std::size_t k = 0; k < w.count; ++k) {
    // Walks back from the newest entry. kSlots is added before subtracting because the indexes are
    // unsigned and would wrap when head is 0.
    std::size_t idx = (w.head + MeterEventWindow::kSlots - 1 - k) % MeterEventWindow::kSlots;
    if (w.times[idx] > since) ++n;
  }
  return n;
}

// One unit is 6 up to -73 and 10 above it: -97 gives 5, -73 gives 9 and -53 gives 11.
double s_units_for(double s) {
  if (s <= -121.0) return 0.0;
  if (s <= -73.0) return 9.0 + (s + 73.0) / 6.0;
  return 9.0 + (s + 73.0) / 10.0;
}

std::uint8_t s_zone_for(double s) {
  if (s < -97.0) return 0;
  if (s < -73.0) return 1;
  if (s < -53.0) return 2;
  return 3;
}

SMeterReading SMeter::reading() const { return {smoothed, peak, s_units_for(smoothed), aux, s_zone_for(smoothed)}; }

SMeterReading SMeter::update(double x, double aux_value, double now_ms) {
  // A NaN or infinity would stay in the running values for good, so such a sample changes nothing.
  if (!std::isfinite(x) || !std::isfinite(now_ms)) return reading();
  if (!started) {
    smoothed = peak = x;
    started = true;
  } else {
    // Rises faster than it falls: from 0 towards 10 one call gives 5, from 10 towards 0 it gives
    // 9.
    smoothed += (x - smoothed) * (x > smoothed ? 0.5 : 0.1);
  }
  if (x >= peak) {
    peak = x;
    hold = now_ms + 1000.0;
  } else if (!(hold && *hold > now_ms)) {
    peak += (x - peak) * 0.05;
  }
  if (std::isfinite(aux_value)) aux = aux_value;
  return reading();
}

double swr_from_powers(double fwd, double refl) {
  if (!(fwd >= kSwrMinForwardW)) return 1.0;
  double rho = std::sqrt(std::max(refl / fwd, 0.0));
  // The cap keeps the divisor away from zero and limits the result to about 39. A power ratio of
  // 0.25 gives rho 0.5 and a result of 3.
  if (!(rho <= 0.95)) rho = 0.95;  // also catches NaN
  return std::clamp((1.0 + rho) / (1.0 - rho), 1.0, 99.0);
}

namespace {

enum class Direction { Max, Min };

void hold_channel(TxMeters::Held& c, double v, double now_ms, Direction dir) {
  if (!std::isfinite(v)) return;
  const bool takes = dir == Direction::Max ? v >= c.value : v <= c.value;
  if (takes) {
    c.value = v;
    c.hold_until = now_ms + 500.0;
  } else if (!(c.hold_until && *c.hold_until > now_ms)) {
    c.value += (v - c.value) * 0.04;
  }
}

}  // namespace

TxMeterReadings TxMeters::update(const TxMeterReadings& r, double now_ms) {
  if (!std::isfinite(now_ms)) return published;
  hold_channel(forward_w, r.forward_w, now_ms, Direction::Max);
  hold_channel(reflected_w, r.reflected_w, now_ms, Direction::Max);
  if (std::isfinite(r.aux)) aux = aux * (1.0 - 0.7) + r.aux * 0.7;
  hold_channel(mic_db, r.mic_db, now_ms, Direction::Max);
  hold_channel(alc_db, r.alc_db, now_ms, Direction::Max);
  // Here the lowest value is the extreme that gets held, unlike in the other channels.
  hold_channel(alc_gr_db, r.alc_gr_db, now_ms, Direction::Min);
  // The channels move on every call, but a new set is published at most every 200 ms; in between
  // the caller gets the previous one. SWR comes from the held powers, not from a reading passed
  // in.
  if (!last_publish_ms || now_ms - *last_publish_ms >= 200.0) {
    published = TxMeterReadings{forward_w.value,
                                reflected_w.value,
                                swr_from_powers(forward_w.value, reflected_w.value),
                                alc_db.value,
                                alc_gr_db.value,
                                mic_db.value,
                                aux};
    last_publish_ms = now_ms;
  }
  return published;
}

}  // namespace tamrix::types
