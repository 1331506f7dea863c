#pragma once
// Automatic gain control of the receive chain: levels the demodulated audio toward a target
// with a look-ahead delay line, per-mode attack, hang and release from two timing tables
// (normal and CW), a maximum gain, and a fixed-gain mode. Scales I and Q alike, so it also
// serves the two-channel wide-FM output.
#include <cstdint>
#include <span>
#include <string_view>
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
  // Gain 1, no peak or hang, the look-ahead filled with zeros.
  void reset() override;
  std::string_view name() const override { return kUnnamedStage; }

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

  AgcMode mode() const noexcept { return config_.mode; }
  bool cw_timing() const noexcept { return config_.cw; }
  double gain() const noexcept { return state_.gain; }
  double target() const noexcept { return config_.target; }
  double max_gain() const noexcept { return config_.max_gain; }
  double fixed_gain() const noexcept { return config_.fixed_gain; }
  double sample_rate() const noexcept { return config_.sample_rate; }
  double attack_samples() const noexcept { return coeffs_.attack_samples; }
  double decay_samples() const noexcept { return coeffs_.release_samples; }
  std::uint64_t hang_samples() const noexcept { return coeffs_.hang_samples; }
  double attack_coeff() const noexcept { return coeffs_.attack; }
  double decay_coeff() const noexcept { return coeffs_.release; }
  double envelope_decay() const noexcept { return coeffs_.peak_decay; }
  double lookahead_s() const noexcept { return config_.lookahead_s; }
  double saved_lookahead_s() const noexcept { return config_.saved_lookahead_s; }
  double ramp_factor() const noexcept { return coeffs_.lookahead_step; }
  std::size_t lookahead_samples() const noexcept { return delay_line_.size(); }

 private:
  void apply_table() noexcept;
  void process_fixed(std::span<Complex> samples) noexcept;
  void recompute_coefficients() noexcept;

  struct Config {
    double sample_rate;
    double target = 0.251188643150958;  // -12 dB
    double max_gain = 10000.0;          // +80 dB
    double fixed_gain = 1.0;
    double lookahead_s = 0.02, saved_lookahead_s = 0.02;
    bool cw = false;
    AgcMode mode = AgcMode::Medium;
  };
  // From the timing table (the decay also from set_decay_ms), the rate and the look-ahead.
  struct Coeffs {
    double attack_samples = 0.0, release_samples = 0.0;
    std::uint64_t hang_samples = 0;
    double attack = 1.0, release = 1.0, peak_decay = 0.0;
    double lookahead_step = 0.0;
  };
  struct State {
    double gain = 1.0;
    double peak = 0.0;
    std::uint64_t hang_count = 0;
    std::size_t delay_index = 0;
  };

  Config config_;
  Coeffs coeffs_;
  State state_;
  std::vector<Complex> delay_line_;  // [size: round(lookahead_s * rate)] signal state as well
  std::vector<double> squares_;       // [size: 2 x largest block] scratch of process()
};

}  // namespace tamrix::dsp
