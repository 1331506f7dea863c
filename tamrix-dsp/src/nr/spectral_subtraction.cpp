/*
 * Reduces noise by subtracting an estimated noise magnitude from each bin while keeping the bin's
 * phase. Each process_hop call transforms the previous and current hop together, updates the
 * estimate, scales the bins and overlap-adds the result. The estimate, previous hop and overlap
 * tail live between calls.
 */
#include "tamrix/dsp/nr/spectral_subtraction.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

SpectralSubtraction::SpectralSubtraction()
    : forward_(kFftSize, FftDirection::Forward), inverse_(kFftSize, FftDirection::Inverse) {
  for (std::size_t i = 0; i < kFftSize; ++i)
    window_[i] = 0.5 * (1.0 - std::cos(kTwoPi * static_cast<double>(i) / kFftSize));
}

void SpectralSubtraction::reset() {
  noise_.fill(0.0);
  overlap_.fill(0.0);
  previous_.fill(0.0);
  noise_ready_ = false;
}

void SpectralSubtraction::process_hop() {
  // The forward plan's buffer doubles as the working spectrum; the inverse plan transforms it
  // in place through its own buffer.
  auto spectrum = forward_.buffer();
  for (std::size_t i = 0; i < kHop; ++i) {
    spectrum[i] = {previous_[i] * window_[i], 0.0};
    spectrum[kHop + i] = {frame_[i] * window_[kHop + i], 0.0};
  }
  previous_ = frame_;
  forward_.execute();

  for (std::size_t k = 0; k < kFftSize; ++k) magnitude_[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());

  // The first hop after a reset becomes the noise estimate as it stands. Later, only bins below
  // twice the estimate adjust it, so louder speech does not raise it.
  if (!noise_ready_) {
    noise_ = magnitude_;
    noise_ready_ = true;
  } else {
    for (std::size_t k = 0; k < kFftSize; ++k)
      if (magnitude_[k] < 2.0 * noise_[k]) noise_[k] = (1.0 - kNoiseRate) * noise_[k] + kNoiseRate * magnitude_[k];
  }

  const double beta = over_subtraction_;
  for (std::size_t k = 0; k < kFftSize; ++k) {
    const double m = magnitude_[k];
    // Skips empty bins, which would otherwise divide by zero below.
    if (!(m > 1e-30)) continue;
    const double floor = 0.01 * m;
    // With m = 1 and beta = 2, noise of 0.3 leaves 0.4 of the bin; noise of 0.6 would go negative,
    // so the 1% floor applies.
    const double diff = m - beta * noise_[k];
    const double kept = std::isnan(diff) ? floor : std::max(floor, diff);
    spectrum[k] *= kept / m;
  }

  inverse_.execute(spectrum);
  for (std::size_t i = 0; i < kHop; ++i) {
    output_[i] = spectrum[i].real() * scale_ + overlap_[i];
    overlap_[i] = spectrum[kHop + i].real() * scale_;
  }
}

}  // namespace tamrix::dsp
