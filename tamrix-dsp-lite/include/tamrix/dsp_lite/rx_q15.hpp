#pragma once
// Fixed-point (Q15) Lite receiver: the job of LiteRxF32 in 16-bit arithmetic at 24 kHz. Only
// the noise blanker (before conversion), the notch and the equaliser work in floating point.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/dsp_lite/mode.hpp"
#include "tamrix/dsp_lite/primitives/decimate.hpp"
#include "tamrix/dsp_lite/primitives/eq.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"
#include "tamrix/dsp_lite/primitives/hilbert.hpp"

namespace tamrix::dsp_lite {

namespace q15demod {
struct HilbertSideband {
  HilbertQ15 hilbert;
  DelayLine<std::int16_t> delay;
  bool add;  // LSB, DIGL
};
struct Envelope {};
struct FmDiscriminator {
  std::int16_t prev_phase = 0;
  std::int32_t gain;
  std::int32_t dc_x1 = 0, dc_y1 = 0;
  std::int32_t out1 = 0, out2 = 0;
  std::int32_t noise_avg = 0, signal_avg = 0;
  FirDecimatorQ15 post;
};
struct IOnly {};
struct Pass {};
struct Silence {};
struct CwOscillator {
  std::uint32_t phase = 0;
  std::uint32_t increment;
};
}  // namespace q15demod

using Q15Demodulator = std::variant<q15demod::HilbertSideband, q15demod::Envelope, q15demod::FmDiscriminator,
                                    q15demod::IOnly, q15demod::Pass, q15demod::Silence, q15demod::CwOscillator>;

Q15Demodulator build_q15_demodulator(Mode mode, std::size_t hilbert_len, float rate);

class LiteRxQ15 {
 public:
  explicit LiteRxQ15(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  void process(std::span<float> i, std::span<float> q);

  // Tuning.
  // Switching off also clears the blanker's running average and hold count.
  void set_noise_blanker(bool enabled, float level) noexcept;
  // Level clamped to 0..1; also derives the Q15 and FM thresholds. Opens the squelch unless
  // it is enabled with a level above 0 in a mode that allows it.
  void set_squelch(bool enabled, float level) noexcept;
  void set_agc_enabled(bool on) noexcept { agc_enabled_ = on; }
  // Audio level the AGC steers toward (1.0 = full scale), kept within 1..32767; NaN is ignored.
  void set_agc_target(float linear) noexcept;
  // Decay shift 4, 6 or 8 for decay times under 200 ms, under 1000 ms and longer.
  void set_agc_decay_ms(float ms) noexcept;
  // The two AGC step shifts (gain >> shift per sample when above / below the target).
  void set_agc_shifts(std::uint8_t attack, std::uint8_t decay) noexcept {
    agc_attack_shift_ = attack;
    agc_decay_shift_ = decay;
  }
  // Switching off clears the notch's weights, history and position.
  void set_anf_enabled(bool on) noexcept;
  // Redesigns the I and Q channel filters for the passband (Hz) with the processor's tap count.
  void set_channel_filter(float low_hz, float high_hz);
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept { eq_.set_gains(low_db, mid_db, high_db); }
  // Volume and pan become the two Q15 output gains (0.7071 each at centre, volume 1).
  void set_volume_pan(float volume, float pan) noexcept;
  void set_shift_hz(double hz) noexcept;

  // Readouts.
  Mode mode() const noexcept { return mode_; }
  std::int64_t level_power() const noexcept { return level_power_; }
  float fm_ratio() const noexcept { return fm_ratio_; }
  bool squelch_open() const noexcept { return sq_open_; }
  std::int32_t squelch_gain() const noexcept { return sq_gain_; }
  std::int32_t squelch_threshold() const noexcept { return sq_threshold_; }
  float squelch_fm_threshold() const noexcept { return sq_fm_threshold_; }
  std::int32_t agc_mantissa() const noexcept { return agc_gain_; }
  std::uint8_t agc_exponent() const noexcept { return agc_exp_; }
  bool agc_enabled() const noexcept { return agc_enabled_; }
  std::uint8_t agc_attack_shift() const noexcept { return agc_attack_shift_; }
  std::uint8_t agc_decay_shift() const noexcept { return agc_decay_shift_; }
  bool nb_enabled() const noexcept { return nb_enabled_; }
  float nb_level() const noexcept { return nb_level_; }
  bool anf_enabled() const noexcept { return anf_.enabled; }
  std::int16_t gain_l() const noexcept { return gain_l_; }
  std::int16_t gain_r() const noexcept { return gain_r_; }
  const FirFilterQ15& channel_filter() const noexcept { return chan_i_; }
  const Q15Demodulator& demodulator() const noexcept { return demod_; }

 private:
  void open_squelch_when_inactive() noexcept;
  void demodulate(std::size_t k);
  void squelch(std::size_t k);
  void agc(std::size_t k);

  float input_rate_ = 48000.0f, rate_ = 24000.0f;
  std::uint32_t filter_taps_;
  Mode mode_ = Mode::USB;
  std::size_t hilbert_len_ = 255;

  bool nb_enabled_ = false;
  float nb_level_ = 0.3f, nb_avg_ = 0.0f, nb_coeff_ = 0.001f;
  std::uint32_t nb_hold_ = 7, nb_count_ = 0;

  std::uint32_t shift_phase_ = 0, shift_inc_ = 0;

  LiteDecimatorQ15 decim_i_, decim_q_;
  std::vector<std::int16_t> conv_i_, conv_q_;  // [size: the input block]
  std::vector<std::int16_t> dec_i_, dec_q_;    // [size: the decimated block, 256 reserved]
  std::vector<float> fbuf_;                    // [size: the decimated block, 256 reserved]

  FirFilterQ15 chan_i_, chan_q_;
  std::int64_t level_power_ = 0;
  Q15Demodulator demod_;
  std::int16_t dc_x1_ = 0;
  std::int32_t dc_y1_ = 0;

  bool sq_enabled_ = false;
  float sq_level_ = 0.0f;
  std::int32_t sq_threshold_ = 0;
  float sq_fm_threshold_ = 2.4f;
  std::int32_t sq_avg_ = 0;
  float fm_ratio_ = 0.0f;
  std::uint32_t sq_hang_count_ = 0;
  std::int32_t sq_gain_ = 32768, sq_step_ = 227;
  std::uint32_t sq_hang_ = 6000;
  bool sq_fm_ = false, sq_allowed_ = true, sq_open_ = true;

  std::int32_t agc_gain_ = 32767, agc_target_ = 32767;
  std::uint8_t agc_exp_ = 0, agc_attack_shift_ = 6, agc_decay_shift_ = 10;
  bool agc_enabled_ = true;

  LiteAnf anf_;
  LiteRxEq eq_;

  std::int16_t gain_l_ = 23170, gain_r_ = 23170;
  float volume_ = 1.0f, pan_ = 0.0f;
};

}  // namespace tamrix::dsp_lite
