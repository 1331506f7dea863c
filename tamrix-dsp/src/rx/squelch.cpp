/*
 * Mutes received audio below a set threshold, with hysteresis, a 250 ms hang and a 6 ms gain ramp.
 * Each block gets one verdict, from the smoothed RMS of its real parts or, in FM, from a noise
 * ratio that has to be set before process runs. The verdict picks a target gain of 0 or 1, and the
 * samples then slide towards it.
 */
#include "tamrix/dsp/rx/squelch.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/modes.hpp"

namespace tamrix::dsp {

bool Squelch::mode_allowed(Mode m) noexcept {
  return m != Mode::DIGL && m != Mode::DIGU && m != Mode::DRM && m != Mode::SPEC && m != Mode::TUNE;
}

Squelch::Squelch(Mode m, std::uint32_t sample_rate) noexcept
    : config_{.sample_rate = sample_rate, .fm = m == Mode::FM, .allowed = mode_allowed(m)} {}

void Squelch::reset() { state_ = {}; }

void Squelch::configure(Mode m, bool enabled, double level) {
  config_.fm = m == Mode::FM;
  config_.allowed = mode_allowed(m);
  // The old enabled flag and level are tested before they are overwritten: an idle squelch starts
  // afresh, while a running one keeps its gain and hang through a level change.
  if (!(config_.enabled && config_.allowed && config_.level > 0.0)) reset();
  config_.enabled = enabled;
  config_.level = clamp_total(level, 0.0, 1.0);
  if (std::isnan(config_.level)) config_.level = 0.0;
  if (!active()) reset();
}

void Squelch::process(std::span<Complex> samples) {
  const std::size_t n = samples.size();
  if (!config_.enabled || n == 0 || !(config_.level > 0.0) || !config_.allowed) return;

  double sum = 0.0;
  for (const auto& s : samples) sum += s.real() * s.real();
  state_.rms += 0.3 * (std::sqrt(sum / static_cast<double>(n)) - state_.rms);

  enum class Step { Refresh, CountDown, StayClosed };
  Step step;
  if (config_.fm) {
    // Less noise means a lower ratio. Level 0.5 gives t = 0.54: it opens below 0.54 and stays open
    // below 0.621.
    const double t = 1.0 - 0.92 * config_.level;
    if (state_.open)
      step = state_.fm_ratio < 1.15 * t ? Step::Refresh : Step::CountDown;
    else
      step = state_.fm_ratio < t ? Step::Refresh : Step::StayClosed;
  } else {
    const double d = state_.rms <= 1e-30 ? -200.0 : gain_to_db(state_.rms);
    // Level 0.5 gives -60 dB: it opens above that and holds down to -63 dB.
    const double t = config_.level * 80.0 - 100.0;
    if (state_.open)
      step = d > t - 3.0 ? Step::Refresh : Step::CountDown;
    else
      step = d > t ? Step::Refresh : Step::StayClosed;
  }

  double target = 0.0;
  switch (step) {
    case Step::Refresh:
      state_.open = true;
      state_.hang = saturating_cast<std::uint32_t>(static_cast<std::uint64_t>(config_.sample_rate) * 250 / 1000);
      target = 1.0;
      break;
    case Step::CountDown:
      // The hang counts samples. At 48 kHz it is 12000, so with blocks of 1024 the twelfth failing
      // block in a row closes the squelch.
      if (state_.hang > n) {
        state_.hang -= static_cast<std::uint32_t>(n);
        target = 1.0;
      } else {
        state_.hang = 0;
        state_.open = false;
        target = 0.0;
      }
      break;
    case Step::StayClosed: target = 0.0; break;
  }

  // The ramp's min and max land exactly on the target, so this equality is reached.
  if (state_.gain == target) {
    if (target == 0.0) std::fill(samples.begin(), samples.end(), Complex{});
    return;
  }
  const double ramp = 1000.0 / (6.0 * static_cast<double>(config_.sample_rate));
  for (auto& s : samples) {
    if (state_.gain < target)
      state_.gain = std::min(state_.gain + ramp, target);
    else if (state_.gain > target)
      state_.gain = std::max(state_.gain - ramp, target);
    s = Complex(s.real() * state_.gain, s.imag() * state_.gain);
  }
}

}  // namespace tamrix::dsp
