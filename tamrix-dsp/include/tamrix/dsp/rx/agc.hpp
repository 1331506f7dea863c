#pragma once
// Automatic gain control of the receive chain: levels the demodulated audio toward a target
// with a look-ahead delay line, per-mode attack, hang and release from two timing tables
// (normal and CW), a maximum gain, and a fixed-gain mode. Scales I and Q alike, so it also
// serves the two-channel wide-FM output.
#include <cstdint>
#include <span>
#include <vector>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

// One row of a timing table, in seconds.
struct AgcTiming {
  double attack_s;
  double decay_s;
  double hang_s;
};

// Indexed by AgcMode code. CW uses a 2 ms attack and longer holds.
const AgcTiming& agc_timing(AgcMode mode, bool cw) noexcept;

class Agc final : public Block {
 public:
  // Medium mode, normal table, -12 dB target, 20 ms look-ahead.
  explicit Agc(std::uint32_t sample_rate);

  void process(std::span<Complex> samples) override;
  // Nothing when the rate is unchanged; else the times come again from the table (a decay set
  // by set_decay_ms is replaced) and the look-ahead is resized.
  void set_sample_rate(std::uint32_t rate) override;

  // Normal or CW timing table. CW runs without look-ahead; leaving CW restores the saved
  // look-ahead, clamped to 0..0.25 s.
  void select_timing_table(bool cw);
  // A fresh zeroed ring for lookahead_s at the current rate; the delayed audio is lost.
  void resize_lookahead();
  // Switching from an AGC mode to Fixed keeps the level where the AGC had it (at least 1).
  void set_mode(AgcMode mode) noexcept;
  void set_decay_ms(double ms) noexcept;
  void set_target_db(double db) noexcept;
  void set_fixed_gain_db(double db) noexcept;
  // Clamped to 0..250 ms; remembered for after CW unless CW timing is in use.
  void set_lookahead_ms(double ms);

  AgcMode mode() const noexcept { return mode_; }
  bool cw_timing() const noexcept { return cw_; }
  double gain() const noexcept { return gain_; }
  double target() const noexcept { return target_; }
  double max_gain() const noexcept { return max_gain_; }
  double fixed_gain() const noexcept { return fixed_gain_; }
  double sample_rate() const noexcept { return sample_rate_; }
  double attack_samples() const noexcept { return attack_samples_; }
  double decay_samples() const noexcept { return release_samples_; }
  std::uint64_t hang_samples() const noexcept { return hang_samples_; }
  double attack_coeff() const noexcept { return attack_coef_; }
  double decay_coeff() const noexcept { return release_coef_; }
  double envelope_decay() const noexcept { return peak_decay_; }
  double lookahead_s() const noexcept { return lookahead_s_; }
  double saved_lookahead_s() const noexcept { return saved_lookahead_s_; }
  double ramp_factor() const noexcept { return lookahead_step_; }
  std::size_t lookahead_samples() const noexcept { return delay_line_.size(); }

 private:
  void apply_table() noexcept;
  void recompute_coefficients() noexcept;

  std::vector<Complex> delay_line_;  // [size: round(lookahead_s * rate)]
  std::vector<double> magnitudes_;    // [size: largest block] scratch of process()
  std::size_t delay_index_ = 0;
  double sample_rate_;
  double target_ = 0.251188643150958;  // -12 dB
  double max_gain_ = 10000.0;          // +80 dB
  double fixed_gain_ = 1.0;
  double gain_ = 1.0;
  double attack_samples_ = 0.0, release_samples_ = 0.0;
  std::uint64_t hang_samples_ = 0;
  double attack_coef_ = 1.0, release_coef_ = 1.0, peak_decay_ = 0.0;
  std::uint64_t hang_count_ = 0;
  double peak_ = 0.0;
  double lookahead_s_ = 0.02, saved_lookahead_s_ = 0.02;
  double lookahead_step_ = 0.0;
  bool cw_ = false;
  AgcMode mode_ = AgcMode::Medium;
};

}  // namespace tamrix::dsp
