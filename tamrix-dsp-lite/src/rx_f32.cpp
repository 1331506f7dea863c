/*
 * Turns blocks of float I/Q samples into left and right audio in the same two buffers. process()
 * shifts the signal in frequency, blanks spikes and decimates into dec_i_ and dec_q_; after the
 * channel filter, demodulate() leaves audio in dec_i_, where squelch, AGC, notch and equaliser
 * work on it before it is stretched back to the input length. Phases, filter histories, averages
 * and gains live in members and carry over between blocks, so blocks must arrive in signal order.
 * The setters change what the next block meets, and set_mode() also replaces the channel and
 * Hilbert filters.
 */
#include "tamrix/dsp_lite/rx_f32.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp_lite {

namespace {
constexpr float kPi = std::numbers::pi_v<float>;

// Corrects by one turn at most, so the input must lie within ±3π for the result to land in ±π. For
// example, 3.5 becomes 3.5 − 6.283 = −2.783.
float wrap_pi(float p) noexcept {
  if (p > kPi) p -= kTwoPiF;
  else if (p < -kPi) p += kTwoPiF;
  return p;
}

FirFilter make_fir(std::vector<float> taps) { return FirFilter::create(std::move(taps)).value(); }
}  // namespace

bool lite_squelch_allowed(Mode mode) noexcept {
  switch (mode) {
    case Mode::DIGL:
    case Mode::DIGU:
    case Mode::DRM:
    case Mode::SPEC:
    case Mode::TUNE: return false;
    default: return true;
  }
}

// Dividing by a0 leaves five coefficients for a denominator of 1 + a1·z⁻¹ + a2·z⁻². Since b1 =
// −2·b0, the numerator sums to zero and DC is removed. For fc 4500 at rate 24000, w0 is 1.178,
// alpha 0.653 and a0 1.653, so b0 is about 0.418 and b1 about −0.836.
EqSection lite_highpass_biquad(float fc, float rate) noexcept {
  const double w0 = kTwoPi * fc / rate;
  const double alpha = std::sin(w0) / std::numbers::sqrt2;  // 2Q with Q = 1/√2
  const double cw = std::cos(w0);
  const double a0 = 1.0 + alpha;
  EqSection s;
  s.f0 = fc;
  s.b0 = static_cast<float>((1.0 + cw) / 2.0 / a0);
  s.b1 = static_cast<float>(-(1.0 + cw) / a0);
  s.b2 = s.b0;
  s.a1 = static_cast<float>(-2.0 * cw / a0);
  s.a2 = static_cast<float>((1.0 - alpha) / a0);
  return s;
}

// Starts out as a USB receiver at 24 kHz. filter_taps_ feeds later initialisers, so it must stay
// declared before the filters in the class. The AGC constants are per-sample fractions: 240
// samples are 10 ms of attack, 12000 samples are 500 ms of decay.
LiteRxF32::LiteRxF32(std::uint64_t filter_taps)
    : filter_taps_(clamp_lite_taps(filter_taps)),
      chan_i_(make_fir(design_lite_bandpass(filter_taps_, 150.0f, 2850.0f, 24000.0f))),
      chan_q_(chan_i_),
      hilbert_(lite_build_hilbert_for_mode(Mode::USB, filter_taps_)),
      fm_noise_hp_(lite_highpass_biquad(4500.0f, 24000.0f)),
      fm_audio_(make_fir(design_lite_lowpass(63, 3600.0f, 24000.0f))),
      eq_(lite_rx_eq_design(24000.0f)),
      agc_attack_(static_cast<float>(1.0 - std::exp(-1.0 / 240.0))),
      agc_decay_(static_cast<float>(1.0 - std::exp(-1.0 / 12000.0))),
      agc_peak_decay_(static_cast<float>(std::exp(-1.0 / 12000.0))) {
  dec_i_.reserve(256);
  dec_q_.reserve(256);
}

// Replaces any passband given to set_channel_filter(), so a custom one has to be set again after a
// mode change. AGC gain and noise blanker state carry on.
void LiteRxF32::set_mode(Mode mode) {
  mode_ = mode;
  const Passband pb = lite_passband_for_mode(mode);
  chan_i_ = make_fir(design_lite_bandpass(filter_taps_, pb.low, pb.high, rate_));
  chan_q_ = chan_i_;

  fm_prev_phase_ = 0.0f;
  sam_phase_ = sam_freq_ = 0.0f;
  sam_dc_x1_ = sam_dc_y1_ = 0.0f;
  fm_dc_x1_ = fm_dc_y1_ = 0.0f;
  fm_audio_.reset();
  deemph_state_ = 0.0f;

  if (mode == Mode::CWU) {
    bfo_phase_ = 0.0f;
    // At a rate_ of 24000 this is 0.157 rad per sample, one turn in 40 samples. The sign gives the
    // direction of rotation, so CWU moves a signal up by 600 Hz and CWL down.
    bfo_inc_ = kTwoPiF * 600.0f / rate_;
  } else if (mode == Mode::CWL) {
    bfo_phase_ = 0.0f;
    bfo_inc_ = -kTwoPiF * 600.0f / rate_;
  }

  hilbert_ = lite_build_hilbert_for_mode(mode, filter_taps_);

  deemph_enabled_ = deemphasis_ != Deemphasis::Off;
  if (deemph_enabled_) {
    const float tau = deemphasis_ == Deemphasis::Us50 ? 50e-6f : 75e-6f;
    deemph_coeff_ = 1.0f - std::exp(-1.0f / (rate_ * tau));
  }

  // WFM is not included, so its squelch goes by audio level and not by the noise ratio. Both flags
  // must be set before the call below, which reads sq_allowed_.
  sq_fm_ = mode == Mode::FM;
  sq_allowed_ = lite_squelch_allowed(mode);
  open_squelch_when_inactive();
}

// A squelch that cannot act (off, level 0, or a mode without squelch) must not hold audio back.
void LiteRxF32::open_squelch_when_inactive() noexcept {
  if (!(sq_enabled_ && sq_allowed_ && sq_level_ > 0.0f)) {
    // squelch() returns early in this state, so these values matter once it becomes active again:
    // it starts open at full gain, and with no hang left a first block without signal ramps it
    // shut.
    sq_open_ = true;
    sq_hang_count_ = 0;
    sq_gain_ = 1.0f;
  }
}

void LiteRxF32::set_noise_blanker(bool enabled, float level) noexcept {
  nb_enabled_ = enabled;
  // NaN keeps the previous level. Clearing the average on disable makes the next enable take a
  // fresh reference from the signal.
  if (!std::isnan(level)) nb_level_ = clamp_total(level, 0.0f, 1.0f);
  if (!enabled) {
    nb_avg_ = 0.0f;
    nb_count_ = 0;
  }
}

// Attack and decay are fractions of the remaining gain error applied per sample, hang is a count
// of samples, and a NaN leaves its value unchanged.
void LiteRxF32::set_agc_timing(float attack, float decay, std::uint32_t hang, float peak_decay) noexcept {
  if (!std::isnan(attack)) agc_attack_ = attack;
  if (!std::isnan(decay)) agc_decay_ = decay;
  agc_hang_ = hang;
  if (!std::isnan(peak_decay)) agc_peak_decay_ = peak_decay;
}

void LiteRxF32::set_anf_enabled(bool on) noexcept {
  anf_.enabled = on;
  if (!on) {
    anf_.weights.fill(0.0f);
    anf_.history.fill(0.0f);
    anf_.pos = 0;
  }
}

void LiteRxF32::set_deemphasis(Deemphasis d) noexcept {
  deemphasis_ = d;
  deemph_enabled_ = d != Deemphasis::Off;
  if (deemph_enabled_) {
    // With 75 µs at 24000 the exponent is −1/1.8, which gives a coefficient of about 0.426; 50 µs
    // gives about 0.565, a lighter smoothing.
    const float tau = d == Deemphasis::Us50 ? 50e-6f : 75e-6f;
    deemph_coeff_ = 1.0f - std::exp(-1.0f / (rate_ * tau));
  }
  deemph_state_ = 0.0f;
}

void LiteRxF32::set_channel_filter(float low_hz, float high_hz) {
  chan_i_ = make_fir(design_lite_bandpass(filter_taps_, low_hz, high_hz, rate_));
  chan_q_ = chan_i_;
}

void LiteRxF32::set_squelch(bool enabled, float level) noexcept {
  sq_enabled_ = enabled;
  // Unlike the blanker level, NaN here becomes 0, which counts as inactive and opens the gate.
  sq_level_ = std::isnan(level) ? 0.0f : clamp_total(level, 0.0f, 1.0f);
  open_squelch_when_inactive();
}

void LiteRxF32::set_agc_decay_ms(float ms) noexcept {
  // The negated comparison also rejects NaN, so a bad value leaves the old decay in place.
  if (!(ms > 0.0f) || !std::isfinite(ms)) return;
  agc_decay_ = static_cast<float>(1.0 - std::exp(-1.0 / (ms / 1000.0 * rate_)));
}

void LiteRxF32::set_eq_enabled(bool on) noexcept {
  eq_.enabled = on;
  if (!on) eq_.clear_states();
}

// A shift of 1.25 times input_rate_ would be 2.5π per sample and is stored as the equivalent 0.5π.
// The phase is kept, so a change of shift causes no phase jump.
void LiteRxF32::set_shift_hz(double hz) noexcept {
  // Reduced to one turn: a single wrap per sample keeps the phase within ±π only for |inc| ≤ π.
  shift_inc_ = std::isfinite(hz) ? static_cast<float>(std::remainder(kTwoPi * hz / input_rate_,
                                                                     kTwoPi))
                                 : 0.0f;
  shift_inc_ = wrap_pi(shift_inc_);
}

// Works on the shorter of the two lengths and leaves samples beyond it untouched.
void LiteRxF32::process(std::span<float> in_i, std::span<float> in_q) {
  const std::size_t m = std::min(in_i.size(), in_q.size());
  if (m == 0) return;

  // 1. Frequency shift (exactly the identity while no shift has been set).
  if (shift_inc_ != 0.0f || shift_phase_ != 0.0f) {
    for (std::size_t j = 0; j < m; ++j) {
      const float s = std::sin(shift_phase_), c = std::cos(shift_phase_);
      const float i = in_i[j], q = in_q[j];
      in_i[j] = c * i - s * q;
      in_q[j] = s * i + c * q;
      shift_phase_ = wrap_pi(shift_phase_ + shift_inc_);
    }
  }

  // 2. Noise blanker: a spike blanks itself and the next nb_hold samples.
  if (nb_enabled_) {
    for (std::size_t j = 0; j < m; ++j) {
      const float a = std::sqrt(in_i[j] * in_i[j] + in_q[j] * in_q[j]);
      if (nb_avg_ < 1e-20f) {
        // The first sample above the floor becomes the reference and passes unblanked.
        if (a > 1e-20f) nb_avg_ = a;
      } else if (nb_count_ > 0) {
        in_i[j] = in_q[j] = 0.0f;
        --nb_count_;
      } else if (a > (nb_level_ * 95.0f + 5.0f) * nb_avg_) {
        // Level 0 blanks above 5 times the average and level 1 above 100 times, so a higher level
        // blanks less. Blanked samples stay out of the average, or a burst would raise its own
        // threshold.
        in_i[j] = in_q[j] = 0.0f;
        nb_count_ = nb_hold_;
      } else {
        nb_avg_ = nb_avg_ * (1.0f - nb_coeff_) + a * nb_coeff_;
      }
    }
  }

  // 3. Decimation to 24 kHz.
  dec_i_.clear();
  dec_q_.clear();
  decim_i_.push_block(in_i.first(m), dec_i_);
  decim_q_.push_block(in_q.first(m), dec_q_);
  const std::size_t k = std::min(dec_i_.size(), dec_q_.size());
  dec_i_.resize(k);
  dec_q_.resize(k);

  // 4. Nothing came out of the decimator: silence.
  if (k == 0) {
    // A short block may yield no decimated sample. The buffers still hold I/Q here, which must not
    // go out as audio.
    std::fill(in_i.begin(), in_i.begin() + m, 0.0f);
    std::fill(in_q.begin(), in_q.begin() + m, 0.0f);
    return;
  }

  // 5. Channel filter; 6. level.
  chan_i_.process_block(dec_i_);
  chan_q_.process_block(dec_q_);
  float power = 0.0f;
  for (std::size_t j = 0; j < k; ++j) power += dec_i_[j] * dec_i_[j] + dec_q_[j] * dec_q_[j];
  const float r = std::sqrt(power / static_cast<float>(k));
  // Measured before demodulation, so squelch and AGC do not affect it.
  level_ = (1.0f - level_coeff_) * level_ + level_coeff_ * r;

  // 7. Demodulation into dec_i_; 8. the FM noise ratio, every block.
  demodulate(k);
  fm_ratio_ = fm_noise_rms_ / std::max(fm_total_rms_, 1e-12f);

  // 9. Squelch; 10. AGC; 11. notch and equaliser.
  squelch(k);
  // Squelch goes first because it measures the audio level, which the AGC would pull towards its
  // target.
  if (mode_ != Mode::SPEC) agc(k);
  std::span<float> audio(dec_i_.data(), k);
  anf_.process(audio);
  lite_rx_eq_process(eq_, audio);

  // 12. Linear interpolation back to m samples, panned.
  const float theta = (pan_ + 1.0f) * kPi / 4.0f;
  // Pan −1 gives angle 0 and left only, pan 0 gives 0.707 of the volume on both sides, so the
  // summed power stays constant.
  const float gl = std::cos(theta) * volume_, gr = std::sin(theta) * volume_;
  const float span_k = static_cast<float>(k - 1);
  const float span_m = static_cast<float>(std::max<std::size_t>(m - 1, 1));
  for (std::size_t j = 0; j < m; ++j) {
    // First and last samples line up. With k = 4 and m = 16, j = 7 gives p = 1.4, which is 0.4 of
    // the way from audio[1] to audio[2].
    const float p = static_cast<float>(j) * span_k / span_m;
    const std::size_t i0 = std::min(static_cast<std::size_t>(p), k - 1);
    const float a = audio[i0];
    const float next = i0 + 1 < k ? audio[i0 + 1] : audio[k - 1];
    const float y = a + (next - a) * (p - static_cast<float>(i0));
    in_i[j] = gl * y;
    in_q[j] = gr * y;
  }
}

void LiteRxF32::demodulate(std::size_t k) {
  float* ai = dec_i_.data();
  float* aq = dec_q_.data();
  switch (mode_) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      if (!hilbert_) {
        std::fill(aq, aq + k, 0.0f);  // behaves like DSB
        break;
      }
      const bool add = mode_ == Mode::LSB || mode_ == Mode::DIGL;
      hilbert_->hilbert.process_block(std::span<float>(aq, k));  // Q becomes its Hilbert transform
      for (std::size_t j = 0; j < k; ++j) {
        const float h = aq[j];
        // The delay has to match that of the Hilbert filter, or the unwanted sideband would not
        // cancel. A tone above centre has I = cos, Q = sin and h = −cos, so d − h doubles it;
        // below centre h = cos and it vanishes.
        const float d = hilbert_->delay.process(ai[j]);
        ai[j] = add ? d + h : d - h;
        aq[j] = 0.0f;
      }
      break;
    }
    case Mode::DSB:
      std::fill(aq, aq + k, 0.0f);
      break;
    case Mode::CWL:
    case Mode::CWU:
      for (std::size_t j = 0; j < k; ++j) {
        const float s = std::sin(bfo_phase_), c = std::cos(bfo_phase_);
        ai[j] = c * ai[j] - s * aq[j];
        aq[j] = 0.0f;
        bfo_phase_ = wrap_pi(bfo_phase_ + bfo_inc_);
      }
      break;
    case Mode::FM:
    case Mode::WFM: {
      float noise_sq = 0.0f, total_sq = 0.0f;
      for (std::size_t j = 0; j < k; ++j) {
        const float phi = std::atan2(aq[j], ai[j]);
        // A step from 3.1 to −3.1 is −6.2 and wraps to +0.083, the short way round.
        const float delta = wrap_pi(phi - fm_prev_phase_);
        fm_prev_phase_ = phi;
        // Scaled so that 5 kHz deviation gives 1.0: at 24000 that is 1.309 rad per sample.
        const float f = delta * rate_ / (kTwoPiF * 5000.0f);
        const float y = fm_dc_pole_ * fm_dc_y1_ + f - fm_dc_x1_;
        fm_dc_x1_ = f;
        fm_dc_y1_ = y;
        // Noise is taken before fm_audio_, whose low-pass would remove the band this high-pass
        // looks at.
        const float n = eq_section_step(fm_noise_hp_, y);
        noise_sq += n * n;
        total_sq += y * y;
        ai[j] = y;
        aq[j] = 0.0f;
      }
      fm_audio_.process_block(std::span<float>(ai, k));
      if (deemph_enabled_) {
        for (std::size_t j = 0; j < k; ++j) {
          deemph_state_ = deemph_state_ + (ai[j] - deemph_state_) * deemph_coeff_;
          ai[j] = deemph_state_;
        }
      }
      const float nk = static_cast<float>(k);
      fm_noise_rms_ += (std::sqrt(noise_sq / nk) - fm_noise_rms_) * 0.3f;
      fm_total_rms_ += (std::sqrt(total_sq / nk) - fm_total_rms_) * 0.3f;
      break;
    }
    case Mode::AM:
    case Mode::DRM:
      for (std::size_t j = 0; j < k; ++j) {
        ai[j] = std::sqrt(ai[j] * ai[j] + aq[j] * aq[j]);
        aq[j] = 0.0f;
      }
      break;
    case Mode::SAM:
      for (std::size_t j = 0; j < k; ++j) {
        const float s = std::sin(sam_phase_), c = std::cos(sam_phase_);
        const float re = ai[j] * c + aq[j] * s;
        const float im = aq[j] * c - ai[j] * s;
        // Using |re| keeps the error within ±π/2, so the loop also accepts a carrier in opposite
        // phase.
        const float e = std::atan2(im, std::abs(re));
        // The clamp stops the loop's frequency from running away when there is no carrier to
        // follow.
        sam_freq_ = clamp_total(sam_freq_ + e * sam_ki_, -sam_limit_, sam_limit_);
        sam_phase_ = wrap_pi(sam_phase_ + e * sam_kp_ + sam_freq_);
        const float y = sam_dc_pole_ * sam_dc_y1_ + re - sam_dc_x1_;
        sam_dc_x1_ = re;
        sam_dc_y1_ = y;
        ai[j] = y;
        aq[j] = 0.0f;
      }
      break;
    case Mode::SPEC:
      break;
    case Mode::TUNE:
      std::fill(ai, ai + k, 0.0f);
      std::fill(aq, aq + k, 0.0f);
      break;
  }
}

void LiteRxF32::squelch(std::size_t k) {
  if (!(sq_enabled_ && k > 0 && sq_level_ > 0.0f && sq_allowed_)) return;
  float* audio = dec_i_.data();
  float sum = 0.0f;
  for (std::size_t j = 0; j < k; ++j) sum += audio[j] * audio[j];
  sq_audio_rms_ += (std::sqrt(sum / static_cast<float>(k)) - sq_audio_rms_) * 0.3f;

  bool present;
  if (sq_fm_) {
    // Noise falls as an FM signal gets stronger, so a low ratio means a signal. Level 0.5 gives
    // 0.54, loosened to 0.621 while open so the gate does not chatter.
    float t = 1.0f - 0.92f * sq_level_;
    if (sq_open_) t *= 1.15f;
    present = t > fm_ratio_;
  } else {
    const float l = sq_audio_rms_ > 1e-30f ? 20.0f * std::log10(sq_audio_rms_) : -200.0f;
    // Level 0.5 means −60 dB to open and −63 dB to stay open.
    float t = 80.0f * sq_level_ - 100.0f;
    if (sq_open_) t -= 3.0f;
    present = l > t;
  }

  float target;
  if (present) {
    sq_open_ = true;
    sq_hang_count_ = static_cast<std::uint32_t>(sq_rate_ * 250.0f / 1000.0f);
    target = 1.0f;
  } else if (sq_open_) {
    const std::uint32_t before = sq_hang_count_;
    sq_hang_count_ = before > k ? before - static_cast<std::uint32_t>(k) : 0;
    // The same test keeps the unsigned subtraction above from wrapping.
    if (before > k) {
      target = 1.0f;
    } else {
      sq_open_ = false;
      target = 0.0f;
    }
  } else {
    target = 0.0f;
  }

  if (sq_gain_ == target) {
    if (target == 0.0f) std::fill(audio, audio + k, 0.0f);
    return;
  }
  // A full ramp takes 6 ms, 144 samples at 24000, which avoids clicks.
  const float step = 1000.0f / (sq_rate_ * 6.0f);
  for (std::size_t j = 0; j < k; ++j) {
    if (sq_gain_ < target) sq_gain_ = std::min(sq_gain_ + step, target);
    else if (sq_gain_ > target) sq_gain_ = std::max(sq_gain_ - step, target);
    audio[j] *= sq_gain_;
  }
}

void LiteRxF32::agc(std::size_t k) {
  float* audio = dec_i_.data();
  if (agc_mode_ == AgcMode::Fixed) {
    for (std::size_t j = 0; j < k; ++j) audio[j] *= agc_fixed_gain_;
    return;
  }
  for (std::size_t j = 0; j < k; ++j) {
    const float x = audio[j];
    // The peak rises at once and then fades by agc_peak_decay_ per sample.
    agc_peak_ = std::max(agc_peak_ * agc_peak_decay_, std::abs(x));
    if (agc_peak_ > 1e-20f) {
      const float want = std::min(agc_target_ / agc_peak_, agc_max_gain_);
      if (agc_gain_ > want) {
        agc_gain_ += (want - agc_gain_) * agc_attack_;
        // Each gain reduction rearms the hang, and the gain may rise again only after it has run
        // out. Below the silence floor the gain simply holds.
        agc_hang_count_ = agc_hang_;
      } else if (agc_hang_count_ > 0) {
        --agc_hang_count_;
      } else {
        agc_gain_ += (want - agc_gain_) * agc_decay_;
      }
    }
    audio[j] = x * agc_gain_;
  }
}

}  // namespace tamrix::dsp_lite
