#pragma once
// Single-precision Lite transmitter: the Lite transmitter (tx.hpp) in 32-bit floating point.
#include <cmath>
#include <cstdint>

#include "tamrix/dsp_lite/tx.hpp"

namespace tamrix::dsp_lite {

class LiteTxF32 : public LiteTx<F32> {
 public:
  explicit LiteTxF32(std::uint64_t filter_taps);

  void set_cw_key(bool down) noexcept;
  void set_out_gain(float g) noexcept { out_gain_ = std::isnan(g) ? out_gain_ : g; }
  // CW keying edge: clamp(ms, 1, 15) ms; NaN is ignored.
  void set_cw_rise_ms(float ms) noexcept;
  void set_fm_deviation(float hz) noexcept { if (std::isfinite(hz)) extras_.fm_deviation = hz; }
  // 0..1 of full scale; NaN is ignored.
  void set_carrier_level(float level) noexcept;

  float cw_step() const noexcept { return extras_.cw_step; }
  float fm_deviation() const noexcept { return extras_.fm_deviation; }
  float carrier_level() const noexcept { return extras_.am_carrier; }
  float comp_gain() const noexcept { return comp_.gain; }
  std::size_t hilbert_taps() const noexcept { return extras_.hilbert.size(); }
};

}  // namespace tamrix::dsp_lite
