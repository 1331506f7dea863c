#include "tamrix/dsp/rx/ddc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kPi = std::numbers::pi;
}

// ---- half-band stage

HalfbandDecimator::HalfbandDecimator() {
  // 4-term Blackman-Harris over 30 intervals.
  auto bh = [](double n) {
    return 0.35875 - 0.48829 * std::cos(2.0 * kPi * n / 30.0) + 0.14128 * std::cos(4.0 * kPi * n / 30.0) -
           0.01168 * std::cos(6.0 * kPi * n / 30.0);
  };
  double sum_side = 0.0;
  for (std::size_t i = 0; i < side_.size(); ++i) {
    const double k = static_cast<double>(2 * i + 1);
    const double sign = (i % 2 == 0) ? 1.0 : -1.0;
    side_[i] = sign / (kPi * k) * bh(15.0 + k);
    sum_side += side_[i];
  }
  const double s = 0.5 + 2.0 * sum_side;
  if (std::abs(s) > 1e-12) {
    for (auto& c : side_) c /= s;
    center_ = 0.5 / s;
  } else {
    center_ = 0.5;
  }
}

std::optional<Complex> HalfbandDecimator::push(Complex x) noexcept {
  history_[w_] = x;
  history_[w_ + kLength] = x;
  if (++w_ == kLength) w_ = 0;
  const unsigned was = phase_;
  phase_ ^= 1u;
  if (was == 0) return std::nullopt;
  // The last 31 samples run from the oldest at w_; the middle one is 15 further on.
  const Complex* c = history_.data() + w_ + 15;
  double re = center_ * c[0].real(), im = center_ * c[0].imag();
  for (std::size_t i = 0; i < side_.size(); ++i) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(2 * i + 1);
    re += side_[i] * (c[-k].real() + c[k].real());
    im += side_[i] * (c[-k].imag() + c[k].imag());
  }
  return Complex(re, im);
}

// ---- FIR decimator

FirDecimator::FirDecimator(std::size_t factor, double output_rate) : factor_(factor) {
  const double r = static_cast<double>(factor);
  double want = std::ceil(5.5 * r / (1.0 / 6.0));
  if (want < 16.0) want = 15.0;
  if (want > 2047.0) want = 2047.0;
  const std::size_t n = static_cast<std::size_t>(want) | 1u;

  const double fc = (5.0 / 12.0 * output_rate) / (0.5 * r * output_rate);
  const double m = static_cast<double>(n - 1) / 2.0;
  taps_.resize(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i) - m;
    const double s = std::abs(d) < 1e-12 ? fc : std::sin(kPi * fc * d) / (kPi * d);
    const double fi = static_cast<double>(i), l = static_cast<double>(n - 1);
    const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * fi / l) + 0.08 * std::cos(4.0 * kPi * fi / l);
    taps_[i] = w * s;
    sum += taps_[i];
  }
  if (std::abs(sum) > 1e-12)
    for (auto& t : taps_) t /= sum;
  history_.assign(2 * n, Complex{});
}

std::optional<Complex> FirDecimator::push(Complex x) noexcept {
  const std::size_t n = taps_.size();
  history_[w_] = x;
  history_[w_ + n] = x;
  if (++w_ == n) w_ = 0;
  if (++count_ < factor_) return std::nullopt;
  count_ = 0;
  // Newest sample at w_ + n - 1; tap i weights the sample i steps older.
  const double* h = reinterpret_cast<const double*>(history_.data() + w_ + n - 1);
  const double* t = taps_.data();
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t o = -2 * static_cast<std::ptrdiff_t>(i);
    re += t[i] * h[o];
    im += t[i] * h[o + 1];
  }
  return Complex(re, im);
}

// ---- cascade

Ddc::Ddc(double input_rate, double output_rate) : input_rate_(input_rate), output_rate_(input_rate) {
  if (!(std::isfinite(input_rate) && input_rate > 0.0) || !(output_rate > 0.0)) return;

  factor_ = saturating_cast<std::uint64_t>(std::round(input_rate / output_rate));
  if (factor_ == 0) factor_ = 1;

  std::uint64_t remainder = factor_;
  if (factor_ % 2 == 0 && factor_ >= 4) {
    while (remainder % 2 == 0 && remainder > 2) {
      stages_.emplace_back();
      remainder /= 2;
    }
  }
  output_rate_ = input_rate_ / static_cast<double>(factor_);
  if (remainder >= 2) fir_.emplace(static_cast<std::size_t>(remainder), output_rate_);
}

std::optional<Complex> Ddc::push(Complex x) noexcept {
  for (auto& stage : stages_) {
    const auto y = stage.push(x);
    if (!y) return std::nullopt;
    x = *y;
  }
  if (fir_) return fir_->push(x);
  return x;
}

std::size_t Ddc::process(std::span<const Complex> in, std::span<Complex> out) noexcept {
  std::size_t produced = 0;
  for (const Complex x : in) {
    if (const auto y = push(x)) out[produced++] = *y;
  }
  return produced;
}

}  // namespace tamrix::dsp
