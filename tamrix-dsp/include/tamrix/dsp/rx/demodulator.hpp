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
  void set_cw_pitch_hz(double hz) noexcept { cw_.pitch_hz = hz; }
  // FM de-emphasis; a change restarts its state.
  void set_fm_deemphasis(Deemphasis d) noexcept;
  // Wide-FM de-emphasis code: 0 50 us, 1 75 us, anything else off.
  void set_wfm_deemphasis(std::uint8_t code) noexcept;

  Mode mode() const noexcept { return mode_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  double bfo_hz() const noexcept { return cw_.bfo_hz; }
  double bfo_increment() const noexcept { return cw_.bfo_increment; }
  double cw_pitch_hz() const noexcept { return cw_.pitch_hz; }
  Deemphasis fm_deemphasis() const noexcept { return fm_.deemph; }
  std::uint8_t wfm_deemphasis_code() const noexcept { return wfm_.deemph_code; }
  // FM squelch measures: noise above the voice band, and the whole discriminator output.
  double noise_rms() const noexcept { return fm_.noise_rms; }
  double signal_rms() const noexcept { return fm_.signal_rms; }
  // SAM carrier loop.
  double pll_freq() const noexcept { return sam_.pll_freq; }
  double pll_phase() const noexcept { return sam_.pll_phase; }
  // Wide-FM stereo pilot.
  double pilot_level() const noexcept { return wfm_.pilot_level; }
  bool stereo_detected() const noexcept { return wfm_.stereo_detected; }
  double stereo_blend() const noexcept { return wfm_.blend; }
  double pilot_freq() const noexcept { return wfm_.pilot_freq; }

 private:
  void configure_rate_dependent();
  void process_cw(std::span<Complex> s) noexcept;
  void process_fm(std::span<Complex> s) noexcept;
  void process_sam(std::span<Complex> s) noexcept;
  std::size_t process_wfm(std::span<Complex> s) noexcept;

  // y = pole * y_prev + (x - x_prev): removes the DC of a discriminator or envelope.
  struct DcBlocker {
    double pole = 0.999, prev_in = 0.0, prev_out = 0.0;
    double step(double x) noexcept {
      const double y = pole * prev_out + (x - prev_in);
      prev_in = x;
      prev_out = y;
      return y;
    }
  };
  // CWL, CWU: the beat oscillator.
  struct Cw {
    double bfo_hz = 0.0, bfo_increment = 0.0, bfo_phase = 0.0;
    double pitch_hz = 600.0;
  };
  // FM: discriminator, squelch measures, audio low-pass and de-emphasis.
  struct Fm {
    double prev_phase = 0.0;
    DcBlocker dc;
    Biquad noise_hp;
    double noise_rms = 0.0, signal_rms = 0.0;
    RealFir audio;
    Deemphasis deemph = Deemphasis::Off;
    double deemph_coef = 0.0;  // 0: off
    double deemph_state = 0.0;
  };
  // SAM: the carrier PLL.
  struct Sam {
    double pll_phase = 0.0, pll_freq = 0.0;
    double phase_gain = 0.0, freq_gain = 0.0, freq_limit = 0.0;
    DcBlocker dc;
  };
  // WFM: discriminator, 19 kHz pilot loop, stereo detector and blend, de-emphasis, the two
  // channel low-passes and the 4:1 decimation.
  struct Wfm {
    double rate = 0.0;
    double gain = 0.0;
    double prev_phase = 0.0;
    DcBlocker dc;
    double pilot_phase = 0.0, pilot_freq = 0.0;
    double pilot_phase_gain = 0.0, pilot_freq_gain = 0.0, pilot_freq_limit = 0.0, pilot_nominal = 0.0;
    double pilot_i = 0.0, pilot_q = 0.0, pilot_iq_coef = 0.0;
    double pilot_level = 0.0, pilot_level_coef = 0.0;
    double detector = 0.0, detector_attack = 0.0, detector_release = 0.0;
    bool stereo_detected = false;
    double blend = 0.0, blend_coef = 0.0;
    double diff_scale = -4.0;  // the subcarrier's demodulation gain, with the discriminator's droop undone
    std::uint8_t deemph_code = wfm_deemphasis::kUs50;
    double deemph_coef = 0.0;  // 0: off
    double sum_state = 0.0, diff_state = 0.0;
    RealFir sum_fir;
    RealFir diff_fir;
    unsigned count = 0;  // 0..3
  };

  Mode mode_;
  std::uint32_t sample_rate_;
  Cw cw_;
  Fm fm_;
  Sam sam_;
  Wfm wfm_;
};

}  // namespace tamrix::dsp
