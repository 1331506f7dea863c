#pragma once
// Stage 11: turns the analytic upper-sideband signal into the mode's baseband IQ.
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

class Modulator final : public Block {
 public:
  Modulator(Mode mode, std::uint32_t sample_rate);

  void process(std::span<std::complex<double>> block) override;
  // Stores the rate and recomputes the CW ramp step.
  void set_sample_rate(std::uint32_t rate) override;
  // FM phase, key, envelope and ramp to 0.
  void reset() override;
  std::string_view name() const override { return "Modulator"; }

  void set_key_down(bool down) noexcept { key_down_ = down; }
  // CW rise time, clamped to 1..15 ms; a NaN leaves the rise time unchanged.
  void set_rise_time_ms(double ms) noexcept;
  void set_fm_deviation_hz(double hz) noexcept { fm_deviation_hz_ = hz; }
  // AM carrier, clamped to 0..1; a NaN leaves the level unchanged.
  void set_carrier_level(double level) noexcept;

  bool key_down() const noexcept { return key_down_; }
  // Last CW keying envelope value, 0..1.
  double envelope() const noexcept { return envelope_; }
  double ramp() const noexcept { return ramp_; }
  double ramp_step() const noexcept { return ramp_step_; }
  double rise_s() const noexcept { return rise_s_; }
  double fm_phase() const noexcept { return fm_phase_; }
  double fm_deviation_hz() const noexcept { return fm_deviation_hz_; }
  double carrier_level() const noexcept { return carrier_level_; }
  Mode mode() const noexcept { return mode_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  double carrier_level_ = 0.5;
  double fm_phase_ = 0.0;
  double fm_deviation_hz_ = 5000.0;
  double envelope_ = 0.0;
  double ramp_ = 0.0;
  double ramp_step_ = 0.0;
  double rise_s_ = 0.008;
  std::uint32_t sample_rate_ = 0;
  Mode mode_;
  bool key_down_ = false;
};

}  // namespace tamrix::dsp
