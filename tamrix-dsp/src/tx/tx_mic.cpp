#include "tamrix/dsp/tx/tx_mic.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

// --- TxPowerMeter ---

TxPowerMeter::TxPowerMeter(std::uint32_t sample_rate) { set_sample_rate(sample_rate); }

void TxPowerMeter::set_sample_rate(std::uint32_t rate) {
  mean_coef_ = one_pole_coefficient(0.1, rate);
  peak_coef_ = mean_coef_;
}

void TxPowerMeter::reset() {
  mean_power_ = 0.0;
  peak_power_ = 0.0;
}

void TxPowerMeter::process(std::span<std::complex<double>> block) {
  double m = 0.0;
  for (const auto& x : block) {
    const double p = x.real() * x.real() + x.imag() * x.imag();
    mean_power_ = mean_coef_ * p + (1.0 - mean_coef_) * mean_power_;
    if (p > m) m = p;
  }
  // Decay per block by the whole block length, so the time constant holds for any block size.
  const double decayed = peak_power_ * std::pow(1.0 - peak_coef_, static_cast<double>(block.size()));
  peak_power_ = std::max(m, decayed);
}

// --- MicAutoGain ---

MicAutoGain::MicAutoGain(std::uint32_t sample_rate)
    : law_({.attack_s = 0.002, .release_s = 0.1, .down_s = 0.005, .up_s = 1.0},
           {.target = db_to_gain(-12.0), .max_gain = db_to_gain(30.0), .min_gain = 0.001, .gate = 0.01,
            .wanted_floor = 0.001},
           sample_rate) {}

void MicAutoGain::set_sample_rate(std::uint32_t rate) { law_.set_sample_rate(rate); }

void MicAutoGain::reset() { law_.reset(); }

void MicAutoGain::set_enabled(bool on) noexcept {
  enabled_ = on;
  if (!on) law_.reset();
}

void MicAutoGain::process(std::span<std::complex<double>> block) {
  if (!enabled_) return;
  // The audio is in the real part only.
  for (auto& x : block) x *= law_.step(std::fabs(x.real()));
}

// --- Vox ---

Vox::Vox(std::uint32_t sample_rate)
    : threshold_(db_to_gain(-30.0)), hang_samples_(static_cast<std::uint64_t>(0.5 * sample_rate)) {
  set_sample_rate(sample_rate);
}

void Vox::set_sample_rate(std::uint32_t rate) {
  attack_coef_ = one_pole_coefficient(0.005, rate);
  release_coef_ = one_pole_coefficient(0.05, rate);
}

void Vox::reset() {
  keyed_ = false;
  hang_count_ = 0;
  envelope_ = 0.0;
}

void Vox::set_enabled(bool on) noexcept {
  enabled_ = on;
  if (!on) reset();
}

void Vox::detect(std::span<const std::complex<double>> samples) noexcept {
  for (const auto& x : samples) {
    const double a = std::fabs(x.real());
    envelope_ += (a - envelope_) * (envelope_ < a ? attack_coef_ : release_coef_);
    if (envelope_ > threshold_) {
      keyed_ = true;
      hang_count_ = hang_samples_;
    } else if (hang_count_ > 0) {
      --hang_count_;
    } else {
      keyed_ = false;
    }
  }
}

void Vox::process(std::span<std::complex<double>> block) {
  if (enabled_) detect(block);
}

}  // namespace tamrix::dsp
