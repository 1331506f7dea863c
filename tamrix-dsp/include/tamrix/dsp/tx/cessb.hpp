#pragma once
// Stage 10: controlled-envelope SSB clipper: clip, band-limit, tame the overshoot, band-limit
// again. Works only in LSB, USB, DIGL and DIGU.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

class CESSB final : public Block {
 public:
  static constexpr double kLowHz = 100.0;
  static constexpr double kHighHz = 2900.0;

  CESSB(Mode mode, std::uint32_t sample_rate, std::size_t block_size);

  void process(std::span<Complex> block) override;
  // Passes the rate to both filters.
  void set_sample_rate(std::uint32_t rate) override;
  // Clears both filters.
  void reset() override;
  std::string_view name() const override { return "CESSB"; }

  void set_enabled(bool on) noexcept { config_.enabled = on; }
  // Redesigns both filters for the transmit passband.
  void set_passband(double low_hz, double high_hz);

  bool enabled() const noexcept { return config_.enabled; }
  Mode mode() const noexcept { return config_.mode; }
  double overshoot_gain() const noexcept { return kOvershootGain; }
  const BandPassFilter& first_filter() const noexcept { return first_; }
  const BandPassFilter& second_filter() const noexcept { return second_; }

 private:
  static constexpr double kOvershootGain = 2.0;
  struct Config {
    Mode mode;
    bool enabled = true;
  };
  Config config_;
  // Both filters carry their coefficients and their state.
  BandPassFilter first_;
  BandPassFilter second_;
};

}  // namespace tamrix::dsp
