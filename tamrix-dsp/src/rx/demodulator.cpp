#include "tamrix/dsp/rx/demodulator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/check.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kPi = std::numbers::pi;

double wrap_pi(double ph) noexcept {
  if (ph > kPi) return ph - kTwoPi;
  if (ph < -kPi) return ph + kTwoPi;
  return ph;
}

// 1 - 2*pi*f/fs clamped to 0.9..0.999999; 0.999 without a rate.
double dc_pole(double f, double fs) noexcept {
  if (!(fs > 0.0)) return 0.999;
  return clamp_total(1.0 - kTwoPi * f / fs, 0.9, 0.999999);
}

double fm_deemphasis_coefficient(Deemphasis d, double fs) noexcept {
  switch (d) {
    case Deemphasis::Us50: return one_pole_coefficient(50e-6, fs);
    case Deemphasis::Us75: return one_pole_coefficient(75e-6, fs);
    case Deemphasis::Off: break;
  }
  return 0.0;
}

double wfm_deemphasis_coefficient(std::uint8_t code, double fs) noexcept {
  if (code == wfm_deemphasis::kUs50) return one_pole_coefficient(50e-6, fs);
  if (code == wfm_deemphasis::kUs75) return one_pole_coefficient(75e-6, fs);
  return 0.0;
}

Mode checked_mode(Mode m) {
  TAMRIX_CHECK(types::is_known_mode(m), "demodulator mode must be one of the fourteen modes (0..13)");
  return m;
}

// High-pass above the voice band at max(min(0.45 fs, 4500), 1) Hz, Q 1/sqrt(2), state zero.
Biquad noise_highpass(double fs) noexcept {
  const double fc = std::max(std::min(0.45 * fs, 4500.0), 1.0);
  const double w = kTwoPi * fc / fs;
  const double alpha = std::sin(w) / 1.4142135623730951;
  const double a0 = 1.0 + alpha;
  Biquad b;
  b.b0 = b.b2 = (1.0 + std::cos(w)) / 2.0 / a0;
  b.b1 = -(1.0 + std::cos(w)) / a0;
  b.a1 = -2.0 * std::cos(w) / a0;
  b.a2 = (1.0 - alpha) / a0;
  return b;
}

double bfo_for_mode(Mode m) noexcept {
  if (m == Mode::CWL) return -600.0;
  if (m == Mode::CWU) return 600.0;
  return 0.0;
}
}  // namespace

Demodulator::Demodulator(Mode m, std::uint32_t sample_rate)
    : mode_(checked_mode(m)),
      sample_rate_(sample_rate),
      bfo_hz_(bfo_for_mode(m)),
      fm_audio_(design_blackman_lowpass(63, 3600.0, static_cast<double>(sample_rate))),
      wfm_sum_fir_(std::vector<double>{0.0}),
      wfm_diff_fir_(std::vector<double>{0.0}) {
  const double fs = static_cast<double>(sample_rate);
  bfo_increment_ = sample_rate == 0 ? 0.0 : bfo_hz_ * kTwoPi / fs;
  fm_dc_pole_ = sam_dc_pole_ = dc_pole(20.0, fs);
  fm_noise_hp_ = noise_highpass(fs);
  const double r = std::max(fs, 1.0);
  const double wn = kTwoPi * 100.0 / r;
  pll_phase_gain_ = 1.414 * wn;
  pll_freq_gain_ = wn * wn;
  pll_freq_limit_ = kTwoPi * 1000.0 / r;
  configure_wfm(fs);
}

void Demodulator::configure_wfm(double f) {
  wfm_rate_ = f;
  wfm_gain_ = f / 471238.89803846896;
  wfm_dc_pole_ = f > 0.0 ? clamp_total(1.0 - kTwoPi * 5.0 / f, 0.9, 0.999999) : 0.999;
  const double q = 125.66370614359172 / f;
  pilot_phase_gain_ = 1.414 * q;
  pilot_freq_gain_ = q * q;
  pilot_freq_limit_ = 628.3185307179587 / f;
  pilot_nominal_ = 119380.52083641214 / f;
  pilot_iq_coef_ = 1.0 - std::exp(-942.4777960769379 / f);
  pilot_level_coef_ = 1.0 - std::exp(-94.24777960769379 / f);
  detector_attack_ = one_pole_coefficient(0.05, f);
  detector_release_ = one_pole_coefficient(0.2, f);
  blend_coef_ = one_pole_coefficient(0.2, f);
  wfm_sum_fir_ = RealFir(design_blackman_lowpass(181, 15000.0, f));
  wfm_diff_fir_ = RealFir(design_blackman_lowpass(181, 15000.0, f));
  wfm_deemph_coef_ = wfm_deemphasis_coefficient(wfm_deemph_code_, f);
}

void Demodulator::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  configure_rate_dependent();
}

void Demodulator::configure_rate_dependent() {
  const double fs = static_cast<double>(sample_rate_);
  bfo_increment_ = sample_rate_ == 0 ? 0.0 : bfo_hz_ * kTwoPi / fs;
  bfo_phase_ = 0.0;
  configure_wfm(fs);
  const double r = std::max(fs, 1.0);
  const double wn = kTwoPi * 100.0 / r;
  pll_phase_gain_ = 1.414 * wn;
  pll_freq_gain_ = wn * wn;
  pll_freq_limit_ = kTwoPi * 1000.0 / r;
  fm_dc_pole_ = sam_dc_pole_ = dc_pole(20.0, fs);
  // The noise high-pass depends on the rate as well; keep it matched to the new one.
  fm_noise_hp_ = noise_highpass(fs);
  fm_audio_ = RealFir(design_blackman_lowpass(63, 3600.0, fs));
  fm_deemph_coef_ = fm_deemphasis_coefficient(fm_deemph_, fs);
  fm_deemph_state_ = 0.0;
}

void Demodulator::set_bfo_hz(double hz) noexcept {
  bfo_hz_ = hz;
  bfo_increment_ = sample_rate_ == 0 ? 0.0 : hz * kTwoPi / static_cast<double>(sample_rate_);
}

void Demodulator::set_fm_deemphasis(Deemphasis d) noexcept {
  if (d != fm_deemph_) fm_deemph_state_ = 0.0;
  fm_deemph_ = d;
  fm_deemph_coef_ = fm_deemphasis_coefficient(d, static_cast<double>(sample_rate_));
}

void Demodulator::set_wfm_deemphasis(std::uint8_t code) noexcept {
  if (code != wfm_deemph_code_) wfm_sum_state_ = wfm_diff_state_ = 0.0;
  wfm_deemph_code_ = code;
  wfm_deemph_coef_ = wfm_deemphasis_coefficient(code, wfm_rate_);
}

void Demodulator::process(std::span<Complex> s) {
  switch (mode_) {
    case Mode::LSB:
    case Mode::USB:
    case Mode::DSB:
    case Mode::DIGL:
    case Mode::DIGU:
      for (auto& x : s) x = Complex(x.real(), 0.0);
      break;
    case Mode::CWL:
    case Mode::CWU: process_cw(s); break;
    case Mode::AM:
    case Mode::DRM:
      for (auto& x : s) x = Complex(std::hypot(x.real(), x.imag()), 0.0);
      break;
    case Mode::SPEC: break;
    case Mode::TUNE: std::fill(s.begin(), s.end(), Complex{}); break;
    case Mode::FM: process_fm(s); break;
    case Mode::SAM: process_sam(s); break;
    case Mode::WFM: process_wfm(s); break;
    default: break;
  }
}

void Demodulator::process_cw(std::span<Complex> s) noexcept {
  double ph = bfo_phase_;
  for (auto& x : s) {
    const double sn = std::sin(ph), cs = std::cos(ph);
    x = Complex(cs * x.real() - sn * x.imag(), 0.0);
    ph = wrap_pi(ph + bfo_increment_);
  }
  bfo_phase_ = ph;
}

void Demodulator::process_fm(std::span<Complex> s) noexcept {
  if (s.empty()) return;
  const double scale = static_cast<double>(sample_rate_) / (kTwoPi * 5000.0);
  double noise = 0.0, signal = 0.0;
  for (auto& x : s) {
    const double phi = std::atan2(x.imag(), x.real());
    double d = wrap_pi(phi - fm_prev_phase_);
    fm_prev_phase_ = phi;
    d *= scale;
    const double t = fm_dc_pole_ * fm_dc_prev_out_ + (d - fm_dc_prev_in_);
    fm_dc_prev_in_ = d;
    fm_dc_prev_out_ = t;
    const double y = fm_noise_hp_.process(t);
    x = Complex(fm_audio_.step(t), 0.0);
    noise += y * y;
    signal += t * t;
  }
  const double n = static_cast<double>(s.size());
  noise_rms_ += 0.3 * (std::sqrt(noise / n) - noise_rms_);
  signal_rms_ += 0.3 * (std::sqrt(signal / n) - signal_rms_);
  if (fm_deemph_coef_ > 0.0) {
    for (auto& x : s) {
      fm_deemph_state_ += (x.real() - fm_deemph_state_) * fm_deemph_coef_;
      x = Complex(fm_deemph_state_, 0.0);
    }
  }
}

void Demodulator::process_sam(std::span<Complex> s) noexcept {
  for (auto& x : s) {
    const double sn = std::sin(pll_phase_), cs = std::cos(pll_phase_);
    const double i = x.real() * cs + x.imag() * sn;
    const double q = x.imag() * cs - x.real() * sn;
    const double e = std::atan2(q, std::abs(i));
    pll_freq_ = clamp_total(pll_freq_ + e * pll_freq_gain_, -pll_freq_limit_, pll_freq_limit_);
    pll_phase_ = wrap_pi(pll_phase_ + e * pll_phase_gain_ + pll_freq_);
    const double out = sam_dc_pole_ * sam_dc_prev_out_ + (i - sam_dc_prev_in_);
    sam_dc_prev_in_ = i;
    sam_dc_prev_out_ = out;
    x = Complex(out, 0.0);
  }
}

std::size_t Demodulator::process_wfm(std::span<Complex> s) noexcept {
  std::size_t out = 0;
  for (std::size_t n = 0; n < s.size(); ++n) {
    const Complex x = s[n];
    // 1. discriminator and DC blocker
    const double phi = std::atan2(x.imag(), x.real());
    const double d = wrap_pi(phi - wfm_prev_phase_) * wfm_gain_;
    wfm_prev_phase_ = phi;
    const double xd = wfm_dc_pole_ * wfm_dc_prev_out_ + (d - wfm_dc_prev_in_);
    wfm_dc_prev_in_ = d;
    wfm_dc_prev_out_ = xd;

    // 2.-3. pilot loop (the phase before its update serves the subcarrier below)
    const double theta = pilot_phase_;
    const double sn = std::sin(theta), cs = std::cos(theta);
    const double pi_ = xd * cs, pq = -xd * sn;
    pilot_i_ += (pi_ - pilot_i_) * pilot_iq_coef_;
    pilot_q_ += (pq - pilot_q_) * pilot_iq_coef_;
    const double e = std::atan2(pilot_q_, pilot_i_);
    pilot_freq_ = clamp_total(pilot_freq_ + e * pilot_freq_gain_, -pilot_freq_limit_, pilot_freq_limit_);
    pilot_phase_ = wrap_pi(pilot_phase_ + e * pilot_phase_gain_ + (pilot_nominal_ + pilot_freq_));

    // 4.-6. pilot level, stereo detector with hysteresis, blend
    pilot_level_ += (pi_ - pilot_level_) * pilot_level_coef_;
    const double threshold = stereo_detected_ ? 0.011 : 0.0175;
    const double target = pilot_level_ > threshold ? 1.0 : 0.0;
    detector_ += (target - detector_) * (target == 1.0 ? detector_attack_ : detector_release_);
    stereo_detected_ = detector_ > 0.5;
    const double blend_target = stereo_detected_ ? clamp_total((pilot_level_ - 0.011) / 0.024, 0.0, 1.0) : 0.0;
    blend_ += (blend_target - blend_) * blend_coef_;

    // 7.-8. sum and difference (38 kHz subcarrier at twice the pilot phase), de-emphasis
    double sum = xd;
    double diff = -4.0 * sn * cs * xd;
    if (wfm_deemph_coef_ > 0.0) {
      wfm_sum_state_ += (sum - wfm_sum_state_) * wfm_deemph_coef_;
      wfm_diff_state_ += (diff - wfm_diff_state_) * wfm_deemph_coef_;
      sum = wfm_sum_state_;
      diff = wfm_diff_state_;
    }

    // 9. both low-passes on every input, one output per four
    const double fs = wfm_sum_fir_.step(sum);
    const double fd = wfm_diff_fir_.step(diff);
    if (++wfm_count_ == 4) {
      wfm_count_ = 0;
      s[out++] = Complex(fs, fd * blend_);
    }
  }
  return out;
}

}  // namespace tamrix::dsp
