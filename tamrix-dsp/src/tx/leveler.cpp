#include "tamrix/dsp/tx/leveler.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

Leveler::Leveler(std::uint32_t sample_rate)
    : target_(db_to_gain(-18.0)), max_gain_(db_to_gain(12.0)) {
  set_sample_rate(sample_rate);
}

void Leveler::set_sample_rate(std::uint32_t rate) {
  attack_coef_ = one_pole_coefficient(0.005, rate);
  release_coef_ = one_pole_coefficient(0.05, rate);
  down_coef_ = one_pole_coefficient(0.5, rate);
  up_coef_ = one_pole_coefficient(0.3, rate);
}

void Leveler::reset() {
  gain_ = 1.0;
  envelope_ = 0.0;
  stats_.reset();
}

void Leveler::set_enabled(bool on) noexcept {
  enabled_ = on;
  if (!on) {
    gain_ = 1.0;
    envelope_ = 0.0;
  }
}

void Leveler::process(std::span<std::complex<double>> block) {
  if (!enabled_) return;
  constexpr double kMinGain = 1e-10;
  for (auto& x : block) {
    const double a = std::abs(x);
    envelope_ += (a - envelope_) * (envelope_ < a ? attack_coef_ : release_coef_);
    if (envelope_ > gate_) {
      const double q = target_ / envelope_;
      const double w = std::isnan(q) ? max_gain_ : (q < max_gain_ ? q : max_gain_);
      gain_ += (w - gain_) * (w < gain_ ? down_coef_ : up_coef_);
      // A maximum below the floor wins over the floor instead of leaving the clamp undefined.
      gain_ = clamp_total(gain_, kMinGain, max_gain_);
    }
    stats_.update(gain_);
    x *= gain_;
  }
}

}  // namespace tamrix::dsp
