#pragma once
// Integer-factor resampling between a class rate and 48 kHz. Both resamplers keep their
// history across calls, so consecutive blocks join without a seam.
#include <cstdint>
#include <vector>

namespace tamrix::adaptive_pcm {

// Hamming-windowed sinc, unit gain at DC; `cutoff` in cycles per sample.
std::vector<float> design_lowpass(std::size_t taps, double cutoff);

class Interpolator {
 public:
  // Factor 0 is a fatal error; 1 passes samples through.
  explicit Interpolator(std::uint32_t factor);

  // Appends factor() samples per input sample to `out`.
  void process(const float* in, std::size_t count, std::vector<float>& out);
  void process(const std::vector<float>& in, std::vector<float>& out) { process(in.data(), in.size(), out); }

  std::uint64_t factor() const noexcept { return factor_; }
  std::uint64_t taps_per_phase() const noexcept { return taps_per_phase_; }

 private:
  std::uint64_t factor_;
  std::uint64_t taps_per_phase_ = 0;
  std::vector<float> phases_;   // [size: factor * taps_per_phase], phase p at p * b
  std::vector<float> history_;  // [size: taps_per_phase], ring of the newest inputs
  std::uint64_t position_ = 0;  // slot the next input overwrites
};

class Decimator {
 public:
  // Factor 0 is a fatal error; 1 passes samples through.
  explicit Decimator(std::uint32_t factor);

  // Appends one sample per factor() input samples; a partial group stays counted.
  void process(const float* in, std::size_t count, std::vector<float>& out);
  void process(const std::vector<float>& in, std::vector<float>& out) { process(in.data(), in.size(), out); }

  std::uint32_t factor() const noexcept { return factor_; }
  std::uint32_t phase() const noexcept { return phase_; }
  std::size_t tap_count() const noexcept { return taps_.size(); }

 private:
  std::vector<float> taps_;     // [size: N]
  std::vector<float> history_;  // [size: N]
  std::uint64_t position_ = 0;
  std::uint32_t factor_;
  std::uint32_t phase_ = 0;
};

}  // namespace tamrix::adaptive_pcm
