#pragma once
// The full-precision receive chain: twelve stages built for a mode, a rate and a block size,
// and the record around it that survives rebuilds (down-converter, stored settings, rates).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/rx/ddc.hpp"

namespace tamrix::dsp {

struct FullRxChain;

// Default passband of the band-pass stage for a mode (Hz, low then high).
struct Passband {
  double low_hz;
  double high_hz;
};
// Fatal for a mode outside 0..13.
Passband default_passband(Mode mode);

// The I value of each sample as a 32-bit float, in order.
std::vector<float> real_parts_to_f32(std::span<const Complex> samples);

class RxChain {
 public:
  static constexpr std::size_t kStageCount = 12;

  // FreqShift, NoiseBlanker, BandPassFilter, LevelMeter, Demodulator, Squelch, Agc, NrBlock,
  // AutoNotch, RxEq, SuperhetEmulator, OutputGain, each with its initial values for the mode
  // and rate. block_size is the band-pass convolver's block and must be a power of two.
  RxChain(Mode mode, std::uint32_t sample_rate, std::size_t block_size);

  // A chain with no stages (rate 0).
  RxChain() noexcept = default;
  RxChain(RxChain&&) noexcept = default;
  RxChain& operator=(RxChain&&) noexcept = default;

  BlockList& blocks() noexcept { return blocks_; }
  const BlockList& blocks() const noexcept { return blocks_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  Mode mode() const noexcept { return mode_; }

  // Runs every stage in order on the front of the run, each on the output length of the one
  // before (the wide-FM demodulator hands on a quarter); returns the samples left at the front.
  // In FM the squelch first gets the demodulator's noise ratio of the block before.
  std::size_t process(std::span<Complex> samples);

  // Rebuild for the record's input rate and requested mode: new down-converter and stages,
  // then apply_settings. Cannot fail.
  static void rebuild(FullRxChain& rx);
  // Pushes the record's stored settings into the stages (each on the first stage of its type).
  static void apply_settings(FullRxChain& rx);
  // 20*log10 of the first AGC stage's gain; 0.0 without one.
  static double agc_gain_db(const BlockList& blocks) noexcept;
  // Receive offset of the first FreqShift stage (phase kept); nothing without one.
  static void set_freq_shift(BlockList& blocks, double hz) noexcept;

 private:
  BlockList blocks_;
  std::uint32_t sample_rate_ = 0;
  Mode mode_ = Mode::USB;
};

// The full-precision arm of the receive pipeline: the chain, its down-converter, and the
// settings a rebuild re-applies.
struct FullRxChain {
  // Seeds the passband from the mode and builds everything for the input rate.
  FullRxChain(Mode mode, std::uint32_t input_rate, std::size_t block_size);

  std::optional<Ddc> ddc;  // absent when no decimation is needed
  RxChain chain;
  std::size_t block_size;
  double filter_low_hz;
  double filter_high_hz;
  double cw_pitch_hz = 600.0;
  double superhet_strength = 1.0;
  bool superhet_enabled = false;
  bool squelch_enabled = false;
  double squelch_level = 0.0;
  Deemphasis deemphasis = Deemphasis::Off;
  Deemphasis wfm_deemphasis = Deemphasis::Us50;
  Mode requested_mode;
  Mode effective_mode;  // WFM below 192 kHz input falls back to FM
  std::uint32_t chain_rate = 0;
  std::uint32_t input_rate;
};

}  // namespace tamrix::dsp
