#pragma once
// Fixed-point (Q15) Lite transmitter: the stage order of LiteTxF32 in 16-bit arithmetic at
// 48 kHz. Gains that may exceed unity are 32-bit values with 32768 as unity.
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/dsp_lite/mode.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"
#include "tamrix/dsp_lite/primitives/hilbert.hpp"

namespace tamrix::dsp_lite {

namespace q15mod {
struct HilbertSideband {
  HilbertQ15 hilbert;
  DelayLine<std::int16_t> delay;
  bool negate_q;  // LSB, DIGL
};
struct CarrierPlusAudio {
  std::int16_t carrier;
};
struct Constant {
  std::int16_t level = 32767;
};
struct CwEnvelope {
  std::int16_t envelope = 0;
  std::int16_t step;
  bool key = false;
};
struct Fm {
  std::uint32_t phase = 0;
  std::uint32_t scale;
};
}  // namespace q15mod

using Q15Modulator = std::variant<q15mod::HilbertSideband, q15mod::CarrierPlusAudio, q15mod::Constant,
                                  q15mod::CwEnvelope, q15mod::Fm>;

Q15Modulator build_q15_modulator(Mode mode, std::size_t hilbert_len, float rate, float cw_rise_s);

// Q13 direct-form-I section (8192 = 1.0).
struct EqSectionQ13 {
  std::int16_t b0, b1, b2, a1, a2;
  std::int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

class LiteTxQ15 {
 public:
  explicit LiteTxQ15(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  void process(std::span<const float> mic, std::span<float> i, std::span<float> q);

  // Tuning.
  void set_cw_key(bool down) noexcept;
  // 0..1 of full scale; 1.0 (32767) leaves the output untouched.
  void set_out_gain(float g) noexcept;
  void set_vox(bool enabled, float threshold_linear) noexcept;
  // Hang after the voice drops, in ms (samples at 48 kHz); NaN is ignored.
  void set_vox_hang_ms(float ms) noexcept;
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept;
  void set_leveler(bool enabled, float target_db, float max_gain_db) noexcept;
  // Switching off returns the compressor gain to unity (32767).
  void set_compressor_enabled(bool on) noexcept {
    comp_enabled_ = on;
    if (!on) comp_gain_ = 32767;
  }
  void set_compressor(float threshold_db, float ratio) noexcept;
  // Switching off returns the ALC gain to unity (32767).
  void set_alc_enabled(bool on) noexcept {
    alc_enabled_ = on;
    if (!on) alc_gain_ = 32767;
  }
  // CW keying edge: clamp(ms, 1, 15) ms; the keying shaper (CW modes) steps 32767 / (ramp x
  // rate), at least 1. Kept across set_mode.
  void set_cw_rise_ms(float ms) noexcept;
  void set_cessb_enabled(bool on) noexcept { cessb_enabled_ = on; }
  void set_filter(float low_hz, float high_hz);

  // Readouts.
  Mode mode() const noexcept { return mode_; }
  bool vox_active() const noexcept { return vox_active_; }
  std::int32_t out_gain() const noexcept { return out_gain_; }
  float cw_rise_s() const noexcept { return cw_rise_s_; }
  bool leveler_enabled() const noexcept { return lev_enabled_; }
  bool compressor_enabled() const noexcept { return comp_enabled_; }
  bool alc_enabled() const noexcept { return alc_enabled_; }
  bool cessb_enabled() const noexcept { return cessb_enabled_; }
  bool eq_enabled() const noexcept { return eq_enabled_; }
  bool vox_enabled() const noexcept { return vox_enabled_; }
  std::int32_t vox_threshold() const noexcept { return vox_threshold_; }
  std::uint32_t vox_hang() const noexcept { return vox_hang_; }
  bool key_down() const noexcept;
  std::int16_t cw_envelope() const noexcept;
  std::int16_t mic_avg() const noexcept { return mic_avg_; }
  std::int16_t mic_peak() const noexcept { return mic_peak_; }
  std::int16_t out_avg() const noexcept { return out_avg_; }
  std::int16_t out_peak() const noexcept { return out_peak_; }
  std::int32_t alc_gain() const noexcept { return alc_gain_; }
  std::int32_t lev_gain() const noexcept { return lev_gain_; }
  const Q15Modulator& modulator() const noexcept { return modulator_; }
  const std::array<EqSectionQ13, 3>& eq_sections() const noexcept { return eq_; }

 private:
  void modulate(std::size_t n);

  std::uint32_t filter_taps_;
  Mode mode_ = Mode::USB;

  std::int16_t mic_avg_ = 0, mic_peak_ = 0;
  std::int32_t mic_coeff_ = 6;

  bool vox_enabled_ = false;
  std::int32_t vox_threshold_ = 1036, vox_env_ = 0, vox_attack_ = 136, vox_release_ = 13, vox_offset_ = 0;
  std::uint32_t vox_hang_ = 24000, vox_count_ = 0;
  bool vox_active_ = false;

  bool eq_enabled_ = false;
  std::array<EqSectionQ13, 3> eq_;
  float eq_rate_ = 48000.0f;

  float cw_rise_s_ = 0.008f;
  bool lev_enabled_ = false;
  std::int32_t lev_target_ = 4125, lev_max_gain_ = 130451, lev_gain_ = 32767, lev_env_ = 0;
  std::int32_t lev_attack_ = 136, lev_release_ = 13, lev_down_ = 1, lev_up_ = 2, lev_floor_ = 9;

  bool comp_enabled_ = false;
  std::int32_t comp_threshold_ = 10362, comp_slope_ = 16384, comp_gain_ = 32767;
  std::int32_t comp_attack_ = 339, comp_release_ = 13, comp_makeup_ = 49790;
  float comp_threshold_db_ = -10.0f, comp_ratio_ = 2.0f;

  FirFilterQ15 mode_filter_;
  Q15Modulator modulator_;

  bool alc_enabled_ = true;
  std::int32_t alc_gain_ = 32767, alc_max_ = 29196, alc_release_ = 6;

  bool cessb_enabled_ = false;
  std::int32_t cessb_overshoot_ = 32767;
  float cessb_low_ = 100.0f, cessb_high_ = 2900.0f, cessb_rate_ = 48000.0f;
  FirFilterQ15 cessb_i1_, cessb_q1_, cessb_i2_, cessb_q2_;

  std::int16_t out_avg_ = 0, out_peak_ = 0;
  std::int32_t out_coeff_ = 6, out_gain_ = 32767;

  std::vector<std::int16_t> work_;  // [size: the block]: microphone, then I
  std::vector<std::int16_t> work_q_;  // [size: the block]
};

}  // namespace tamrix::dsp_lite
