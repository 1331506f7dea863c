/*
 * Doubles samples in one stage and limits peaks in the other, with a gain that drops at once and
 * recovers gradually towards 1. CW passes the limiter untouched.
 */
#include "tamrix/dsp/tx/alc.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/modes.hpp"

namespace tamrix::dsp {

void RealGainComp::process(std::span<std::complex<double>> block) {
  for (auto& x : block) x *= 2.0;
}

ALC::ALC(Mode mode, std::uint32_t sample_rate) : config_{.mode = mode} { set_sample_rate(sample_rate); }

void ALC::set_sample_rate(std::uint32_t rate) { coeffs_.release = one_pole_coefficient(0.02, rate); }

void ALC::reset() { state_ = {}; }

void ALC::set_enabled(bool on) noexcept {
  config_.enabled = on;
  if (!on) state_.gain = 1.0;
}

void ALC::set_max_level_db(double db) noexcept { config_.ceiling = db_to_gain(db); }

void ALC::process(std::span<std::complex<double>> block) {
  if (!config_.enabled || types::is_cw(config_.mode)) return;
  for (auto& x : block) {
    const double v = std::abs(x);
    double g;
    // The cut acts on the very sample that would pass the ceiling: with a ceiling of 0.5, v = 1
    // and gain 1, the gain becomes 0.5 immediately.
    if (v > 1e-30 && v * state_.gain > config_.ceiling) {
      g = config_.ceiling / v;
    } else {
      g = state_.gain + (1.0 - state_.gain) * coeffs_.release;
    }
    state_.gain = clamp_total(g, 0.001, 1.0);
    state_.stats.update(state_.gain);
    x *= state_.gain;
  }
}

}  // namespace tamrix::dsp
