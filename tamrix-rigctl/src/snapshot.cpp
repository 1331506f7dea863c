/*
 * Keeps the shared picture of the radio consistent while both the client and the radio change it.
 * The on_ functions write a tuning or filter change together with the values derived from it.
 * PendingSettings records what a client set; when a report lands, it compares the snapshot before
 * and after, puts overtaken settings back, and later brings in values that have come due. The
 * remaining functions turn meter readings and modes into levels and passbands.
 */
#include "tamrix/rigctl/snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::rigctl {

void on_vfo_frequency(RigctlSnapshot& s, std::uint8_t vfo, std::uint64_t hz) {
  (vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz) = hz;
  // frequency_hz mirrors the active VFO, so tuning the other one must leave it alone.
  if (vfo == s.active_vfo) s.frequency_hz = hz;
}

void on_rx_frequency(RigctlSnapshot& s, std::uint64_t hz) { on_vfo_frequency(s, s.active_vfo, hz); }

void on_active_vfo(RigctlSnapshot& s, std::uint8_t vfo) {
  s.active_vfo = vfo == 1 ? 1 : 0;
  s.frequency_hz = s.active_vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz;
}

void on_rx_filter(RigctlSnapshot& s, std::int32_t low, std::int32_t high) {
  s.filter_low_hz = low;
  s.filter_high_hz = high;
  // Subtracting in 64 bits keeps extreme edges from overflowing: 100 and 2500 give 2400, while
  // equal or crossed edges give 0.
  const std::int64_t width = std::int64_t{high} - low;
  s.passband_hz = width < 1 ? 0 : saturating_cast<std::int32_t>(width);
}

namespace detail {

namespace {

std::pair<std::int32_t, std::int32_t> filter_of(const RigctlSnapshot& s) { return {s.filter_low_hz, s.filter_high_hz}; }


// Puts `before` back into `field` when the report only echoed an overtaken setting.
template <class T>
bool settle(Unechoed<T>& pending, const T& before, T& field, PendingSettings::Instant now) {
  if (!pending.overtaken(field, now)) return false;
  field = before;
  return true;
}

}  // namespace

// The values come from the snapshot after the client's change, so settings the command left alone
// are recorded too.
void PendingSettings::note_client(const RigctlSnapshot& after, Instant now) {
  vfo_a_hz.add(after.vfo_a_hz, now);
  vfo_b_hz.add(after.vfo_b_hz, now);
  active_vfo.add(after.active_vfo, now);
  split.add(after.split, now);
  ptt.add(after.ptt, now);
  rx_mode.add(after.rx_mode, now);
  filter.add(filter_of(after), now);
}

void PendingSettings::settle_report(const RigctlSnapshot& before, RigctlSnapshot& after, unsigned fields,
                                    Instant now) {
  if (fields & kReportsMode) {
    // The filter the window fitted to an echoed mode goes back with it.
    if (settle(rx_mode, before.rx_mode, after.rx_mode, now)) {
      after.tx_mode = before.tx_mode;
      on_rx_filter(after, before.filter_low_hz, before.filter_high_hz);
    }
  }
  if (fields & kReportsFilter) {
    std::pair<std::int32_t, std::int32_t> edges = filter_of(after);
    if (settle(filter, filter_of(before), edges, now)) on_rx_filter(after, edges.first, edges.second);
  }
  bool tuned = false;
  if (fields & (kReportsVfos | kReportsRxFrequency)) {
    // A plain receive frequency report lands on the VFO that was active before it, so only that
    // one is compared; a VFO report covers both.
    const bool a = (fields & kReportsVfos) || before.active_vfo != 1;
    const bool b = (fields & kReportsVfos) || before.active_vfo == 1;
    // settle stands left of the || so that it still runs when tuned is already true.
    if (a) tuned = settle(vfo_a_hz, before.vfo_a_hz, after.vfo_a_hz, now) || tuned;
    if (b) tuned = settle(vfo_b_hz, before.vfo_b_hz, after.vfo_b_hz, now) || tuned;
  }
  if (fields & kReportsVfos) {
    tuned = settle(active_vfo, before.active_vfo, after.active_vfo, now) || tuned;
    settle(split, before.split, after.split, now);
  }
  // Putting a VFO or the selection back leaves frequency_hz stale, so it is derived again.
  if (tuned) after.frequency_hz = after.active_vfo == 1 ? after.vfo_b_hz : after.vfo_a_hz;
  if (fields & kReportsPtt) settle(ptt, before.ptt, after.ptt, now);
}

void PendingSettings::apply_due(RigctlSnapshot& s, Instant now) {
  if (const auto mode = rx_mode.due(now)) {
    s.rx_mode = s.tx_mode = *mode;
    std::int32_t low = s.filter_low_hz, high = s.filter_high_hz;
    types::conform_filter_edges(*mode, low, high);
    on_rx_filter(s, low, high);
  }
  // Comes after the mode, so a filter that is due replaces the edges just fitted to that mode.
  if (const auto edges = filter.due(now)) on_rx_filter(s, edges->first, edges->second);
  const auto hz_a = vfo_a_hz.due(now);
  const auto hz_b = vfo_b_hz.due(now);
  const auto vfo = active_vfo.due(now);
  if (hz_a) s.vfo_a_hz = *hz_a;
  if (hz_b) s.vfo_b_hz = *hz_b;
  if (vfo) s.active_vfo = *vfo;
  if (hz_a || hz_b || vfo) s.frequency_hz = s.active_vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz;
  if (const auto on = split.due(now)) s.split = *on;
  if (const auto on = ptt.due(now)) s.ptt = *on;
}

}  // namespace detail

// An amplitude ratio, not a power ratio: -20 dB gives 0.1, and 0 dB or more gives 1.
double alc_level_from_db(double db) {
  if (!(db > -200.0)) return 0.0;  // NaN too
  return std::min(std::pow(10.0, db / 20.0), 1.0);
}

// The argument is twenty times the level: 5 gives 0.25, and 20 or more gives 1.
double alc_level_from_cat(double twenty_times) {
  if (!(twenty_times > 0.0)) return 0.0;  // NaN too
  return std::min(twenty_times / 20.0, 1.0);
}

std::pair<double, double> default_passband_hz(types::Mode mode) {
  const types::FilterEdges e = types::default_filter_edges(mode);
  return {static_cast<double>(e.low), static_cast<double>(e.high)};
}

std::int32_t default_passband_width(types::Mode mode) {
  const auto [low, high] = default_passband_hz(mode);
  return saturating_cast<std::int32_t>(std::max(high - low, 0.0));
}

}  // namespace tamrix::rigctl
