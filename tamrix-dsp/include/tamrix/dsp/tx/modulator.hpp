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

  void set_key_down(bool down) noexcept { state_.key_down = down; }
  // CW rise time, clamped to 1..15 ms; a NaN leaves the rise time unchanged.
  void set_rise_time_ms(double ms) noexcept;
  void set_fm_deviation_hz(double hz) noexcept { config_.fm_deviation_hz = hz; }
  // AM carrier, clamped to 0..1; a NaN leaves the level unchanged.
  void set_carrier_level(double level) noexcept;

  bool key_down() const noexcept { return state_.key_down; }
  // Last CW keying envelope value, 0..1.
  double envelope() const noexcept { return state_.envelope; }
  double ramp() const noexcept { return state_.ramp; }
  double ramp_step() const noexcept { return coeffs_.ramp_step; }
  double rise_s() const noexcept { return config_.rise_s; }
  double fm_phase() const noexcept { return state_.fm_phase; }
  double fm_deviation_hz() const noexcept { return config_.fm_deviation_hz; }
  double carrier_level() const noexcept { return config_.carrier_level; }
  Mode mode() const noexcept { return config_.mode; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }

 private:
  struct Config {
    Mode mode;
    std::uint32_t sample_rate = 0;
    double carrier_level = 0.5;
    double fm_deviation_hz = 5000.0;
    double rise_s = 0.008;
  };
  struct Coeffs {
    double ramp_step = 0.0;
  };
  // The key is the owner's input, but released it is where a fresh stage starts.
  struct State {
    double fm_phase = 0.0;
    double envelope = 0.0;
    double ramp = 0.0;
    bool key_down = false;
  };
  Config config_;
  Coeffs coeffs_;
  State state_;
};

}  // namespace tamrix::dsp
