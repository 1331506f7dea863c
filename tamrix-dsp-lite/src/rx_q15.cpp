/*
 * Runs the receive chain in 16-bit fixed point, with float I/Q coming in and left and right audio
 * going out through the same buffers. process() blanks spikes on the floats, converts and rotates
 * into conv_i_ and conv_q_, then decimates, filters and demodulates into dec_i_ before squelch,
 * AGC and interpolation. The demodulator is a variant in demod_ that carries its own state, so
 * set_mode() starts it afresh by building a new one. Notch, equaliser and interpolation go back to
 * floating point. Remaining state lives in members and carries over, so blocks must arrive in
 * signal order.
 */
#include "tamrix/dsp_lite/rx_q15.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp_lite/primitives/nco.hpp"
#include "tamrix/dsp_lite/q15.hpp"
#include "tamrix/dsp_lite/rx_f32.hpp"
#include "primitives/kernels.hpp"

namespace tamrix::dsp_lite {

using q15::round_shift;
using q15::sat;

namespace {
FirFilterQ15 make_fir_q15(std::vector<std::int16_t> taps) { return FirFilterQ15::create(std::move(taps)).value(); }

// Phase of (i, q) in units where 32768 is π, from a cubic arctangent of the smaller over the
// larger magnitude.
std::int32_t q15_phase(std::int16_t i, std::int16_t q) noexcept {
  // This also keeps the division below from having a zero divisor.
  if (i == 0 && q == 0) return 0;
  const std::int64_t a = q15::mag(i), b = q15::mag(q);
  // Equal magnitudes would give 32768, one more than Q15 can hold, hence the cap.
  const std::int64_t r = std::min<std::int64_t>(std::min(a, b) * 32768 / std::max(a, b), 32767);
  const std::int64_t r2 = (r * r + 16384) >> 15;
  const std::int64_t r3 = (r2 * r + 16384) >> 15;
  const std::int64_t qq = (10430 * r - 1602 * r3 + 16384) >> 15;
  // Above 45° the ratio is inverted, so the angle is taken back from a quarter turn: (0, 5000)
  // gives qq = 0 and a phase of 16384, which is π/2. The next lines mirror the result for negative
  // i and q, so (−5000, 0) gives 32767, just short of π.
  std::int64_t o = b <= a ? qq : 16384 - qq;
  if (i < 0) o = 32767 - o;
  return static_cast<std::int32_t>(q >= 0 ? o : -o);
}
}  // namespace

// SAM shares the plain envelope detector with AM and DRM here, so no carrier loop runs. The rate
// matters to FM and CW, whose gain, low-pass and oscillator step derive from it.
Q15Demodulator build_q15_demodulator(Mode mode, std::size_t hilbert_len, float rate) {
  using namespace q15demod;
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      HilbertQ15 h(hilbert_len);
      // Half the filter length is the delay of a symmetric filter's centre: 255 taps need 127
      // samples on I. It is read before h is moved away.
      const std::size_t delay = h.size() / 2;
      return HilbertSideband{std::move(h), DelayLine<std::int16_t>(delay), mode == Mode::LSB || mode == Mode::DIGL};
    }
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM: return Envelope{};
    case Mode::FM:
    case Mode::WFM: {
      // The gain carries 12 fraction bits, 9830 at 24000. A 5 kHz deviation is a phase step of
      // 13653, and 13653 · 9830 >> 12 gives 32765, so that deviation just fills the 16-bit range.
      const std::int32_t gain = saturating_cast<std::int32_t>(rate / 10000.0f * 4096.0f);
      return FmDiscriminator{0, gain, 0, 0, 0, 0, 0, 0, FirDecimatorQ15(design_lite_lowpass(63, 3600.0f, rate), 1)};
    }
    case Mode::DSB: return IOnly{};
    case Mode::SPEC: return Pass{};
    case Mode::TUNE: return Silence{};
    case Mode::CWL:
    case Mode::CWU: {
      const double c = std::clamp(mode == Mode::CWL ? -600.0 : 600.0, -static_cast<double>(rate), static_cast<double>(rate));
      return CwOscillator{0, q15_phase_increment(c, rate)};
    }
  }
  return Pass{};
}

// Starts as a USB receiver at 24 kHz. filter_taps_ must stay declared before the channel filters
// that read it. The conv_ buffers hold one value per input sample and the others one per decimated
// sample, hence the different reserves.
LiteRxQ15::LiteRxQ15(std::uint64_t filter_taps)
    : filter_taps_(clamp_lite_taps(filter_taps)),
      decim_i_(lite_decimator_for_rate()),
      decim_q_(lite_decimator_for_rate()),
      chan_i_(make_fir_q15(design_lite_bandpass_q15(filter_taps_, 150.0f, 2850.0f, 24000.0f))),
      chan_q_(chan_i_),
      demod_(build_q15_demodulator(Mode::USB, 255, 24000.0f)),
      eq_(lite_rx_eq_design(24000.0f)) {
  conv_i_.reserve(512);
  conv_q_.reserve(512);
  dec_i_.reserve(256);
  dec_q_.reserve(256);
  fbuf_.reserve(256);
}

// Overrides an earlier set_channel_filter(), and clears the DC blocker so that the offset of the
// old mode does not leak into the new one.
void LiteRxQ15::set_mode(Mode mode) {
  mode_ = mode;
  const Passband pb = lite_passband_for_mode(mode);
  chan_i_ = make_fir_q15(design_lite_bandpass_q15(filter_taps_, pb.low, pb.high, rate_));
  chan_q_ = chan_i_;
  demod_ = build_q15_demodulator(mode, hilbert_len_, rate_);
  dc_x1_ = 0;
  dc_y1_ = 0;
  sq_fm_ = mode == Mode::FM;
  sq_allowed_ = lite_squelch_allowed(mode);
  open_squelch_when_inactive();
}

// A squelch that cannot act (off, level 0, or a mode without squelch) must not hold audio back.
void LiteRxQ15::open_squelch_when_inactive() noexcept {
  if (!(sq_enabled_ && sq_allowed_ && sq_level_ > 0.0f)) {
    sq_open_ = true;
    sq_hang_count_ = 0;
    // 32768 is unity because the gain is applied with a shift by 15. It does not fit in 16 bits,
    // so the gain is kept wider.
    sq_gain_ = 32768;
  }
}

void LiteRxQ15::set_noise_blanker(bool enabled, float level) noexcept {
  nb_enabled_ = enabled;
  if (!std::isnan(level)) nb_level_ = clamp_total(level, 0.0f, 1.0f);
  if (!enabled) {
    nb_avg_ = 0.0f;
    nb_count_ = 0;
  }
}

// Switching off also forgets the adapted weights and history, so a later enable adapts from zero.
void LiteRxQ15::set_anf_enabled(bool on) noexcept {
  anf_.enabled = on;
  if (!on) {
    anf_.weights.fill(0.0f);
    anf_.history.fill(0.0f);
    anf_.pos = 0;
  }
}

void LiteRxQ15::set_channel_filter(float low_hz, float high_hz) {
  chan_i_ = make_fir_q15(design_lite_bandpass_q15(filter_taps_, low_hz, high_hz, rate_));
  chan_q_ = chan_i_;
}

void LiteRxQ15::set_squelch(bool enabled, float level) noexcept {
  sq_enabled_ = enabled;
  sq_level_ = std::isnan(level) ? 0.0f : clamp_total(level, 0.0f, 1.0f);
  // Both thresholds are prepared here whatever the mode, so a later change to or from FM needs no
  // new call. Level 0.5 asks for −60 dB of audio, or for a noise ratio below 1.425 in FM.
  sq_threshold_ = saturating_cast<std::int32_t>(db_to_gain(80.0 * sq_level_ - 100.0) * 32768.0);
  sq_fm_threshold_ = 2.4f - 1.95f * sq_level_;
  open_squelch_when_inactive();
}

void LiteRxQ15::set_agc_target(float linear) noexcept {
  // The floor of 1 matters: with a target of 0, any measurable output would be too loud and the
  // gain would sink to its minimum.
  if (!std::isnan(linear)) agc_target_ = std::max<std::int32_t>(q15::from_float(linear), 1);
}

void LiteRxQ15::set_agc_decay_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  // Decay has three speeds, and a larger shift is slower. A setting of 500 ms picks 6, so each
  // step adds 1/64 of the gain.
  agc_decay_shift_ = ms < 200.0f ? 4 : (ms < 1000.0f ? 6 : 8);
}

void LiteRxQ15::set_eq_enabled(bool on) noexcept {
  eq_.enabled = on;
  if (!on) eq_.clear_states();
}

void LiteRxQ15::set_volume_pan(float volume, float pan) noexcept {
  // A NaN keeps its stored value, so either setting can be changed alone. Volume 1 with pan 0
  // gives 0.7071 on each side, which is 23170 in Q15.
  if (!std::isnan(volume)) volume_ = volume;
  if (!std::isnan(pan)) pan_ = pan;
  const float theta = (pan_ + 1.0f) * std::numbers::pi_v<float> / 4.0f;
  gain_l_ = q15::from_float(std::cos(theta) * volume_);
  gain_r_ = q15::from_float(std::sin(theta) * volume_);
}

void LiteRxQ15::set_shift_hz(double hz) noexcept {
  // The phase is left alone, so a new shift continues from the current angle.
  shift_inc_ = std::isfinite(hz) ? q15_phase_increment(hz, input_rate_) : 0;
}

// Handles the shorter of the two lengths, and an empty block changes no state.
void LiteRxQ15::process(std::span<float> in_i, std::span<float> in_q) {
  const std::size_t m = std::min(in_i.size(), in_q.size());
  if (m == 0) return;

  // 1. Noise blanker on the floats, before the shift.
  if (nb_enabled_) {
    for (std::size_t j = 0; j < m; ++j) {
      const float a = std::sqrt(in_i[j] * in_i[j] + in_q[j] * in_q[j]);
      if (nb_avg_ < 1e-20f) {
        // The average starts from the first sample above the floor, since a zero average would
        // make every sample look like a spike.
        if (a > 1e-20f) nb_avg_ = a;
      } else if (nb_count_ > 0) {
        in_i[j] = in_q[j] = 0.0f;
        --nb_count_;
      } else if (a > (nb_level_ * 95.0f + 5.0f) * nb_avg_) {
        in_i[j] = in_q[j] = 0.0f;
        nb_count_ = nb_hold_;
      } else {
        nb_avg_ = nb_avg_ * (1.0f - nb_coeff_) + a * nb_coeff_;
      }
    }
  }

  // 2. To Q15; 3. frequency shift from the table; 4. decimation.
  conv_i_.resize(m);
  conv_q_.resize(m);
  auto rotate = [&](std::size_t j, SinCosQ15 sc) {
    // Both inputs are read before any output is written, and the sums need 64 bits because two
    // full-scale products can pass the 32-bit range.
    const std::int64_t i = q15::from_float(in_i[j]);
    const std::int64_t q = q15::from_float(in_q[j]);
    conv_i_[j] = sat(round_shift(i * sc.cos - q * sc.sin));
    // Rotation can exceed full scale: i = q = 32767 turned by 45° gives about 46339, which is
    // clipped to 32767.
    conv_q_[j] = sat(round_shift(i * sc.sin + q * sc.cos));
  };
  if (shift_inc_ == 0) {
    // No shift set: the table entry is the same for every sample, and the block goes through
    // one vector pass.
    const SinCosQ15 sc = q15_sin_cos(shift_phase_);
    detail::q15_convert_rotate(in_i.data(), in_q.data(), m, sc.cos, sc.sin, conv_i_.data(), conv_q_.data());
  } else {
    for (std::size_t j = 0; j < m; ++j) {
      rotate(j, q15_sin_cos(shift_phase_));
      shift_phase_ += shift_inc_;
    }
  }
  dec_i_.clear();
  dec_q_.clear();
  decim_i_.push_block(conv_i_, dec_i_);
  decim_q_.push_block(conv_q_, dec_q_);
  const std::size_t k = std::min(dec_i_.size(), dec_q_.size());
  dec_i_.resize(k);
  dec_q_.resize(k);
  if (k == 0) {
    // With no decimated sample the buffers would still hold the incoming I/Q, so they are
    // silenced. This return also guarantees k > 0 for the divisions further down.
    std::fill(in_i.begin(), in_i.begin() + m, 0.0f);
    std::fill(in_q.begin(), in_q.begin() + m, 0.0f);
    return;
  }

  // 5. Channel filters; 6. mean power.
  chan_i_.process_block(dec_i_);
  chan_q_.process_block(dec_q_);
  // One full-scale pair already reaches 2³¹, so the sum is kept in 64 bits.
  std::int64_t power = 0;
  for (std::size_t j = 0; j < k; ++j) {
    power += static_cast<std::int64_t>(dec_i_[j]) * dec_i_[j] + static_cast<std::int64_t>(dec_q_[j]) * dec_q_[j];
  }
  const std::int64_t mean = power / static_cast<std::int64_t>(k);
  // Moves a quarter of the way towards the new mean per block. The result is a power, not an
  // amplitude.
  level_power_ = level_power_ + (mean >> 2) - (level_power_ >> 2);

  // 7. Demodulation into dec_i_.
  demodulate(k);

  // 8. Audio DC blocker.
  for (std::size_t j = 0; j < k; ++j) {
    const std::int32_t x = dec_i_[j];
    // A one-pole blocker with a pole of 32440/32768, about 0.99. A step from 0 to 1000 comes out
    // as 1000, 990, 980 and so on. The feedback value may go beyond 16 bits, so clipping the
    // output does not disturb the decay.
    const std::int64_t y = static_cast<std::int64_t>(x) - dc_x1_ + ((static_cast<std::int64_t>(dc_y1_) * 32440 + 16384) >> 15);
    dc_x1_ = static_cast<std::int16_t>(x);
    dc_y1_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, -65535, 65535));
    dec_i_[j] = sat(y);
  }

  // 9. FM noise ratio.
  if (const auto* fm = std::get_if<q15demod::FmDiscriminator>(&demod_)) {
    // Has to follow demodulate(), which updates both averages, and precede squelch(), which reads
    // the ratio. The floor of 1 avoids dividing by zero.
    fm_ratio_ = static_cast<float>(fm->noise_avg) / static_cast<float>(std::max(fm->signal_avg, 1));
  } else {
    fm_ratio_ = 0.0f;
  }

  // 10. Squelch; 11. AGC.
  squelch(k);
  // Runs after the squelch, whose level test would otherwise see audio already raised towards the
  // AGC target.
  if (agc_enabled_ && mode_ != Mode::SPEC) agc(k);

  // 12. Notch and equaliser in floating point.
  if (anf_.enabled || eq_.enabled) {
    // The trip through float and back is skipped when neither stage is on.
    fbuf_.resize(k);
    for (std::size_t j = 0; j < k; ++j) fbuf_[j] = q15::to_float(dec_i_[j]);
    anf_.process(fbuf_);
    lite_rx_eq_process(eq_, fbuf_);
    for (std::size_t j = 0; j < k; ++j) dec_i_[j] = q15::from_float(fbuf_[j]);
  }

  // 13. Interpolation to m samples with the two output gains.
  const float gl = q15::to_float(gain_l_), gr = q15::to_float(gain_r_);
  const float span_k = static_cast<float>(k - 1);
  const float span_m = static_cast<float>(std::max<std::size_t>(m - 1, 1));
  for (std::size_t j = 0; j < m; ++j) {
    // Position 0 maps to the first decimated sample and m − 1 to the last. If m is 1, span_m is
    // held at 1 and the first sample is used.
    const float p = static_cast<float>(j) * span_k / span_m;
    const std::size_t i0 = std::min(static_cast<std::size_t>(p), k - 1);
    const float a = dec_i_[i0];
    const float next = i0 + 1 < k ? dec_i_[i0 + 1] : dec_i_[k - 1];
    const float y = (a + (next - a) * (p - static_cast<float>(i0))) * (1.0f / 32768.0f);
    in_i[j] = gl * y;
    in_q[j] = gr * y;
  }
}

void LiteRxQ15::demodulate(std::size_t k) {
  std::int16_t* ai = dec_i_.data();
  std::int16_t* aq = dec_q_.data();
  // The visitor takes the alternative by reference, so phases, delays and averages are updated
  // inside demod_ and last until the next block.
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, q15demod::HilbertSideband>) {
          d.hilbert.process_block(std::span<std::int16_t>(aq, k));  // Q becomes its Hilbert transform
          for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t h = aq[j];
            const std::int32_t del = d.delay.process(ai[j]);
            // The sum of two 16-bit values needs 17 bits, so it is formed in 32 and then clipped.
            ai[j] = sat(d.add ? del + h : del - h);
            aq[j] = 0;
          }
        } else if constexpr (std::is_same_v<T, q15demod::Envelope>) {
          for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t a = q15::mag(ai[j]), b = q15::mag(aq[j]);
            // The larger magnitude plus a quarter of the smaller stands in for a square root: 3000
            // and 4000 give 4750 where the true length is 5000. Two large inputs could pass 32767,
            // hence the cap.
            ai[j] = static_cast<std::int16_t>(std::min(std::max(a, b) + (std::min(a, b) >> 2), 32767));
            aq[j] = 0;
          }
        } else if constexpr (std::is_same_v<T, q15demod::FmDiscriminator>) {
          std::int64_t sum_e = 0, sum_out = 0;
          for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t p = q15_phase(ai[j], aq[j]);
            std::int32_t delta = p - d.prev_phase;
            d.prev_phase = static_cast<std::int16_t>(std::clamp(p, -32768, 32767));
            // Takes the short way round the circle: from 32000 to −32000 is −64000, which becomes
            // +1536.
            if (delta > 32767) delta -= 65536;
            else if (delta < -32768) delta += 65536;
            const std::int32_t f = sat((static_cast<std::int64_t>(delta) * d.gain) >> 12);
            const std::int64_t y = static_cast<std::int64_t>(f) - d.dc_x1 + ((static_cast<std::int64_t>(d.dc_y1) * 32440 + 16384) >> 15);
            d.dc_x1 = f;
            d.dc_y1 = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, -65535, 65535));
            const std::int32_t out = sat(y);
            // A second difference stays near 0 for slow audio and grows with fast changes; a
            // signal alternating between +A and −A gives 4A. It is taken before the low-pass in
            // post, which would remove that noise.
            const std::int32_t e = out - 2 * d.out1 + d.out2;
            d.out2 = d.out1;
            d.out1 = out;
            sum_e += std::abs(e);
            sum_out += std::abs(out);
            const auto audio = d.post.push(static_cast<std::int16_t>(out));
            ai[j] = audio ? *audio : 0;
            aq[j] = 0;
          }
          const std::int64_t n = static_cast<std::int64_t>(k);
          // The averages move by a quarter of the difference per block, so their speed in time
          // depends on the block length.
          d.noise_avg += static_cast<std::int32_t>((sum_e / n - d.noise_avg) >> 2);
          d.signal_avg += static_cast<std::int32_t>((sum_out / n - d.signal_avg) >> 2);
        } else if constexpr (std::is_same_v<T, q15demod::CwOscillator>) {
          for (std::size_t j = 0; j < k; ++j) {
            const SinCosQ15 sc = q15_sin_cos(d.phase);
            // The real part of the rotated signal is enough, and it turns a carrier at 0 Hz into a
            // 600 Hz tone.
            ai[j] = sat(round_shift(static_cast<std::int64_t>(ai[j]) * sc.cos - static_cast<std::int64_t>(aq[j]) * sc.sin));
            aq[j] = 0;
            d.phase += d.increment;
          }
        } else if constexpr (std::is_same_v<T, q15demod::IOnly>) {
          std::fill(aq, aq + k, std::int16_t{0});
        } else if constexpr (std::is_same_v<T, q15demod::Silence>) {
          std::fill(ai, ai + k, std::int16_t{0});
          std::fill(aq, aq + k, std::int16_t{0});
        }
        // Pass: I and Q stay as they are.
      },
      demod_);
}

void LiteRxQ15::squelch(std::size_t k) {
  if (!(sq_enabled_ && k > 0 && sq_level_ > 0.0f && sq_allowed_)) return;
  std::int16_t* audio = dec_i_.data();
  std::int64_t sum = 0;
  for (std::size_t j = 0; j < k; ++j) sum += q15::mag(audio[j]);
  const std::int32_t mean = static_cast<std::int32_t>(sum / static_cast<std::int64_t>(k));
  sq_avg_ += (mean - sq_avg_) >> 2;

  bool present;
  if (sq_fm_) {
    float t = sq_fm_threshold_;
    if (sq_open_) t *= 1.15f;
    present = t > fm_ratio_;
  } else {
    // While open, the threshold drops to 181/256, about 3 dB lower: 1000 becomes 707. The gap
    // stops a signal near the limit from toggling the gate.
    const std::int64_t t = sq_open_ ? (static_cast<std::int64_t>(sq_threshold_) * 181) >> 8 : sq_threshold_;
    present = sq_avg_ > t;
  }

  std::int32_t target;
  if (present) {
    sq_open_ = true;
    sq_hang_count_ = sq_hang_;
    target = 32768;
  } else if (sq_open_) {
    const std::uint32_t before = sq_hang_count_;
    // The hang is counted in decimated samples and stops at 0, as the unsigned subtraction must
    // not wrap.
    sq_hang_count_ = before > k ? before - static_cast<std::uint32_t>(k) : 0;
    if (before > k) {
      target = 32768;
    } else {
      sq_open_ = false;
      target = 0;
    }
  } else {
    target = 0;
  }

  // An exact comparison works because the ramp below is clamped to the target.
  if (sq_gain_ == target) {
    if (target == 0) std::fill(audio, audio + k, std::int16_t{0});
    return;
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (sq_gain_ < target) sq_gain_ = std::min(sq_gain_ + sq_step_, target);
    else if (sq_gain_ > target) sq_gain_ = std::max(sq_gain_ - sq_step_, target);
    audio[j] = sat((static_cast<std::int64_t>(audio[j]) * sq_gain_) >> 15);
  }
}

// A feedback loop: it measures the output at the present gain and nudges the gain for the
// following sample. The effective gain is agc_gain_ / 32768 · 2^agc_exp_, so 16384 with exponent 3
// means 4.
void LiteRxQ15::agc(std::size_t k) {
  std::int16_t* audio = dec_i_.data();
  for (std::size_t j = 0; j < k; ++j) {
    const std::int16_t x = audio[j];
    // −32768 has no positive 16-bit magnitude: it is scaled but does not steer the loop.
    if (x != -32768) {
      const std::int32_t a = x < 0 ? -x : x;
      // Magnitudes of 0 and 1 do not steer, so silence does not wind the gain up.
      if (a >= 2) {
        const std::int64_t lvl = round_shift(static_cast<std::int64_t>(a) * agc_gain_) << agc_exp_;
        if (lvl > agc_target_) {
          // The minimum step of 1 keeps a small gain moving when the shift yields 0.
          const std::int32_t d = std::max(agc_gain_ >> agc_attack_shift_, 1);
          const std::int32_t g = agc_gain_ - d;
          agc_gain_ = std::max(g, 1);
          // Keep the mantissa precise: double it and drop the exponent, same effective gain.
          if (agc_exp_ > 0 && g < 1000) {
            // For example, 900 with exponent 2 becomes 1800 with exponent 1.
            agc_gain_ = 2 * std::max(g, 1);
            --agc_exp_;
          }
        } else if (lvl < agc_target_ / 2) {
          // Between half the target and the target the gain rests, which keeps the loop from
          // hunting.
          const std::int32_t d = std::max(agc_gain_ >> agc_decay_shift_, 1);
          if (agc_gain_ + d <= 32767) {
            agc_gain_ += d;
          } else if (agc_exp_ < 14 && agc_gain_ >= 2) {
            // When the mantissa is full it is halved and the exponent raised, so 32766 becomes
            // 16383 at nearly the same gain. The increase itself waits for a later sample.
            agc_gain_ >>= 1;
            ++agc_exp_;
          }
        }
      }
    }
    // Uses the gain just updated, and clips peaks that arrive before the gain has come down.
    audio[j] = sat(round_shift(static_cast<std::int64_t>(x) * agc_gain_) * (std::int64_t{1} << agc_exp_));
  }
}

}  // namespace tamrix::dsp_lite
