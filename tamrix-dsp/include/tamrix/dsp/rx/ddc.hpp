#pragma once
// The digital down-converter: lowers the rate of a complex IQ stream by an integer factor,
// through fixed half-band decimate-by-2 stages and one Blackman-windowed sinc FIR decimator
// for the factor that remains.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp {

// One decimate-by-2 stage: a 31-tap half-band filter whose even offsets other than the centre
// are zero, so an output costs 9 multiplications.
class HalfbandDecimator {
 public:
  static constexpr std::size_t kLength = 31;

  HalfbandDecimator();
  // Emits on every second input (the 2nd, 4th, ... since construction).
  std::optional<Complex> push(Complex x) noexcept;

  double center() const noexcept { return center_; }
  const std::array<double, 8>& side() const noexcept { return side_; }

 private:
  double center_ = 0.5;
  std::array<double, 8> side_{};                 // offsets +-1, +-3, ..., +-15
  std::array<Complex, 2 * kLength> history_{};   // ring of 31 stored twice
  std::size_t w_ = 0;                            // write index 0..30
  unsigned phase_ = 0;                           // 0 or 1
};

// Decimate-by-R FIR with a Blackman-windowed sinc; the dot product runs only on the inputs
// that produce an output.
class FirDecimator {
 public:
  // factor >= 2; output_rate is the rate after decimation (sets the pass edge at 5/12 of it).
  FirDecimator(std::size_t factor, double output_rate);
  std::optional<Complex> push(Complex x) noexcept;

  std::span<const double> taps() const noexcept { return taps_; }
  std::size_t factor() const noexcept { return factor_; }

 private:
  std::vector<double> taps_;      // [size: N], N odd, 15..2047
  std::vector<Complex> history_;  // [size: 2N] ring of N stored twice
  std::size_t w_ = 0;             // write index
  std::size_t factor_;            // R
  std::size_t count_ = 0;         // 0..R-1
};

class Ddc {
 public:
  // Designs the cascade. Never fails: rates it cannot use give a pass-through converter.
  Ddc(double input_rate, double output_rate);

  // Feeds one input sample; returns an output sample when the cascade completes one.
  std::optional<Complex> push(Complex x) noexcept;
  // Pushes a whole run; writes the outputs to the front of `out` (which needs room for
  // in.size() / factor() + 1 samples) and returns their count. `out` may alias `in`.
  std::size_t process(std::span<const Complex> in, std::span<Complex> out) noexcept;

  double input_rate() const noexcept { return input_rate_; }
  // input_rate / factor, not rounded.
  double output_rate() const noexcept { return output_rate_; }
  std::uint64_t factor() const noexcept { return factor_; }
  std::size_t num_halfband_stages() const noexcept { return stages_.size(); }
  // The FIR decimator, absent when the factor left after the half-band stages is 1.
  const FirDecimator* fir() const noexcept { return fir_ ? &*fir_ : nullptr; }

 private:
  std::vector<HalfbandDecimator> stages_;
  std::optional<FirDecimator> fir_;
  double input_rate_;
  double output_rate_;
  std::uint64_t factor_ = 1;
};

}  // namespace tamrix::dsp
