#include "tamrix/dsp/tx/compressor.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

Compressor::Compressor(std::uint32_t sample_rate)
    : threshold_(db_to_gain(-10.0)), makeup_(db_to_gain(10.0)) {
  set_sample_rate(sample_rate);
}

void Compressor::set_sample_rate(std::uint32_t rate) {
  attack_coef_ = one_pole_coefficient(0.002, rate);
  release_coef_ = one_pole_coefficient(0.05, rate);
}

void Compressor::reset() {
  gain_ = 1.0;
  stats_.reset();
}

void Compressor::set_enabled(bool on) noexcept {
  enabled_ = on;
  if (!on) gain_ = 1.0;
}

void Compressor::set_threshold_db(double db) noexcept {
  threshold_ = db_to_gain(db);
  threshold_db_ = db;
  makeup_ = db_to_gain(-db);
}

void Compressor::set_ratio(double ratio) noexcept {
  ratio_ = std::fmax(ratio, 1.0);  // a NaN ratio also means no compression
  makeup_ = db_to_gain(-threshold_db_);
}

void Compressor::process(std::span<std::complex<double>> block) {
  if (!enabled_) return;
  const double threshold_log = 20.0 * std::log10(threshold_);
  for (auto& x : block) {
    const double v = std::abs(x);
    double w = 1.0;
    if (v > threshold_) {
      const double v_log = 20.0 * std::log10(v);
      w = std::pow(10.0, ((20.0 * std::log10(v / threshold_)) / ratio_ + threshold_log - v_log) / 20.0);
    }
    gain_ += (w - gain_) * (w < gain_ ? attack_coef_ : release_coef_);
    gain_ = clamp_total(gain_, 0.001, 1.0);
    stats_.update(gain_);
    x *= gain_ * makeup_;
  }
}

}  // namespace tamrix::dsp
