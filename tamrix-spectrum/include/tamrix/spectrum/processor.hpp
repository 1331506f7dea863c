#pragma once
// Complex baseband block -> one power spectrum in dB, in display order, optionally averaged.
//
// Built once per radio stream; `process` allocates only the returned frame's bins. The FFT is
// double precision on a plan made in the constructor, or on the measured plan of its size once
// there is one (fft_plans.hpp); the log stage runs in single precision
// (the stored level is a 32-bit float) through a vectorised kernel.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/spectrum/frame.hpp"

namespace tamrix::spectrum {

namespace averaging {
struct None {
  friend bool operator==(None, None) = default;
};
// alpha is the weight of the previous average: 0.8 keeps 80 % of it.
struct Exponential {
  double alpha = 0.0;
  friend bool operator==(Exponential, Exponential) = default;
};
struct PeakHold {
  friend bool operator==(PeakHold, PeakHold) = default;
};
}  // namespace averaging

using Averaging = std::variant<averaging::None, averaging::Exponential, averaging::PeakHold>;

// Window selector: 1 Hann, 2 Hamming, anything else four-term Blackman-Harris.
namespace SpectrumWindow {
inline constexpr std::uint64_t Hann = 1;
inline constexpr std::uint64_t Hamming = 2;
inline constexpr std::uint64_t BlackmanHarris = 3;
}  // namespace SpectrumWindow

// Level of a bin with no energy (power at or below 1e-30).
inline constexpr float kSpectrumFloorDb = -300.0f;

class SpectrumProcessor {
 public:
  // fft_size must be a power of two (a fatal check: callers pass constants).
  SpectrumProcessor(std::size_t fft_size, std::uint64_t window_kind);
  ~SpectrumProcessor();
  SpectrumProcessor(SpectrumProcessor&&) noexcept;
  SpectrumProcessor& operator=(SpectrumProcessor&&) noexcept;
  SpectrumProcessor(const SpectrumProcessor&) = delete;
  SpectrumProcessor& operator=(const SpectrumProcessor&) = delete;

  // Uses the first fft_size samples; a shorter block is zero-padded.
  SpectrumFrame process(std::span<const std::complex<double>> samples);

  std::size_t fft_size() const noexcept { return fft_size_; }
  std::uint64_t window_kind() const noexcept { return window_kind_; }
  std::span<const double> window() const noexcept { return {window_, fft_size_}; }
  double norm() const noexcept { return norm_; }

  // Owner-set configuration, copied into every frame.
  Averaging averaging = averaging::None{};
  // Running average or peak hold; empty until the first averaged frame. Clearing it makes the
  // next frame pass through unaveraged.
  std::vector<float> average;
  std::uint64_t center_hz = 0;
  std::uint32_t span_hz = 0;

 private:
  void release() noexcept;
  SpectrumFrame make_frame(const float* bins) const;

  std::size_t fft_size_ = 0;
  std::uint64_t window_kind_ = 0;
  double norm_ = 0.0;      // 1 / ((S/N)·N), S the window sum
  void* plan_ = nullptr;   // fftw_plan, in place on fft_
  void* measured_ = nullptr;  // the shared measured plan of this size, once there is one (fft_plans.hpp)
  double* window_ = nullptr;            // [size: N]
  double* window_pairs_ = nullptr;      // [size: 2N] each weight twice, for I and Q
  std::complex<double>* fft_ = nullptr; // [size: N] windowed input, transformed in place
  float* linear_ = nullptr;             // [size: N] power as float for the log kernel
  float* power_ = nullptr;              // [size: N] dB, FFT order
  float* shifted_ = nullptr;            // [size: N] dB, display order
};

}  // namespace tamrix::spectrum
