/*
 * Converts a stream between two fixed sample rates by resizing spectra. Input collects in pending_
 * until a block is full; the block is zero-padded, transformed, multiplied by a low-pass filter's
 * spectrum and transformed back at the output's length, and the second half of each result is kept
 * in tail_ to be added to the next. create picks block lengths in the exact ratio of the rates, so
 * bin k stands for the same frequency in both transforms.
 */
#include "tamrix/dsp/primitives/fft_sync_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

Result<FftSyncResampler, const char*> FftSyncResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                               std::size_t chunk) {
  if (in_rate == 0 || out_rate == 0) return Err("sample rate must not be zero");
  if (chunk == 0) return Err("chunk size must not be zero");
  const std::uint32_t g = std::gcd(in_rate, out_rate);
  const std::size_t a = in_rate / g, b = out_rate / g;
  // Blocks at least one chunk long keep the filter reasonably sharp.
  const std::size_t m = std::max<std::size_t>(1, (chunk + a - 1) / a);
  // In cycles per input sample; when the rate drops, it shrinks with b / a to stay below the
  // output's Nyquist frequency.
  const double cutoff = 0.42 * std::min(1.0, static_cast<double>(b) / static_cast<double>(a));
  return FftSyncResampler(chunk, a * m, b * m, cutoff);
}

FftSyncResampler::FftSyncResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out, double cutoff)
    : chunk_(chunk),
      block_in_(block_in),
      block_out_(block_out),
      filter_(block_in + 1),
      tail_(block_out),
      forward_(2 * block_in),
      inverse_(2 * block_out) {
  pending_.reserve(block_in + chunk);
  // Blackman-windowed sinc with an odd tap count that fits one block, unity gain at DC.
  const std::size_t taps = block_in % 2 ? block_in : block_in - 1;
  const double mid = 0.5 * static_cast<double>(taps - 1);
  delay_in_ = mid;
  std::vector<double> h(taps);
  double sum = 0;
  for (std::size_t i = 0; i < taps; ++i) {
    const double d = static_cast<double>(i) - mid;
    // At the centre the quotient is 0 / 0, so its limit, 2 * cutoff, is used.
    const double sinc = std::abs(d) < 1e-12 ? 2 * cutoff : std::sin(kTwoPi * cutoff * d) / (std::numbers::pi * d);
    const double x = taps > 1 ? kTwoPi * static_cast<double>(i) / static_cast<double>(taps - 1) : 0.0;
    const double win = taps > 1 ? 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x) : 1.0;
    h[i] = sinc * win;
    sum += h[i];
  }
  auto in = forward_.input();
  std::fill(in.begin(), in.end(), 0.0f);
  for (std::size_t i = 0; i < taps; ++i) in[i] = static_cast<float>(h[i] / sum);
  forward_.execute();
  // The inverse is unnormalised over the input length's transform.
  const float scale = 1.0f / static_cast<float>(2 * block_in);
  for (std::size_t k = 0; k <= block_in; ++k) filter_[k] = forward_.output()[k] * scale;
}

void FftSyncResampler::reset() {
  pending_.clear();
  std::fill(tail_.begin(), tail_.end(), 0.0f);
}

// Appends to out, block_out_ samples for each full block, so a call may add nothing. Fewer than
// block_in_ samples stay pending afterwards.
void FftSyncResampler::process(std::span<const float> chunk, std::vector<float>& out) {
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  std::size_t used = 0;
  while (pending_.size() - used >= block_in_) {
    auto in = forward_.input();
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(used), block_in_, in.begin());
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(block_in_), in.end(), 0.0f);
    used += block_in_;
    forward_.execute();
    auto spec = forward_.output();
    auto dst = inverse_.input();
    // The inverse destroys its input, and when upsampling the bins above keep are not written
    // below, so they must be cleared for each block.
    std::fill(dst.begin(), dst.end(), std::complex<float>{});
    const std::size_t keep = std::min(block_in_, block_out_);
    for (std::size_t k = 0; k <= keep; ++k) dst[k] = spec[k] * filter_[k];
    dst[keep].imag(0.0f);  // the Nyquist bin of a real signal
    inverse_.execute();
    auto y = inverse_.output();
    for (std::size_t i = 0; i < block_out_; ++i) {
      out.push_back(y[i] + tail_[i]);
      tail_[i] = y[block_out_ + i];
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace tamrix::dsp
