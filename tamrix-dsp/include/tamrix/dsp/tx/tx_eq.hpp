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

  void set_enabled(bool on) noexcept { enabled_ = on; }
  // Stores the gains and redesigns the sections (states cleared).
  void set_gains(double low_db, double mid_db, double high_db) noexcept;

  bool enabled() const noexcept { return enabled_; }
  double low_db() const noexcept { return low_db_; }
  double mid_db() const noexcept { return mid_db_; }
  double high_db() const noexcept { return high_db_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  const Biquad& low() const noexcept { return low_; }
  const Biquad& mid() const noexcept { return mid_; }
  const Biquad& high() const noexcept { return high_; }

 private:
  void redesign() noexcept;

  Biquad low_, mid_, high_;
  double low_db_ = 0.0;
  double mid_db_ = 0.0;
  double high_db_ = 0.0;
  std::uint32_t sample_rate_;
  bool enabled_ = false;
};

}  // namespace tamrix::dsp
