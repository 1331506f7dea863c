#pragma once
// The complex band-pass in front of demodulation and modulation: a design from
// design_complex_bandpass run by the partitioned FFT convolver (stage name "BPF").
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/primitives/fir.hpp"

namespace tamrix::dsp {

class BandPassFilter final : public Block {
 public:
  // Tap count: the power of two at or above max(256, rate/48000*2048) (2048 at 48 kHz).
  // block_size must be a power of two (fatal otherwise).
  BandPassFilter(std::uint32_t sample_rate, std::size_t block_size, double low_hz, double high_hz);

  // Redesigns for new edges; unchanged edges (exact comparison) keep the filter's state. Edges
  // beyond half the rate are designed at half the rate; a passband over the whole band passes
  // the samples unchanged.
  void set_passband(double low_hz, double high_hz);
  // Redesigns with n taps, taken as given; the current count does nothing.
  void set_taps(std::size_t n);

  // A run of block_size() samples is one convolver step. Runs of any other length go through
  // a carry of block_size() - 1 samples, so no sample is lost between calls (the output is
  // then delayed by that much).
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "BPF"; }

  double low_hz() const noexcept { return config_.low_hz; }
  double high_hz() const noexcept { return config_.high_hz; }
  std::size_t block_size() const noexcept { return config_.block_size; }
  std::size_t num_taps() const noexcept { return config_.num_taps; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }
  const FftFir& fir() const noexcept { return *fir_; }

  // The tap count a new filter gets at this rate.
  static std::size_t taps_for_rate(std::uint32_t sample_rate) noexcept;

 private:
  void rebuild();
  void process_carried(std::span<Complex> samples) noexcept;
  void clear_carry() noexcept;

  struct Config {
    double low_hz;
    double high_hz;
    std::size_t block_size;
    std::size_t num_taps;
    std::uint32_t sample_rate;
  };
  // Carry for runs that are not whole blocks: pending input and a queue of filtered output.
  struct Carry {
    bool on = false;
    std::size_t in_count = 0;
    std::size_t out_head = 0;
    std::size_t out_count = 0;
  };

  Config config_;
  // The design: the convolver holds the taps and its own delay lines.
  std::unique_ptr<FftFir> fir_;
  bool whole_band_ = false;  // the passband covers all of -rate/2..rate/2: samples pass unchanged
  Carry carry_;
  std::unique_ptr<Complex[]> carry_in_;   // [size: B]
  std::unique_ptr<Complex[]> carry_out_;  // [size: 2B] ring
};

}  // namespace tamrix::dsp
