#pragma once
// Turns band-limited complex baseband into audio in place, for every mode. The audio is left
// in I with Q zeroed, except SPEC (untouched) and WFM (sum in I, blended difference in Q,
// one output per four inputs). Sideband selection is the band-pass stage's job.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/biquad.hpp"
#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/primitives/fir.hpp"

namespace tamrix::dsp {

class Demodulator final : public Block {
 public:
  // mode: 0..13 (see modes.hpp); fatal otherwise.
  Demodulator(Mode mode, std::uint32_t sample_rate);

  void process(std::span<Complex> samples) override;
  std::size_t output_len(std::size_t n) const override { return mode_ == Mode::WFM ? n / 4 : n; }
  void set_sample_rate(std::uint32_t rate) override;

  // The wide-FM coefficients for a rate (also run by set_sample_rate).
  void configure_wfm(double rate);

  // CW beat oscillator offset in Hz (sign picks the side); the phase is left unchanged.
  void set_bfo_hz(double hz) noexcept;
  // The CW pitch the offset was derived from (kept for readers; the offset is what sounds).
  void set_cw_pitch_hz(double hz) noexcept { cw_pitch_hz_ = hz; }
  // FM de-emphasis; a change restarts its state.
  void set_fm_deemphasis(Deemphasis d) noexcept;
  // Wide-FM de-emphasis code: 0 50 us, 1 75 us, anything else off.
  void set_wfm_deemphasis(std::uint8_t code) noexcept;

  Mode mode() const noexcept { return mode_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  double bfo_hz() const noexcept { return bfo_hz_; }
  double bfo_increment() const noexcept { return bfo_increment_; }
  double cw_pitch_hz() const noexcept { return cw_pitch_hz_; }
  Deemphasis fm_deemphasis() const noexcept { return fm_deemph_; }
  std::uint8_t wfm_deemphasis_code() const noexcept { return wfm_deemph_code_; }
  // FM squelch measures: noise above the voice band, and the whole discriminator output.
  double noise_rms() const noexcept { return noise_rms_; }
  double signal_rms() const noexcept { return signal_rms_; }
  // SAM carrier loop.
  double pll_freq() const noexcept { return pll_freq_; }
  double pll_phase() const noexcept { return pll_phase_; }
  // Wide-FM stereo pilot.
  double pilot_level() const noexcept { return pilot_level_; }
  bool stereo_detected() const noexcept { return stereo_detected_; }
  double stereo_blend() const noexcept { return blend_; }
  double pilot_freq() const noexcept { return pilot_freq_; }

 private:
  void configure_rate_dependent();
  void process_cw(std::span<Complex> s) noexcept;
  void process_fm(std::span<Complex> s) noexcept;
  void process_sam(std::span<Complex> s) noexcept;
  std::size_t process_wfm(std::span<Complex> s) noexcept;

  Mode mode_;
  std::uint32_t sample_rate_;

  // CW
  double bfo_hz_ = 0.0, bfo_increment_ = 0.0, bfo_phase_ = 0.0;
  double cw_pitch_hz_ = 600.0;

  // FM
  double fm_prev_phase_ = 0.0;
  double fm_dc_pole_ = 0.999, fm_dc_prev_in_ = 0.0, fm_dc_prev_out_ = 0.0;
  Biquad fm_noise_hp_;
  double noise_rms_ = 0.0, signal_rms_ = 0.0;
  RealFir fm_audio_;
  Deemphasis fm_deemph_ = Deemphasis::Off;
  double fm_deemph_coef_ = 0.0;  // 0: off
  double fm_deemph_state_ = 0.0;

  // SAM
  double pll_phase_ = 0.0, pll_freq_ = 0.0;
  double pll_phase_gain_ = 0.0, pll_freq_gain_ = 0.0, pll_freq_limit_ = 0.0;
  double sam_dc_pole_ = 0.999, sam_dc_prev_in_ = 0.0, sam_dc_prev_out_ = 0.0;

  // Wide FM
  double wfm_rate_ = 0.0;
  double wfm_gain_ = 0.0;
  double wfm_prev_phase_ = 0.0;
  double wfm_dc_pole_ = 0.999, wfm_dc_prev_in_ = 0.0, wfm_dc_prev_out_ = 0.0;
  double pilot_phase_ = 0.0, pilot_freq_ = 0.0;
  double pilot_phase_gain_ = 0.0, pilot_freq_gain_ = 0.0, pilot_freq_limit_ = 0.0, pilot_nominal_ = 0.0;
  double pilot_i_ = 0.0, pilot_q_ = 0.0, pilot_iq_coef_ = 0.0;
  double pilot_level_ = 0.0, pilot_level_coef_ = 0.0;
  double detector_ = 0.0, detector_attack_ = 0.0, detector_release_ = 0.0;
  bool stereo_detected_ = false;
  double blend_ = 0.0, blend_coef_ = 0.0;
  std::uint8_t wfm_deemph_code_ = wfm_deemphasis::kUs50;
  double wfm_deemph_coef_ = 0.0;  // 0: off
  double wfm_sum_state_ = 0.0, wfm_diff_state_ = 0.0;
  RealFir wfm_sum_fir_;
  RealFir wfm_diff_fir_;
  unsigned wfm_count_ = 0;  // 0..3
};

}  // namespace tamrix::dsp
