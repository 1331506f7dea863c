#include "tamrix/dsp_lite/tx.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp_lite/tx_f32.hpp"
#include "tamrix/dsp_lite/tx_q15.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::dsp_lite {

using q15::round_shift;
using q15::nudge;
using q15::sat;

namespace {

template <class A>
constexpr bool kFloat = std::is_same_v<typename A::Sample, float>;

// Full scale of a unit-less level (a carrier, an envelope): 1.0, or 32767 in Q15.
template <class A>
constexpr typename A::Sample kFull = kFloat<A> ? typename A::Sample(1) : typename A::Sample(32767);

// (a·1/threshold)^exponent by linear interpolation of the float bit pattern.
float pow_by_bits(float base, float exponent) noexcept {
  constexpr std::int64_t one = 1065353216;  // bit pattern of 1.0f
  const std::int64_t bits = std::bit_cast<std::int32_t>(base);
  // The distance of the bit pattern from that of 1.0 acts as a piecewise linear logarithm, so
  // scaling it raises to a power. For base 4 and exponent -0.5, the distance 16777216 becomes
  // -8388608, and adding the pattern of 1.0 back gives exactly 0.5.
  const std::int64_t scaled = saturating_cast<std::int64_t>(static_cast<double>(bits - one) * exponent);
  // The bounds are the patterns of +0 and of the largest finite float, so the result is never
  // negative, infinite or NaN.
  const std::int64_t r = std::clamp<std::int64_t>(scaled + one, 0, 0x7F7FFFFF);
  return std::bit_cast<float>(static_cast<std::int32_t>(r));
}

// 1.0 becomes 8192, so the int16 result covers -4 up to just under 4, and coefficients outside
// that range saturate.
std::int16_t to_q13(double v) noexcept { return saturating_cast<std::int16_t>(v * 8192.0); }

// Envelope follower step toward a, the coefficient chosen by the direction.
float follow(float env, float a, float attack, float release) noexcept {
  return env + (a - env) * (a > env ? attack : release);
}
std::int32_t follow(std::int32_t env, std::int32_t a, std::int32_t attack, std::int32_t release) noexcept {
  // The difference of two int32 values can need 33 bits, so it is widened before the subtraction
  // and stays wide through the multiplication.
  const std::int64_t d = static_cast<std::int64_t>(a) - env;
  return sat(round_shift((d > 0 ? attack : release) * d) + env);
}

// Microphone power of one sample and output power of an IQ pair.
float mic_power(float x) noexcept { return x * x; }
std::int32_t mic_power(std::int16_t s) noexcept {
  const std::int64_t sq = static_cast<std::int64_t>(s) * s;
  // The limit is the first square that would round to 32768. Only s = -32768 reaches it, as 32767
  // squared is 1073676289, which rounds to 32766.
  return sq >= 1073725440 ? 32767 : static_cast<std::int32_t>((sq + 16384) >> 15);
}
float iq_power(float i, float q) noexcept { return i * i + q * q; }
std::int32_t iq_power(std::int16_t i, std::int16_t q) noexcept {
  const std::int64_t pi = (static_cast<std::int64_t>(i) * i + 16384) >> 15;
  const std::int64_t pq = (static_cast<std::int64_t>(q) * q + 16384) >> 15;
  // Each square is rounded on its own and the sum is capped: I = Q = 32767 gives 32766 + 32766 =
  // 65532, reported as 32767.
  return static_cast<std::int32_t>(std::min<std::int64_t>(pi + pq, 32767));
}

float eq_step(EqSection& s, float x) noexcept { return eq_section_step(s, x); }
std::int16_t eq_step(EqSectionQ13& s, std::int16_t x) noexcept {
  const std::int64_t acc = static_cast<std::int64_t>(s.b0) * x + static_cast<std::int64_t>(s.b1) * s.x1 +
                           static_cast<std::int64_t>(s.b2) * s.x2 - static_cast<std::int64_t>(s.a1) * s.y1 -
                           static_cast<std::int64_t>(s.a2) * s.y2 + 4096;
  // The saturated value, not the raw sum, goes into the history, so the feedback terms work from
  // what was actually output.
  const std::int16_t y = sat(acc >> 13);
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}
void eq_design(EqSection& s, float f0, float gain_db, float rate) noexcept {
  s.f0 = f0;
  design_peaking(s, gain_db, rate);
}
void eq_design(EqSectionQ13& s, float f0, float gain_db, float rate) noexcept {
  // The section is designed in floating point and only its coefficients are carried over in Q13.
  // The sample history in s is left alone, so a gain change does not restart the filter.
  EqSection f;
  eq_design(f, f0, gain_db, rate);
  s.b0 = to_q13(f.b0), s.b1 = to_q13(f.b1), s.b2 = to_q13(f.b2), s.a1 = to_q13(f.a1), s.a2 = to_q13(f.a2);
}
void eq_clear(EqSection& s) noexcept { s.s1 = s.s2 = 0.0f; }
void eq_clear(EqSectionQ13& s) noexcept { s.x1 = s.x2 = s.y1 = s.y2 = 0; }

// Output gain; unity (Q15: 32767) leaves the samples as they are.
bool out_gain_active(float g) noexcept { return std::abs(g - 1.0f) > 1e-6f; }
// Multiplying by 32767 would scale by slightly less than one, so this exact value means bypass
// instead.
bool out_gain_active(std::int32_t g) noexcept { return g != 32767; }
float apply_out_gain(float x, float g) noexcept { return x * g; }
std::int16_t apply_out_gain(std::int16_t x, std::int32_t g) noexcept {
  return static_cast<std::int16_t>(std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(x) * g), 32767));
}

// CESSB clips: (a) the envelope to full scale, (c) its overshoot after the first filter pair.
void clip_to_unit(float* i, float* q, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const float mag = std::sqrt(i[j] * i[j] + q[j] * q[j]);
    // Both parts are divided by the same magnitude, which limits the envelope and keeps the phase:
    // (3, 4) has magnitude 5 and becomes (0.6, 0.8).
    if (mag > 1.0f) {
      i[j] /= mag;
      q[j] /= mag;
    }
  }
}
void clip_overshoot(float* i, float* q, std::size_t n, float overshoot) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const float mag = std::sqrt(i[j] * i[j] + q[j] * q[j]);
    if (mag > 1.0f) {
      // The divisor grows faster than the magnitude, so a peak ends below full scale and leaves
      // room for the next filter to raise it again. With overshoot 2, a magnitude of 1.1 is
      // divided by 1.2 and becomes about 0.917.
      const float d = (mag - 1.0f) * overshoot + 1.0f;
      i[j] /= d;
      q[j] /= d;
    }
  }
}
constexpr std::int64_t kCessbLimit = 268402689;  // 16383²: full scale at half amplitude
// Returns the exact squared magnitude at half amplitude, for comparison with kCessbLimit, and sets
// m to a full-amplitude estimate made without a square root: the larger part plus a quarter of the
// smaller. For (30000, 20000) the halves 15000 and 10000 give 17500, so m is 35000.
std::int64_t half_mag(std::int16_t i, std::int16_t q, std::int64_t& m) noexcept {
  const std::int64_t a = i >> 1, b = q >> 1;
  const std::int64_t aa = a < 0 ? -a : a, bb = b < 0 ? -b : b;
  std::int64_t sum = std::max(aa, bb) + std::min(aa, bb) / 4;
  // Keeps m at 2 or more, so a caller can divide by it.
  if (sum == 0) sum = 1;
  m = 2 * sum;
  return a * a + b * b;
}
void clip_to_unit(std::int16_t* i, std::int16_t* q, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    std::int64_t mag;
    if (half_mag(i[j], q[j], mag) > kCessbLimit) {
      i[j] = sat(static_cast<std::int64_t>(i[j]) * 32767 / mag);
      q[j] = sat(static_cast<std::int64_t>(q[j]) * 32767 / mag);
    }
  }
}
void clip_overshoot(std::int16_t* i, std::int16_t* q, std::size_t n, std::int32_t overshoot) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    std::int64_t mag;
    if (half_mag(i[j], q[j], mag) > kCessbLimit) {
      // The square decides whether to clip but the estimate sets the divisor, and the estimate can
      // be below 32767 even then. The correction may therefore be negative, and its floor of
      // -32766 keeps d at 1 or more.
      const std::int64_t d = 32767 + std::max<std::int64_t>(round_shift((mag - 32767) * 2 * overshoot), -32766);
      i[j] = sat((static_cast<std::int64_t>(i[j]) << 15) / d);
      q[j] = sat((static_cast<std::int64_t>(q[j]) << 15) / d);
    }
  }
}
// Overshoot factor 2 (Q15: 32767, doubled in the divisor).
constexpr float cessb_overshoot(float) noexcept { return 2.0f; }
constexpr std::int32_t cessb_overshoot(std::int16_t) noexcept { return 32767; }

// --- modulators: audio x in, I and Q out (I may be x itself) ---

template <class A, class X>
void run(txmod::CarrierPlusAudio<A>& m, const typename A::Sample* x, typename A::Sample* oi, typename A::Sample* oq,
         std::size_t n, X&) {
  using W = std::conditional_t<kFloat<A>, float, std::int32_t>;
  // The carrier is widened so that its negation cannot overflow in Q15.
  const W c = m.carrier;
  for (std::size_t j = 0; j < n; ++j) {
    // With limit set, audio is held to plus or minus the carrier, so the sum stays between zero
    // and twice the carrier and the envelope never crosses zero. Each x[j] is read before oi[j] is
    // written, as the two may be the same buffer.
    if (m.limit) oi[j] = A::add(static_cast<typename A::Sample>(clamp_total<W>(x[j], -c, c)), m.carrier);
    else oi[j] = m.carrier == 0 ? x[j] : A::add(x[j], m.carrier);
    oq[j] = 0;
  }
}

template <class A, class X>
void run(txmod::Constant<A>& m, const typename A::Sample*, typename A::Sample* oi, typename A::Sample* oq,
         std::size_t n, X&) {
  std::fill(oi, oi + n, m.level);
  std::fill(oq, oq + n, typename A::Sample{0});
}

template <class A, class X>
void run(txmod::CwEnvelope<A>& m, const typename A::Sample*, typename A::Sample* oi, typename A::Sample* oq,
         std::size_t n, X&) {
  using W = std::conditional_t<kFloat<A>, float, std::int32_t>;
  auto env = m.envelope;
  for (std::size_t j = 0; j < n; ++j) {
    // A linear ramp up while the key is down and down while it is up, computed in the wider type
    // so that the limit is applied before narrowing. In Q15, 32700 plus a step of 136 is 32836,
    // which would wrap in int16 but is cut to 32767.
    const W e = m.key ? std::min<W>(W(env) + m.step, kFull<A>) : std::max<W>(W(env) - m.step, 0);
    env = static_cast<typename A::Sample>(e);
    oi[j] = env;
    oq[j] = 0;
  }
  m.envelope = env;
}

// The sideband modulator's Hilbert stage and delay: the transmitter's own in floating point,
// the modulator's in Q15.
template <class A>
void run_sideband(typename A::Hilbert& hilbert, DelayLine<typename A::Sample>& delay, bool negate_q,
                  const typename A::Sample* x, typename A::Sample* oi, typename A::Sample* oq, std::size_t n) {
  std::copy_n(x, n, oq);
  hilbert.process_block(std::span<typename A::Sample>(oq, n));
  delay.process_block(x, oi, n);
  if (negate_q)
    for (std::size_t j = 0; j < n; ++j) oq[j] = A::neg(oq[j]);
}
void run(txmod::HilbertSideband<F32>& m, const float* x, float* oi, float* oq, std::size_t n, TxExtras<F32>& e) {
  // The Hilbert history sits in the extras, so it outlives a mode change, whereas the Q15 version
  // starts with a new filter each time its modulator is built.
  run_sideband<F32>(e.hilbert, e.hilbert_delay, m.negate_q, x, oi, oq, n);
}
void run(txmod::HilbertSideband<Q15>& m, const std::int16_t* x, std::int16_t* oi, std::int16_t* oq, std::size_t n,
         TxExtras<Q15>&) {
  run_sideband<Q15>(m.hilbert, m.delay, m.negate_q, x, oi, oq, n);
}

void run(txmod::Fm<F32>& m, const float* x, float* oi, float* oq, std::size_t n, TxExtras<F32>& e) {
  // Radians of phase per sample at full-scale audio: a deviation of 5000 Hz gives about 0.654.
  const float k = kTwoPiF * e.fm_deviation / 48000.0f;
  float phase = m.phase;
  for (std::size_t j = 0; j < n; ++j) {
    // Wrapping at each sample keeps the phase small, so float precision does not fade as
    // transmission goes on. fmod keeps the sign, so the phase may be negative.
    phase = std::fmod(phase + x[j] * k, kTwoPiF);
    oi[j] = std::cos(phase);
    oq[j] = std::sin(phase);
  }
  m.phase = phase;
}
void run(txmod::Fm<Q15>& m, const std::int16_t* x, std::int16_t* oi, std::int16_t* oq, std::size_t n, TxExtras<Q15>&) {
  std::uint32_t phase = m.phase;
  for (std::size_t j = 0; j < n; ++j) {
    // A full turn is 2^32, so unsigned overflow is the phase wrap, and a negative step converted
    // to unsigned turns the phase backwards.
    phase += static_cast<std::uint32_t>(static_cast<std::int64_t>(x[j]) * m.scale);
    const SinCosQ15 sc = q15_sin_cos(phase);
    oi[j] = sc.cos;
    oq[j] = sc.sin;
  }
  m.phase = phase;
}

}  // namespace

Q15Modulator build_q15_modulator(Mode mode, std::size_t hilbert_len, float rate, float cw_rise_s) {
  using namespace txmod;
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      HilbertQ15 h(hilbert_len);
      const std::size_t delay = h.size() / 2;
      return HilbertSideband<Q15>{std::move(h), DelayLine<std::int16_t>(delay), mode == Mode::LSB || mode == Mode::DIGL};
    }
    case Mode::DSB:
    case Mode::SPEC: return CarrierPlusAudio<Q15>{0, false};
    case Mode::AM:
    case Mode::SAM:
    // Half of full scale for the carrier leaves the other half for audio: at the limit the sum is
    // 16383 + 16383 = 32766, which still fits Q15.
    case Mode::DRM: return CarrierPlusAudio<Q15>{16383, true};
    case Mode::TUNE: return Constant<Q15>{32767};
    case Mode::CWL:
    case Mode::CWU: {
      // Full scale divided by the samples in the rise time. At 48000 Hz and 5 ms that is 32767 /
      // 240 = 136.5, floored to 136. The upper limit handles a rise shorter than one sample, and
      // the lower limit of 1 keeps a very slow ramp from standing still.
      const double per_sample = 32767.0 / (static_cast<double>(cw_rise_s) * rate);
      const std::int16_t step = static_cast<std::int16_t>(
          std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(std::min(per_sample, 32767.0))), 1));
      return CwEnvelope<Q15>{0, step, false};
    }
    case Mode::FM:
    case Mode::WFM: {
      // Phase step per unit of sample for a deviation of 5000 Hz at full scale. At 48000 Hz it
      // floors to 13653, so a sample of 32767 advances the phase by about 0.104 of a turn.
      const double scale = std::min(4294967296.0 * 5000.0 / (static_cast<double>(rate) * 32767.0), 4294967295.0);
      return Fm<Q15>{0, saturating_cast<std::uint32_t>(std::floor(scale))};
    }
  }
  // A mode value that matches no case gives silence.
  return Constant<Q15>{0};
}

// --- per-arithmetic stages ---

template <class A>
void Vox<A>::step(typename A::Sample x) noexcept {
  const auto a = A::abs(x);
  if constexpr (kFloat<A>) env = follow(env, a, attack, release);
  else env = nudge(follow(env, a, attack, release), env, a);
  // While the level is over the threshold the hang counter is reloaded on every sample. Below it
  // the counter runs down with active still true, and active drops on the sample after it reaches
  // zero: a hang of 2 holds for two quiet samples and releases on the third.
  if (std::max<typename A::Gain>(env - offset, 0) > threshold) {
    active = true;
    count = hang;
  } else if (count > 0) {
    --count;
  } else {
    active = false;
  }
}

// The sample pointers of the stages are restrict: the samples they write are never the stage's
// own state, which then stays in registers.
void Leveler<F32>::set(bool on, float target_db, float max_gain_db) noexcept {
  // Switching off resets gain and envelope, so the next use starts from unity rather than from an
  // old level. A target that is not finite, or a maximum that is NaN, leaves the earlier setting
  // in place.
  enabled = on;
  if (!on) {
    gain = 1.0f;
    env = 0.0f;
  }
  if (std::isfinite(target_db)) target = db_to_gain(target_db);
  // A maximum below 1e−10 would leave the gain clamp with an empty range.
  if (!std::isnan(max_gain_db)) max_gain = std::max(db_to_gain(max_gain_db), 1e-10f);
  // The maximum may just have dropped below the current gain.
  gain = clamp_total(gain, 1e-10f, max_gain);
}

void Leveler<F32>::process(float* __restrict x, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    env = follow(env, std::abs(x[j]), env_attack, env_release);
    // At or below the floor the gain is held, so pauses do not pull it up toward the maximum.
    if (env > floor) {
      float t = target / env;
      t = std::isnan(t) ? max_gain : std::min(t, max_gain);
      // Separate coefficients for falling and rising gain, chosen by whether the wanted gain is
      // below the present one.
      gain += (t - gain) * (t < gain ? down : up);
      gain = clamp_total(gain, 1e-10f, max_gain);
    }
    x[j] *= gain;
  }
}

void Leveler<Q15>::set(bool on, float target_db, float max_gain_db) noexcept {
  enabled = on;
  if (!on) {
    gain = 32767;
    env = 0;
  }
  if (std::isfinite(target_db)) target = q15::from_float(db_to_gain(target_db));
  // Gain is an int32 with 32768 as 1.0, so boosts fit: +20 dB is a factor of 10, or 327680. The
  // minimum of 1 keeps the range for the clamp below from being empty.
  if (!std::isnan(max_gain_db))
    max_gain = std::max(saturating_cast<std::int32_t>(db_to_gain(static_cast<double>(max_gain_db)) * 32768.0), 1);
  gain = std::clamp(gain, 1, max_gain);
}

void Leveler<Q15>::process(std::int16_t* __restrict x, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    env = follow(env, Q15::abs(x[j]), attack, release);
    // The test against zero protects the division whatever the floor is set to.
    if (env > 0 && env > floor) {
      const std::int64_t t = std::min<std::int64_t>((static_cast<std::int64_t>(target) << 15) / env, max_gain);
      const std::int64_t e = t - gain;
      const std::int64_t c = e >= 0 ? up : down;
      // The error is split into whole units of 32768 and a remainder of 0 to 32767, each scaled by
      // c, and only the remainder is rounded. An error of 98304 with c = 100 gives 3 * 100 + 0 =
      // 300. The arithmetic shift and the mask also split negative errors correctly.
      std::int64_t g = gain + (e >> 15) * c + round_shift((e & 32767) * c);
      if (g < 2) g = 1;
      gain = static_cast<std::int32_t>(std::min<std::int64_t>(g, max_gain));
    }
    x[j] = q15::apply_gain(gain, x[j]);
  }
}

void Compressor<F32>::set(float db, float r) noexcept {
  if (std::isfinite(db)) {
    threshold_db = db;
    threshold = db_to_gain(db);
    inv_threshold = 1.0f / threshold;
  }
  // Ratios below 1, infinite or NaN are ignored, which keeps the exponent above -1 and no higher
  // than 0. A ratio of 4 gives -0.75.
  if (r >= 1.0f && std::isfinite(r)) {
    ratio = r;
    exponent = 1.0f / r - 1.0f;
  }
}

void Compressor<F32>::process(float* __restrict x, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const float a = std::abs(x[j]);
    // Above the threshold the gain follows a power law, a straight line in decibels. With ratio 4
    // and a level of four times the threshold, the interpolated power gives 0.375 where the exact
    // value is about 0.354.
    const float want = a > threshold ? pow_by_bits(a * inv_threshold, exponent) : 1.0f;
    gain += (want - gain) * (want < gain ? attack : release);
    gain = clamp_total(gain, 0.001f, 1.0f);
    x[j] *= makeup * gain;
  }
}

void Compressor<Q15>::set(float db, float r) noexcept {
  if (std::isfinite(db)) {
    threshold_db = db;
    // At least 1, so a very low setting does not become a threshold of zero.
    threshold = std::max<std::int32_t>(q15::from_float(db_to_gain(db)), 1);
  }
  if (r >= 1.0f && std::isfinite(r)) {
    ratio = r;
    // The reciprocal of the ratio in Q15: ratio 4 gives 8192, and ratio 1 would give 32768, so it
    // is capped at 32767.
    slope = std::min(saturating_cast<std::int32_t>(32768.0f / r), 32767);
  }
}

void Compressor<Q15>::process(std::int16_t* __restrict x, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t a = Q15::abs(x[j]);
    std::int64_t t = 32767;
    if (a > threshold) {
      // Unlike the float version, the excess over the threshold is scaled linearly, and the gain
      // is the wanted output divided by the input. With threshold 8192, slope 8192 and a = 24576,
      // the excess 16384 becomes 4096, the output 12288 and the gain 16384, which is one half.
      const std::int64_t above = std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(a - threshold) * slope), 32767);
      const std::int64_t o = std::min<std::int64_t>(above + threshold, 32767);
      t = std::min<std::int64_t>((o << 15) / a, 32767);
    }
    const std::int64_t e = t - gain;
    gain = std::max<std::int32_t>(sat(round_shift((e >= 0 ? release : attack) * e) + gain), 1);
    const std::int16_t z = sat((static_cast<std::int64_t>(x[j]) * gain + 16384) >> 15);
    x[j] = q15::apply_gain(makeup, z);
  }
}

void Alc<F32>::process(float* __restrict i, float* __restrict q, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const float mag = std::sqrt(i[j] * i[j] + q[j] * q[j]);
    // Gain recovers gradually toward unity but drops in a single step. If the present gain would
    // exceed max, it is set so that this very sample lands on max: magnitude 1.5 with max 0.9
    // gives 0.6.
    const float relaxed = gain + (1.0f - gain) * release;
    if (mag > 1e-20f && gain * mag > max) gain = max / mag;
    else gain = relaxed;
    i[j] *= gain;
    q[j] *= gain;
  }
}

void Alc<Q15>::process(std::int16_t* __restrict i, std::int16_t* __restrict q, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t ai = Q15::abs(i[j]), aq = Q15::abs(q[j]);
    // The magnitude is estimated as the larger part plus a quarter of the smaller, which avoids a
    // square root, and is capped at Q15 full scale.
    const std::int32_t mag = std::min(std::max(ai, aq) + std::min(ai, aq) / 4, 32767);
    if (mag != 0 && round_shift(static_cast<std::int64_t>(mag) * gain) > max) {
      gain = static_cast<std::int32_t>(std::min<std::int64_t>((static_cast<std::int64_t>(max) << 15) / mag, 32767));
    } else {
      gain = static_cast<std::int32_t>(std::min<std::int64_t>(gain + round_shift(static_cast<std::int64_t>(32767 - gain) * release), 32767));
    }
    i[j] = static_cast<std::int16_t>(std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(i[j]) * gain), 32767));
    q[j] = static_cast<std::int16_t>(std::min<std::int64_t>(round_shift(static_cast<std::int64_t>(q[j]) * gain), 32767));
  }
}

// --- the transmitter ---

template <class A>
LiteTx<A>::LiteTx(std::uint64_t filter_taps, TxExtras<A> extras)
    : filter_taps_(clamp_lite_taps(filter_taps)),
      extras_(std::move(extras)),
      mode_filter_(A::lowpass(filter_taps_, 2850.0f, 48000.0f)),
      modulator_(build_modulator(Mode::USB)),
      cessb_i1_(A::tx_filter(100.0f, 2900.0f, 48000.0f)),
      cessb_q1_(cessb_i1_),
      cessb_i2_(cessb_i1_),
      cessb_q2_(cessb_i1_),
      out_gain_(kFull<A>) {
  if constexpr (kFloat<A>) {
    vox_.threshold = 0.031622775f;  // −30 dB, 5 ms attack, 50 ms release
    vox_.attack = 0.00415802f;
    vox_.release = 0.00041657686f;
    constexpr float f0[3] = {300.0f, 1500.0f, 2800.0f};
    for (int s = 0; s < 3; ++s) eq_design(eq_.sections[s], f0[s], 0.0f, rate_);
  } else {
    // The float settings above scaled by 32768 and truncated: 0.0316 becomes 1036, the attack 136
    // and the release 13.
    vox_.threshold = 1036;
    vox_.attack = 136;
    vox_.release = 13;
  }
  // Lets process size the Q15 work buffers for blocks of up to 512 samples without allocating them
  // there. A copied object need not keep this capacity.
  work_.reserve(512);
  work_q_.reserve(512);
}

template <class A>
LiteTx<A>::LiteTx(const LiteTx&) = default;
template <class A>
LiteTx<A>::LiteTx(LiteTx&&) noexcept = default;
template <class A>
LiteTx<A>& LiteTx<A>::operator=(const LiteTx&) = default;
template <class A>
LiteTx<A>& LiteTx<A>::operator=(LiteTx&&) noexcept = default;
template <class A>
LiteTx<A>::~LiteTx() = default;

template <class A>
TxModulator<A> LiteTx<A>::build_modulator(Mode mode) const {
  // The constructor calls this while initialising modulator_, so extras_ has to be declared, and
  // thus initialised, before it.
  if constexpr (kFloat<A>) {
    using namespace txmod;
    switch (mode) {
      case Mode::LSB:
      case Mode::DIGL: return HilbertSideband<F32>{true};
      case Mode::USB:
      case Mode::DIGU: return HilbertSideband<F32>{false};
      case Mode::CWL:
      // The envelope starts at zero but takes the stored key state, so entering CW with the key
      // held begins a normal ramp up.
      case Mode::CWU: return CwEnvelope<F32>{0.0f, extras_.cw_step, extras_.key_down};
      case Mode::FM:
      case Mode::WFM: return Fm<F32>{};
      case Mode::AM:
      case Mode::SAM:
      case Mode::DRM: return CarrierPlusAudio<F32>{extras_.am_carrier, true};
      case Mode::DSB:
      case Mode::SPEC: return CarrierPlusAudio<F32>{0.0f, false};
      case Mode::TUNE: return Constant<F32>{1.0f};
    }
    return Constant<F32>{0.0f};
  } else {
    return build_q15_modulator(mode, 255, 48000.0f, extras_.cw_rise);
  }
}

template <class A>
void LiteTx<A>::set_mode(Mode mode) {
  mode_ = mode;
  // Oscillator phase, CW envelope and, in Q15, the key and Hilbert history start afresh. The
  // filter built next replaces any passband from set_filter, so that call must follow set_mode to
  // take effect, while the CESSB filters keep their earlier design.
  modulator_ = build_modulator(mode);
  mode_filter_ = A::lowpass(mode_filter_.size(), lite_tx_edge_for_mode(mode), rate_);
}

template <class A>
void LiteTx<A>::set_vox(bool enabled, float threshold_linear) noexcept {
  vox_.enabled = enabled;
  if (!std::isnan(threshold_linear)) vox_.threshold = A::from_float(threshold_linear);
  // Disabling drops the active flag and the hang at once, but the envelope keeps its value.
  if (!enabled) {
    vox_.active = false;
    vox_.count = 0;
  }
}

template <class A>
void LiteTx<A>::detect_vox(std::span<const float> mic) noexcept {
  if (!vox_.enabled) return;
  // Runs detection without transmitting. It advances the same state as process, so giving the same
  // samples to both would count them twice.
  Vox<A> vox = vox_;
  for (const float x : mic) vox.step(A::from_float(x));
  vox_ = vox;
}

template <class A>
void LiteTx<A>::set_vox_hang_ms(float ms) noexcept {
  // The hang is stored in samples: at 48000 Hz, 200 ms is 9600.
  if (!std::isnan(ms)) vox_.hang = saturating_cast<std::uint32_t>(static_cast<double>(ms) * rate_ / 1000.0);
}

template <class A>
void LiteTx<A>::set_eq_enabled(bool on) noexcept {
  // The history is cleared so that samples from before the pause do not ring into the output when
  // the equaliser is switched on again.
  eq_enabled_ = on;
  if (!on)
    for (auto& s : eq_.sections) eq_clear(s);
}

template <class A>
void LiteTx<A>::set_eq_gains(float low_db, float mid_db, float high_db) noexcept {
  // The same band centres appear in the constructor, and the two lists must agree or the first
  // gain change would also move the bands.
  constexpr float f0[3] = {300.0f, 1500.0f, 2800.0f};
  const float g[3] = {low_db, mid_db, high_db};
  for (int s = 0; s < 3; ++s) eq_design(eq_.sections[s], f0[s], g[s], rate_);
}

template <class A>
void LiteTx<A>::set_filter(float low_hz, float high_hz) {
  // Accepts edges of either sign and in either order, so a lower sideband given as -2900 to -100
  // yields the passband 100 to 2900.
  const float lo = std::min(std::abs(low_hz), std::abs(high_hz));
  const float hi = std::max(std::abs(low_hz), std::abs(high_hz));
  mode_filter_ = A::tx_filter(lo, hi, rate_);
  cessb_low_ = lo;
  cessb_high_ = hi;
  cessb_i1_ = mode_filter_;  // the same design, with its own state
  cessb_q1_ = cessb_i1_;
  cessb_i2_ = cessb_i1_;
  cessb_q2_ = cessb_i1_;
}

template <class A>
bool LiteTx<A>::key_down() const noexcept {
  // In floating point the key is remembered in every mode. In Q15 it exists only inside the CW
  // modulator, so the answer is false in other modes.
  if constexpr (kFloat<A>) return extras_.key_down;
  const auto* cw = std::get_if<txmod::CwEnvelope<A>>(&modulator_);
  return cw && cw->key;
}

template <class A>
typename A::Sample LiteTx<A>::cw_envelope() const noexcept {
  const auto* cw = std::get_if<txmod::CwEnvelope<A>>(&modulator_);
  return cw ? cw->envelope : Sample{0};
}

template <class A>
void LiteTx<A>::process(std::span<const float> mic, std::span<float> out_i, std::span<float> out_q) {
  // The shortest span sets the length, and output samples beyond it are not written.
  const std::size_t n = std::min({mic.size(), out_i.size(), out_q.size()});
  // The stages work in place on one I and one Q buffer: the output in floating point, work
  // buffers in Q15.
  Sample* x;
  Sample* qv;
  if constexpr (kFloat<A>) {
    x = out_i.data();
    qv = out_q.data();
  } else {
    work_.resize(n);
    work_q_.resize(n);
    x = work_.data();
    qv = work_q_.data();
  }

  // VOX (which only observes) on the converted microphone samples, its state in a local, which
  // the samples written cannot alias. The microphone's meter runs beside the output's at the end:
  // each is one recursion bound by its latency, and two independent ones overlap.
  mic_power_.resize(n);
  Gain* mic_p = mic_power_.data();
  Vox<A> vox = vox_;
  for (std::size_t j = 0; j < n; ++j) {
    const Sample s = A::from_float(mic[j]);
    x[j] = s;
    mic_p[j] = mic_power(s);
    if (vox.enabled) vox.step(s);
  }
  vox_ = vox;

  if (eq_enabled_) {
    for (auto& section : eq_.sections) {
      // Each section runs over the whole block before the next one. As the sections are causal and
      // in series, this gives the same result as passing each sample through all of them, and the
      // state can stay in a local.
      auto s = section;
      for (std::size_t j = 0; j < n; ++j) x[j] = eq_step(s, x[j]);
      section = s;
    }
  }
  if (lev_.enabled) lev_.process(x, n);
  if (comp_.enabled) comp_.process(x, n);

  // Filtering comes after the compressor, so the distortion products its gain changes create above
  // the passband are removed before modulation.
  mode_filter_.process_block(std::span<Sample>(x, n));
  modulate(x, x, qv, n);

  // ALC (not for CW, whose envelope is its own level); controlled-envelope SSB.
  if (alc_.enabled && !types::is_cw(mode_)) alc_.process(x, qv, n);
  // The clipper measures against full scale, so it has to see the level that the ALC has settled.
  if (cessb_enabled_ && types::is_ssb(mode_)) cessb(x, qv, n);

  // Meters (the output's before the gain), output gain, and back to floats.
  const bool gain = out_gain_active(out_gain_);
  TxMeter<A> mic_meter = mic_meter_, meter = out_meter_;
  for (std::size_t j = 0; j < n; ++j) {
    mic_meter.add(mic_p[j]);
    meter.add(iq_power(x[j], qv[j]));
    if (gain) {
      x[j] = apply_out_gain(x[j], out_gain_);
      qv[j] = apply_out_gain(qv[j], out_gain_);
    }
    // In floating point x and qv already are the output spans, so only Q15 needs the conversion.
    if constexpr (!kFloat<A>) {
      out_i[j] = A::to_float(x[j]);
      out_q[j] = A::to_float(qv[j]);
    }
  }
  mic_meter_ = mic_meter;
  out_meter_ = meter;
}

template <class A>
void LiteTx<A>::modulate(const Sample* x, Sample* i, Sample* q, std::size_t n) {
  // The variant's current type selects the run overload at compile time. The modulator is passed
  // by reference so its phase or envelope carries over to the next block, and only the float
  // sideband and FM versions use the extras.
  std::visit([&](auto& m) { run(m, x, i, q, n, extras_); }, modulator_);
}

// Clip, filter, clip the overshoot, filter again: each filter is causal and each clip acts on
// one sample, so the steps run block by block.
template <class A>
void LiteTx<A>::cessb(Sample* i, Sample* q, std::size_t n) {
  std::span<Sample> bi(i, n), bq(q, n);
  clip_to_unit(i, q, n);
  cessb_i1_.process_block(bi);
  cessb_q1_.process_block(bq);
  clip_overshoot(i, q, n, cessb_overshoot(Sample{}));
  cessb_i2_.process_block(bi);
  cessb_q2_.process_block(bq);
}

// The member definitions are in this source file, so these two instantiations are what other code
// links against.
template class LiteTx<F32>;
template class LiteTx<Q15>;

// --- the two transmitters' own settings ---

namespace {
TxExtras<F32> f32_extras(std::uint32_t taps) {
  HilbertF32 h(std::max<std::size_t>(taps, 255));
  // Read before h is moved into the result.
  const std::size_t delay = h.size() / 2;
  return TxExtras<F32>{std::move(h), DelayLine<float>(delay)};
}
}  // namespace

// The taps are clamped here as well because the Hilbert filter is built before the base
// constructor applies its own clamp.
LiteTxF32::LiteTxF32(std::uint64_t filter_taps) : LiteTx<F32>(filter_taps, f32_extras(clamp_lite_taps(filter_taps))) {}

void LiteTxF32::set_cw_key(bool down) noexcept {
  // Stored even outside CW so that a later switch to CW finds it. A running modulator is updated
  // in place, which keeps its envelope continuous.
  extras_.key_down = down;
  if (auto* cw = std::get_if<txmod::CwEnvelope<F32>>(&modulator_)) cw->key = down;
}

void LiteTxF32::set_cw_rise_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  extras_.cw_rise = clamp_total(ms, 1.0f, 15.0f) / 1000.0f;
  // At 48000 Hz a rise of 5 ms spans 240 samples, a step of about 0.00417. A running ramp goes on
  // from its present level with the new slope.
  extras_.cw_step = 1.0f / (extras_.cw_rise * rate_);
  if (auto* cw = std::get_if<txmod::CwEnvelope<F32>>(&modulator_)) cw->step = extras_.cw_step;
}

void LiteTxF32::set_carrier_level(float level) noexcept {
  if (std::isnan(level)) return;
  extras_.am_carrier = clamp_total(level, 0.0f, 1.0f);
  // DSB uses the same modulator type with limit off and a carrier of zero, so the limit test keeps
  // this level from adding a carrier to it.
  if (auto* am = std::get_if<txmod::CarrierPlusAudio<F32>>(&modulator_); am && am->limit) am->carrier = extras_.am_carrier;
}

LiteTxQ15::LiteTxQ15(std::uint64_t filter_taps) : LiteTx<Q15>(filter_taps, {}) {}

void LiteTxQ15::set_cw_key(bool down) noexcept {
  // A key change outside CW is not remembered, and entering CW starts with the key up.
  if (auto* cw = std::get_if<txmod::CwEnvelope<Q15>>(&modulator_)) cw->key = down;
}

void LiteTxQ15::set_out_gain(float g) noexcept {
  // A negative gain becomes zero, and NaN leaves the present gain unchanged.
  if (!std::isnan(g)) out_gain_ = std::max<std::int32_t>(q15::from_float(g), 0);
}

void LiteTxQ15::set_cw_rise_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  extras_.cw_rise = clamp_total(ms, 1.0f, 15.0f) / 1000.0f;
  if (auto* cw = std::get_if<txmod::CwEnvelope<Q15>>(&modulator_)) {
    // A temporary modulator is built just to reuse the step formula, and copying only the step
    // preserves the live key and envelope. The get cannot fail, since a CW modulator is installed
    // only by set_mode with a CW mode stored in mode_.
    const auto fresh = build_q15_modulator(mode_, 255, 48000.0f, extras_.cw_rise);
    cw->step = std::get<txmod::CwEnvelope<Q15>>(fresh).step;
  }
}

}  // namespace tamrix::dsp_lite
