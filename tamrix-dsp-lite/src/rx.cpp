#include "tamrix/dsp_lite/rx.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "primitives/kernels.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp_lite/rx_f32.hpp"
#include "tamrix/dsp_lite/rx_q15.hpp"

namespace tamrix::dsp_lite {

using q15::round_shift;
using q15::sat;

namespace {

template <class A>
constexpr bool kFloat = std::is_same_v<typename A::Sample, float>;

// FM squelch: open while the noise ratio stays below this.
template <class A>
float fm_squelch_threshold(float level) noexcept {
  if constexpr (kFloat<A>) return 1.0f - 0.92f * level;
  else return 2.4f - 1.95f * level;
}

// Phase of (i, q) in units where 32768 is π, from a cubic arctangent of the smaller over the
// larger magnitude.
std::int32_t q15_phase(std::int16_t i, std::int16_t q) noexcept {
  if (i == 0 && q == 0) return 0;
  const std::int64_t a = q15::mag(i), b = q15::mag(q);
  const std::int64_t r = std::min<std::int64_t>(std::min(a, b) * 32768 / std::max(a, b), 32767);
  const std::int64_t r2 = (r * r + 16384) >> 15;
  const std::int64_t r3 = (r2 * r + 16384) >> 15;
  const std::int64_t qq = (10430 * r - 1602 * r3 + 16384) >> 15;
  std::int64_t o = b <= a ? qq : 16384 - qq;
  if (i < 0) o = 32767 - o;
  return static_cast<std::int32_t>(q >= 0 ? o : -o);
}

// --- demodulators: audio into I, zero into Q (SPEC passes both) ---

template <class A, class X>
void run(rxdemod::HilbertSideband<A>& d, typename A::Sample* ai, typename A::Sample* aq, std::size_t k, X&) {
  d.hilbert.process_block(std::span<typename A::Sample>(aq, k));  // Q becomes its Hilbert transform
  d.delay.process_block(ai, ai, k);
  if (d.add) {
    for (std::size_t j = 0; j < k; ++j) ai[j] = A::add(ai[j], aq[j]);
  } else {
    for (std::size_t j = 0; j < k; ++j) ai[j] = A::sub(ai[j], aq[j]);
  }
  std::fill(aq, aq + k, typename A::Sample{0});
}

template <class S, class X>
void run(rxdemod::Envelope&, S* ai, S* aq, std::size_t k, X&) {
  using A = std::conditional_t<std::is_same_v<S, float>, F32, Q15>;
  for (std::size_t j = 0; j < k; ++j) {
    ai[j] = A::envelope(ai[j], aq[j]);
    aq[j] = 0;
  }
}

template <class A, class X>
void run(rxdemod::CwOscillator<A>& d, typename A::Sample* ai, typename A::Sample* aq, std::size_t k, X&) {
  typename A::Nco nco = d.nco;
  for (std::size_t j = 0; j < k; ++j) {
    ai[j] = A::mix_re(ai[j], aq[j], nco.sin_cos());
    aq[j] = 0;
    nco.advance();
  }
  d.nco = nco;
}

template <class S, class X>
void run(rxdemod::IOnly&, S*, S* aq, std::size_t k, X&) {
  std::fill(aq, aq + k, S{0});
}
template <class S, class X>
void run(rxdemod::Pass&, S*, S*, std::size_t, X&) {}
template <class S, class X>
void run(rxdemod::Silence&, S* ai, S* aq, std::size_t k, X&) {
  std::fill(ai, ai + k, S{0});
  std::fill(aq, aq + k, S{0});
}

// Discriminator scaled so that 5 kHz deviation gives 1.0, DC-blocked; the noise above 4.5 kHz
// and the whole output are metered for the squelch, then the audio is low-passed.
void run(rxdemod::FmF32& d, float* ai, float* aq, std::size_t k, RxExtras<F32>& x) {
  constexpr float rate = 24000.0f;
  float noise_sq = 0.0f, total_sq = 0.0f;
  float prev = d.prev_phase;
  DcBlocker<F32> dc = d.dc;
  EqSection hp = x.noise_hp;
  for (std::size_t j = 0; j < k; ++j) {
    const float phi = std::atan2(aq[j], ai[j]);
    const float delta = wrap_pi(phi - prev);
    prev = phi;
    const float f = delta * rate / (kTwoPiF * 5000.0f);
    const float y = dc.step(f);
    const float n = eq_section_step(hp, y);
    noise_sq += n * n;
    total_sq += y * y;
    ai[j] = y;
    aq[j] = 0.0f;
  }
  d.prev_phase = prev;
  d.dc = dc;
  x.noise_hp = hp;
  d.audio.process_block(std::span<float>(ai, k));
  if (x.deemph_enabled) {
    float st = x.deemph_state;
    const float c = x.deemph_coeff;
    for (std::size_t j = 0; j < k; ++j) {
      st = st + (ai[j] - st) * c;
      ai[j] = st;
    }
    x.deemph_state = st;
  }
  const float nk = static_cast<float>(k);
  x.noise_rms += (std::sqrt(noise_sq / nk) - x.noise_rms) * 0.3f;
  x.total_rms += (std::sqrt(total_sq / nk) - x.total_rms) * 0.3f;
}

// Carrier-locked loop: the phase error of the carrier steers the oscillator, and the
// in-phase part, DC-blocked, is the audio.
void run(rxdemod::SamF32& state, float* ai, float* aq, std::size_t k, RxExtras<F32>&) {
  rxdemod::SamF32 d = state;
  for (std::size_t j = 0; j < k; ++j) {
    const float s = std::sin(d.phase), c = std::cos(d.phase);
    const float re = ai[j] * c + aq[j] * s;
    const float im = aq[j] * c - ai[j] * s;
    const float e = std::atan2(im, std::abs(re));
    d.freq = clamp_total(d.freq + e * d.kKi, -d.kLimit, d.kLimit);
    d.phase = wrap_pi(d.phase + e * d.kKp + d.freq);
    ai[j] = d.dc.step(re);
    aq[j] = 0.0f;
  }
  state = d;
}

// Phase difference from a cubic arctangent, gain-scaled and DC-blocked; the second difference
// of the output and the output itself are averaged for the squelch; a low-pass gives the audio.
void run(rxdemod::FmQ15& d, std::int16_t* ai, std::int16_t* aq, std::size_t k, RxExtras<Q15>&) {
  std::int64_t sum_e = 0, sum_out = 0;
  std::int16_t prev = d.prev_phase;
  DcBlocker<Q15> dc = d.dc;
  std::int32_t out1 = d.out1, out2 = d.out2;
  for (std::size_t j = 0; j < k; ++j) {
    const std::int32_t p = q15_phase(ai[j], aq[j]);
    std::int32_t delta = p - prev;
    prev = static_cast<std::int16_t>(std::clamp(p, -32768, 32767));
    if (delta > 32767) delta -= 65536;
    else if (delta < -32768) delta += 65536;
    const std::int32_t f = sat((static_cast<std::int64_t>(delta) * d.gain) >> 12);
    const std::int32_t out = dc.step(f);
    const std::int32_t e = out - 2 * out1 + out2;
    out2 = out1;
    out1 = out;
    sum_e += std::abs(e);
    sum_out += std::abs(out);
    const auto audio = d.post.push(static_cast<std::int16_t>(out));
    ai[j] = audio ? *audio : 0;
    aq[j] = 0;
  }
  d.prev_phase = prev;
  d.dc = dc;
  d.out1 = out1;
  d.out2 = out2;
  const std::int64_t n = static_cast<std::int64_t>(k);
  d.noise_avg += static_cast<std::int32_t>((sum_e / n - d.noise_avg) >> 2);
  d.signal_avg += static_cast<std::int32_t>((sum_out / n - d.signal_avg) >> 2);
}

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

template <>
RxDemodulator<F32> build_rx_demodulator<F32>(Mode mode, std::size_t hilbert_len, float rate) {
  using namespace rxdemod;
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      std::optional<HilbertStage> h = lite_build_hilbert_for_mode(mode, hilbert_len);
      if (!h) return IOnly{};  // without a Hilbert stage the sidebands behave like DSB
      return HilbertSideband<F32>{std::move(h->hilbert), std::move(h->delay), mode == Mode::LSB || mode == Mode::DIGL};
    }
    case Mode::AM:
    case Mode::DRM: return Envelope{};
    case Mode::SAM: return SamF32{};
    case Mode::FM:
    case Mode::WFM: return FmF32{0.0f, {}, F32::lowpass(63, 3600.0f, rate)};
    case Mode::DSB: return IOnly{};
    case Mode::SPEC: return Pass{};
    case Mode::TUNE: return Silence{};
    case Mode::CWL:
    case Mode::CWU: return CwOscillator<F32>{{0.0f, (mode == Mode::CWL ? -kTwoPiF : kTwoPiF) * 600.0f / rate}};
  }
  return Pass{};
}

template <>
RxDemodulator<Q15> build_rx_demodulator<Q15>(Mode mode, std::size_t hilbert_len, float rate) {
  using namespace rxdemod;
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      HilbertQ15 h(hilbert_len);
      const std::size_t delay = h.size() / 2;
      return HilbertSideband<Q15>{std::move(h), DelayLine<std::int16_t>(delay), mode == Mode::LSB || mode == Mode::DIGL};
    }
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM: return Envelope{};
    case Mode::FM:
    case Mode::WFM: {
      const std::int32_t gain = saturating_cast<std::int32_t>(rate / 10000.0f * 4096.0f);
      return FmQ15{0, gain, {}, 0, 0, 0, 0, FirDecimatorQ15(design_lite_lowpass(63, 3600.0f, rate), 1)};
    }
    case Mode::DSB: return IOnly{};
    case Mode::SPEC: return Pass{};
    case Mode::TUNE: return Silence{};
    case Mode::CWL:
    case Mode::CWU: {
      const double c = std::clamp(mode == Mode::CWL ? -600.0 : 600.0, -static_cast<double>(rate), static_cast<double>(rate));
      return CwOscillator<Q15>{{0, q15_phase_increment(c, rate)}};
    }
  }
  return Pass{};
}

Q15Demodulator build_q15_demodulator(Mode mode, std::size_t hilbert_len, float rate) {
  return build_rx_demodulator<Q15>(mode, hilbert_len, rate);
}

// --- per-arithmetic parts ---

void RxExtras<F32>::set_deemphasis(Deemphasis d, float rate) noexcept {
  deemphasis = d;
  deemph_enabled = d != Deemphasis::Off;
  if (deemph_enabled) {
    const float tau = d == Deemphasis::Us50 ? 50e-6f : 75e-6f;
    deemph_coeff = 1.0f - std::exp(-1.0f / (rate * tau));
  }
  deemph_state = 0.0f;
}

RxAgc<F32>::RxAgc()
    : attack(static_cast<float>(1.0 - std::exp(-1.0 / 240.0))),
      decay(static_cast<float>(1.0 - std::exp(-1.0 / 12000.0))),
      peak_decay(static_cast<float>(std::exp(-1.0 / 12000.0))) {}

// The state is copied to locals around the loops: the samples written could otherwise alias it,
// and every store would reload it. The peak follower is a chain of dependent multiplications
// that leaves the core mostly idle; it runs 64 samples ahead of the gain, which follows it eight
// samples at a time, so the two overlap instead of each waiting on the other's branches. While
// the hang holds and the gain is clearly below target / peak for all eight (the usual case),
// they are scaled by one vector multiply.
void RxAgc<F32>::process(std::span<float> audio) noexcept {
  if (mode == AgcMode::Fixed) {
    const float g = fixed_gain;
    for (float& x : audio) x *= g;
    return;
  }
  float gain = this->gain, peak = this->peak;
  std::uint32_t hang_count = this->hang_count;
  const float target = this->target, max_gain = this->max_gain, attack = this->attack, decay = this->decay;
  const float peak_decay = this->peak_decay;
  const std::uint32_t hang = this->hang;
  // gain·peak at most this is below target / peak by far more than the roundings involved
  // (for a normal target: otherwise the test is never taken).
  const float target_low = target >= 1e-30f ? target * 0.99999f : -1.0f;
  using V4 = float __attribute__((vector_size(16)));
  using M4 = std::int32_t __attribute__((vector_size(16)));
  const V4 kTiny = V4{} + 1e-20f, low = V4{} + target_low;
  constexpr std::size_t kRing = 128, kLead = 64;
  float peaks[kRing];  // sample s's peak at s mod kRing
  float* v = audio.data();
  const std::size_t n = audio.size();
  std::size_t ahead = 0;  // the next sample whose peak is computed
  const auto peaks_to = [&](std::size_t end) {
    for (; ahead < end; ++ahead) {
      // std::max(decayed, |x|) on a branch that is rarely taken: the dependency chain is then
      // the multiplication alone, not a multiplication and a max per sample.
      const float decayed = peak * peak_decay, a = std::abs(v[ahead]);
      peak = decayed;
      if (__builtin_expect(a > decayed, 0)) {
        peak = a;
        asm("" : "+x"(peak));  // keeps the branch: as a select it would rejoin the chain
      }
      peaks[ahead % kRing] = peak;
    }
  };
  peaks_to(std::min(n, kLead));
  for (std::size_t j0 = 0; j0 < n; j0 += 8) {
    peaks_to(std::min(n, j0 + 8 + kLead));
    const std::size_t end = std::min(n, j0 + 8);
    const float* p8 = peaks + j0 % kRing;  // j0 is a multiple of 8: the eight are contiguous
    if (end - j0 == 8 && hang_count >= 8 && gain <= max_gain) {
      const V4 g = V4{} + gain;
      V4 p0, p1;
      std::memcpy(&p0, p8, sizeof p0);
      std::memcpy(&p1, p8 + 4, sizeof p1);
      const M4 quiet = (p0 > kTiny) & (g * p0 <= low) & (p1 > kTiny) & (g * p1 <= low);
      if ((quiet[0] & quiet[1] & quiet[2] & quiet[3]) != 0) {
        V4 x0, x1;
        std::memcpy(&x0, v + j0, sizeof x0);
        std::memcpy(&x1, v + j0 + 4, sizeof x1);
        x0 *= g;
        x1 *= g;
        std::memcpy(v + j0, &x0, sizeof x0);
        std::memcpy(v + j0 + 4, &x1, sizeof x1);
        hang_count -= 8;
        continue;
      }
    }
    for (std::size_t j = j0; j < end; ++j) {
      const float p = p8[j - j0];
      if (p > 1e-20f) {
        // While the hang holds and the gain is clearly below target / peak, the quotient would
        // change nothing: only its test is needed, and the product decides it with margin.
        if (hang_count > 0 && gain <= max_gain && gain * p <= target_low) {
          --hang_count;
          v[j] *= gain;
          continue;
        }
        const float want = std::min(target / p, max_gain);
        if (gain > want) {
          gain += (want - gain) * attack;
          hang_count = hang;
        } else if (hang_count > 0) {
          --hang_count;
        } else {
          gain += (want - gain) * decay;
        }
      }
      v[j] *= gain;
    }
  }
  this->gain = gain;
  this->peak = peak;
  this->hang_count = hang_count;
}

void RxAgc<Q15>::process(std::span<std::int16_t> audio) {
  if (!enabled) return;
  const std::size_t n = audio.size();
  gains_.resize(n);
  shifts_.resize(n);
  std::int32_t gain = this->gain;
  std::uint8_t exp = this->exp;
  const std::int32_t target = this->target;
  const std::uint8_t attack_shift = this->attack_shift, decay_shift = this->decay_shift;
  // The level round_shift(a·gain)·2^exp compared with the target and half of it, as bounds on
  // the product a·gain: the loop carries no shifts, and the bounds move only with the exponent.
  std::int64_t above = 0, below = 0;
  const auto bounds = [&] {
    above = ((static_cast<std::int64_t>(target) >> exp) + 1) * 32768 - 16384;
    below = -((-static_cast<std::int64_t>(target / 2)) >> exp) * 32768 - 16384;
  };
  bounds();
  for (std::size_t j = 0; j < n; ++j) {
    const std::int16_t x = audio[j];
    // −32768 has no positive 16-bit magnitude: it is scaled but does not steer the loop.
    const std::int32_t a = x == -32768 ? 0 : (x < 0 ? -x : x);
    if (a >= 2) {
      const std::int64_t p = static_cast<std::int64_t>(a) * gain;
      if (p >= above) {
        const std::int32_t d = std::max(gain >> attack_shift, 1);
        const std::int32_t g = gain - d;
        gain = std::max(g, 1);
        // Keep the mantissa precise: double it and drop the exponent, same effective gain.
        if (exp > 0 && g < 1000) {
          gain = 2 * std::max(g, 1);
          --exp;
          bounds();
        }
      } else if (p < below) {
        const std::int32_t d = std::max(gain >> decay_shift, 1);
        if (gain + d <= 32767) {
          gain += d;
        } else if (exp < 14 && gain >= 2) {
          gain >>= 1;
          ++exp;
          bounds();
        }
      }
    }
    gains_[j] = gain;
    shifts_[j] = exp;
  }
  detail::q15_gain_shift(audio.data(), gains_.data(), shifts_.data(), n, audio.data());
  this->gain = gain;
  this->exp = exp;
}

// Eight partial sums: one running sum would be a chain of dependent additions per sample. The
// meter reading differs from it only by the order of the additions.
void RxLevel<F32>::update(const float* i, const float* q, std::size_t k) noexcept {
  const float power = detail::level_power(i, q, k);
  const float r = std::sqrt(power / static_cast<float>(k));
  level = (1.0f - coeff) * level + coeff * r;
}

void RxLevel<Q15>::update(const std::int16_t* i, const std::int16_t* q, std::size_t k) noexcept {
  // Each sample's i² + q² fits 32 unsigned bits (at most 2^31): the products vectorise.
  std::int64_t p = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const std::int32_t a = i[j], b = q[j];
    p += static_cast<std::uint32_t>(a * a) + static_cast<std::uint32_t>(b * b);
  }
  const std::int64_t mean = p / static_cast<std::int64_t>(k);
  power = power + (mean >> 2) - (power >> 2);
}

void SquelchMeter<F32>::update(const float* audio, std::size_t k) noexcept {
  float sum = 0.0f;
  for (std::size_t j = 0; j < k; ++j) sum += audio[j] * audio[j];
  audio_rms += (std::sqrt(sum / static_cast<float>(k)) - audio_rms) * 0.3f;
}

bool SquelchMeter<F32>::present(bool open) const noexcept {
  const float l = audio_rms > 1e-30f ? gain_to_db(audio_rms) : -200.0f;
  float t = 80.0f * level - 100.0f;
  if (open) t -= 3.0f;
  return l > t;
}

void SquelchMeter<Q15>::set_level(float l) noexcept {
  threshold = saturating_cast<std::int32_t>(db_to_gain(80.0 * l - 100.0) * 32768.0);
}

void SquelchMeter<Q15>::update(const std::int16_t* audio, std::size_t k) noexcept {
  std::int64_t sum = 0;
  for (std::size_t j = 0; j < k; ++j) sum += q15::mag(audio[j]);
  const std::int32_t mean = static_cast<std::int32_t>(sum / static_cast<std::int64_t>(k));
  avg += (mean - avg) >> 2;
}

bool SquelchMeter<Q15>::present(bool open) const noexcept {
  const std::int64_t t = open ? (static_cast<std::int64_t>(threshold) * 181) >> 8 : threshold;
  return avg > t;
}

// A spike blanks itself and the next `hold` samples, leaving the average untouched.
void NoiseBlanker::process(float* in_i, float* in_q, std::size_t m) noexcept {
  if (!enabled) return;
  float avg = this->avg;
  std::uint32_t count = this->count;
  for (std::size_t j = 0; j < m; ++j) {
    const float a = std::sqrt(in_i[j] * in_i[j] + in_q[j] * in_q[j]);
    if (avg < 1e-20f) {
      if (a > 1e-20f) avg = a;
    } else if (count > 0) {
      in_i[j] = in_q[j] = 0.0f;
      --count;
    } else if (a > (level * 95.0f + 5.0f) * avg) {
      in_i[j] = in_q[j] = 0.0f;
      count = hold;
    } else {
      avg = avg * (1.0f - coeff) + a * coeff;
    }
  }
  this->avg = avg;
  this->count = count;
}

// --- the receiver ---

template <class A>
LiteRx<A>::LiteRx(std::uint64_t filter_taps, std::size_t hilbert_len)
    : filter_taps_(clamp_lite_taps(filter_taps)),
      hilbert_len_(hilbert_len),
      decim_i_(A::half_rate_decimator()),
      decim_q_(A::half_rate_decimator()),
      chan_i_(A::bandpass(filter_taps_, 150.0f, 2850.0f, 24000.0f)),
      chan_q_(chan_i_),
      demod_(build_rx_demodulator<A>(Mode::USB, hilbert_len_, 24000.0f)),
      sq_fm_threshold_(fm_squelch_threshold<A>(0.0f)),
      sq_hang_(static_cast<std::uint32_t>(sq_rate_ * 250.0f / 1000.0f)),
      eq_(lite_rx_eq_design(24000.0f)) {
  if constexpr (kFloat<A>) sq_step_ = 1000.0f / (sq_rate_ * 6.0f);  // a 6 ms ramp
  else sq_step_ = 227;
  dec_i_.reserve(256);
  dec_q_.reserve(256);
  set_volume_pan(1.0f, 0.0f);
}

template <class A>
LiteRx<A>::LiteRx(const LiteRx&) = default;
template <class A>
LiteRx<A>::LiteRx(LiteRx&&) noexcept = default;
template <class A>
LiteRx<A>& LiteRx<A>::operator=(const LiteRx&) = default;
template <class A>
LiteRx<A>& LiteRx<A>::operator=(LiteRx&&) noexcept = default;
template <class A>
LiteRx<A>::~LiteRx() = default;

template <class A>
void LiteRx<A>::set_mode(Mode mode) {
  mode_ = mode;
  const Passband pb = lite_passband_for_mode(mode);
  chan_i_ = A::bandpass(filter_taps_, pb.low, pb.high, rate_);
  chan_q_ = chan_i_;
  demod_ = build_rx_demodulator<A>(mode, hilbert_len_, rate_);
  if constexpr (kFloat<A>) {
    extras_.set_deemphasis(extras_.deemphasis, rate_);
  } else {
    extras_.audio_dc = {};
  }
  sq_fm_ = mode == Mode::FM;
  sq_allowed_ = lite_squelch_allowed(mode);
  open_squelch_when_inactive();
}

// A squelch that cannot act (off, level 0, or a mode without squelch) must not hold audio back.
template <class A>
void LiteRx<A>::open_squelch_when_inactive() noexcept {
  if (!(sq_enabled_ && sq_allowed_ && sq_level_ > 0.0f)) {
    sq_open_ = true;
    sq_hang_count_ = 0;
    sq_gain_ = A::kUnity;
  }
}

template <class A>
void LiteRx<A>::set_noise_blanker(bool enabled, float level) noexcept {
  blanker_.enabled = enabled;
  if (!std::isnan(level)) blanker_.level = clamp_total(level, 0.0f, 1.0f);
  if (!enabled) {
    blanker_.avg = 0.0f;
    blanker_.count = 0;
  }
}

template <class A>
void LiteRx<A>::set_squelch(bool enabled, float level) noexcept {
  sq_enabled_ = enabled;
  sq_level_ = std::isnan(level) ? 0.0f : clamp_total(level, 0.0f, 1.0f);
  sq_meter_.set_level(sq_level_);
  sq_fm_threshold_ = fm_squelch_threshold<A>(sq_level_);
  open_squelch_when_inactive();
}

template <class A>
void LiteRx<A>::set_anf_enabled(bool on) noexcept {
  anf_.enabled = on;
  if (!on) {
    anf_.weights.fill(0.0f);
    anf_.history.fill(0.0f);
    anf_.pos = 0;
  }
}

template <class A>
void LiteRx<A>::set_eq_enabled(bool on) noexcept {
  eq_.enabled = on;
  if (!on) eq_.clear_states();
}

template <class A>
void LiteRx<A>::set_channel_filter(float low_hz, float high_hz) {
  chan_i_ = A::bandpass(filter_taps_, low_hz, high_hz, rate_);
  chan_q_ = chan_i_;
}

template <class A>
void LiteRx<A>::set_shift_hz(double hz) noexcept {
  if constexpr (kFloat<A>) {
    // Reduced to one turn: a single wrap per sample keeps the phase within ±π only for |inc| ≤ π.
    shift_.inc = std::isfinite(hz) ? static_cast<float>(std::remainder(kTwoPi * hz / input_rate_, kTwoPi)) : 0.0f;
    shift_.inc = wrap_pi(shift_.inc);
  } else {
    shift_.inc = std::isfinite(hz) ? q15_phase_increment(hz, input_rate_) : 0;
  }
}

template <class A>
void LiteRx<A>::set_volume_pan(float volume, float pan) noexcept {
  if (!std::isnan(volume)) volume_ = volume;
  if (!std::isnan(pan)) pan_ = pan;
  const float theta = (pan_ + 1.0f) * std::numbers::pi_v<float> / 4.0f;
  gain_l_ = A::from_float(std::cos(theta) * volume_);
  gain_r_ = A::from_float(std::sin(theta) * volume_);
}

template <class A>
void LiteRx<A>::shift(const float* in_i, const float* in_q, Sample* out_i, Sample* out_q, std::size_t m) noexcept {
  if (shift_.inc == 0) {
    // The same rotation for the whole block: one vector pass (and none at all at phase 0 in
    // floating point, where the input already is the output).
    const auto sc = shift_.sin_cos();
    if constexpr (kFloat<A>) {
      if (shift_.phase == 0.0f) return;
      for (std::size_t j = 0; j < m; ++j) {
        const float i = in_i[j], q = in_q[j];
        out_i[j] = A::mix_re(i, q, sc);
        out_q[j] = A::mix_im(i, q, sc);
      }
    } else {
      detail::q15_convert_rotate(in_i, in_q, m, sc.cos, sc.sin, out_i, out_q);
    }
    return;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const auto sc = shift_.sin_cos();
    const Sample i = A::from_float(in_i[j]), q = A::from_float(in_q[j]);
    out_i[j] = A::mix_re(i, q, sc);
    out_q[j] = A::mix_im(i, q, sc);
    shift_.advance();
  }
}

template <class A>
void LiteRx<A>::process(std::span<float> in_i, std::span<float> in_q) {
  const std::size_t m = std::min(in_i.size(), in_q.size());
  if (m == 0) return;

  // Frequency shift and noise blanker (in floating point the shift comes first and works in
  // place; in Q15 the blanker sees the float input and the shift converts it), then the
  // decimation to 24 kHz.
  std::span<const Sample> xi, xq;
  if constexpr (kFloat<A>) {
    shift(in_i.data(), in_q.data(), in_i.data(), in_q.data(), m);
    blanker_.process(in_i.data(), in_q.data(), m);
    xi = in_i.first(m);
    xq = in_q.first(m);
  } else {
    blanker_.process(in_i.data(), in_q.data(), m);
    conv_i_.resize(m);
    conv_q_.resize(m);
    shift(in_i.data(), in_q.data(), conv_i_.data(), conv_q_.data(), m);
    xi = conv_i_;
    xq = conv_q_;
  }
  dec_i_.clear();
  dec_q_.clear();
  decim_i_.push_block(xi, dec_i_);
  decim_q_.push_block(xq, dec_q_);
  const std::size_t k = std::min(dec_i_.size(), dec_q_.size());
  dec_i_.resize(k);
  dec_q_.resize(k);
  // Nothing came out of the decimator: silence.
  if (k == 0) {
    std::fill(in_i.begin(), in_i.begin() + m, 0.0f);
    std::fill(in_q.begin(), in_q.begin() + m, 0.0f);
    return;
  }

  chan_i_.process_block(dec_i_);
  chan_q_.process_block(dec_q_);
  level_.update(dec_i_.data(), dec_q_.data(), k);

  demodulate(k);
  std::span<Sample> audio(dec_i_.data(), k);
  // The FM squelch weighs the noise against at least the discriminator's level of a tone at
  // 1.5 kHz deviation (+-5 kHz is full scale): a quiet carrier, or a pause in speech, leaves
  // little noise but also little output, and must not read as noise.
  if constexpr (kFloat<A>) {
    constexpr float kQuietRms = 0.3f / std::numbers::sqrt2_v<float>;
    fm_ratio_ = extras_.noise_rms / std::max(extras_.total_rms, kQuietRms);
  } else {
    DcBlocker<Q15> dc = extras_.audio_dc;
    for (Sample& x : audio) x = dc.step(x);
    extras_.audio_dc = dc;
    const auto* fm = std::get_if<rxdemod::FmQ15>(&demod_);
    constexpr std::int32_t kQuietMeanAbs = 6258;  // 0.3 x 2 / pi of full scale
    fm_ratio_ = fm ? static_cast<float>(fm->noise_avg) / static_cast<float>(std::max(fm->signal_avg, kQuietMeanAbs))
                   : 0.0f;
  }

  squelch(k);
  if (mode_ != Mode::SPEC) agc_.process(audio);
  float_stages(k);

  // Linear interpolation back to m samples, panned (the kernel reads one sample past the end).
  if constexpr (kFloat<A>) {
    dec_i_.push_back(dec_i_[k - 1]);
    interpolate(dec_i_.data(), k, m, 1.0f, in_i.data(), in_q.data());
  } else {
    fbuf_.resize(k + 1);
    for (std::size_t j = 0; j < k; ++j) fbuf_[j] = static_cast<float>(dec_i_[j]);
    fbuf_[k] = fbuf_[k - 1];
    interpolate(fbuf_.data(), k, m, 1.0f / 32768.0f, in_i.data(), in_q.data());
  }
}

template <class A>
void LiteRx<A>::interpolate(const float* audio, std::size_t k, std::size_t m, float scale, float* out_i,
                            float* out_q) {
  const float gl = A::to_float(gain_l_), gr = A::to_float(gain_r_);
  if (k > static_cast<std::size_t>(INT32_MAX)) {
    detail::interpolate_pan(audio, k, m, scale, gl, gr, out_i, out_q);
    return;
  }
  if (k != interp_k_ || m != interp_m_) {
    interp_left_.resize(m);
    interp_frac_.resize(m);
    detail::interpolate_positions(k, m, interp_left_.data(), interp_frac_.data());
    interp_k_ = k;
    interp_m_ = m;
  }
  detail::interpolate_pan_at(audio, k, interp_left_.data(), interp_frac_.data(), m, scale, gl, gr, out_i, out_q);
}

template <class A>
void LiteRx<A>::demodulate(std::size_t k) {
  std::visit([&](auto& d) { run(d, dec_i_.data(), dec_q_.data(), k, extras_); }, demod_);
}

template <class A>
void LiteRx<A>::squelch(std::size_t k) noexcept {
  if (!(sq_enabled_ && k > 0 && sq_level_ > 0.0f && sq_allowed_)) return;
  Sample* audio = dec_i_.data();
  sq_meter_.update(audio, k);

  bool present;
  if (sq_fm_) {
    float t = sq_fm_threshold_;
    if (sq_open_) t *= 1.15f;
    present = t > fm_ratio_;
  } else {
    present = sq_meter_.present(sq_open_);
  }

  Gain target;
  if (present) {
    sq_open_ = true;
    sq_hang_count_ = sq_hang_;
    target = A::kUnity;
  } else if (sq_open_) {
    const std::uint32_t before = sq_hang_count_;
    sq_hang_count_ = before > k ? before - static_cast<std::uint32_t>(k) : 0;
    if (before > k) {
      target = A::kUnity;
    } else {
      sq_open_ = false;
      target = 0;
    }
  } else {
    target = 0;
  }

  if (sq_gain_ == target) {
    if (target == 0) std::fill(audio, audio + k, Sample{0});
    return;
  }
  Gain g = sq_gain_;
  const Gain step = sq_step_;
  for (std::size_t j = 0; j < k; ++j) {
    if (g < target) g = std::min(g + step, target);
    else if (g > target) g = std::max(g - step, target);
    audio[j] = A::scale(audio[j], g);
  }
  sq_gain_ = g;
}

// Notch and equaliser, in floating point in both arithmetics.
template <class A>
void LiteRx<A>::float_stages(std::size_t k) {
  if constexpr (kFloat<A>) {
    std::span<float> audio(dec_i_.data(), k);
    anf_.process(audio);
    lite_rx_eq_process(eq_, audio);
  } else {
    if (!anf_.enabled && !eq_.enabled) return;
    fbuf_.resize(k);
    for (std::size_t j = 0; j < k; ++j) fbuf_[j] = A::to_float(dec_i_[j]);
    anf_.process(fbuf_);
    lite_rx_eq_process(eq_, fbuf_);
    for (std::size_t j = 0; j < k; ++j) dec_i_[j] = A::from_float(fbuf_[j]);
  }
}

template class LiteRx<F32>;
template class LiteRx<Q15>;

// --- the two receivers' own settings ---

LiteRxF32::LiteRxF32(std::uint64_t filter_taps) : LiteRx<F32>(filter_taps, clamp_lite_taps(filter_taps)) {}

void LiteRxF32::set_agc_timing(float attack, float decay, std::uint32_t hang, float peak_decay) noexcept {
  if (!std::isnan(attack)) agc_.attack = attack;
  if (!std::isnan(decay)) agc_.decay = decay;
  agc_.hang = hang;
  if (!std::isnan(peak_decay)) agc_.peak_decay = peak_decay;
}

void LiteRxF32::set_agc_decay_ms(float ms) noexcept {
  if (!(ms > 0.0f) || !std::isfinite(ms)) return;
  agc_.decay = static_cast<float>(1.0 - std::exp(-1.0 / (ms / 1000.0 * rate_)));
}

void LiteRxF32::set_deemphasis(Deemphasis d) noexcept { extras_.set_deemphasis(d, rate_); }

LiteRxQ15::LiteRxQ15(std::uint64_t filter_taps) : LiteRx<Q15>(filter_taps, 255) {
  conv_i_.reserve(512);
  conv_q_.reserve(512);
  fbuf_.reserve(256);
}

void LiteRxQ15::set_agc_target(float linear) noexcept {
  if (!std::isnan(linear)) agc_.target = std::max<std::int32_t>(q15::from_float(linear), 1);
}

void LiteRxQ15::set_agc_decay_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  agc_.decay_shift = ms < 200.0f ? 4 : (ms < 1000.0f ? 6 : 8);
}

}  // namespace tamrix::dsp_lite
