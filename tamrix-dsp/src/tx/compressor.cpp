/*
 * Compresses audio above a threshold and adds fixed makeup gain. Each sample's magnitude gives a
 * wanted gain, which is smoothed into the running gain and then applied together with the makeup.
 */
#include "tamrix/dsp/tx/compressor.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/tx/slow_gain.hpp"

namespace tamrix::dsp {

Compressor::Compressor(std::uint32_t sample_rate)
    : config_{.threshold = db_to_gain(-10.0), .makeup = db_to_gain(10.0)} {
  set_sample_rate(sample_rate);
}

void Compressor::set_sample_rate(std::uint32_t rate) {
  coeffs_.attack = one_pole_coefficient(0.002, rate);
  coeffs_.release = one_pole_coefficient(0.05, rate);
}

void Compressor::reset() { state_ = {}; }

void Compressor::set_enabled(bool on) noexcept {
  config_.enabled = on;
  if (!on) state_.gain = 1.0;
}

void Compressor::set_threshold_db(double db) noexcept {
  config_.threshold = db_to_gain(db);
  config_.threshold_db = db;
  // Makeup mirrors the threshold, so a steady signal right at the threshold comes out at 0 dB.
  config_.makeup = db_to_gain(-db);
}

void Compressor::set_ratio(double ratio) noexcept {
  config_.ratio = std::fmax(ratio, 1.0);  // a NaN ratio also means no compression
  config_.makeup = db_to_gain(-config_.threshold_db);
}

void Compressor::process(std::span<std::complex<double>> block) {
  if (!config_.enabled) return;
  const double threshold_log = gain_to_db(config_.threshold);
  for (auto& x : block) {
    const double v = std::abs(x);
    double w = 1.0;
    if (v > config_.threshold) {
      const double v_log = gain_to_db(v);
      // With a threshold of -10 dB and ratio 4, a sample at -2 dB is 8 dB over; 2 dB of that
      // remain, so the output aims at -8 dB and w is -6 dB, before makeup.
      w = db_to_gain(gain_to_db(v / config_.threshold) / config_.ratio + threshold_log - v_log);
    }
    state_.gain = track(state_.gain, w, coeffs_.release, coeffs_.attack);
    state_.gain = clamp_total(state_.gain, 0.001, 1.0);
    state_.stats.update(state_.gain);
    x *= state_.gain * config_.makeup;
  }
}

}  // namespace tamrix::dsp
