#pragma once
// Level stages of the transmit output: the analytic-signal level restore and the peak limiter.
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/tx/gain_stats.hpp"

namespace tamrix::dsp {

// Stage 5: the positive-only band-pass halves the amplitude; both parts x 2 restore it.
class RealGainComp final : public Block {
 public:
  void process(std::span<std::complex<double>> block) override;
  void set_sample_rate(std::uint32_t) override {}
  // No signal state.
  void reset() override {}
  std::string_view name() const override { return "RealGainComp"; }
};

// Stage 9: instant reduction to the ceiling, 20 ms recovery toward unity. Idle in CW.
class ALC final : public Block {
 public:
  ALC(Mode mode, std::uint32_t sample_rate);

  void process(std::span<std::complex<double>> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  // Gain to unity, statistics to 0.
  void reset() override;
  std::string_view name() const override { return "ALC"; }

  // Switching off returns the gain to unity.
  void set_enabled(bool on) noexcept;
  void set_max_level_db(double db) noexcept;

  bool enabled() const noexcept { return config_.enabled; }
  double ceiling() const noexcept { return config_.ceiling; }
  double gain() const noexcept { return state_.gain; }
  Mode mode() const noexcept { return config_.mode; }
  const GainStats& stats() const noexcept { return state_.stats; }

 private:
  struct Config {
    Mode mode;
    double ceiling = 1.0;
    bool enabled = true;
  };
  struct Coeffs {
    double release = 0.0;
  };
  Config config_;
  Coeffs coeffs_;
  GainState state_;
};

}  // namespace tamrix::dsp
