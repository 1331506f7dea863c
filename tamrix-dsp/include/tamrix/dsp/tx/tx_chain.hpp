#pragma once
// The full-precision transmit chain: thirteen stages from microphone audio (real part) to the
// baseband IQ of the transmit mode, and TxDsp, the processor that owns it with its settings
// and meter readings.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

class TxChain {
 public:
  static constexpr std::size_t kStageCount = 13;

  // Builds MicMeter, MicAutoGain, Vox, EQ, BPF, RealGainComp, Leveler, StftCompressor,
  // Compressor, ALC, CESSB, Modulator and AlcMeter with their construction values; the
  // band-pass gets the mode's transmit passband and block_size as its FFT block length
  // (a power of two).
  TxChain(Mode mode, std::uint32_t sample_rate, std::size_t block_size);
  TxChain(TxChain&&) noexcept = default;
  TxChain& operator=(TxChain&&) noexcept = default;

  // Construction passband of the band-pass stage for a mode (low, high Hz).
  static std::pair<double, double> tx_passband(Mode mode) noexcept;

  // Every stage in order, in place.
  void process(std::span<Complex> block);
  // Hands a new rate to every stage.
  void set_sample_rate(std::uint32_t rate);
  // Clears the signal state of every stage.
  void reset();

  BlockList& blocks() noexcept { return blocks_; }
  const BlockList& blocks() const noexcept { return blocks_; }
  template <class T>
  T* find() noexcept {
    return find_stage<T>(blocks_);
  }
  template <class T>
  const T* find() const noexcept {
    return find_stage<T>(blocks_);
  }

  // Setters act on the first stage of their type and do nothing when the chain has none.
  void set_leveler(bool on, double target_db, double max_gain_db);
  // Edges by magnitude, in either order; a NaN edge yields the other.
  void set_tx_filter(double a_hz, double b_hz);
  void set_alc_enabled(bool on);
  void set_alc_max_level(double db);
  void set_vox_enabled(bool on);
  void set_mic_auto_gain(bool on);
  void set_eq_enabled(bool on);
  void set_eq_gains(double low_db, double mid_db, double high_db);
  void set_compressor_enabled(bool on);
  void set_compressor_threshold(double db);
  void set_compressor_ratio(double ratio);
  void set_cessb_enabled(bool on);

  Mode mode() const noexcept { return mode_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::size_t block_size() const noexcept { return block_size_; }

 private:
  BlockList blocks_;
  Mode mode_;
  std::uint32_t sample_rate_;
  std::size_t block_size_;
};

// The full-precision transmit processor. The transmit pipeline reads and writes its fields.
struct TxDsp {
  TxDsp(Mode mode, std::uint32_t sample_rate, std::size_t block_size);

  // Rebuilds the chain for the mode (every stage setting back to its construction value) and
  // restores the modulator's CW rise time from cw_rise_ms, clamped to 1..15 ms.
  void set_mode(Mode new_mode, std::size_t new_block_size);

  TxChain chain;
  Mode mode;
  std::uint32_t sample_rate;
  std::size_t block_size;
  std::uint64_t frequency_hz = 7'100'000;
  double output_gain = 1.0;
  double mic_level_db = -400.0;  // -400: no reading
  double out_level_db = -400.0;
  double alc_gain_db = 0.0;
  double cw_rise_ms = 8.0;
  bool active = false;  // the pipeline outputs zeros until this is set
};

}  // namespace tamrix::dsp
