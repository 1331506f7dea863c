#include "tamrix/dsp/rx/agc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "primitives/kernels.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kEps = 2.220446049250313e-16;

//                                 attack  decay  hang
constexpr AgcTiming kNormal[5] = {{0.0, 0.0, 0.0},     // Fixed
                                  {2.0, 2.0, 0.75},    // Long
                                  {0.5, 0.5, 0.5},     // Slow
                                  {0.25, 0.25, 0.25},  // Medium
                                  {0.05, 0.05, 0.1}};  // Fast
constexpr AgcTiming kCw[5] = {{0.0, 0.0, 0.0},
                              {0.002, 1.0, 1.0},
                              {0.002, 0.75, 0.75},
                              {0.002, 0.5, 0.5},
                              {0.002, 0.25, 0.25}};
}  // namespace

const AgcTiming& agc_timing(AgcMode mode, bool cw) noexcept {
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(mode), 4);
  return cw ? kCw[i] : kNormal[i];
}

Agc::Agc(std::uint32_t sample_rate) : sample_rate_(static_cast<double>(sample_rate)) {
  apply_table();
  resize_lookahead();
}

void Agc::recompute_coefficients() noexcept {
  attack_coef_ = one_pole_from_samples(attack_samples_);
  release_coef_ = one_pole_from_samples(release_samples_);
  peak_decay_ = std::exp(-1.0 / std::max(release_samples_, 1.0));
}

void Agc::apply_table() noexcept {
  const AgcTiming& t = agc_timing(mode_, cw_);
  attack_samples_ = t.attack_s * sample_rate_;
  release_samples_ = t.decay_s * sample_rate_;
  hang_samples_ = saturating_cast<std::uint64_t>(t.hang_s * sample_rate_);
  recompute_coefficients();
}

void Agc::resize_lookahead() {
  const double n = std::round(lookahead_s_ * sample_rate_);
  const auto len = saturating_cast<std::size_t>(n);
  delay_line_.assign(len, Complex{});
  delay_index_ = 0;
  lookahead_step_ = len > 0 ? std::pow(10.0, -5.0 / static_cast<double>(len)) : 0.0;
}

void Agc::set_sample_rate(std::uint32_t rate) {
  const double r = static_cast<double>(rate);
  if (std::abs(r - sample_rate_) <= kEps) return;
  sample_rate_ = r;
  apply_table();
  resize_lookahead();
}

void Agc::select_timing_table(bool cw) {
  if (cw == cw_) return;
  cw_ = cw;
  apply_table();
  if (cw) {
    saved_lookahead_s_ = lookahead_s_;
    if (std::abs(lookahead_s_) < kEps) return;
    lookahead_s_ = 0.0;
    resize_lookahead();
  } else {
    const double l = clamp_total(saved_lookahead_s_, 0.0, 0.25);
    if (std::abs(l - lookahead_s_) < kEps) return;
    lookahead_s_ = saved_lookahead_s_ = l;
    resize_lookahead();
  }
}

void Agc::set_mode(AgcMode mode) noexcept {
  if (mode == AgcMode::Fixed && mode_ != AgcMode::Fixed) fixed_gain_ = std::max(gain_, 1.0);
  mode_ = mode;
  apply_table();
}

void Agc::set_decay_ms(double ms) noexcept {
  release_samples_ = ms / 1000.0 * sample_rate_;
  release_coef_ = one_pole_from_samples(release_samples_);
  peak_decay_ = std::exp(-1.0 / std::max(release_samples_, 1.0));
}

void Agc::set_target_db(double db) noexcept { target_ = db_to_gain(db); }

void Agc::set_fixed_gain_db(double db) noexcept { fixed_gain_ = db_to_gain(db); }

void Agc::set_lookahead_ms(double ms) {
  double x = clamp_total(ms / 1000.0, 0.0, 0.25);
  if (std::isnan(x)) x = 0.0;
  if (std::abs(x - lookahead_s_) < kEps) return;
  lookahead_s_ = x;
  if (!cw_) saved_lookahead_s_ = x;
  resize_lookahead();
}

void Agc::process(std::span<Complex> samples) {
  const std::size_t len = delay_line_.size();
  Complex* ring = delay_line_.data();

  if (mode_ == AgcMode::Fixed) {
    for (auto& x : samples) {
      Complex delayed = x;
      if (len > 0) {
        delayed = ring[delay_index_];
        ring[delay_index_] = x;
        if (++delay_index_ == len) delay_index_ = 0;
      }
      x = delayed * fixed_gain_;
    }
    return;
  }

  // The magnitudes first, in a loop that vectorises: the square roots then no longer queue
  // behind the per-sample division on the divider.
  if (magnitudes_.size() < samples.size()) magnitudes_.resize(samples.size());
  const double* mags = magnitudes_.data();
  detail::magnitudes(reinterpret_cast<const double*>(samples.data()), samples.size(), magnitudes_.data());
  // The state lives in locals through the loop: the delayed samples' stores could alias the
  // members, which would otherwise go to memory and back on every sample, lengthening each
  // recursion by a store-to-load forward.
  const double decay = peak_decay_, target = target_, max_gain = max_gain_, step = lookahead_step_;
  const double attack = attack_coef_, release = release_coef_, keep = 1.0 - release_coef_;
  const std::uint64_t hang_samples = hang_samples_;
  double peak = peak_, gain = gain_;
  std::uint64_t hang = hang_count_;
  std::size_t at = delay_index_;
  for (std::size_t j = 0; j < samples.size(); ++j) {
    Complex& x = samples[j];
    // As fmax(magnitude, decayed peak), in one max instruction on the recursion: a NaN
    // magnitude enters as -inf, so the decayed peak stays; a NaN decayed peak gives way to
    // the magnitude, and -inf in its place acts as NaN does below.
    const double mag = mags[j] == mags[j] ? mags[j] : -std::numeric_limits<double>::infinity();
    const double decayed = peak * decay;
    peak = decayed > mag ? decayed : mag;
    // std::min keeps its first argument when the second is NaN (a NaN target).
    const double wanted = peak > 1e-30 ? std::min(max_gain, target / peak) : max_gain;
    if (gain > wanted) {
      if (step > 0.0)
        gain = std::max(wanted, gain * step);
      else
        gain += (wanted - gain) * attack;
      hang = hang_samples;
    } else if (hang > 0) {
      --hang;
    } else {
      // gain + (wanted - gain) * release, with the product of the wanted gain off the recursion.
      gain = gain * keep + wanted * release;
      hang = 0;
    }
    gain = clamp_total(gain, 1e-10, max_gain);

    Complex delayed = x;
    if (len > 0) {
      delayed = ring[at];
      ring[at] = x;
      if (++at == len) at = 0;
    }
    x = Complex(delayed.real() * gain, delayed.imag() * gain);
  }
  peak_ = peak;
  gain_ = gain;
  hang_count_ = hang;
  delay_index_ = at;
}

}  // namespace tamrix::dsp
