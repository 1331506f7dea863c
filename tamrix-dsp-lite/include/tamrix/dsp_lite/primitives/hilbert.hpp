#pragma once
// Hilbert transformers (90° phase shift, group delay (N−1)/2) and the matching I-branch delay.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/dsp_lite/mode.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"

namespace tamrix::dsp_lite {

// N = L | 1 taps: 2/(πk) at odd distance k from the centre, 0 at even distance, Blackman
// windowed when L ≥ 2.
std::vector<float> design_hilbert_taps(std::size_t length);
std::vector<std::int16_t> design_hilbert_taps_q15(std::size_t length);

class HilbertF32 {
 public:
  explicit HilbertF32(std::size_t length);  // designs its own taps; length as for design_hilbert_taps
  float process(float x) noexcept { return fir_.process(x); }
  // process() over each sample in turn; half the taps are zero and cost nothing here.
  void process_block(std::span<float> x) { fir_.process_block(x); }
  std::size_t size() const noexcept { return n_; }
  const std::vector<float>& taps() const noexcept { return fir_.taps(); }

 private:
  FirFilter fir_;
  std::size_t n_;
};

// Antisymmetric taps with a zero centre: one multiplication per tap pair.
class HilbertQ15 {
 public:
  explicit HilbertQ15(std::size_t length);
  std::int16_t process(std::int16_t x) noexcept;
  void process_block(std::span<std::int16_t> x);
  std::size_t size() const noexcept { return n_; }
  const std::vector<std::int16_t>& taps() const noexcept { return taps_; }

 private:
  std::vector<std::int16_t> taps_;
  std::vector<std::int16_t> history_;  // [size: 2*n]
  std::size_t n_;
  std::size_t half_;
  std::size_t pos_ = 0;
  std::vector<std::int16_t> lin_;  // [size: N−1 + largest block]
  std::vector<std::int64_t> acc_;  // [size: largest block]
  std::vector<std::int32_t> acc32_;  // [size: largest block]
  std::vector<std::size_t> groups_;  // pair-tap groups whose sums fit 32-bit lanes exactly
  std::vector<std::int32_t> tap_values_;                  // [size: N/2] scratch of the block kernel
  std::vector<const std::int16_t*> newer_, older_;        // [size: N/2] scratch: the runs each pair meets
  std::vector<std::int16_t> words_;  // [size: 2·(N − 1 + largest block)]: inputs paired with the one two later
};

// Returns the sample written `size()` steps earlier (the input itself when the size is 0).
template <class T>
class DelayLine {
 public:
  explicit DelayLine(std::size_t n) : buf_(n, T{}) {}
  T process(T x) noexcept {
    if (buf_.empty()) return x;
    T y = buf_[pos_];
    buf_[pos_] = x;
    if (++pos_ == buf_.size()) pos_ = 0;
    return y;
  }
  // process() over n samples in turn (in and out may be the same run): the line and the run
  // laid end to end, then the newest size() samples kept as the line.
  void process_block(const T* in, T* out, std::size_t n) {
    const std::size_t len = buf_.size();
    if (len == 0) {
      std::copy_n(in, n, out);
      return;
    }
    lin_.resize(len + n);
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end(), lin_.begin());
    std::copy_n(buf_.begin(), pos_, lin_.begin() + static_cast<std::ptrdiff_t>(len - pos_));
    std::copy_n(in, n, lin_.begin() + static_cast<std::ptrdiff_t>(len));
    std::copy_n(lin_.begin(), n, out);
    std::copy_n(lin_.begin() + static_cast<std::ptrdiff_t>(n), len, buf_.begin());
    pos_ = 0;
  }
  std::size_t size() const noexcept { return buf_.size(); }

 private:
  std::vector<T> buf_;
  std::size_t pos_ = 0;
  std::vector<T> lin_;  // [size: size() + largest block]
};

struct HilbertStage {
  HilbertF32 hilbert;
  DelayLine<float> delay;  // N/2 samples: matches the Hilbert group delay
};

// A Hilbert stage for LSB, USB, DIGL and DIGU; none for the other modes.
std::optional<HilbertStage> lite_build_hilbert_for_mode(Mode mode, std::size_t length);

}  // namespace tamrix::dsp_lite
