#pragma once
// Spectral subtraction (NR1): a per-bin noise magnitude tracker and an over-subtracting gain,
// on 512-point frames with 50 % overlap. Rate independent; delays audio by one hop (256).
#include <array>
#include <cstddef>
#include <span>

#include "tamrix/dsp/primitives/fft.hpp"

namespace tamrix::dsp {

class SpectralSubtraction {
 public:
  static constexpr std::size_t kFftSize = 512;
  static constexpr std::size_t kHop = 256;
  static constexpr double kNoiseRate = 0.05;  // α of the noise tracker

  SpectralSubtraction();

  // One hop (`spectral_subtraction_gain`): reads `frame()`, leaves kHop samples in `output()`.
  void process_hop();
  void reset();

  // The input hop as the stage hands it in [size: kHop].
  std::span<double> frame() noexcept { return frame_; }
  std::span<const double> output() const noexcept { return output_; }

  void set_over_subtraction(double beta) noexcept { over_subtraction_ = beta; }
  double over_subtraction() const noexcept { return over_subtraction_; }
  std::span<const double> noise() const noexcept { return noise_; }
  std::span<const double> overlap() const noexcept { return overlap_; }
  bool noise_ready() const noexcept { return noise_ready_; }

 private:
  std::array<double, kFftSize> noise_{};     // noise magnitude per bin
  std::array<double, kHop> overlap_{};       // scaled second half of the previous frame
  std::array<double, kHop> previous_{};      // previous input hop
  std::array<double, kFftSize> window_{};    // periodic Hann
  std::array<double, kFftSize> magnitude_{};
  std::array<double, kHop> output_{};
  std::array<double, kHop> frame_{};
  ComplexFft forward_;
  ComplexFft inverse_;
  double over_subtraction_ = 2.0;  // β
  double scale_ = 1.0 / kFftSize;
  bool noise_ready_ = false;
};

}  // namespace tamrix::dsp
