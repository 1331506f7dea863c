#pragma once
// OM-LSA: an optimally-modified log-spectral-amplitude estimator with minima-controlled noise
// tracking, sample in and sample out, on 512-point frames with hops of 128 (75 % overlap).
// Delays audio by 511 samples; after a reset the first 127 outputs are zero.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tamrix/dsp/primitives/fft.hpp"

namespace tamrix::dsp {

class OmLsa {
 public:
  static constexpr std::size_t kFftSize = 512;
  static constexpr std::size_t kHop = 128;
  static constexpr std::size_t kBins = kFftSize / 2 + 1;

  // One row per strength level 0, 1, 2.
  struct LevelParams {
    double over_estimation;  // q
    double gain_floor;       // Gmin
  };
  static constexpr std::array<LevelParams, 3> kLevels{{{1.2, 0.2}, {1.4, 0.14}, {2.0, 0.07}}};

  OmLsa();

  // One sample in, one out; `level` 0..2 selects the over-estimation and gain floor
  // (larger values count as 2).
  double process_sample(double s, std::uint8_t level);
  void reset();

  // Three-tap smoother across frequency; in and out have the same length and must not alias.
  static void smooth3(std::span<const double> in, std::span<double> out) noexcept;

  std::span<const double> gain() const noexcept { return gain_; }
  std::size_t frames() const noexcept { return frames_; }

 private:
  void process_hop(const LevelParams& p);

  std::array<double, kFftSize> window_{};
  std::array<double, kFftSize> analysis_{};  // last 512 inputs, oldest first
  std::array<double, kHop> hop_in_{};
  std::array<double, kFftSize> ola_{};
  std::array<double, kFftSize> ola_weight_{};
  std::array<double, kHop> hop_out_{};
  std::array<double, kBins> noise_psd_{};       // λ
  std::array<double, kBins> smoothed_power_{};  // S
  std::array<double, kBins> minimum_power_{};   // Smin
  std::array<double, kBins> presence_{};        // p
  std::array<double, kBins> previous_clean_{};  // A = G²·P of the previous frame
  std::array<double, kBins> gain_{};            // G
  std::array<double, kBins> smoothed_gain_{};
  std::array<double, kBins> power_{};           // P
  std::array<double, kBins> power_smoothed_{};  // Pf
  ComplexFft forward_;
  ComplexFft inverse_;
  std::size_t write_pos_ = 0;
  std::size_t read_pos_ = kHop;
  std::size_t frames_ = 0;
};

// The exponential integral E1(v) as the OM-LSA gain uses it (50 for v <= 0).
double omlsa_expint(double v) noexcept;

}  // namespace tamrix::dsp
