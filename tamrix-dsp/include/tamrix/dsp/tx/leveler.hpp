#pragma once
// Stage 6: slow level control on the envelope of the analytic voice signal.
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/tx/gain_stats.hpp"
#include "tamrix/dsp/tx/slow_gain.hpp"

namespace tamrix::dsp {

class Leveler final : public Block {
 public:
  explicit Leveler(std::uint32_t sample_rate);

  void process(std::span<std::complex<double>> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  // Gain to unity, envelope and statistics to 0.
  void reset() override;
  std::string_view name() const override { return "Leveler"; }

  // Switching off returns the gain to unity and the envelope to 0.
  void set_enabled(bool on) noexcept;
  void set_target(double linear) noexcept { law_.set_target(linear); }
  void set_max_gain(double linear) noexcept { law_.set_max_gain(linear); }

  bool enabled() const noexcept { return enabled_; }
  double target() const noexcept { return law_.config().target; }
  double max_gain() const noexcept { return law_.config().max_gain; }
  double gain() const noexcept { return law_.gain(); }
  double envelope() const noexcept { return law_.envelope(); }
  const GainStats& stats() const noexcept { return stats_; }

 private:
  bool enabled_ = false;
  SlowGain law_;     // settings, coefficients and the gain and envelope
  GainStats stats_;  // signal state as well
};

}  // namespace tamrix::dsp
