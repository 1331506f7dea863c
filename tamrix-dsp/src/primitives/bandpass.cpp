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
    : config_{.low_hz = low_hz,
              .high_hz = high_hz,
              .block_size = block_size,
              .num_taps = taps_for_rate(sample_rate),
              .sample_rate = sample_rate} {
  rebuild();
  carry_in_ = std::make_unique<Complex[]>(config_.block_size);
  carry_out_ = std::make_unique<Complex[]>(2 * config_.block_size);
}

void BandPassFilter::rebuild() {
  // An edge past Nyquist would fold back into the band (wide FM asks for +-110 kHz at 192 kHz).
  // The design keeps to the band the rate can hold; the stored edges stay as set. A passband
  // that covers the whole band passes the samples as they are: any filter would only
  // interpolate a signal (wide FM) whose spectrum wraps around the band.
  const double nyquist = 0.5 * static_cast<double>(config_.sample_rate);
  const double low_hz = config_.low_hz, high_hz = config_.high_hz;
  const bool rated = config_.sample_rate > 0;
  whole_band_ = rated && std::min(low_hz, high_hz) <= -nyquist && std::max(low_hz, high_hz) >= nyquist;
  if (whole_band_) {
    std::vector<Complex> identity(config_.num_taps);
    identity[0] = 1.0;
    fir_ = std::make_unique<FftFir>(identity, config_.block_size);
  } else {
    const double low = rated ? clamp_total(low_hz, -nyquist, nyquist) : low_hz;
    const double high = rated ? clamp_total(high_hz, -nyquist, nyquist) : high_hz;
    const double rate = static_cast<double>(config_.sample_rate);
    fir_ = std::make_unique<FftFir>(design_complex_bandpass(config_.num_taps, low, high, rate), config_.block_size);
  }
  clear_carry();
}

void BandPassFilter::set_passband(double low_hz, double high_hz) {
  if (low_hz == config_.low_hz && high_hz == config_.high_hz) return;
  config_.low_hz = low_hz;
  config_.high_hz = high_hz;
  rebuild();
}

void BandPassFilter::set_taps(std::size_t n) {
  if (n == config_.num_taps) return;
  config_.num_taps = n;
  rebuild();
}

void BandPassFilter::set_sample_rate(std::uint32_t rate) {
  if (rate == config_.sample_rate) return;
  config_.sample_rate = rate;
  config_.num_taps = taps_for_rate(rate);
  rebuild();
}

void BandPassFilter::reset() {
  fir_->reset();
  clear_carry();
}

void BandPassFilter::clear_carry() noexcept { carry_ = {}; }

void BandPassFilter::process(std::span<Complex> samples) {
  if (samples.empty() || whole_band_) return;
  if (!carry_.on && samples.size() % config_.block_size == 0) {
    for (std::size_t off = 0; off < samples.size(); off += config_.block_size)
      fir_->process_block(samples.subspan(off, config_.block_size));
    return;
  }
  process_carried(samples);
}

void BandPassFilter::process_carried(std::span<Complex> samples) noexcept {
  const std::size_t b = config_.block_size;
  if (!carry_.on) {
    // A delay of B - 1 samples is the least that covers any remainder.
    carry_.on = true;
    carry_.in_count = 0;
    carry_.out_head = 0;
    carry_.out_count = b - 1;
    std::fill(carry_out_.get(), carry_out_.get() + 2 * b, Complex{});
  }
  const std::size_t cap = 2 * b;
  for (auto& s : samples) {
    carry_in_[carry_.in_count++] = s;
    if (carry_.in_count == b) {
      fir_->process_block(std::span<Complex>(carry_in_.get(), b));
      for (std::size_t k = 0; k < b; ++k) carry_out_[(carry_.out_head + carry_.out_count + k) % cap] = carry_in_[k];
      carry_.out_count += b;
      carry_.in_count = 0;
    }
    s = carry_out_[carry_.out_head];
    carry_.out_head = (carry_.out_head + 1) % cap;
    --carry_.out_count;
  }
}

}  // namespace tamrix::dsp
