#pragma once
// Single-precision Lite receiver: 48 kHz IQ in, decimated to 24 kHz, demodulated for every
// mode, and interpolated back to stereo audio of the input length.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/dsp_lite/mode.hpp"
#include "tamrix/dsp_lite/primitives/decimate.hpp"
#include "tamrix/dsp_lite/primitives/eq.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"
#include "tamrix/dsp_lite/primitives/hilbert.hpp"

namespace tamrix::dsp_lite {

class LiteRxF32 {
 public:
  // The tap count is that of the channel filter and the Hilbert stage (clamped to 1..4095).
  explicit LiteRxF32(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  // One block: I and Q (same length) in, left and right audio out.
  void process(std::span<float> i, std::span<float> q);

  // Tuning (written by the pipeline's setters).
  // Switching off also clears the blanker's running average and hold count.
  void set_noise_blanker(bool enabled, float level) noexcept;
  // Level 0..1 (clamped); opens the squelch unless it is enabled with a level above 0 in a
  // mode that allows it.
  void set_squelch(bool enabled, float level) noexcept;
  void set_agc_mode(AgcMode mode) noexcept { agc_mode_ = mode; }
  // Attack and decay as one-pole coefficients, hang in samples and the peak release factor,
  // all at the processing rate; NaN values are ignored.
  void set_agc_timing(float attack, float decay, std::uint32_t hang, float peak_decay) noexcept;
  // NaN is ignored here and below: one NaN would stay in the AGC gain for good.
  void set_agc_target(float linear) noexcept { if (!std::isnan(linear)) agc_target_ = linear; }
  void set_agc_fixed_gain(float linear) noexcept { if (!std::isnan(linear)) agc_fixed_gain_ = linear; }
  // Decay time constant in ms as a one-pole coefficient at the processing rate; NaN or
  // non-positive times are ignored.
  void set_agc_decay_ms(float ms) noexcept;
  // Switching off clears the notch's weights, history and position.
  void set_anf_enabled(bool on) noexcept;
  // Switching off clears the three section states.
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept { eq_.set_gains(low_db, mid_db, high_db); }
  void set_volume(float volume) noexcept { if (!std::isnan(volume)) volume_ = volume; }
  void set_pan(float pan) noexcept { if (!std::isnan(pan)) pan_ = pan; }
  // Derives the filter coefficient and clears the filter memory (set_mode derives it again).
  void set_deemphasis(Deemphasis d) noexcept;
  // Redesigns the I and Q channel filters for the passband (Hz) with the processor's tap count.
  void set_channel_filter(float low_hz, float high_hz);
  // Frequency shift in Hz at the 48 kHz input rate.
  void set_shift_hz(double hz) noexcept;

  // Readouts.
  Mode mode() const noexcept { return mode_; }
  float level() const noexcept { return level_; }
  float fm_ratio() const noexcept { return fm_ratio_; }
  bool squelch_open() const noexcept { return sq_open_; }
  float squelch_gain() const noexcept { return sq_gain_; }
  float agc_gain() const noexcept { return agc_gain_; }
  AgcMode agc_mode() const noexcept { return agc_mode_; }
  float agc_attack() const noexcept { return agc_attack_; }
  float agc_decay() const noexcept { return agc_decay_; }
  std::uint32_t agc_hang() const noexcept { return agc_hang_; }
  float agc_peak_decay() const noexcept { return agc_peak_decay_; }
  float agc_target() const noexcept { return agc_target_; }
  float agc_fixed_gain() const noexcept { return agc_fixed_gain_; }
  float rate() const noexcept { return rate_; }
  bool nb_enabled() const noexcept { return nb_enabled_; }
  float nb_level() const noexcept { return nb_level_; }
  bool anf_enabled() const noexcept { return anf_.enabled; }
  bool deemphasis_enabled() const noexcept { return deemph_enabled_; }
  float deemphasis_coeff() const noexcept { return deemph_coeff_; }
  std::uint32_t filter_taps() const noexcept { return filter_taps_; }
  const FirFilter& channel_filter() const noexcept { return chan_i_; }
  const std::optional<HilbertStage>& hilbert() const noexcept { return hilbert_; }

 private:
  void open_squelch_when_inactive() noexcept;
  void demodulate(std::size_t k);
  void squelch(std::size_t k);
  void agc(std::size_t k);

  float input_rate_ = 48000.0f;
  float rate_ = 24000.0f;
  std::uint32_t filter_taps_;
  Mode mode_ = Mode::USB;

  float shift_phase_ = 0.0f, shift_inc_ = 0.0f;

  bool nb_enabled_ = false;
  float nb_level_ = 0.3f, nb_avg_ = 0.0f, nb_coeff_ = 0.001f;
  std::uint32_t nb_hold_ = 7, nb_count_ = 0;

  LiteDecimator decim_i_{48000.0f, 24000.0f};
  LiteDecimator decim_q_{48000.0f, 24000.0f};
  std::vector<float> dec_i_, dec_q_;  // [size: grows with the block, 256 reserved]

  FirFilter chan_i_, chan_q_;
  float level_ = 0.0f, level_coeff_ = 0.3f;

  float bfo_phase_ = 0.0f, bfo_inc_ = 0.0f;
  std::optional<HilbertStage> hilbert_;

  // FM
  float fm_prev_phase_ = 0.0f;
  float fm_dc_pole_ = 0.99476403f, fm_dc_x1_ = 0.0f, fm_dc_y1_ = 0.0f;
  EqSection fm_noise_hp_;
  FirFilter fm_audio_;
  bool deemph_enabled_ = false;
  float deemph_coeff_ = 0.0f, deemph_state_ = 0.0f;
  float fm_noise_rms_ = 0.0f, fm_total_rms_ = 0.0f, fm_ratio_ = 0.0f;

  // SAM
  float sam_phase_ = 0.0f, sam_freq_ = 0.0f;
  float sam_kp_ = 0.037018437f, sam_ki_ = 0.00068538921f, sam_limit_ = 0.2617994f;
  float sam_dc_pole_ = 0.99476403f, sam_dc_x1_ = 0.0f, sam_dc_y1_ = 0.0f;

  // Squelch
  bool sq_enabled_ = false;
  float sq_level_ = 0.0f, sq_rate_ = 24000.0f, sq_audio_rms_ = 0.0f;
  std::uint32_t sq_hang_count_ = 0;
  float sq_gain_ = 1.0f;
  bool sq_fm_ = false, sq_allowed_ = true, sq_open_ = true;

  LiteAnf anf_;
  LiteRxEq eq_;

  // AGC
  AgcMode agc_mode_ = AgcMode::Medium;
  float agc_gain_ = 1.0f, agc_target_ = 1.0f, agc_max_gain_ = 10000.0f;
  float agc_attack_, agc_decay_, agc_fixed_gain_ = 1.0f, agc_peak_ = 0.0f, agc_peak_decay_;
  std::uint32_t agc_hang_count_ = 0, agc_hang_ = 6000;

  float volume_ = 1.0f, pan_ = 0.0f;
  Deemphasis deemphasis_ = Deemphasis::Off;
};

// Squelch rules shared by both receivers.
bool lite_squelch_allowed(Mode mode) noexcept;
// RBJ high-pass biquad (Q = 1/√2) normalised by a0, as used for the FM noise band.
EqSection lite_highpass_biquad(float fc, float rate) noexcept;

}  // namespace tamrix::dsp_lite
