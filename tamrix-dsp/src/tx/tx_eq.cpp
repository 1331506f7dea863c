#include "tamrix/dsp/tx/tx_eq.hpp"

namespace tamrix::dsp {

EQ::EQ(std::uint32_t sample_rate) : sample_rate_(sample_rate) { redesign(); }

void EQ::redesign() noexcept {
  const double fs = static_cast<double>(sample_rate_);
  low_ = design_peaking(kLowHz, fs, low_db_, 1.0);
  mid_ = design_peaking(kMidHz, fs, mid_db_, 1.0);
  high_ = design_peaking(kHighHz, fs, high_db_, 1.0);
}

void EQ::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  redesign();
}

void EQ::reset() {
  low_.reset();
  mid_.reset();
  high_.reset();
}

void EQ::set_gains(double low_db, double mid_db, double high_db) noexcept {
  low_db_ = low_db;
  mid_db_ = mid_db;
  high_db_ = high_db;
  redesign();
}

void EQ::process(std::span<Complex> block) {
  if (!enabled_) return;
  for (auto& x : block) x.real(high_.process(mid_.process(low_.process(x.real()))));
}

}  // namespace tamrix::dsp
