/*
 * Limits the envelope of single-sideband audio by clipping, filtering, reducing the overshoot that
 * the filter brings back, and filtering again. Both filters must share one rate and passband.
 */
#include "tamrix/dsp/tx/cessb.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/modes.hpp"

namespace tamrix::dsp {

CESSB::CESSB(Mode mode, std::uint32_t sample_rate, std::size_t block_size)
    : config_{.mode = mode},
      first_(sample_rate, block_size, kLowHz, kHighHz),
      second_(sample_rate, block_size, kLowHz, kHighHz) {}

void CESSB::set_sample_rate(std::uint32_t rate) {
  first_.set_sample_rate(rate);
  second_.set_sample_rate(rate);
}

void CESSB::reset() {
  first_.reset();
  second_.reset();
}

void CESSB::set_passband(double low_hz, double high_hz) {
  first_.set_passband(low_hz, high_hz);
  second_.set_passband(low_hz, high_hz);
}

void CESSB::process(std::span<Complex> block) {
  if (!config_.enabled || !types::is_ssb(config_.mode)) return;
  for (auto& x : block) {
    const double m = std::abs(x);
    if (m > 1.0) x /= m;
  }
  first_.process(block);
  for (auto& x : block) {
    const double m = std::abs(x);
    // A kOvershootGain of 1 would bring the peak to exactly 1; a larger one pushes it below,
    // leaving room for regrowth in the second filter.
    if (m > 1.0) x /= (m - 1.0) * kOvershootGain + 1.0;
  }
  second_.process(block);
}

}  // namespace tamrix::dsp
