#include "tamrix/dsp/rx/tone_stages.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

// ---- AutoNotch

void AutoNotch::clear() noexcept {
  weights_.fill(0.0);
  buffer_.fill(0.0);
  write_index_ = 0;
}

void AutoNotch::set_sample_rate(std::uint32_t) { clear(); }

void AutoNotch::set_stereo(bool stereo) {
  if (stereo != stereo_) clear();
  stereo_ = stereo;
}

void AutoNotch::set_enabled(bool enabled) noexcept {
  enabled_ = enabled;
  if (!enabled) clear();
}

void AutoNotch::process(std::span<Complex> samples) {
  if (!enabled_ || stereo_) return;
  std::array<double, kTaps> r;  // the input delayed by 48 + i samples
  for (auto& s : samples) {
    const double x = s.real();
    buffer_[write_index_] = x;
    // r(i) = buffer[(write_index - delay - i) mod ring]
    std::size_t idx = (write_index_ + kRing - kDelay) % kRing;
    double p = 0.0, power = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
      r[i] = buffer_[idx];
      idx = idx == 0 ? kRing - 1 : idx - 1;
      p += weights_[i] * r[i];
      power += r[i] * r[i];
    }
    const double e = x - p;
    const double g = mu_ / (power + 1e-20) * e;
    for (std::size_t i = 0; i < kTaps; ++i) weights_[i] = weights_[i] * leakage_ + r[i] * g;
    write_index_ = (write_index_ + 1) % kRing;
    s = Complex(e, s.imag());
  }
}

// ---- RxEq

RxEq::RxEq(std::uint32_t sample_rate) : sample_rate_(sample_rate) { design(main_); }

void RxEq::design(Sections& s) const noexcept {
  const double fs = static_cast<double>(sample_rate_);
  s[0].set_coefficients(design_peaking(300.0, fs, low_db_, 1.0));
  s[1].set_coefficients(design_peaking(1000.0, fs, mid_db_, 1.0));
  s[2].set_coefficients(design_peaking(2500.0, fs, high_db_, 1.0));
}

void RxEq::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  design(main_);
  if (second_channel_) design(*second_channel_);
}

void RxEq::set_stereo(bool stereo) {
  if (stereo != stereo_) {
    if (stereo) {
      second_channel_.emplace();
      design(*second_channel_);
    } else {
      second_channel_.reset();
    }
  }
  stereo_ = stereo;
}

void RxEq::set_gains(double low_db, double mid_db, double high_db) noexcept {
  low_db_ = low_db;
  mid_db_ = mid_db;
  high_db_ = high_db;
  design(main_);
  if (second_channel_) design(*second_channel_);
}

void RxEq::process(std::span<Complex> samples) {
  if (!enabled_) return;
  // Section after section, each over the whole block.
  for (auto& sec : main_)
    for (auto& s : samples) s = Complex(sec.process(s.real()), s.imag());
  if (second_channel_)
    for (auto& sec : *second_channel_)
      for (auto& s : samples) s = Complex(s.real(), sec.process(s.imag()));
}

// ---- SuperhetEmulator

SuperhetEmulator::SuperhetEmulator(std::uint32_t sample_rate) : sample_rate_(sample_rate) { design(); }

void SuperhetEmulator::design() noexcept {
  const double fs = static_cast<double>(sample_rate_);
  const double allpass[] = {500.0, 1100.0, 1800.0, 2400.0};
  for (std::size_t i = 0; i < 4; ++i) sections_[i].set_coefficients(design_allpass(allpass[i], fs, 2.5));
  sections_[4].set_coefficients(design_lowpass(2500.0, fs, 0.5));
  sections_[5].set_coefficients(design_low_shelf(500.0, fs, 4.5));
}

void SuperhetEmulator::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  design();
}

void SuperhetEmulator::set_stereo(bool stereo) {
  if (stereo != stereo_) mix_ = 0.0;
  stereo_ = stereo;
}

void SuperhetEmulator::reset() {
  for (auto& s : sections_) s.reset();
}

void SuperhetEmulator::set_strength(double strength) noexcept { strength_ = clamp_total(strength, 0.0, 1.0); }

void SuperhetEmulator::process(std::span<Complex> samples) {
  if (stereo_) return;
  const double target = enabled_ ? strength_ : 0.0;
  if (mix_ <= 0.0 && target <= 0.0) return;
  const double step = 1.0 / (0.005 * static_cast<double>(sample_rate_));
  for (auto& s : samples) {
    const double x = s.real();
    double y = x;
    for (std::size_t i = 0; i < 4; ++i) y = sections_[i].process(y);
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
  for (auto& s : samples) s = Complex(s.real() * gain_, s.imag() * gain_);
}

}  // namespace tamrix::dsp
