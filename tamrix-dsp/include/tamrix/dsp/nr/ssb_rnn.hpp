#pragma once
// NR6: the SSB recurrent network at 12 kHz on 120-sample frames, behind sample-rate converters
// from and to the stage's rate fed in 120-sample chunks. A block's samples that do not fill a
// whole chunk wait for the next block, so the 12 kHz stream holds exactly the block samples.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/dsp/primitives/fft_sync_resampler.hpp"
#include "tamrix/dsp/nr/rnn_frame.hpp"
#include "tamrix/dsp/nr/stock_rnn_nr.hpp"

namespace tamrix::dsp {

class SsbRnnNr {
 public:
  static constexpr std::size_t kFrame = 120;
  static constexpr std::size_t kChunk = 120;
  static constexpr std::uint32_t kRate = 12000;

  SsbRnnNr(RnnTables tables, std::uint32_t stage_rate);

  void process(std::span<Complex> samples);
  // Zeroes the network state and the buffers and drops both converters.
  void reset();

  bool has_network() const noexcept { return network_.has_value(); }
  const std::string& load_error() const noexcept { return load_error_; }
  void set_strength_exponent(float e) noexcept { core_.set_strength_exponent(e); }
  float strength_exponent() const noexcept { return core_.strength_exponent(); }
  bool has_converters() const noexcept { return forward_.has_value(); }
  std::size_t output_queued() const noexcept { return output_queue_.size(); }
  std::size_t input_queued() const noexcept { return input_queue_.size(); }
  std::size_t frame_count() const noexcept { return core_.frame_count(); }
  // Bound of the output queue beyond one block: max(rate/10, 1920) samples.
  std::size_t output_cap() const noexcept;

 private:
  std::uint32_t stage_rate_;
  std::vector<float> input_queue_;   // 12 kHz samples waiting for a frame
  std::vector<float> output_queue_;  // stage-rate samples waiting to be paid out
  std::vector<float> conversion_;    // scaled block samples not yet converted (a chunk at most carried)
  std::vector<float> frames_out_;    // 12 kHz output of this block's frames
  std::vector<float> frame_out_;     // [size: kFrame]
  RnnFrameCore core_;
  std::optional<RnnNetwork> network_;
  std::string load_error_;
  std::optional<FftSyncResampler> forward_;   // stage rate -> 12 kHz
  std::optional<FftSyncResampler> backward_;  // 12 kHz -> stage rate
  std::uint32_t converter_rate_ = kRate;
};

}  // namespace tamrix::dsp
