#include "tamrix/dsp/primitives/bandpass.hpp"

#include <algorithm>
#include <vector>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

std::size_t BandPassFilter::taps_for_rate(std::uint32_t sample_rate) noexcept {
  const double t = static_cast<double>(sample_rate) / 48000.0 * 2048.0;
  const std::size_t wanted = std::max<std::size_t>(256, saturating_cast<std::size_t>(t));
  std::size_t n = 1;
  while (n < wanted) n <<= 1;
  return n;
}

BandPassFilter::BandPassFilter(std::uint32_t sample_rate, std::size_t block_size, double low_hz, double high_hz)
    : low_hz_(low_hz),
      high_hz_(high_hz),
      block_size_(block_size),
      num_taps_(taps_for_rate(sample_rate)),
      sample_rate_(sample_rate) {
  rebuild();
  carry_in_ = std::make_unique<Complex[]>(block_size_);
  carry_out_ = std::make_unique<Complex[]>(2 * block_size_);
}

void BandPassFilter::rebuild() {
  // An edge past Nyquist would fold back into the band (wide FM asks for +-110 kHz at 192 kHz).
  // The design keeps to the band the rate can hold; the stored edges stay as set. A passband
  // that covers the whole band passes the samples as they are: any filter would only
  // interpolate a signal (wide FM) whose spectrum wraps around the band.
  const double nyquist = 0.5 * static_cast<double>(sample_rate_);
  whole_band_ = sample_rate_ > 0 && std::min(low_hz_, high_hz_) <= -nyquist && std::max(low_hz_, high_hz_) >= nyquist;
  if (whole_band_) {
    std::vector<Complex> identity(num_taps_);
    identity[0] = 1.0;
    fir_ = std::make_unique<FftFir>(identity, block_size_);
  } else {
    const double low = sample_rate_ > 0 ? clamp_total(low_hz_, -nyquist, nyquist) : low_hz_;
    const double high = sample_rate_ > 0 ? clamp_total(high_hz_, -nyquist, nyquist) : high_hz_;
    fir_ = std::make_unique<FftFir>(design_complex_bandpass(num_taps_, low, high, static_cast<double>(sample_rate_)),
                                    block_size_);
  }
  clear_carry();
}

void BandPassFilter::set_passband(double low_hz, double high_hz) {
  if (low_hz == low_hz_ && high_hz == high_hz_) return;
  low_hz_ = low_hz;
  high_hz_ = high_hz;
  rebuild();
}

void BandPassFilter::set_taps(std::size_t n) {
  if (n == num_taps_) return;
  num_taps_ = n;
  rebuild();
}

void BandPassFilter::set_sample_rate(std::uint32_t rate) {
  if (rate == sample_rate_) return;
  sample_rate_ = rate;
  num_taps_ = taps_for_rate(rate);
  rebuild();
}

void BandPassFilter::reset() {
  fir_->reset();
  clear_carry();
}

void BandPassFilter::clear_carry() noexcept {
  carrying_ = false;
  carry_in_count_ = 0;
  carry_out_head_ = 0;
  carry_out_count_ = 0;
}

void BandPassFilter::process(std::span<Complex> samples) {
  if (samples.empty() || whole_band_) return;
  if (!carrying_ && samples.size() % block_size_ == 0) {
    for (std::size_t off = 0; off < samples.size(); off += block_size_)
      fir_->process_block(samples.subspan(off, block_size_));
    return;
  }
  process_carried(samples);
}

void BandPassFilter::process_carried(std::span<Complex> samples) noexcept {
  const std::size_t b = block_size_;
  if (!carrying_) {
    // A delay of B - 1 samples is the least that covers any remainder.
    carrying_ = true;
    carry_in_count_ = 0;
    carry_out_head_ = 0;
    carry_out_count_ = b - 1;
    std::fill(carry_out_.get(), carry_out_.get() + 2 * b, Complex{});
  }
  const std::size_t cap = 2 * b;
  for (auto& s : samples) {
    carry_in_[carry_in_count_++] = s;
    if (carry_in_count_ == b) {
      fir_->process_block(std::span<Complex>(carry_in_.get(), b));
      for (std::size_t k = 0; k < b; ++k) carry_out_[(carry_out_head_ + carry_out_count_ + k) % cap] = carry_in_[k];
      carry_out_count_ += b;
      carry_in_count_ = 0;
    }
    s = carry_out_[carry_out_head_];
    carry_out_head_ = (carry_out_head_ + 1) % cap;
    --carry_out_count_;
  }
}

}  // namespace tamrix::dsp
