/*
 * Turns complex audio into the transmit baseband of the chosen mode, sample by sample and in
 * place. Sideband modes keep or mirror the spectrum, FM and the AM group use only the real part,
 * and CW, SPEC and TUNE ignore the input's content. The keying ramp and FM phase persist between
 * blocks, so the signal has no jump at a block edge.
 */
#include "tamrix/dsp/tx/modulator.hpp"

#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/modes.hpp"

namespace tamrix::dsp {

Modulator::Modulator(Mode mode, std::uint32_t sample_rate) : config_{.mode = mode} {
  set_sample_rate(sample_rate);
}

void Modulator::set_sample_rate(std::uint32_t rate) {
  config_.sample_rate = rate;
  coeffs_.ramp_step = 1.0 / (config_.rise_s * static_cast<double>(rate));
}

void Modulator::reset() { state_ = {}; }

void Modulator::set_rise_time_ms(double ms) noexcept {
  if (std::isnan(ms)) return;
  config_.rise_s = clamp_total(ms, 1.0, 15.0) / 1000.0;
  // The step depends on both rise time and rate, so both setters recompute it: 5 ms at 48 kHz
  // gives 1/240 per sample.
  coeffs_.ramp_step = 1.0 / (config_.rise_s * static_cast<double>(config_.sample_rate));
}

void Modulator::set_carrier_level(double level) noexcept {
  if (std::isnan(level)) return;
  config_.carrier_level = clamp_total(level, 0.0, 1.0);
}

void Modulator::process(std::span<std::complex<double>> block) {
  using enum Mode;
  switch (config_.mode) {
    case LSB:
    case DIGL:
      // Conjugation mirrors the spectrum: a tone at +1 kHz moves to -1 kHz.
      for (auto& x : block) x = std::conj(x);
      break;
    case DSB:
      for (auto& x : block) x.imag(0.0);
      break;
    case CWL:
    case CWU:
      for (auto& x : block) {
        // A key change in mid-ramp turns back from the present value, so the envelope never jumps.
        if (state_.key_down) {
          state_.ramp += coeffs_.ramp_step;
          if (state_.ramp > 1.0) state_.ramp = 1.0;
        } else {
          state_.ramp -= coeffs_.ramp_step;
          if (state_.ramp < 0.0) state_.ramp = 0.0;
        }
        // The raised cosine flattens both ends of the ramp, which keeps keying clicks down: 0.25
        // gives 0.146 and 0.5 gives 0.5.
        state_.envelope = 0.5 * (1.0 - std::cos(std::numbers::pi * state_.ramp));
        x = {state_.envelope, 0.0};
      }
      break;
    case FM:
    case WFM: {
      const double k = kTwoPi * config_.fm_deviation_hz / static_cast<double>(config_.sample_rate);
      for (auto& x : block) {
        double phase = std::fmod(x.real() * k + state_.fm_phase, kTwoPi);
        // fmod keeps the sign of its argument, so negative results are moved up into the range
        // from 0 to 2 pi.
        if (phase < 0.0) phase += kTwoPi;
        if (phase >= kTwoPi) phase = 0.0;  // a tiny negative remainder rounds up to 2 pi
        state_.fm_phase = phase;
        x = {std::cos(phase), std::sin(phase)};
      }
      break;
    }
    case AM:
    case SAM:
    case DRM:
      // The audio is held within the carrier level, so the envelope never crosses zero
      // (modulation depth at most 1) however loud the microphone is.
      for (auto& x : block) {
        const double c = config_.carrier_level;
        x = {c + clamp_total(x.real(), -c, c), 0.0};
      }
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
