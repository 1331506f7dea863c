#pragma once
// Single-precision Lite receiver: the Lite receiver (rx.hpp) in 32-bit floating point, with its
// floating-point AGC (peak follower with hang, or a fixed gain) and FM de-emphasis.
#include <cmath>
#include <cstdint>

#include "tamrix/dsp_lite/rx.hpp"

namespace tamrix::dsp_lite {

class LiteRxF32 : public LiteRx<F32> {
 public:
  // The tap count is that of the channel filter and the Hilbert stage (clamped to 1..4095).
  explicit LiteRxF32(std::uint64_t filter_taps);

  void set_agc_mode(AgcMode mode) noexcept { agc_.mode = mode; }
  // Attack and decay as one-pole coefficients, hang in samples and the peak release factor,
  // all at the processing rate; NaN values are ignored.
  void set_agc_timing(float attack, float decay, std::uint32_t hang, float peak_decay) noexcept;
  // NaN is ignored here and below: one NaN would stay in the AGC gain for good.
  void set_agc_target(float linear) noexcept { if (!std::isnan(linear)) agc_.target = linear; }
  void set_agc_fixed_gain(float linear) noexcept { if (!std::isnan(linear)) agc_.fixed_gain = linear; }
  // Decay time constant in ms as a one-pole coefficient at the processing rate; NaN or
  // non-positive times are ignored.
  void set_agc_decay_ms(float ms) noexcept;
  void set_volume(float volume) noexcept { set_volume_pan(volume, pan_); }
  void set_pan(float pan) noexcept { set_volume_pan(volume_, pan); }
  // Derives the filter coefficient and clears the filter memory (set_mode derives it again).
  void set_deemphasis(Deemphasis d) noexcept;

  float level() const noexcept { return level_.level; }
  float agc_gain() const noexcept { return agc_.gain; }
  AgcMode agc_mode() const noexcept { return agc_.mode; }
  float agc_attack() const noexcept { return agc_.attack; }
  float agc_decay() const noexcept { return agc_.decay; }
  std::uint32_t agc_hang() const noexcept { return agc_.hang; }
  float agc_peak_decay() const noexcept { return agc_.peak_decay; }
  float agc_target() const noexcept { return agc_.target; }
  float agc_fixed_gain() const noexcept { return agc_.fixed_gain; }
  bool deemphasis_enabled() const noexcept { return extras_.deemph_enabled; }
  float deemphasis_coeff() const noexcept { return extras_.deemph_coeff; }
  // The sideband demodulator while the mode has one (LSB, USB, DIGL, DIGU).
  const rxdemod::HilbertSideband<F32>* hilbert() const noexcept {
    return std::get_if<rxdemod::HilbertSideband<F32>>(&demod_);
  }
};

}  // namespace tamrix::dsp_lite
