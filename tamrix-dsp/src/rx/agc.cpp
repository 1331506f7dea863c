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

Agc::Agc(std::uint32_t sample_rate) : config_{.sample_rate = static_cast<double>(sample_rate)} {
  apply_table();
  resize_lookahead();
}

void Agc::recompute_coefficients() noexcept {
  coeffs_.attack = one_pole_from_samples(coeffs_.attack_samples);
  coeffs_.release = one_pole_from_samples(coeffs_.release_samples);
  coeffs_.peak_decay = std::exp(-1.0 / std::max(coeffs_.release_samples, 1.0));
}

void Agc::apply_table() noexcept {
  const AgcTiming& t = agc_timing(config_.mode, config_.cw);
  coeffs_.attack_samples = t.attack_s * config_.sample_rate;
  coeffs_.release_samples = t.decay_s * config_.sample_rate;
  coeffs_.hang_samples = saturating_cast<std::uint64_t>(t.hang_s * config_.sample_rate);
  recompute_coefficients();
}

void Agc::resize_lookahead() {
  const double n = std::round(config_.lookahead_s * config_.sample_rate);
  const auto len = saturating_cast<std::size_t>(n);
  delay_line_.assign(len, Complex{});
  state_.delay_index = 0;
  coeffs_.lookahead_step = len > 0 ? std::pow(10.0, -5.0 / static_cast<double>(len)) : 0.0;
}

void Agc::reset() {
  state_ = {};
  std::fill(delay_line_.begin(), delay_line_.end(), Complex{});
}

void Agc::set_sample_rate(std::uint32_t rate) {
  const double r = static_cast<double>(rate);
  if (std::abs(r - config_.sample_rate) <= kEps) return;
  config_.sample_rate = r;
  apply_table();
  resize_lookahead();
}

void Agc::select_timing_table(bool cw) {
  if (cw == config_.cw) return;
  config_.cw = cw;
  apply_table();
  if (cw) {
    config_.saved_lookahead_s = config_.lookahead_s;
    if (std::abs(config_.lookahead_s) < kEps) return;
    config_.lookahead_s = 0.0;
    resize_lookahead();
  } else {
    const double l = clamp_total(config_.saved_lookahead_s, 0.0, 0.25);
    if (std::abs(l - config_.lookahead_s) < kEps) return;
    config_.lookahead_s = config_.saved_lookahead_s = l;
    resize_lookahead();
  }
}

void Agc::set_mode(AgcMode mode) noexcept {
  if (mode == AgcMode::Fixed && config_.mode != AgcMode::Fixed) config_.fixed_gain = std::max(state_.gain, 1.0);
  config_.mode = mode;
  apply_table();
}

void Agc::set_decay_ms(double ms) noexcept {
  coeffs_.release_samples = ms / 1000.0 * config_.sample_rate;
  coeffs_.release = one_pole_from_samples(coeffs_.release_samples);
  coeffs_.peak_decay = std::exp(-1.0 / std::max(coeffs_.release_samples, 1.0));
}

void Agc::set_target_db(double db) noexcept { config_.target = db_to_gain(db); }

void Agc::set_fixed_gain_db(double db) noexcept { config_.fixed_gain = db_to_gain(db); }

void Agc::set_lookahead_ms(double ms) {
  double x = clamp_total(ms / 1000.0, 0.0, 0.25);
  if (std::isnan(x)) x = 0.0;
  if (std::abs(x - config_.lookahead_s) < kEps) return;
  config_.lookahead_s = x;
  if (!config_.cw) config_.saved_lookahead_s = x;
  resize_lookahead();
}

void Agc::process_fixed(std::span<Complex> samples) noexcept {
  const std::size_t len = delay_line_.size();
  Complex* ring = delay_line_.data();
  for (auto& x : samples) {
    Complex delayed = x;
    if (len > 0) {
      delayed = ring[state_.delay_index];
      ring[state_.delay_index] = x;
      if (++state_.delay_index == len) state_.delay_index = 0;
    }
    x = delayed * config_.fixed_gain;
  }
}

void Agc::process(std::span<Complex> samples) {
  if (config_.mode == AgcMode::Fixed) {
    process_fixed(samples);
    return;
  }
  const std::size_t n = samples.size();
  // The squared magnitudes first, in a loop that vectorises. Most samples only ask whether the
  // decayed peak stays above the magnitude, which the squares answer; the square root (slow on
  // the divider) is taken only for the few where they cannot tell.
  if (squares_.size() < 2 * n) squares_.resize(2 * n);
  const double* squares = squares_.data();
  const double* above = squares_.data() + n;
  detail::squared_magnitudes(reinterpret_cast<const double*>(samples.data()), n, squares_.data(),
                             squares_.data() + n);
  // The state lives in locals through the loop: the delayed samples' stores could alias the
  // members, which would otherwise go to memory and back on every sample, lengthening each
  // recursion by a store-to-load forward.
  const double decay = coeffs_.peak_decay, step = coeffs_.lookahead_step;
  const double target = config_.target, max_gain = config_.max_gain;
  const double attack = coeffs_.attack, release = coeffs_.release, keep = 1.0 - coeffs_.release;
  const std::uint64_t hang_samples = coeffs_.hang_samples;
  // While the hang holds, a sample only asks whether the gain must fall: gain > target / peak.
  // Where gain * peak lies clearly below the target it cannot (rounding is monotone, so
  // gain <= target / peak exactly gives gain <= the rounded quotient), and the gain stands
  // without a division (clamping it again would change nothing). Off for a target so small
  // that the margin would not hold.
  const double sure_below = target >= 1e-300 ? target * (1.0 - 0x1p-20) : -std::numeric_limits<double>::infinity();
  double peak = state_.peak, gain = state_.gain;
  std::uint64_t hang = state_.hang_count;
  const std::size_t len = delay_line_.size();
  Complex* ring = delay_line_.data();
  std::size_t at = state_.delay_index;
  const auto out = [&](std::size_t j) {
    Complex& x = samples[j];
    Complex delayed = x;
    if (len > 0) {
      delayed = ring[at];
      ring[at] = x;
      if (++at == len) at = 0;
    }
    x = Complex(delayed.real() * gain, delayed.imag() * gain);
  };
  for (std::size_t j = 0; j < n; ++j) {
    // As fmax(magnitude, decayed peak): a NaN magnitude enters as -inf, so the decayed peak
    // stays; a NaN decayed peak gives way to the magnitude, and -inf in its place acts as NaN
    // does below. A branch, not a max: a new peak is rare, and the envelope's recursion is
    // then one multiplication a sample. The peak is never negative, so a decayed peak whose
    // square clears the bound lies above the magnitude; else the magnitude decides, and where
    // it equals the decayed peak it is the same value.
    const double decayed = peak * decay;
    if (decayed * decayed > above[j]) [[likely]] {
      peak = decayed;
    } else {
      asm volatile("");  // keeps the branch from becoming a max on the recursion
      const double mag = __builtin_sqrt(squares[j]);
      constexpr double kNone = -std::numeric_limits<double>::infinity();
      peak = decayed > mag ? decayed : mag == mag ? mag : decayed > kNone ? decayed : kNone;
    }
    if (hang > 0 && gain * peak < sure_below) [[likely]] {
      --hang;
      out(j);
      continue;
    }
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
    // clamp_total, with the common case (within the bounds) a branch off the recursion.
    if (!(1e-10 < gain && gain <= max_gain)) [[unlikely]] {
      asm volatile("");
      gain = clamp_total(gain, 1e-10, max_gain);
    }
    out(j);
  }
  state_.peak = peak;
  state_.gain = gain;
  state_.hang_count = hang;
  state_.delay_index = at;
}

}  // namespace tamrix::dsp
