#pragma once
// The last four receive stages, after noise reduction, on real audio in I (and a second
// channel in Q in wide-FM stereo): adaptive notch, three-band equaliser, superhet colouring
// and output gain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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
  // Predictor weights and delay line cleared.
  void reset() override { state_ = {}; }
  std::string_view name() const override { return kUnnamedStage; }
  // Switching off also clears the predictor.
  void set_enabled(bool enabled) noexcept;

  bool enabled() const noexcept { return config_.enabled; }
  bool stereo() const noexcept { return config_.stereo; }
  const std::array<double, kTaps>& weights() const noexcept { return state_.weights; }

 private:
  static constexpr double kMu = 0.0005;
  static constexpr double kLeakage = 0.99995;
  struct Config {
    bool enabled = false;
    bool stereo = false;
  };
  struct State {
    std::array<double, kTaps> weights{};
    std::array<double, kRing> buffer{};
    std::size_t write_index = 0;
  };
  Config config_;
  State state_;
};

// Peaking sections at 300, 1000 and 2500 Hz (Q 1), over I and, in stereo, over Q.
class RxEq final : public Block {
 public:
  explicit RxEq(std::uint32_t sample_rate);
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t rate) override;
  // Stereo on creates the second-channel set (from zero state), off drops it.
  void set_stereo(bool stereo) override;

  // Section states cleared, in both channels.
  void reset() override;
  std::string_view name() const override { return kUnnamedStage; }

  // Band gains in dB; the section states are kept.
  void set_gains(double low_db, double mid_db, double high_db) noexcept;
  void set_enabled(bool enabled) noexcept { config_.enabled = enabled; }

  bool enabled() const noexcept { return config_.enabled; }
  bool has_second_channel() const noexcept { return second_channel_.has_value(); }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }
  double low_db() const noexcept { return config_.low_db; }
  double mid_db() const noexcept { return config_.mid_db; }
  double high_db() const noexcept { return config_.high_db; }

 private:
  using Sections = std::array<Biquad, 3>;  // low, mid, high
  void design(Sections& s) const noexcept;

  struct Config {
    std::uint32_t sample_rate;
    double low_db = 0.0, mid_db = 0.0, high_db = 0.0;
    bool enabled = false;
    bool stereo = false;
  };
  Config config_;
  // The sections hold their coefficients and their state.
  Sections main_;
  std::optional<Sections> second_channel_;
};

// Gives the audio the phase and saturation character of an analogue superhet: four all-pass
// sections, a soft clip, a low-pass and a low shelf, crossfaded in and out over 5 ms.
class SuperhetEmulator final : public Block {
 public:
  explicit SuperhetEmulator(std::uint32_t sample_rate);
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t rate) override;
  void set_stereo(bool stereo) override;
  // Section states and the crossfade back to 0 (dry).
  void reset() override;
  std::string_view name() const override { return kUnnamedStage; }

  // Wet share while on, clamped to 0..1.
  void set_strength(double strength) noexcept;
  void set_enabled(bool enabled) noexcept { config_.enabled = enabled; }

  double strength() const noexcept { return config_.strength; }
  double mix() const noexcept { return mix_; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }
  bool enabled() const noexcept { return config_.enabled; }

 private:
  void design() noexcept;

  struct Config {
    std::uint32_t sample_rate;
    double strength = 1.0;
    bool enabled = false;
    bool stereo = false;
  };
  Config config_;
  // All-passes at 500, 1100, 1800, 2400 Hz, low-pass at 2500 Hz, low shelf at 500 Hz; each
  // holds its coefficients and its state.
  std::array<Biquad, 6> sections_;
  double mix_ = 0.0;  // the crossfade, state with the sections
};

class OutputGain final : public Block {
 public:
  OutputGain() noexcept = default;
  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t) override {}
  // No signal state.
  void reset() override {}
  std::string_view name() const override { return kUnnamedStage; }
  double gain() const noexcept { return gain_; }

 private:
  double gain_ = 1.0;
};

}  // namespace tamrix::dsp
