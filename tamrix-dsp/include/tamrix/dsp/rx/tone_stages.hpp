#pragma once
// The last four receive stages, after noise reduction, on real audio in I (and a second
// channel in Q in wide-FM stereo): adaptive notch, three-band equaliser, superhet colouring
// and output gain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tamrix/dsp/primitives/biquad.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {

// Normalised LMS predictor with leakage over a decorrelation delay: steady tones, which stay
// predictable across the delay, are removed; speech passes.
class AutoNotch final : public Block {
 public:
  static constexpr std::size_t kTaps = 64;
  static constexpr std::size_t kDelay = 48;
  static constexpr std::size_t kRing = kTaps + kDelay + 1;  // 113

  AutoNotch() noexcept = default;
  void process(std::span<Complex> samples) override;
  // The rate is not used; the predictor starts again.
  void set_sample_rate(std::uint32_t rate) override;
  void set_stereo(bool stereo) override;
  // Switching off also clears the predictor.
  void set_enabled(bool enabled) noexcept;

  bool enabled() const noexcept { return enabled_; }
  bool stereo() const noexcept { return stereo_; }
  const std::array<double, kTaps>& weights() const noexcept { return weights_; }

 private:
  void clear() noexcept;

  std::array<double, kTaps> weights_{};
  std::array<double, kRing> buffer_{};
  double mu_ = 0.0005;
  std::size_t write_index_ = 0;
  double leakage_ = 0.99995;
  bool enabled_ = false;
  bool stereo_ = false;
};

// Peaking sections at 300, 1000 and 2500 Hz (Q 1), over I and, in stereo, over Q.
class RxEq final : public Block {
 public:
  explicit RxEq(std::uint32_t sample_rate);
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t rate) override;
  // Stereo on creates the second-channel set (from zero state), off drops it.
  void set_stereo(bool stereo) override;

  // Band gains in dB; the section states are kept.
  void set_gains(double low_db, double mid_db, double high_db) noexcept;
  void set_enabled(bool enabled) noexcept { enabled_ = enabled; }

  bool enabled() const noexcept { return enabled_; }
  bool has_second_channel() const noexcept { return second_channel_.has_value(); }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  double low_db() const noexcept { return low_db_; }
  double mid_db() const noexcept { return mid_db_; }
  double high_db() const noexcept { return high_db_; }

 private:
  using Sections = std::array<Biquad, 3>;  // low, mid, high
  void design(Sections& s) const noexcept;

  Sections main_;
  std::optional<Sections> second_channel_;
  double low_db_ = 0.0, mid_db_ = 0.0, high_db_ = 0.0;
  std::uint32_t sample_rate_;
  bool enabled_ = false;
  bool stereo_ = false;
};

// Gives the audio the phase and saturation character of an analogue superhet: four all-pass
// sections, a soft clip, a low-pass and a low shelf, crossfaded in and out over 5 ms.
class SuperhetEmulator final : public Block {
 public:
  explicit SuperhetEmulator(std::uint32_t sample_rate);
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t rate) override;
  void set_stereo(bool stereo) override;
  void reset() override;

  // Wet share while on, clamped to 0..1.
  void set_strength(double strength) noexcept;
  void set_enabled(bool enabled) noexcept { enabled_ = enabled; }

  double strength() const noexcept { return strength_; }
  double mix() const noexcept { return mix_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  bool enabled() const noexcept { return enabled_; }

 private:
  void design() noexcept;

  double strength_ = 1.0;
  double mix_ = 0.0;
  // All-passes at 500, 1100, 1800, 2400 Hz, low-pass at 2500 Hz, low shelf at 500 Hz.
  std::array<Biquad, 6> sections_;
  std::uint32_t sample_rate_;
  bool enabled_ = false;
  bool stereo_ = false;
};

class OutputGain final : public Block {
 public:
  OutputGain() noexcept = default;
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t) override {}
  double gain() const noexcept { return gain_; }

 private:
  double gain_ = 1.0;
};

}  // namespace tamrix::dsp
