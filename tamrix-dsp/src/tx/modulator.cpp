#include "tamrix/dsp/tx/modulator.hpp"

#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/modes.hpp"

namespace tamrix::dsp {

Modulator::Modulator(Mode mode, std::uint32_t sample_rate) : mode_(mode) {
  set_sample_rate(sample_rate);
}

void Modulator::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  ramp_step_ = 1.0 / (rise_s_ * static_cast<double>(rate));
}

void Modulator::reset() {
  fm_phase_ = 0.0;
  key_down_ = false;
  envelope_ = 0.0;
  ramp_ = 0.0;
}

void Modulator::set_rise_time_ms(double ms) noexcept {
  if (std::isnan(ms)) return;
  rise_s_ = clamp_total(ms, 1.0, 15.0) / 1000.0;
  ramp_step_ = 1.0 / (rise_s_ * static_cast<double>(sample_rate_));
}

void Modulator::set_carrier_level(double level) noexcept {
  if (std::isnan(level)) return;
  carrier_level_ = clamp_total(level, 0.0, 1.0);
}

void Modulator::process(std::span<std::complex<double>> block) {
  using enum Mode;
  switch (mode_) {
    case LSB:
    case DIGL:
      for (auto& x : block) x = std::conj(x);
      break;
    case DSB:
      for (auto& x : block) x.imag(0.0);
      break;
    case CWL:
    case CWU:
      for (auto& x : block) {
        if (key_down_) {
          ramp_ += ramp_step_;
          if (ramp_ > 1.0) ramp_ = 1.0;
        } else {
          ramp_ -= ramp_step_;
          if (ramp_ < 0.0) ramp_ = 0.0;
        }
        envelope_ = 0.5 * (1.0 - std::cos(std::numbers::pi * ramp_));
        x = {envelope_, 0.0};
      }
      break;
    case FM:
    case WFM: {
      const double k = kTwoPi * fm_deviation_hz_ / static_cast<double>(sample_rate_);
      for (auto& x : block) {
        double phase = std::fmod(x.real() * k + fm_phase_, kTwoPi);
        if (phase < 0.0) phase += kTwoPi;
        if (phase >= kTwoPi) phase = 0.0;  // a tiny negative remainder rounds up to 2 pi
        fm_phase_ = phase;
        x = {std::cos(phase), std::sin(phase)};
      }
      break;
    }
    case AM:
    case SAM:
    case DRM:
      // The audio is held within the carrier level, so the envelope never crosses zero
      // (modulation depth at most 1) however loud the microphone is.
      for (auto& x : block) x = {carrier_level_ + clamp_total(x.real(), -carrier_level_, carrier_level_), 0.0};
      break;
    case SPEC:
      for (auto& x : block) x = {0.0, 0.0};
      break;
    case TUNE:
      for (auto& x : block) x = {1.0, 0.0};
      break;
    default:  // USB, DIGU: the analytic signal already is the upper sideband
      break;
  }
}

}  // namespace tamrix::dsp
