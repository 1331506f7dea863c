#pragma once
// An FFT-synchronous sample-rate converter on one channel: input is taken in fixed chunks,
// gathered into blocks of a·m samples (in:out = a:b reduced), each block is low-pass filtered
// and resized in the frequency domain to b·m samples, and the blocks are overlap-added.
// Output comes in whole blocks, so a chunk may yield nothing or a burst.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/dsp/primitives/fft.hpp"

namespace tamrix::dsp {

class FftSyncResampler {
 public:
  // Fails for a zero rate.
  static Result<FftSyncResampler, const char*> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                      std::size_t chunk);

  std::size_t chunk_size() const noexcept { return chunk_; }
  std::size_t block_in() const noexcept { return block_in_; }
  std::size_t block_out() const noexcept { return block_out_; }
  // Samples of input delay through the filter.
  double delay_in() const noexcept { return delay_in_; }

  // Feeds exactly chunk_size() samples and appends every finished output sample to `out`.
  void process(std::span<const float> chunk, std::vector<float>& out);
  void reset();

 private:
  FftSyncResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out, double cutoff);

  std::size_t chunk_, block_in_, block_out_;
  double delay_in_ = 0;
  std::vector<std::complex<float>> filter_;  // [size: block_in + 1] filter spectrum, scale folded in
  std::vector<float> pending_;               // [capacity: block_in + chunk]
  std::vector<float> tail_;                  // [size: block_out]
  RealFftF forward_;                         // 2·block_in points
  RealIfftF inverse_;                        // 2·block_out points
};

}  // namespace tamrix::dsp
