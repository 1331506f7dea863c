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
  void set_sample_rate(std::uint32_t rate) override { sample_rate_ = rate; }
  // Open, full gain, no hang, averages cleared.
  void reset() override;
  std::string_view name() const override { return "Squelch"; }

  // The chain's squelch settings for its mode. A squelch that ends up inactive is left open at
  // full gain; one that stays active keeps its state.
  void configure(Mode mode, bool enabled, double level);
  // FM only: the demodulator's noise_rms / max(signal_rms, 1e-12), written before each block.
  void set_fm_ratio(double ratio) noexcept { fm_ratio_ = ratio; }

  // True when the squelch acts on the audio (enabled, level above 0, mode allowed).
  bool active() const noexcept { return enabled_ && level_ > 0.0 && allowed_; }
  bool is_open() const noexcept { return open_; }
  bool fm() const noexcept { return fm_; }
  bool allowed() const noexcept { return allowed_; }
  bool enabled() const noexcept { return enabled_; }
  double level() const noexcept { return level_; }
  double gain() const noexcept { return gain_; }
  double rms() const noexcept { return rms_; }
  std::uint32_t hang() const noexcept { return hang_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

  static bool mode_allowed(Mode mode) noexcept;

 private:
  double level_ = 0.0;
  double rms_ = 0.0;
  double fm_ratio_ = 0.0;
  double gain_ = 1.0;
  std::uint32_t sample_rate_;
  std::uint32_t hang_ = 0;
  bool enabled_ = false;
  bool fm_;
  bool allowed_;
  bool open_ = true;
};

}  // namespace tamrix::dsp
