#pragma once
// Fixed-point (Q15) Lite receiver: the Lite receiver (rx.hpp) in 16-bit arithmetic, with its
// shift-stepped AGC. Only the noise blanker (before conversion), the notch and the equaliser
// work in floating point.
#include <cstdint>

#include "tamrix/dsp_lite/rx.hpp"

namespace tamrix::dsp_lite {

using Q15Demodulator = RxDemodulator<Q15>;
Q15Demodulator build_q15_demodulator(Mode mode, std::size_t hilbert_len, float rate);

class LiteRxQ15 : public LiteRx<Q15> {
 public:
  explicit LiteRxQ15(std::uint64_t filter_taps);

  void set_agc_enabled(bool on) noexcept { agc_.enabled = on; }
  // Audio level the AGC steers toward (1.0 = full scale), kept within 1..32767; NaN is ignored.
  void set_agc_target(float linear) noexcept;
  // Decay shift 4, 6 or 8 for decay times under 200 ms, under 1000 ms and longer.
  void set_agc_decay_ms(float ms) noexcept;
  // The two AGC step shifts (gain >> shift per sample when above / below the target).
  void set_agc_shifts(std::uint8_t attack, std::uint8_t decay) noexcept {
    agc_.attack_shift = attack;
    agc_.decay_shift = decay;
  }
  // Volume and pan become the two Q15 output gains (0.7071 each at centre, volume 1).
  using LiteRx<Q15>::set_volume_pan;

  std::int64_t level_power() const noexcept { return level_.power; }
  std::int32_t squelch_threshold() const noexcept { return sq_meter_.threshold; }
  std::int32_t agc_mantissa() const noexcept { return agc_.gain; }
  std::uint8_t agc_exponent() const noexcept { return agc_.exp; }
  bool agc_enabled() const noexcept { return agc_.enabled; }
  std::uint8_t agc_attack_shift() const noexcept { return agc_.attack_shift; }
  std::uint8_t agc_decay_shift() const noexcept { return agc_.decay_shift; }
  std::int16_t gain_l() const noexcept { return gain_l_; }
  std::int16_t gain_r() const noexcept { return gain_r_; }
};

}  // namespace tamrix::dsp_lite
