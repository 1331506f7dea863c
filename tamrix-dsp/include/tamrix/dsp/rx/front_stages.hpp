#pragma once
// The receive stages that work on complex baseband before demodulation (besides the band-pass
// filter): frequency shift, noise blanker and level meter.
#include <cstdint>
#include <span>

#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

// Moves the spectrum by a settable offset; retuning keeps the phase (no jump).
class FreqShift final : public Block {
 public:
  explicit FreqShift(std::uint32_t sample_rate) noexcept : sample_rate_(sample_rate) {}

  void process(std::span<Complex> samples) override;
  // Stores the rate, recomputes the increment and restarts the phase.
  void set_sample_rate(std::uint32_t rate) override;
  // New offset in Hz; the phase is left where it is.
  void set_offset_hz(double hz) noexcept;

  double offset_hz() const noexcept { return offset_hz_; }
  double increment() const noexcept { return increment_; }
  double phase() const noexcept { return phase_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  double increment_ = 0.0;  // radians per sample
  double phase_ = 0.0;      // within -pi..pi
  double offset_hz_ = 0.0;
  std::uint32_t sample_rate_;
};

// Zeroes impulse noise: a sample far above the running mean magnitude, and the `hold`
// samples after it.
class NoiseBlanker final : public Block {
 public:
  NoiseBlanker() noexcept = default;

  void process(std::span<Complex> samples) override;
  // Clears the mean and the countdown only.
  void set_sample_rate(std::uint32_t rate) override;
  // Switching off also clears the mean and the countdown.
  void set_enabled(bool enabled) noexcept;
  // Threshold setting, clamped to 0..1: 5x (0) to 100x (1) the mean magnitude.
  void set_level(double level) noexcept;

  bool enabled() const noexcept { return enabled_; }
  double level() const noexcept { return level_; }
  double average() const noexcept { return average_; }

 private:
  double level_ = 0.3;
  double average_ = 0.0;
  double alpha_ = 0.001;
  std::uint64_t countdown_ = 0;
  std::uint64_t hold_ = 7;
  bool enabled_ = false;
};

// Measures the smoothed RMS magnitude for the S-meter; the samples pass unchanged.
class LevelMeter final : public Block {
 public:
  LevelMeter() noexcept = default;
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t) override {}
  double level() const noexcept { return level_; }

 private:
  double level_ = 0.0;
  double alpha_ = 0.3;
};

}  // namespace tamrix::dsp
