#pragma once
// Transmit microphone stages: power meters, slow automatic gain, and the voice detector.
// At this point of the transmit chain the audio is in the real part; the imaginary part is 0.
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/tx/slow_gain.hpp"

namespace tamrix::dsp {

// Mean and peak power with a 100 ms time constant; the samples pass unchanged.
class TxPowerMeter : public Block {
 public:
  explicit TxPowerMeter(std::uint32_t sample_rate);

  void process(std::span<std::complex<double>> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;

  double mean_power() const noexcept { return state_.mean_power; }
  double peak_power() const noexcept { return state_.peak_power; }

 private:
  struct Coeffs {
    double mean = 0.0;
    double peak = 0.0;
  };
  struct State {
    double mean_power = 0.0;
    double peak_power = 0.0;
  };
  Coeffs coeffs_;
  State state_;
};

// Stage 0: the microphone meter.
class MicMeter final : public TxPowerMeter {
 public:
  using TxPowerMeter::TxPowerMeter;
  std::string_view name() const override { return "MicMeter"; }
};

// Stage 12: the output meter, same algorithm as MicMeter.
class AlcMeter final : public TxPowerMeter {
 public:
  using TxPowerMeter::TxPowerMeter;
  std::string_view name() const override { return "AlcMeter"; }
};

// Stage 1: brings a steady microphone level slowly to -12 dBFS; holds below the gate.
class MicAutoGain final : public Block {
 public:
  explicit MicAutoGain(std::uint32_t sample_rate);

  void process(std::span<std::complex<double>> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "MicAutoGain"; }

  // Switching off returns the gain to unity and the envelope to 0.
  void set_enabled(bool on) noexcept;
  bool enabled() const noexcept { return enabled_; }
  double gain() const noexcept { return law_.gain(); }
  double envelope() const noexcept { return law_.envelope(); }
  double target() const noexcept { return law_.config().target; }
  double max_gain() const noexcept { return law_.config().max_gain; }

 private:
  bool enabled_ = false;
  SlowGain law_;  // settings, coefficients and the gain and envelope
};

// Stage 2: voice-operated switch detector. The audio passes unchanged.
class Vox final : public Block {
 public:
  explicit Vox(std::uint32_t sample_rate);

  // Runs the detector only when enabled.
  void process(std::span<std::complex<double>> block) override;
  // Rate change recomputes the envelope coefficients; the hang stays in samples.
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "Vox"; }

  // The detection rule over the samples whatever the enabled flag (used while receiving).
  void detect(std::span<const std::complex<double>> samples) noexcept;

  // Switching off clears the keyed flag, hang counter and envelope.
  void set_enabled(bool on) noexcept;
  void set_threshold(double linear) noexcept { config_.threshold = linear; }
  void set_hang_samples(std::uint64_t n) noexcept { config_.hang_samples = n; }

  bool enabled() const noexcept { return config_.enabled; }
  bool keyed() const noexcept { return state_.keyed; }
  double threshold() const noexcept { return config_.threshold; }
  std::uint64_t hang_samples() const noexcept { return config_.hang_samples; }
  std::uint64_t hang_count() const noexcept { return state_.hang_count; }
  double envelope() const noexcept { return state_.envelope; }
  double attack_coef() const noexcept { return coeffs_.attack; }
  double release_coef() const noexcept { return coeffs_.release; }

 private:
  struct Config {
    double threshold;
    std::uint64_t hang_samples;
    bool enabled = false;
  };
  struct Coeffs {
    double attack = 0.0;
    double release = 0.0;
  };
  struct State {
    std::uint64_t hang_count = 0;
    double envelope = 0.0;
    bool keyed = false;
  };
  Config config_;
  Coeffs coeffs_;
  State state_;
};

}  // namespace tamrix::dsp
