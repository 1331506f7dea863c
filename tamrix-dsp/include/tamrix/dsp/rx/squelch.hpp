#pragma once
// Mutes the demodulated audio while the signal is below a threshold, with hysteresis, a
// 250 ms hang and a 6 ms gain ramp. FM judges the demodulator's noise ratio, every other mode
// the audio level. Inactive in the digital modes, SPEC and TUNE.
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

class Squelch final : public Block {
 public:
  Squelch(Mode mode, std::uint32_t sample_rate) noexcept;

  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t rate) override { config_.sample_rate = rate; }
  // Open, full gain, no hang, averages cleared.
  void reset() override;
  std::string_view name() const override { return "Squelch"; }

  // The chain's squelch settings for its mode. A squelch that ends up inactive is left open at
  // full gain; one that stays active keeps its state.
  void configure(Mode mode, bool enabled, double level);
  // FM only: the demodulator's noise_rms / max(signal_rms, 1e-12), written before each block.
  void set_fm_ratio(double ratio) noexcept { state_.fm_ratio = ratio; }

  // True when the squelch acts on the audio (enabled, level above 0, mode allowed).
  bool active() const noexcept { return config_.enabled && config_.level > 0.0 && config_.allowed; }
  bool is_open() const noexcept { return state_.open; }
  bool fm() const noexcept { return config_.fm; }
  bool allowed() const noexcept { return config_.allowed; }
  bool enabled() const noexcept { return config_.enabled; }
  double level() const noexcept { return config_.level; }
  double gain() const noexcept { return state_.gain; }
  double rms() const noexcept { return state_.rms; }
  std::uint32_t hang() const noexcept { return state_.hang; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }

  static bool mode_allowed(Mode mode) noexcept;

 private:
  struct Config {
    std::uint32_t sample_rate;
    bool fm;
    bool allowed;
    bool enabled = false;
    double level = 0.0;
  };
  struct State {
    double rms = 0.0;
    double fm_ratio = 0.0;
    double gain = 1.0;
    std::uint32_t hang = 0;
    bool open = true;
  };
  Config config_;
  State state_;
};

}  // namespace tamrix::dsp
