#pragma once
// Turns band-limited complex baseband into audio in place, for every mode. The audio is left
// in I with Q zeroed, except SPEC (untouched) and WFM (sum in I, blended difference in Q,
// one output per four inputs). Sideband selection is the band-pass stage's job.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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
  std::size_t output_len(std::size_t n) const override { return config_.mode == Mode::WFM ? n / 4 : n; }
  void set_sample_rate(std::uint32_t rate) override;
  // Every oscillator, loop, filter history and level back to its starting value.
  void reset() override;
  std::string_view name() const override { return kUnnamedStage; }

  // The wide-FM coefficients for a rate (also run by set_sample_rate).
  void configure_wfm(double rate);

  // CW beat oscillator offset in Hz (sign picks the side); the phase is left unchanged.
  void set_bfo_hz(double hz) noexcept;
  // The CW pitch the offset was derived from (kept for readers; the offset is what sounds).
  void set_cw_pitch_hz(double hz) noexcept { config_.cw_pitch_hz = hz; }
  // FM de-emphasis; a change restarts its state.
  void set_fm_deemphasis(Deemphasis d) noexcept;
  // Wide-FM de-emphasis code: 0 50 us, 1 75 us, anything else off.
  void set_wfm_deemphasis(Deemphasis d) noexcept;

  Mode mode() const noexcept { return config_.mode; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }
  double bfo_hz() const noexcept { return config_.bfo_hz; }
  double bfo_increment() const noexcept { return coeffs_.bfo_increment; }
  double cw_pitch_hz() const noexcept { return config_.cw_pitch_hz; }
  Deemphasis fm_deemphasis() const noexcept { return config_.fm_deemph; }
  Deemphasis wfm_deemphasis() const noexcept { return config_.wfm_deemph; }
  // FM squelch measures: noise above the voice band, and the whole discriminator output.
  double noise_rms() const noexcept { return state_.noise_rms; }
  double signal_rms() const noexcept { return state_.signal_rms; }
  // SAM carrier loop.
  double pll_freq() const noexcept { return state_.pll_freq; }
  double pll_phase() const noexcept { return state_.pll_phase; }
  // Wide-FM stereo pilot.
  double pilot_level() const noexcept { return state_.pilot_level; }
  bool stereo_detected() const noexcept { return state_.stereo_detected; }
  double stereo_blend() const noexcept { return state_.blend; }
  double pilot_freq() const noexcept { return state_.pilot_freq; }

 private:
  void configure_rate_dependent();
  void process_cw(std::span<Complex> s) noexcept;
  void process_fm(std::span<Complex> s) noexcept;
  void process_sam(std::span<Complex> s) noexcept;
  std::size_t process_wfm(std::span<Complex> s) noexcept;

  // y = pole * y_prev + (x - x_prev): removes the DC of a discriminator or envelope.
  struct DcBlocker {
    double prev_in = 0.0, prev_out = 0.0;
    double step(double pole, double x) noexcept {
      const double y = pole * prev_out + (x - prev_in);
      prev_in = x;
      prev_out = y;
      return y;
    }
  };
  struct Config {
    Mode mode;
    std::uint32_t sample_rate;
    double bfo_hz = 0.0;  // CWL, CWU: the beat oscillator
    double cw_pitch_hz = 600.0;
    Deemphasis fm_deemph = Deemphasis::Off;
    Deemphasis wfm_deemph = Deemphasis::Us50;
  };
  // Everything derived from the configuration but the filters below.
  struct Coeffs {
    double bfo_increment = 0.0;
    // FM: discriminator, audio low-pass and de-emphasis.
    double fm_dc_pole = 0.999;
    double fm_deemph_coef = 0.0;  // 0: off
    // SAM: the carrier PLL.
    double sam_phase_gain = 0.0, sam_freq_gain = 0.0, sam_freq_limit = 0.0;
    double sam_dc_pole = 0.999;
    // WFM: discriminator, 19 kHz pilot loop, stereo detector and blend, de-emphasis, the two
    // channel low-passes and the 4:1 decimation.
    double wfm_rate = 0.0;
    double wfm_gain = 0.0;
    double wfm_dc_pole = 0.999;
    double pilot_phase_gain = 0.0, pilot_freq_gain = 0.0, pilot_freq_limit = 0.0, pilot_nominal = 0.0;
    double pilot_iq_coef = 0.0, pilot_level_coef = 0.0;
    double detector_attack = 0.0, detector_release = 0.0;
    double blend_coef = 0.0;
    double diff_scale = -4.0;  // the subcarrier's demodulation gain, with the discriminator's droop undone
    double wfm_deemph_coef = 0.0;  // 0: off
  };
  // Designed from the configuration, each with its own history (cleared by reset()).
  struct Filters {
    Biquad fm_noise_hp;                              // FM squelch measure
    RealFir fm_audio{std::vector<double>{0.0}};     // FM audio low-pass
    RealFir wfm_sum_fir{std::vector<double>{0.0}};  // WFM channel low-passes
    RealFir wfm_diff_fir{std::vector<double>{0.0}};
  };
  struct State {
    double bfo_phase = 0.0;
    // FM
    double fm_prev_phase = 0.0;
    DcBlocker fm_dc;
    double noise_rms = 0.0, signal_rms = 0.0;
    double fm_deemph_state = 0.0;
    // SAM
    double pll_phase = 0.0, pll_freq = 0.0;
    DcBlocker sam_dc;
    // WFM
    double wfm_prev_phase = 0.0;
    DcBlocker wfm_dc;
    double pilot_phase = 0.0, pilot_freq = 0.0;
    double pilot_i = 0.0, pilot_q = 0.0;
    double pilot_level = 0.0;
    double detector = 0.0;
    bool stereo_detected = false;
    double blend = 0.0;
    double sum_state = 0.0, diff_state = 0.0;
    unsigned count = 0;  // 0..3
  };

  Config config_;
  Coeffs coeffs_;
  Filters filters_;
  State state_;
};

}  // namespace tamrix::dsp
