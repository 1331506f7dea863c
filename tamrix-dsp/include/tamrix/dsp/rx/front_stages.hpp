#pragma once
// The receive stages that work on complex baseband before demodulation (besides the band-pass
// filter): frequency shift, noise blanker and level meter.
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

// Moves the spectrum by a settable offset; retuning keeps the phase (no jump).
class FreqShift final : public Block {
 public:
  explicit FreqShift(std::uint32_t sample_rate) noexcept : config_{.sample_rate = sample_rate} {}

  void process(std::span<Complex> samples) override;
  // Stores the rate, recomputes the increment and restarts the phase.
  void set_sample_rate(std::uint32_t rate) override;
  // Phase back to 0.
  void reset() override { state_ = {}; }
  std::string_view name() const override { return kUnnamedStage; }
  // New offset in Hz; the phase is left where it is.
  void set_offset_hz(double hz) noexcept;

  double offset_hz() const noexcept { return config_.offset_hz; }
  double increment() const noexcept { return coeffs_.increment; }
  double phase() const noexcept { return state_.phase; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }

 private:
  struct Config {
    double offset_hz = 0.0;
    std::uint32_t sample_rate;
  };
  struct Coeffs {
    double increment = 0.0;  // radians per sample
  };
  struct State {
    double phase = 0.0;  // within -pi..pi
  };
  Config config_;
  Coeffs coeffs_;
  State state_;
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
  // Mean and countdown cleared.
  void reset() override { state_ = {}; }
  std::string_view name() const override { return kUnnamedStage; }

  bool enabled() const noexcept { return config_.enabled; }
  double level() const noexcept { return config_.level; }
  double average() const noexcept { return state_.average; }

 private:
  static constexpr double kAlpha = 0.001;  // weight of a new magnitude in the mean
  static constexpr std::uint64_t kHold = 7;
  struct Config {
    double level = 0.3;
    bool enabled = false;
  };
  struct State {
    double average = 0.0;
    std::uint64_t countdown = 0;
  };
  Config config_;
  State state_;
};

// Measures the smoothed RMS magnitude for the S-meter; the samples pass unchanged.
class LevelMeter final : public Block {
 public:
  LevelMeter() noexcept = default;
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t) override {}
  // Level back to 0.
  void reset() override { level_ = 0.0; }
  std::string_view name() const override { return kUnnamedStage; }
  double level() const noexcept { return level_; }

 private:
  static constexpr double kAlpha = 0.3;
  double level_ = 0.0;  // the only state
};

}  // namespace tamrix::dsp
