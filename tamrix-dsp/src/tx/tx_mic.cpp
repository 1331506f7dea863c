/*
 * Measures signal power, levels the microphone audio and detects speech, in three independent
 * stages. The power meter and the voice detector leave the samples as they are, while the
 * automatic gain scales them. Their time constants are in seconds and become per-sample
 * coefficients, so a new rate has to pass through set_sample_rate.
 */
#include "tamrix/dsp/tx/tx_mic.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

// --- TxPowerMeter ---

TxPowerMeter::TxPowerMeter(std::uint32_t sample_rate) { set_sample_rate(sample_rate); }

void TxPowerMeter::set_sample_rate(std::uint32_t rate) {
  coeffs_.mean = one_pole_coefficient(0.1, rate);
  coeffs_.peak = coeffs_.mean;
}

void TxPowerMeter::reset() { state_ = {}; }

void TxPowerMeter::process(std::span<std::complex<double>> block) {
  double m = 0.0;
  for (const auto& x : block) {
    const double p = x.real() * x.real() + x.imag() * x.imag();
    state_.mean_power = coeffs_.mean * p + (1.0 - coeffs_.mean) * state_.mean_power;
    if (p > m) m = p;
  }
  // Decay per block by the whole block length, so the time constant holds for any block size.
  const double decayed = state_.peak_power * std::pow(1.0 - coeffs_.peak, static_cast<double>(block.size()));
  // The block's loudest sample replaces the held peak once that has decayed below it. An empty
  // block gives m = 0 and an exponent of 0, so the peak stays.
  state_.peak_power = std::max(m, decayed);
}

// --- MicAutoGain ---

MicAutoGain::MicAutoGain(std::uint32_t sample_rate)
    : law_({.attack_s = 0.002, .release_s = 0.1, .down_s = 0.005, .up_s = 1.0},
           {.target = db_to_gain(-12.0), .max_gain = db_to_gain(30.0), .min_gain = 0.001, .gate = 0.01,
            .wanted_floor = 0.001},
           sample_rate) {}

void MicAutoGain::set_sample_rate(std::uint32_t rate) { law_.set_sample_rate(rate); }

void MicAutoGain::reset() { law_.reset(); }

void MicAutoGain::set_enabled(bool on) noexcept {
  enabled_ = on;
  // Dropping the adapted gain here means that switching on again starts afresh.
  if (!on) law_.reset();
}

void MicAutoGain::process(std::span<std::complex<double>> block) {
  if (!enabled_) return;
  // The audio is in the real part only.
  for (auto& x : block) x *= law_.step(std::fabs(x.real()));
}

// --- Vox ---

Vox::Vox(std::uint32_t sample_rate)
    : config_{.threshold = db_to_gain(-30.0), .hang_samples = static_cast<std::uint64_t>(0.5 * sample_rate)} {
  set_sample_rate(sample_rate);
}

void Vox::set_sample_rate(std::uint32_t rate) {
  coeffs_.attack = one_pole_coefficient(0.005, rate);
  coeffs_.release = one_pole_coefficient(0.05, rate);
}

void Vox::reset() { state_ = {}; }

void Vox::set_enabled(bool on) noexcept {
  config_.enabled = on;
  // Detection stops while off, so a key still held would otherwise never be released.
  if (!on) reset();
}

void Vox::detect(std::span<const std::complex<double>> samples) noexcept {
  for (const auto& x : samples) {
    const double a = std::fabs(x.real());
    state_.envelope = track(state_.envelope, a, coeffs_.attack, coeffs_.release);
    if (state_.envelope > config_.threshold) {
      state_.keyed = true;
      // Each sample above the threshold refills the hang, which bridges short pauses in speech.
      // With 24000 hang samples, half a second at 48 kHz, the key holds for 24000 samples below
      // the threshold and drops on the next.
      state_.hang_count = config_.hang_samples;
    } else if (state_.hang_count > 0) {
      --state_.hang_count;
    } else {
      state_.keyed = false;
    }
  }
}

void Vox::process(std::span<std::complex<double>> block) {
  if (config_.enabled) detect(block);
}

}  // namespace tamrix::dsp
