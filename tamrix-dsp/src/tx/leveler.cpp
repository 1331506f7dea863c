/*
 * Evens out audio level by feeding each sample's magnitude to a gain law and multiplying that same
 * sample by the gain returned.
 */
#include "tamrix/dsp/tx/leveler.hpp"


#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

Leveler::Leveler(std::uint32_t sample_rate)
    : law_({.attack_s = 0.005, .release_s = 0.05, .down_s = 0.5, .up_s = 0.3},
           {.target = db_to_gain(-18.0), .max_gain = db_to_gain(12.0), .min_gain = 1e-10, .gate = 3e-4},
           sample_rate) {}

void Leveler::set_sample_rate(std::uint32_t rate) { law_.set_sample_rate(rate); }

void Leveler::reset() {
  law_.reset();
  stats_.reset();
}

void Leveler::set_enabled(bool on) noexcept {
  enabled_ = on;
  // Disabling clears the gain law but leaves the statistics, which reset clears as well.
  if (!on) law_.reset();
}

void Leveler::process(std::span<std::complex<double>> block) {
  if (!enabled_) return;
  for (auto& x : block) {
    const double gain = law_.step(std::abs(x));
    stats_.update(gain);
    x *= gain;
  }
}

}  // namespace tamrix::dsp
