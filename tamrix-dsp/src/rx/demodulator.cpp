/*
 * Demodulates blocks of complex samples in place, with the mode fixed at construction choosing the
 * method. Settings go into config_, from which the rate-dependent coefficients and filters are
 * derived; the process methods read these and carry phases, loop values and levels in state_ from
 * block to block, so consecutive blocks join without a seam. A rate change must go through
 * configure_rate_dependent, since nearly every coefficient scales with the rate. Wide FM differs
 * from the other paths: it returns one sample per four inputs, with the sum in the real part and
 * the blended difference in the imaginary part.
 */
#include "tamrix/dsp/rx/demodulator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "primitives/kernels.hpp"
#include "tamrix/base/check.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kPi = std::numbers::pi;

// Corrects by one turn at most, so the input must lie within three pi either way. The difference
// of two atan2 results stays within two pi; an oscillator may advance by up to one turn per
// sample.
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

// Returns 0 for Off, which the process methods take as the signal to skip the filter.
double deemphasis_coefficient(Deemphasis d, double fs) noexcept {
  switch (d) {
    case Deemphasis::Us50: return one_pole_coefficient(50e-6, fs);
    case Deemphasis::Us75: return one_pole_coefficient(75e-6, fs);
    case Deemphasis::Off: break;
  }
  return 0.0;
}

Mode checked_mode(Mode m) {
  TAMRIX_CHECK(types::is_known_mode(m), "demodulator mode must be one of the fourteen modes (0..13)");
  return m;
}

// High-pass above the voice band at max(min(0.45 fs, 4500), 1) Hz, Q 1/sqrt(2), state zero.
Biquad noise_highpass(double fs) noexcept {
  // The 0.45 factor keeps the corner below half the rate: 8 kHz gives 3600 Hz, while 48 kHz gives
  // the full 4500 Hz.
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
    : config_{.mode = checked_mode(m), .sample_rate = sample_rate, .bfo_hz = bfo_for_mode(m)} {
  configure_rate_dependent();
}

// Clears history only; settings and coefficients stay. The filters hold their own history outside
// state_, so each is reset separately.
void Demodulator::reset() {
  state_ = {};
  filters_.fm_noise_hp.reset();
  filters_.fm_audio.reset();
  filters_.wfm_sum_fir.reset();
  filters_.wfm_diff_fir.reset();
}

void Demodulator::configure_wfm(double f) {
  coeffs_.wfm_rate = f;
  // The divisor is 2 pi times 75000, so a steady 75 kHz offset gives a discriminator output of 1.0
  // at whatever rate is set.
  coeffs_.wfm_gain = f / 471238.89803846896;
  coeffs_.wfm_dc_pole = f > 0.0 ? clamp_total(1.0 - kTwoPi * 5.0 / f, 0.9, 0.999999) : 0.999;
  // Loop bandwidth term, 2 pi times 20 Hz per sample. The gains 1.414 q and q squared make a
  // second-order loop with damping near 0.707, so changing one without the other alters the
  // damping.
  const double q = 125.66370614359172 / f;
  coeffs_.pilot_phase_gain = 1.414 * q;
  coeffs_.pilot_freq_gain = q * q;
  coeffs_.pilot_freq_limit = 628.3185307179587 / f;
  // Phase advance of the 19 kHz pilot per sample; the loop's frequency term is only an offset from
  // it, limited to 100 Hz either way.
  coeffs_.pilot_nominal = 119380.52083641214 / f;
  coeffs_.pilot_iq_coef = 1.0 - std::exp(-942.4777960769379 / f);
  coeffs_.pilot_level_coef = 1.0 - std::exp(-94.24777960769379 / f);
  coeffs_.detector_attack = one_pole_coefficient(0.05, f);
  coeffs_.detector_release = one_pole_coefficient(0.2, f);
  coeffs_.blend_coef = one_pole_coefficient(0.2, f);
  filters_.wfm_sum_fir = RealFir(design_blackman_lowpass(181, 15000.0, f));
  // Same design as the sum filter, so both channels get equal delay and stay aligned for the left
  // and right matrix.
  filters_.wfm_diff_fir = RealFir(design_blackman_lowpass(181, 15000.0, f));
  coeffs_.wfm_deemph_coef = deemphasis_coefficient(config_.wfm_deemph, f);
  // The phase step over one sample is the multiplex averaged across that sample: a sinc
  // response that leaves the 38 kHz subcarrier 6 % low at 192 kHz (the sum below 15 kHz loses
  // under 1 %). Lifting the difference by that factor gives both channels one gain at every
  // audio frequency (to second order); without it they bleed into each other at about 28 dB.
  const double x = f > 0.0 ? kPi * 38000.0 / f : 0.0;
  // At 192 kHz x is about 0.622 and the scale about -4.27. The -4 times sin times cos equals -2
  // sin of twice the phase: the loop locks to the pilot as a cosine, which puts the subcarrier in
  // opposite sign, and the 2 makes up for the half lost in mixing.
  coeffs_.diff_scale = x > 0.0 && x < 0.5 * kPi ? -4.0 * x / std::sin(x) : -4.0;
}

void Demodulator::set_sample_rate(std::uint32_t rate) {
  config_.sample_rate = rate;
  configure_rate_dependent();
}

// Replaces the filters, so their history starts afresh, and zeroes the BFO phase and FM
// de-emphasis. The SAM and pilot loop values carry over; reset clears those.
void Demodulator::configure_rate_dependent() {
  const double fs = static_cast<double>(config_.sample_rate);
  coeffs_.bfo_increment = config_.sample_rate == 0 ? 0.0 : config_.bfo_hz * kTwoPi / fs;
  state_.bfo_phase = 0.0;
  configure_wfm(fs);
  const double r = std::max(fs, 1.0);
  const double wn = kTwoPi * 100.0 / r;
  coeffs_.sam_phase_gain = 1.414 * wn;
  coeffs_.sam_freq_gain = wn * wn;
  coeffs_.sam_freq_limit = kTwoPi * 1000.0 / r;
  coeffs_.fm_dc_pole = coeffs_.sam_dc_pole = dc_pole(20.0, fs);
  // The noise high-pass depends on the rate as well; keep it matched to the new one.
  filters_.fm_noise_hp = noise_highpass(fs);
  filters_.fm_audio = RealFir(design_blackman_lowpass(63, 3600.0, fs));
  coeffs_.fm_deemph_coef = deemphasis_coefficient(config_.fm_deemph, fs);
  state_.fm_deemph_state = 0.0;
}

// Leaves the oscillator phase alone, so retuning causes no phase jump.
void Demodulator::set_bfo_hz(double hz) noexcept {
  config_.bfo_hz = hz;
  coeffs_.bfo_increment = config_.sample_rate == 0 ? 0.0 : hz * kTwoPi / static_cast<double>(config_.sample_rate);
}

void Demodulator::set_fm_deemphasis(Deemphasis d) noexcept {
  // Must compare before the setting is overwritten. Setting the same value again keeps the filter
  // state and so makes no step in the audio.
  if (d != config_.fm_deemph) state_.fm_deemph_state = 0.0;
  config_.fm_deemph = d;
  coeffs_.fm_deemph_coef = deemphasis_coefficient(d, static_cast<double>(config_.sample_rate));
}

void Demodulator::set_wfm_deemphasis(Deemphasis d) noexcept {
  if (d != config_.wfm_deemph) state_.sum_state = state_.diff_state = 0.0;
  config_.wfm_deemph = d;
  coeffs_.wfm_deemph_coef = deemphasis_coefficient(d, coeffs_.wfm_rate);
}

void Demodulator::process(std::span<Complex> s) {
  switch (config_.mode) {
    case Mode::LSB:
    case Mode::USB:
    case Mode::DSB:
    case Mode::DIGL:
    case Mode::DIGU:
      detail::clear_imaginary(reinterpret_cast<double*>(s.data()), s.size());
      break;
    case Mode::CWL:
    case Mode::CWU: process_cw(s); break;
    case Mode::AM:
    case Mode::DRM:
      // sqrt rather than hypot: band-limited samples are far from overflow.
      detail::envelopes(reinterpret_cast<double*>(s.data()), s.size());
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
  double ph = state_.bfo_phase;
  for (auto& x : s) {
    const double sn = std::sin(ph), cs = std::cos(ph);
    // Real part of the sample rotated by the oscillator phase: a carrier at 0 Hz becomes a tone at
    // the BFO frequency.
    x = Complex(cs * x.real() - sn * x.imag(), 0.0);
    ph = wrap_pi(ph + coeffs_.bfo_increment);
  }
  state_.bfo_phase = ph;
}

void Demodulator::process_fm(std::span<Complex> s) noexcept {
  // An empty block would divide zero by zero below and leave NaN in the smoothed levels for good.
  if (s.empty()) return;
  // Scales a 5 kHz deviation to 1.0: at 48 kHz that is a phase step of 0.6545 times 1.528.
  const double scale = static_cast<double>(config_.sample_rate) / (kTwoPi * 5000.0);
  double noise = 0.0, signal = 0.0;
  for (auto& x : s) {
    const double phi = std::atan2(x.imag(), x.real());
    double d = wrap_pi(phi - state_.fm_prev_phase);
    state_.fm_prev_phase = phi;
    d *= scale;
    const double t = state_.fm_dc.step(coeffs_.fm_dc_pole, d);
    // The noise branch taps the signal ahead of the audio low-pass, which would remove the band it
    // measures.
    const double y = filters_.fm_noise_hp.process(t);
    x = Complex(filters_.fm_audio.step(t), 0.0);
    noise += y * y;
    signal += t * t;
  }
  const double n = static_cast<double>(s.size());
  // Smoothing runs once per call, so its speed in time depends on block length. From 0 with a
  // block RMS of 1, it reads 0.3, then 0.51.
  state_.noise_rms += 0.3 * (std::sqrt(noise / n) - state_.noise_rms);
  state_.signal_rms += 0.3 * (std::sqrt(signal / n) - state_.signal_rms);
  if (coeffs_.fm_deemph_coef > 0.0) {
    for (auto& x : s) {
      state_.fm_deemph_state += (x.real() - state_.fm_deemph_state) * coeffs_.fm_deemph_coef;
      x = Complex(state_.fm_deemph_state, 0.0);
    }
  }
}

void Demodulator::process_sam(std::span<Complex> s) noexcept {
  State& st = state_;
  const Coeffs& k = coeffs_;
  for (auto& x : s) {
    const double sn = std::sin(st.pll_phase), cs = std::cos(st.pll_phase);
    const double i = x.real() * cs + x.imag() * sn;
    const double q = x.imag() * cs - x.real() * sn;
    // Taking the magnitude of i folds the error into a quarter turn but keeps the sign of q: 120
    // degrees off reads as +60. The loop is still pushed towards zero error, so it does not settle
    // on the inverted carrier.
    const double e = std::atan2(q, std::abs(i));
    st.pll_freq = clamp_total(st.pll_freq + e * k.sam_freq_gain, -k.sam_freq_limit, k.sam_freq_limit);
    st.pll_phase = wrap_pi(st.pll_phase + e * k.sam_phase_gain + st.pll_freq);
    // The in-phase part holds carrier plus audio; the DC blocker takes the carrier level out.
    const double out = st.sam_dc.step(k.sam_dc_pole, i);
    x = Complex(out, 0.0);
  }
}

// Packs results at the front of the span and returns their number; elements past that keep their
// input values. The write index never passes the read index, so no unread sample is overwritten.
std::size_t Demodulator::process_wfm(std::span<Complex> s) noexcept {
  State& st = state_;
  const Coeffs& k = coeffs_;
  std::size_t out = 0;
  for (std::size_t n = 0; n < s.size(); ++n) {
    const Complex x = s[n];
    // 1. discriminator and DC blocker
    const double phi = std::atan2(x.imag(), x.real());
    const double d = wrap_pi(phi - st.wfm_prev_phase) * k.wfm_gain;
    st.wfm_prev_phase = phi;
    const double xd = st.wfm_dc.step(k.wfm_dc_pole, d);

    // 2.-3. pilot loop (the phase before its update serves the subcarrier below)
    const double theta = st.pilot_phase;
    const double sn = std::sin(theta), cs = std::cos(theta);
    const double pi_ = xd * cs, pq = -xd * sn;
    st.pilot_i += (pi_ - st.pilot_i) * k.pilot_iq_coef;
    st.pilot_q += (pq - st.pilot_q) * k.pilot_iq_coef;
    const double e = std::atan2(st.pilot_q, st.pilot_i);
    st.pilot_freq = clamp_total(st.pilot_freq + e * k.pilot_freq_gain, -k.pilot_freq_limit, k.pilot_freq_limit);
    st.pilot_phase = wrap_pi(st.pilot_phase + e * k.pilot_phase_gain + (k.pilot_nominal + st.pilot_freq));

    // 4.-6. pilot level, stereo detector with hysteresis, blend
    st.pilot_level += (pi_ - st.pilot_level) * k.pilot_level_coef;
    // A level of 0.015 holds stereo once detected but cannot start it, which stops flicker near
    // the threshold.
    const double threshold = st.stereo_detected ? 0.011 : 0.0175;
    const double target = st.pilot_level > threshold ? 1.0 : 0.0;
    st.detector += (target - st.detector) * (target == 1.0 ? k.detector_attack : k.detector_release);
    st.stereo_detected = st.detector > 0.5;
    // Separation grows with pilot level: 0.011 gives mono, 0.023 half and 0.035 or more full
    // stereo. Smoothing the blend fades between them without clicks.
    const double blend_target = st.stereo_detected ? clamp_total((st.pilot_level - 0.011) / 0.024, 0.0, 1.0) : 0.0;
    st.blend += (blend_target - st.blend) * k.blend_coef;

    // 7.-8. sum and difference (38 kHz subcarrier at twice the pilot phase), de-emphasis
    double sum = xd;
    double diff = k.diff_scale * sn * cs * xd;
    if (k.wfm_deemph_coef > 0.0) {
      st.sum_state += (sum - st.sum_state) * k.wfm_deemph_coef;
      st.diff_state += (diff - st.diff_state) * k.wfm_deemph_coef;
      sum = st.sum_state;
      diff = st.diff_state;
    }

    // 9. both low-passes on every input, one output per four
    const double fs = filters_.wfm_sum_fir.step(sum);
    const double fd = filters_.wfm_diff_fir.step(diff);
    // The count survives between calls, so block lengths need not be multiples of four: ten
    // samples from a fresh state give two outputs, and the two left over count towards the next.
    if (++st.count == 4) {
      st.count = 0;
      s[out++] = Complex(fs, fd * st.blend);
    }
  }
  return out;
}

}  // namespace tamrix::dsp
