#pragma once
// Stage 6: slow level control on the envelope of the analytic voice signal.
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/tx/gain_stats.hpp"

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
  void set_target(double linear) noexcept { target_ = linear; }
  void set_max_gain(double linear) noexcept { max_gain_ = linear; }

  bool enabled() const noexcept { return enabled_; }
  double target() const noexcept { return target_; }
  double max_gain() const noexcept { return max_gain_; }
  double gain() const noexcept { return gain_; }
  double envelope() const noexcept { return envelope_; }
  const GainStats& stats() const noexcept { return stats_; }

 private:
  double target_;
  double max_gain_;
  double gain_ = 1.0;
  double envelope_ = 0.0;
  double attack_coef_ = 0.0;
  double release_coef_ = 0.0;
  double down_coef_ = 0.0;
  double up_coef_ = 0.0;
  double gate_ = 3e-4;
  GainStats stats_;
  bool enabled_ = false;
};

}  // namespace tamrix::dsp
