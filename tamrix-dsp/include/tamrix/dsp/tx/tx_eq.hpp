#pragma once
// Stage 3: microphone equaliser, three peaking sections (Q = 1) at 300, 1500 and 2800 Hz on
// the real part.
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/dsp/primitives/biquad.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

class EQ final : public Block {
 public:
  static constexpr double kLowHz = 300.0;
  static constexpr double kMidHz = 1500.0;
  static constexpr double kHighHz = 2800.0;

  explicit EQ(std::uint32_t sample_rate);

  void process(std::span<Complex> block) override;
  // Stores the rate and redesigns the sections from the stored gains (states cleared).
  void set_sample_rate(std::uint32_t rate) override;
  // Clears the section states.
  void reset() override;
  std::string_view name() const override { return "EQ"; }

  void set_enabled(bool on) noexcept { config_.enabled = on; }
  // Stores the gains and redesigns the sections (states cleared).
  void set_gains(double low_db, double mid_db, double high_db) noexcept;

  bool enabled() const noexcept { return config_.enabled; }
  double low_db() const noexcept { return config_.low_db; }
  double mid_db() const noexcept { return config_.mid_db; }
  double high_db() const noexcept { return config_.high_db; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }
  const Biquad& low() const noexcept { return low_; }
  const Biquad& mid() const noexcept { return mid_; }
  const Biquad& high() const noexcept { return high_; }

 private:
  void redesign() noexcept;

  struct Config {
    std::uint32_t sample_rate;
    double low_db = 0.0;
    double mid_db = 0.0;
    double high_db = 0.0;
    bool enabled = false;
  };
  Config config_;
  Biquad low_, mid_, high_;  // coefficients and state
};

}  // namespace tamrix::dsp
