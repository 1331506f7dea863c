#pragma once
// The slow level law of the transmit audio, shared by the Leveler and the microphone
// auto-gain: an envelope that rises faster than it falls, and a gain that follows
// target / envelope (down faster than up) while the envelope is above a gate.
#include <cmath>
#include <cstdint>
#include <limits>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

// One step of a one-pole follower toward target, by `up` while below it and by `down` else
// (at the target itself either gives the same).
inline double track(double x, double target, double up, double down) noexcept {
  return x + (target - x) * (x < target ? up : down);
}

class SlowGain {
 public:
  // Time constants in seconds of the envelope (attack, release) and of the gain (down, up).
  struct Times {
    double attack_s, release_s, down_s, up_s;
  };
  struct Config {
    double target;
    double max_gain;
    double min_gain;  // floor of the gain
    double gate;      // the gain holds while the envelope is at or below this
    // Floor of the wanted gain before the gain moves toward it (-inf: none).
    double wanted_floor = -std::numeric_limits<double>::infinity();
  };

  SlowGain(Times times, Config config, std::uint32_t sample_rate) noexcept : times_(times), config_(config) {
    set_sample_rate(sample_rate);
  }

  void set_sample_rate(std::uint32_t rate) noexcept {
    coeffs_ = {one_pole_coefficient(times_.attack_s, rate), one_pole_coefficient(times_.release_s, rate),
               one_pole_coefficient(times_.down_s, rate), one_pole_coefficient(times_.up_s, rate)};
  }
  // Gain to unity, envelope to 0.
  void reset() noexcept { state_ = {}; }

  // One sample of magnitude a; returns the gain to apply to it.
  double step(double a) noexcept {
    double& env = state_.envelope;
    double& gain = state_.gain;
    env = track(env, a, coeffs_.attack, coeffs_.release);
    if (env > config_.gate) {
      const double q = config_.target / env;
      const double w = std::isnan(q) ? config_.max_gain : clamp_total(q, config_.wanted_floor, config_.max_gain);
      gain = track(gain, w, coeffs_.up, coeffs_.down);
      // A maximum below the floor wins over the floor instead of leaving the clamp undefined.
      gain = clamp_total(gain, config_.min_gain, config_.max_gain);
    }
    return gain;
  }

  void set_target(double linear) noexcept { config_.target = linear; }
  void set_max_gain(double linear) noexcept { config_.max_gain = linear; }

  const Config& config() const noexcept { return config_; }
  double gain() const noexcept { return state_.gain; }
  double envelope() const noexcept { return state_.envelope; }

 private:
  struct Coeffs {
    double attack = 0.0, release = 0.0, down = 0.0, up = 0.0;
  };
  struct State {
    double gain = 1.0;
    double envelope = 0.0;
  };
  Times times_;
  Config config_;
  Coeffs coeffs_;
  State state_;
};

}  // namespace tamrix::dsp
