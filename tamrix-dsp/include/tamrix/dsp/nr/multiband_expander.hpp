#pragma once
// Third-octave downward expander (eleven bands, 250 Hz .. 2.5 kHz) on a 1024-point real FFT
// with 50 % overlap: band envelopes with attack/release, minimum-statistics noise floors, and a
// soft-knee gain towards a floor. Delays audio by one hop (512) and removes each frame's DC.
#include <array>
#include <cstddef>
#include <span>

#include "tamrix/dsp/primitives/fft.hpp"

namespace tamrix::dsp {

class MultibandExpander {
 public:
  static constexpr std::size_t kFftSize = 1024;
  static constexpr std::size_t kHop = 512;
  static constexpr std::size_t kBins = kFftSize / 2 + 1;
  static constexpr std::size_t kBands = 11;
  static constexpr std::size_t kRingRows = 8;
  static constexpr std::size_t kSubwindowHops = 18;
  static constexpr std::array<double, kBands> kCentres{250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500};
  static constexpr std::array<bool, kBands> kProtected{false, false, false, true,  false, false,
                                                       true,  false, false, false, true};

  explicit MultibandExpander(double sample_rate);

  // Derives the bin-to-band map and the time constants from the rate and the release time.
  void configure();
  void reset();
  // One hop: reads `frame()`, leaves kHop samples in `output()`.
  void process_frame();

  std::span<double> frame() noexcept { return frame_; }
  std::span<const double> output() const noexcept { return output_; }

  double sample_rate() const noexcept { return sample_rate_; }
  void set_sample_rate(double rate) noexcept { sample_rate_ = rate; }

  // Setters of the stage; each takes effect on the next hop.
  void set_ratios(double ratio_max, double ratio_min) noexcept {
    ratio_max_ = ratio_max;
    ratio_min_ = ratio_min;
  }
  void set_floor_db(double db) noexcept { floor_db_ = db; }
  void set_threshold_db(double db) noexcept { threshold_db_ = db; }
  void set_knee_db(double db) noexcept { knee_db_ = db; }
  // Stores the release time and its coefficient as the stage computes it.
  void set_release(double seconds, double coefficient) noexcept {
    release_s_ = seconds;
    release_coef_ = coefficient;
  }

  double ratio_max() const noexcept { return ratio_max_; }
  double ratio_min() const noexcept { return ratio_min_; }
  double floor_db() const noexcept { return floor_db_; }
  double threshold_db() const noexcept { return threshold_db_; }
  double knee_db() const noexcept { return knee_db_; }
  double release_s() const noexcept { return release_s_; }
  double release_coef() const noexcept { return release_coef_; }
  std::span<const unsigned> band_of_bin() const noexcept { return band_of_bin_; }
  std::span<const double> gain_db() const noexcept { return gain_db_; }
  std::span<const double> noise_floor() const noexcept { return noise_floor_; }

 private:
  std::array<double, kFftSize> window_{};
  std::array<double, kHop> previous_{};
  std::array<double, kHop> overlap_{};
  std::array<double, kHop> frame_{};
  std::array<double, kHop> output_{};
  std::array<unsigned, kBins> band_of_bin_{};
  RealFft forward_;   // time frame in its input(), 513 bins in its output()
  RealIfft inverse_;  // 513 bins in its input(), time frame in its output()
  double sample_rate_;
  double scale_ = 1.0 / kFftSize;
  std::array<double, kBands> envelope_{};
  std::array<double, kBands> average_{};
  std::array<double, kBands> noise_floor_{};
  std::array<double, kBands> gain_db_{};
  std::array<std::array<double, kBands>, kRingRows> minima_{};
  std::array<double, kBands> current_minimum_{};
  std::size_t ring_pos_ = 0;
  std::size_t subframes_ = 0;
  double attack_coef_ = 0.0;
  double release_coef_ = 0.0;
  double average_coef_ = 0.0;
  double floor_decay_coef_ = 0.0;
  double ratio_max_ = 2.5;
  double ratio_min_ = 1.5;
  double floor_db_ = -15.0;
  double threshold_db_ = 5.0;
  double knee_db_ = 5.0;
  double release_s_ = 0.1;
  bool initialised_ = false;
};

}  // namespace tamrix::dsp
