/*
 * Shapes demodulated audio in place through an adaptive notch, a three-section equaliser, a
 * saturating tone stage and a plain gain. In mono the first three work on the real part and pass
 * the imaginary part through. In stereo the two parts are separate channels: the equaliser runs a
 * second set of sections, while the notch and the saturating stage step aside. Filter histories,
 * weights and the fade position carry over from block to block.
 */
#include "tamrix/dsp/rx/tone_stages.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

// ---- AutoNotch

void AutoNotch::set_sample_rate(std::uint32_t) { reset(); }

void AutoNotch::set_stereo(bool stereo) {
  // Only a real change of layout drops the adaptation; repeating the current setting keeps it.
  if (stereo != config_.stereo) reset();
  config_.stereo = stereo;
}

void AutoNotch::set_enabled(bool enabled) noexcept {
  config_.enabled = enabled;
  if (!enabled) reset();
}

// A normalised LMS predictor estimates the present sample from input at least kDelay samples old.
// Steady tones stay correlated over that gap and are predicted, while speech mostly is not, so the
// prediction error is the audio with the tones reduced.
void AutoNotch::process(std::span<Complex> samples) {
  if (!config_.enabled || config_.stereo) return;
  auto& buffer = state_.buffer;
  auto& weights = state_.weights;
  std::size_t& at = state_.write_index;
  std::array<double, kTaps> r;  // the input delayed by 48 + i samples
  for (auto& s : samples) {
    const double x = s.real();
    // kRing must be at least kDelay + kTaps, or the oldest taps would wrap onto newer samples.
    buffer[at] = x;
    // r(i) = buffer[(write_index - delay - i) mod ring]
    std::size_t idx = (at + kRing - kDelay) % kRing;
    double p = 0.0, power = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
      r[i] = buffer[idx];
      idx = idx == 0 ? kRing - 1 : idx - 1;
      p += weights[i] * r[i];
      power += r[i] * r[i];
    }
    const double e = x - p;
    // Dividing by the power makes the adaptation speed independent of loudness; the tiny constant
    // keeps the division finite on silence.
    const double g = kMu / (power + 1e-20) * e;
    for (std::size_t i = 0; i < kTaps; ++i) weights[i] = weights[i] * kLeakage + r[i] * g;
    at = (at + 1) % kRing;
    s = Complex(e, s.imag());
  }
}

// ---- RxEq

RxEq::RxEq(std::uint32_t sample_rate) : config_{.sample_rate = sample_rate} { design(main_); }

void RxEq::design(Sections& s) const noexcept {
  const double fs = static_cast<double>(config_.sample_rate);
  s[0].set_coefficients(design_peaking(300.0, fs, config_.low_db, 1.0));
  s[1].set_coefficients(design_peaking(1000.0, fs, config_.mid_db, 1.0));
  s[2].set_coefficients(design_peaking(2500.0, fs, config_.high_db, 1.0));
}

void RxEq::set_sample_rate(std::uint32_t rate) {
  config_.sample_rate = rate;
  design(main_);
  if (second_channel_) design(*second_channel_);
}

void RxEq::set_stereo(bool stereo) {
  if (stereo != config_.stereo) {
    // The second set is designed from the current gains and starts with its own state; main_ runs
    // on undisturbed.
    if (stereo) {
      second_channel_.emplace();
      design(*second_channel_);
    } else {
      second_channel_.reset();
    }
  }
  config_.stereo = stereo;
}

void RxEq::reset() {
  for (auto& sec : main_) sec.reset();
  if (second_channel_)
    for (auto& sec : *second_channel_) sec.reset();
}

void RxEq::set_gains(double low_db, double mid_db, double high_db) noexcept {
  config_.low_db = low_db;
  config_.mid_db = mid_db;
  config_.high_db = high_db;
  design(main_);
  if (second_channel_) design(*second_channel_);
}

void RxEq::process(std::span<Complex> samples) {
  if (!config_.enabled) return;
  // Section after section, each over the whole block.
  for (auto& sec : main_)
    for (auto& s : samples) s = Complex(sec.process(s.real()), s.imag());
  if (second_channel_)
    for (auto& sec : *second_channel_)
      for (auto& s : samples) s = Complex(s.real(), sec.process(s.imag()));
}

// ---- SuperhetEmulator

SuperhetEmulator::SuperhetEmulator(std::uint32_t sample_rate) : config_{.sample_rate = sample_rate} { design(); }

void SuperhetEmulator::design() noexcept {
  const double fs = static_cast<double>(config_.sample_rate);
  const double allpass[] = {500.0, 1100.0, 1800.0, 2400.0};
  // The index order matters to process: the allpass sections 0 to 3 shift phase ahead of the
  // saturation, and sections 4 and 5 filter what it produces.
  for (std::size_t i = 0; i < 4; ++i) sections_[i].set_coefficients(design_allpass(allpass[i], fs, 2.5));
  sections_[4].set_coefficients(design_lowpass(2500.0, fs, 0.5));
  sections_[5].set_coefficients(design_low_shelf(500.0, fs, 4.5));
}

void SuperhetEmulator::set_sample_rate(std::uint32_t rate) {
  config_.sample_rate = rate;
  design();
}

void SuperhetEmulator::set_stereo(bool stereo) {
  // The stage is bypassed in stereo, so on a return to mono it fades in from dry.
  if (stereo != config_.stereo) mix_ = 0.0;
  config_.stereo = stereo;
}

void SuperhetEmulator::reset() {
  for (auto& s : sections_) s.reset();
  mix_ = 0.0;
}

void SuperhetEmulator::set_strength(double strength) noexcept { config_.strength = clamp_total(strength, 0.0, 1.0); }

void SuperhetEmulator::process(std::span<Complex> samples) {
  if (config_.stereo) return;
  const double target = config_.enabled ? config_.strength : 0.0;
  // After disabling, the stage keeps running until the mix has faded to 0, and only then is it
  // skipped.
  if (mix_ <= 0.0 && target <= 0.0) return;
  // A full swing of the mix takes 5 ms: 240 samples at 48 kHz, or 120 for a strength of 0.5.
  const double step = 1.0 / (0.005 * static_cast<double>(config_.sample_rate));
  for (auto& s : samples) {
    const double x = s.real();
    double y = x;
    for (std::size_t i = 0; i < 4; ++i) y = sections_[i].process(y);
    // Small signals pass at unity slope, as 0.4 * 2.5 = 1; loud ones level off at +-0.4.
    y = 0.4 * std::tanh(2.5 * y);
    const double wet = sections_[5].process(sections_[4].process(y));
    if (mix_ < target)
      mix_ = std::min(mix_ + step, target);
    else if (mix_ > target)
      mix_ = std::max(mix_ - step, target);
    mix_ = clamp_total(mix_, 0.0, 1.0);
    s = Complex(x + mix_ * (wet - x), s.imag());
  }
  if (mix_ <= 0.0) mix_ = 0.0;
}

// ---- OutputGain

void OutputGain::process(std::span<Complex> samples) {
  // Times one every sample stays as it is: no pass over the block.
  if (gain_ == 1.0) return;
  for (auto& s : samples) s = Complex(s.real() * gain_, s.imag() * gain_);
}

}  // namespace tamrix::dsp
