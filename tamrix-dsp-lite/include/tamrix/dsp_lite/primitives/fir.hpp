#pragma once
// Real FIR filters on a doubled ring (each dot product reads one contiguous window) and the
// windowed-sinc designs of the Lite back ends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"

namespace tamrix::dsp_lite {

class FirFilter {
 public:
  // Refuses an empty list with "FirFilter requires at least one coefficient".
  static Result<FirFilter, std::string> create(std::vector<float> taps);

  float process(float x) noexcept {
    write(x);
    // history[pos_ + n] is the newest sample.
    const float y = dot(history_.data() + pos_ + n_);
    advance();
    return y;
  }
  // Decimators write every input but need the dot product only on output steps.
  void feed(float x) noexcept {
    write(x);
    newest_ = pos_ + n_;
    advance();
  }
  float output() const noexcept { return dot(history_.data() + newest_); }
  // The same as process() over each sample in turn, with the same summation order per output,
  // but computed across the block so the work vectorises. Zero taps are skipped where the
  // block kernel can (every other tap of a Hilbert transformer), which changes nothing for
  // finite input. Scratch buffers grow to the largest block once.
  void process_block(std::span<float> x);
  // Runs every input into the filter and appends the output of every `factor`-th one to `out`
  // (count counts inputs since the last output, as a decimator keeps it).
  void process_decimating(std::span<const float> in, std::uint32_t factor, std::uint32_t& count,
                          std::vector<float>& out);
  void reset() noexcept;
  const std::vector<float>& taps() const noexcept { return taps_; }
  std::size_t size() const noexcept { return n_; }

 private:
  explicit FirFilter(std::vector<float> taps);
  void write(float x) noexcept {
    history_[pos_] = x;
    history_[pos_ + n_] = x;
  }
  void advance() noexcept {
    if (++pos_ == n_) pos_ = 0;
  }
  // The output whose newest sample is *newest: taps[0] meets it, summed in order of k.
  float dot(const float* newest) const noexcept {
    float y = 0.0f;
    for (std::size_t k = 0; k < n_; ++k) y += taps_[k] * newest[-static_cast<std::ptrdiff_t>(k)];
    return y;
  }

  std::vector<float> taps_;
  std::vector<float> history_;  // [size: 2*n]
  std::size_t n_ = 0;
  std::size_t pos_ = 0;
  std::size_t newest_ = 0;
  std::vector<std::size_t> nonzero_;  // indexes k of the taps that are not 0
  std::vector<float> nonzero_taps_;   // [size: nonzero_] their values
  std::vector<const float*> rows_;    // [size: N] scratch: the input run each tap meets
  // The block kernel's taps: every g-th from tap c to the last non-zero one (g = 2 when the
  // non-zero taps all lie an even distance apart, as a Hilbert transformer's do, else 1).
  std::vector<float> stretch_taps_;
  std::size_t stretch_c_ = 0, stretch_g_ = 1;
  std::vector<float> run_;            // [size: N − 1 + largest block]: history, then the block
  std::vector<float> stretch_;        // the block kernel's scratch, sized by it
  std::vector<float> cols_;           // [size: factor·(outputs + N/factor)]: decimator phases
  // [size: nonzero_] where each non-zero tap's run starts in cols_, for the factor and column
  // width they were computed for (a decimator sees the same ones block after block).
  std::vector<std::size_t> phase_offsets_;
  std::size_t phase_factor_ = 0, phase_width_ = 0;
};

class FirFilterQ15 {
 public:
  // Refuses an empty list with "FirFilterQ15 requires at least one coefficient".
  static Result<FirFilterQ15, std::string> create(std::vector<std::int16_t> taps);

  std::int16_t process(std::int16_t x) noexcept;
  // process() over each sample in turn, computed across the block (exact: integer sums).
  void process_block(std::span<std::int16_t> x);
  void reset() noexcept;
  const std::vector<std::int16_t>& taps() const noexcept { return taps_; }
  std::size_t size() const noexcept { return n_; }

 private:
  explicit FirFilterQ15(std::vector<std::int16_t> taps);

  std::vector<std::int16_t> taps_;
  std::vector<std::int16_t> history_;  // [size: 2*n]
  std::size_t n_ = 0;
  std::size_t pos_ = 0;
  std::vector<std::int16_t> lin_;  // [size: N−1 + largest block]
  std::vector<std::int64_t> acc_;  // [size: largest block]
  std::vector<std::int32_t> acc32_;  // [size: largest block]
  std::vector<std::size_t> groups_;  // tap groups whose sums fit 32-bit lanes exactly
  std::vector<std::int32_t> tap_values_;     // [size: N] scratch of the block kernel: the tap pairs
  std::vector<const std::int16_t*> rows_;    // [size: N] scratch: the word run each pair meets
  std::vector<std::int16_t> words_;          // [size: 2·(N − 1 + largest block)]: neighbouring inputs paired
};

// Float taps to Q15 by the conversion rule (truncation toward zero, NaN → 0, saturation).
std::vector<std::int16_t> taps_to_q15(const std::vector<float>& taps);

// N taps of a Blackman-windowed sinc low-pass, unit gain at DC. N = 0 gives no taps.
std::vector<float> design_lite_lowpass(std::size_t n, float cutoff_hz, float rate_hz);
std::vector<std::int16_t> design_lite_lowpass_q15(std::size_t n, float cutoff_hz, float rate_hz);

// Band-pass between |a| and |b| with unit peak gain across the passband; a low edge below
// 1 Hz or a width below 1 Hz gives the low-pass at the high edge.
std::vector<float> design_lite_bandpass(std::size_t n, float a_hz, float b_hz, float rate_hz);
std::vector<std::int16_t> design_lite_bandpass_q15(std::size_t n, float a_hz, float b_hz, float rate_hz);

// 129-tap transmit band-pass, unit gain at the centre frequency.
inline constexpr std::size_t kLiteTxFilterTaps = 129;
std::vector<float> design_lite_tx_filter(float low_hz, float high_hz, float rate_hz);
std::vector<std::int16_t> design_lite_tx_filter_q15(float low_hz, float high_hz, float rate_hz);

}  // namespace tamrix::dsp_lite
