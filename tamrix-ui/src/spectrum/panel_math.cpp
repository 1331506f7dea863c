// The tuning arithmetic of the spectrum panel: step snapping, click to tune, axis labels and
// the derived frequencies. Everything saturates; nothing here divides by a value it was given
// without checking it.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"
#include "tamrix/ui/spectrum/panel.hpp"

namespace tamrix::ui::spectrum {

namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
// Beyond this no remainder can matter: it is larger than the whole frequency range.
constexpr double kAccumulatorLimit = 18446744073709551616.0;

// The smallest multiple of `s` above `f`, or the top of the range when there is none.
std::uint64_t next_multiple_above(std::uint64_t f, std::uint64_t s) {
  const std::uint64_t q = f / s;
  return q >= kTop / s ? kTop : (q + 1) * s;
}

// The largest multiple of `s` below `f` (0 when f < s).
std::uint64_t prev_multiple_below(std::uint64_t f, std::uint64_t s) {
  if (f < s) return 0;
  const std::uint64_t r = f % s;
  return r == 0 ? f - s : f - r;
}

}  // namespace

std::uint64_t snap_to_steps(std::uint64_t f, double& a, std::uint64_t s) noexcept {
  if (s == 0) s = 1;
  if (std::isnan(a)) a = 0.0;
  a = clamp_total(a, -kAccumulatorLimit, kAccumulatorLimit);
  const double sd = static_cast<double>(s);
  while (a > 0.0) {
    const std::uint64_t next = next_multiple_above(f, s);
    if (next == f) break;  // the top of the range
    const double d = static_cast<double>(next - f);
    if (a < d) break;
    a -= d;
    f = next;
    // The whole steps at once: a wild fling must not cost one pass per step.
    const double k = std::floor(a / sd);
    if (k >= 1.0) {
      const std::uint64_t room = (kTop - f) / s;
      const std::uint64_t n = std::min(room, saturating_cast<std::uint64_t>(k));
      f += n * s;
      a -= static_cast<double>(n) * sd;
      if (n < room) break;  // what is left is less than a step
    }
  }
  while (a < 0.0) {
    const std::uint64_t prev = prev_multiple_below(f, s);
    if (prev == f) {  // f = 0
      a = 0.0;
      break;
    }
    const double d = static_cast<double>(f - prev);
    if (a > -d) break;
    a += d;
    f = prev;
    const double k = std::floor(-a / sd);
    if (k >= 1.0) {
      const std::uint64_t n = std::min(f / s, saturating_cast<std::uint64_t>(k));
      f -= n * s;
      a += static_cast<double>(n) * sd;
    }
  }
  return f;
}

std::uint64_t click_tune(std::uint64_t f, double clicked_hz, std::uint64_t step) noexcept {
  if (step == 0) step = 1;
  if (!(clicked_hz > 0.0)) clicked_hz = 0.0;  // NaN and negative clicks are the bottom
  const double steps = std::floor((clicked_hz - static_cast<double>(f)) / static_cast<double>(step) + 0.5);
  const std::int64_t k = saturating_cast<std::int64_t>(steps);
  if (k >= 0) {
    const std::uint64_t up = static_cast<std::uint64_t>(k);
    return up > (kTop - f) / step ? kTop : f + up * step;
  }
  const std::uint64_t down = k == std::numeric_limits<std::int64_t>::min() ? std::uint64_t{1} << 63
                                                                          : static_cast<std::uint64_t>(-k);
  return down > f / step ? 0 : f - down * step;
}

std::string frequency_label(double hz) {
  const double f = static_cast<double>(saturating_cast<std::uint64_t>(hz));
  if (f / 1e6 >= 1.0) return fmt::format("{:.3f} MHz", f / 1e6);
  return fmt::format("{:.1f} kHz", f / 1000.0);
}

std::uint64_t tuned_frequency(const viewmodel::ViewState& v) noexcept {
  return v.vfo_b_active ? v.vfo_b_frequency : v.frequency;
}

std::uint64_t receive_marker_frequency(const viewmodel::ViewState& v) noexcept {
  return v.dual_watch && !v.split ? v.frequency : tuned_frequency(v);
}

void end_gestures(SpectrumView& s) {
  s.drag_last.reset();
  s.drag_velocity = 0.0f;
  s.fling.reset();
  s.tune_accumulator = 0.0;
  s.pending_tune.reset();
}

}  // namespace tamrix::ui::spectrum
