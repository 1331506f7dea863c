#pragma once
// Single-precision Lite transmitter: microphone at 48 kHz to transmit IQ at 48 kHz, through
// meter, VOX, equaliser, leveler, compressor, mode filter, modulator, ALC, CESSB and output gain.
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tamrix/dsp_lite/mode.hpp"
#include "tamrix/dsp_lite/primitives/eq.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"
#include "tamrix/dsp_lite/primitives/hilbert.hpp"

namespace tamrix::dsp_lite {

class LiteTxF32 {
 public:
  explicit LiteTxF32(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  // One block: n microphone samples in, n I and Q values out (i and q at least mic.size()).
  void process(std::span<const float> mic, std::span<float> i, std::span<float> q);

  // Tuning.
  void set_cw_key(bool down) noexcept { key_down_ = down; }
  void set_out_gain(float g) noexcept { out_gain_ = std::isnan(g) ? out_gain_ : g; }
  void set_vox(bool enabled, float threshold_linear) noexcept;
  // Hang after the voice drops, in ms (samples at 48 kHz); NaN is ignored.
  void set_vox_hang_ms(float ms) noexcept;
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept;
  // Target in dBFS, maximum gain in dB; the maximum is kept at or above 1e−10 (linear).
  void set_leveler(bool enabled, float target_db, float max_gain_db) noexcept;
  // Switching off returns the compressor gain to 1.
  void set_compressor_enabled(bool on) noexcept {
    comp_enabled_ = on;
    if (!on) comp_gain_ = 1.0f;
  }
  // Threshold in dB and ratio (at least 1); the make-up gain is left as it is.
  void set_compressor(float threshold_db, float ratio) noexcept;
  // Switching off returns the ALC gain to 1.
  void set_alc_enabled(bool on) noexcept {
    alc_enabled_ = on;
    if (!on) alc_gain_ = 1.0f;
  }
  // CW keying edge: clamp(ms, 1, 15) ms; NaN is ignored.
  void set_cw_rise_ms(float ms) noexcept;
  void set_cessb_enabled(bool on) noexcept { cessb_enabled_ = on; }
  void set_fm_deviation(float hz) noexcept { if (std::isfinite(hz)) fm_deviation_ = hz; }
  void set_carrier_level(float level) noexcept;
  // Transmit passband edges in Hz (absolute values, ordered): the mode filter and the four
  // CESSB filters become 129-tap band-passes for it.
  void set_filter(float low_hz, float high_hz);

  // Readouts.
  Mode mode() const noexcept { return mode_; }
  bool vox_active() const noexcept { return vox_active_; }
  float out_gain() const noexcept { return out_gain_; }
  float cw_rise_s() const noexcept { return cw_rise_; }
  float cw_step() const noexcept { return cw_step_; }
  bool leveler_enabled() const noexcept { return lev_enabled_; }
  bool compressor_enabled() const noexcept { return comp_enabled_; }
  bool alc_enabled() const noexcept { return alc_enabled_; }
  bool cessb_enabled() const noexcept { return cessb_enabled_; }
  bool eq_enabled() const noexcept { return eq_enabled_; }
  bool vox_enabled() const noexcept { return vox_enabled_; }
  float vox_threshold() const noexcept { return vox_threshold_; }
  std::uint32_t vox_hang() const noexcept { return vox_hang_; }
  float fm_deviation() const noexcept { return fm_deviation_; }
  float carrier_level() const noexcept { return am_carrier_; }
  bool key_down() const noexcept { return key_down_; }
  float cw_envelope() const noexcept { return cw_env_; }
  float mic_avg() const noexcept { return mic_avg_; }
  float mic_peak() const noexcept { return mic_peak_; }
  float out_avg() const noexcept { return out_avg_; }
  float out_peak() const noexcept { return out_peak_; }
  float alc_gain() const noexcept { return alc_gain_; }
  float lev_gain() const noexcept { return lev_gain_; }
  float comp_gain() const noexcept { return comp_gain_; }
  std::size_t hilbert_taps() const noexcept { return hilbert_.size(); }
  std::size_t mode_filter_taps() const noexcept { return mode_filter_.size(); }

 private:
  void modulate(std::span<float> i, std::span<float> q, std::size_t n);

  float rate_ = 48000.0f;
  std::uint32_t filter_taps_;
  Mode mode_ = Mode::USB;

  float mic_avg_ = 0.0f, mic_peak_ = 0.0f, mic_coeff_ = 0.00020831823f;

  bool vox_enabled_ = false;
  float vox_threshold_ = 0.031622775f, vox_env_ = 0.0f, vox_attack_ = 0.00415802f;
  float vox_release_ = 0.00041657686f, vox_offset_ = 0.0f;
  std::uint32_t vox_hang_ = 24000, vox_count_ = 0;
  bool vox_active_ = false;

  bool eq_enabled_ = false;
  std::array<EqSection, 3> eq_{};

  bool lev_enabled_ = false;
  float lev_target_ = 0.12589255f, lev_max_gain_ = 3.981072f, lev_gain_ = 1.0f, lev_env_ = 0.0f;
  float lev_env_attack_ = 0.00415802f, lev_env_release_ = 0.00041657686f;
  float lev_down_ = 4.1663647e-05f, lev_up_ = 6.943941e-05f, lev_floor_ = 0.0003f;

  bool comp_enabled_ = false;
  float comp_threshold_ = 0.31622776f, comp_threshold_db_ = -10.0f, comp_inv_threshold_ = 3.1622777f;
  float comp_exponent_ = -0.5f, comp_ratio_ = 2.0f, comp_gain_ = 1.0f, comp_makeup_ = 3.1622777f;
  float comp_attack_ = 0.0103626f, comp_release_ = 0.00041657686f;

  FirFilter mode_filter_;
  HilbertF32 hilbert_;
  DelayLine<float> hilbert_delay_;

  float fm_phase_ = 0.0f, fm_deviation_ = 5000.0f, cw_env_ = 0.0f, cw_step_ = 0.0026041665f;
  float cw_rise_ = 0.008f, am_carrier_ = 0.5f;
  bool key_down_ = false;

  bool alc_enabled_ = true;
  float alc_gain_ = 1.0f, alc_max_ = 0.891f, alc_release_ = 0.00020831823f;

  bool cessb_enabled_ = false;
  float cessb_overshoot_ = 2.0f, cessb_low_ = 100.0f, cessb_high_ = 2900.0f;
  FirFilter cessb_i1_, cessb_q1_, cessb_i2_, cessb_q2_;

  float out_avg_ = 0.0f, out_peak_ = 0.0f, out_coeff_ = 0.00020831823f, out_gain_ = 1.0f;

  std::vector<float> filtered_;  // [size: the block, 512 reserved]: what the modulator reads
};

}  // namespace tamrix::dsp_lite
