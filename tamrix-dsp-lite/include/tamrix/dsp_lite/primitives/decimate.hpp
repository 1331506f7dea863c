#pragma once
// Integer-ratio decimators for real samples: half-band stages by two, then a windowed-sinc FIR
// for the odd remainder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/dsp_lite/primitives/fir.hpp"

namespace tamrix::dsp_lite {

// 31-tap half-band decimator by two: a centre tap and 8 side taps at odd distances.
struct LiteHalfband {
  static constexpr std::size_t kTaps = 31;
  float center = 0.5f;
  std::array<float, 8> side{};
  std::array<float, 2 * kTaps> ring{};  // [size: 2*31]
  std::size_t pos = 0;
  std::uint8_t phase = 0;

  LiteHalfband();
  std::optional<float> push(float x) noexcept;
};

class LiteDecimator {
 public:
  // A non-finite input rate or an output rate not above 0 gives a pass-through (factor 1).
  LiteDecimator(float input_rate, float output_rate);

  std::optional<float> push(float x) noexcept;
  // push() over every input in turn, the outputs appended to `out`.
  void push_block(std::span<const float> in, std::vector<float>& out);

  std::uint32_t factor() const noexcept { return factor_; }
  float input_rate() const noexcept { return input_rate_; }
  float output_rate() const noexcept { return output_rate_; }
  std::size_t stage_count() const noexcept { return stages_.size(); }
  // Taps of the final FIR, 0 without one.
  std::size_t fir_taps() const noexcept { return fir_ ? fir_->size() : 0; }
  std::uint32_t fir_factor() const noexcept { return fir_factor_; }

 private:
  std::vector<LiteHalfband> stages_;
  std::optional<FirFilter> fir_;
  std::vector<float> staged_;  // [size: largest block]: what leaves the half-band stages
  std::uint32_t fir_factor_ = 1;
  std::uint32_t count_ = 0;
  std::uint32_t factor_ = 1;
  float input_rate_;
  float output_rate_;
};

// Q15 FIR decimator: one output per `factor` inputs; factor 1 filters every sample.
class FirDecimatorQ15 {
 public:
  FirDecimatorQ15(const std::vector<float>& taps, std::uint32_t factor);  // taps not empty
  std::optional<std::int16_t> push(std::int16_t x) noexcept;
  void push_block(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);
  std::uint32_t factor() const noexcept { return factor_; }
  std::size_t size() const noexcept { return n_; }

 private:
  std::vector<std::int16_t> taps_;
  std::vector<std::int16_t> history_;  // [size: 2*n]
  std::size_t n_;
  std::size_t pos_ = 0;
  std::uint32_t factor_;
  std::uint32_t count_ = 0;
  std::vector<std::int16_t> lin_;  // [size: N−1 + largest block]
  std::vector<std::int64_t> acc_;  // [size: outputs of the largest block]
  std::vector<std::int32_t> acc32_;  // [size: outputs of the largest block]
  std::vector<std::int16_t> cols_;   // [size: factor·(outputs + N/factor)]: the input phases
  std::vector<std::size_t> groups_;  // tap groups whose sums fit 32-bit lanes exactly
  std::vector<std::int32_t> tap_values_;   // [size: N] scratch of the block kernel
  std::vector<const std::int16_t*> rows_;  // [size: N] scratch: the phase column each tap meets
};

// The Lite builders create the Q15 decimator as a single final FIR, no half-band stage.
class LiteDecimatorQ15 {
 public:
  LiteDecimatorQ15(std::optional<FirDecimatorQ15> fir, float input_rate, float output_rate);
  std::optional<std::int16_t> push(std::int16_t x) noexcept;
  void push_block(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);
  std::uint32_t factor() const noexcept { return fir_ ? fir_->factor() : 1; }
  std::size_t fir_taps() const noexcept { return fir_ ? fir_->size() : 0; }
  float input_rate() const noexcept { return input_rate_; }
  float output_rate() const noexcept { return output_rate_; }

 private:
  std::optional<FirDecimatorQ15> fir_;
  float input_rate_;
  float output_rate_;
};

// 48000 → 24000 Hz: a 67-tap 10 kHz low-pass, factor 2.
LiteDecimatorQ15 lite_decimator_for_rate();

}  // namespace tamrix::dsp_lite
