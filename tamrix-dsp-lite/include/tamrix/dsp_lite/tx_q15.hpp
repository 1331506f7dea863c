#pragma once
// Fixed-point (Q15) Lite transmitter: the Lite transmitter (tx.hpp) in 16-bit arithmetic at
// 48 kHz. Gains that may exceed unity are 32-bit values with 32768 as unity.
#include <cstdint>

#include "tamrix/dsp_lite/tx.hpp"

namespace tamrix::dsp_lite {

namespace q15mod {
using HilbertSideband = txmod::HilbertSideband<Q15>;
using CarrierPlusAudio = txmod::CarrierPlusAudio<Q15>;
using Constant = txmod::Constant<Q15>;
using CwEnvelope = txmod::CwEnvelope<Q15>;
using Fm = txmod::Fm<Q15>;
}  // namespace q15mod

using Q15Modulator = TxModulator<Q15>;
Q15Modulator build_q15_modulator(Mode mode, std::size_t hilbert_len, float rate, float cw_rise_s);

class LiteTxQ15 : public LiteTx<Q15> {
 public:
  explicit LiteTxQ15(std::uint64_t filter_taps);

  void set_cw_key(bool down) noexcept;
  // 0..1 of full scale; 1.0 (32767) leaves the output untouched.
  void set_out_gain(float g) noexcept;
  // CW keying edge: clamp(ms, 1, 15) ms; the keying shaper (CW modes) steps 32767 / (ramp x
  // rate), at least 1. Kept across set_mode.
  void set_cw_rise_ms(float ms) noexcept;
};

}  // namespace tamrix::dsp_lite
