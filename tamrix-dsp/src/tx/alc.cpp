#include "tamrix/dsp/tx/alc.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/modes.hpp"

namespace tamrix::dsp {

void RealGainComp::process(std::span<std::complex<double>> block) {
  for (auto& x : block) x *= 2.0;
}

ALC::ALC(Mode mode, std::uint32_t sample_rate) : mode_(mode) { set_sample_rate(sample_rate); }

void ALC::set_sample_rate(std::uint32_t rate) { release_coef_ = one_pole_coefficient(0.02, rate); }

void ALC::reset() {
  gain_ = 1.0;
  stats_.reset();
}

void ALC::set_enabled(bool on) noexcept {
  enabled_ = on;
  if (!on) gain_ = 1.0;
}

void ALC::set_max_level_db(double db) noexcept { ceiling_ = db_to_gain(db); }

void ALC::process(std::span<std::complex<double>> block) {
  if (!enabled_ || types::is_cw(mode_)) return;
  for (auto& x : block) {
    const double v = std::abs(x);
    double g;
    if (v > 1e-30 && v * gain_ > ceiling_) {
      g = ceiling_ / v;
    } else {
      g = gain_ + (1.0 - gain_) * release_coef_;
    }
    gain_ = clamp_total(g, 0.001, 1.0);
    stats_.update(gain_);
    x *= gain_;
  }
}

}  // namespace tamrix::dsp
