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
    : sample_rate_(sample_rate), fm_(m == Mode::FM), allowed_(mode_allowed(m)) {}

void Squelch::reset() {
  open_ = true;
  gain_ = 1.0;
  hang_ = 0;
  rms_ = 0.0;
  fm_ratio_ = 0.0;
}

void Squelch::configure(Mode m, bool enabled, double level) {
  fm_ = m == Mode::FM;
  allowed_ = mode_allowed(m);
  if (!(enabled_ && allowed_ && level_ > 0.0)) reset();
  enabled_ = enabled;
  level_ = clamp_total(level, 0.0, 1.0);
  if (std::isnan(level_)) level_ = 0.0;
  if (!active()) reset();
}

void Squelch::process(std::span<Complex> samples) {
  const std::size_t n = samples.size();
  if (!enabled_ || n == 0 || !(level_ > 0.0) || !allowed_) return;

  double sum = 0.0;
  for (const auto& s : samples) sum += s.real() * s.real();
  rms_ += 0.3 * (std::sqrt(sum / static_cast<double>(n)) - rms_);

  enum class Step { Refresh, CountDown, StayClosed };
  Step step;
  if (fm_) {
    const double t = 1.0 - 0.92 * level_;
    if (open_)
      step = fm_ratio_ < 1.15 * t ? Step::Refresh : Step::CountDown;
    else
      step = fm_ratio_ < t ? Step::Refresh : Step::StayClosed;
  } else {
    const double d = rms_ <= 1e-30 ? -200.0 : 20.0 * std::log10(rms_);
    const double t = level_ * 80.0 - 100.0;
    if (open_)
      step = d > t - 3.0 ? Step::Refresh : Step::CountDown;
    else
      step = d > t ? Step::Refresh : Step::StayClosed;
  }

  double target = 0.0;
  switch (step) {
    case Step::Refresh:
      open_ = true;
      hang_ = saturating_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate_) * 250 / 1000);
      target = 1.0;
      break;
    case Step::CountDown:
      if (hang_ > n) {
        hang_ -= static_cast<std::uint32_t>(n);
        target = 1.0;
      } else {
        hang_ = 0;
        open_ = false;
        target = 0.0;
      }
      break;
    case Step::StayClosed: target = 0.0; break;
  }

  if (gain_ == target) {
    if (target == 0.0) std::fill(samples.begin(), samples.end(), Complex{});
    return;
  }
  const double ramp = 1000.0 / (6.0 * static_cast<double>(sample_rate_));
  for (auto& s : samples) {
    if (gain_ < target)
      gain_ = std::min(gain_ + ramp, target);
    else if (gain_ > target)
      gain_ = std::max(gain_ - ramp, target);
    s = Complex(s.real() * gain_, s.imag() * gain_);
  }
}

}  // namespace tamrix::dsp
