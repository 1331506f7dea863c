/*
 * Shapes the real part of each sample with three peaking filters in series, low, mid and high, and
 * leaves the imaginary part alone. Gains and rate are held in config_, from which all three
 * filters are redesigned whenever either is set.
 */
#include "tamrix/dsp/tx/tx_eq.hpp"

namespace tamrix::dsp {

EQ::EQ(std::uint32_t sample_rate) : config_{.sample_rate = sample_rate} { redesign(); }

void EQ::redesign() noexcept {
  const double fs = static_cast<double>(config_.sample_rate);
  low_ = design_peaking(kLowHz, fs, config_.low_db, 1.0);
  mid_ = design_peaking(kMidHz, fs, config_.mid_db, 1.0);
  high_ = design_peaking(kHighHz, fs, config_.high_db, 1.0);
}

void EQ::set_sample_rate(std::uint32_t rate) {
  config_.sample_rate = rate;
  redesign();
}

void EQ::reset() {
  low_.reset();
  mid_.reset();
  high_.reset();
}

void EQ::set_gains(double low_db, double mid_db, double high_db) noexcept {
  config_.low_db = low_db;
  config_.mid_db = mid_db;
  config_.high_db = high_db;
  redesign();
}

// While disabled, the block passes unchanged and the filters' memory stands still.
void EQ::process(std::span<Complex> block) {
  if (!config_.enabled) return;
  for (auto& x : block) x.real(high_.process(mid_.process(low_.process(x.real()))));
}

}  // namespace tamrix::dsp
