#pragma once
// Stage 8: envelope compressor above a threshold, with make-up gain on every sample.
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/tx/gain_stats.hpp"

namespace tamrix::dsp {

class Compressor final : public Block {
 public:
  explicit Compressor(std::uint32_t sample_rate);

  void process(std::span<std::complex<double>> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  // Gain to unity, statistics to 0.
  void reset() override;
  std::string_view name() const override { return "Compressor"; }

  // Switching off returns the gain to unity.
  void set_enabled(bool on) noexcept;
  // Threshold and make-up follow the threshold in dB (make-up = -threshold).
  void set_threshold_db(double db) noexcept;
  // Ratios below 1 mean no compression (1).
  void set_ratio(double ratio) noexcept;

  bool enabled() const noexcept { return config_.enabled; }
  double threshold() const noexcept { return config_.threshold; }
  double threshold_db() const noexcept { return config_.threshold_db; }
  double ratio() const noexcept { return config_.ratio; }
  double makeup() const noexcept { return config_.makeup; }
  double gain() const noexcept { return state_.gain; }
  const GainStats& stats() const noexcept { return state_.stats; }

 private:
  struct Config {
    double threshold;
    double threshold_db = -10.0;
    double ratio = 2.0;
    double makeup;
    bool enabled = false;
  };
  struct Coeffs {
    double attack = 0.0;
    double release = 0.0;
  };
  Config config_;
  Coeffs coeffs_;
  GainState state_;
};

}  // namespace tamrix::dsp
