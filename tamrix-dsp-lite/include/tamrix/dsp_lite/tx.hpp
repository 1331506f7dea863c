#pragma once
// The Lite transmitter, written once over a sample arithmetic (arith.hpp): microphone at 48 kHz
// to transmit IQ at 48 kHz, through meter, VOX, equaliser, leveler, compressor, mode filter,
// modulator, ALC, CESSB and output gain. LiteTxF32 (tx_f32.hpp) and LiteTxQ15 (tx_q15.hpp) are
// its two instances; the dynamics stages, whose laws differ by arithmetic, are specialised
// below, the rest is shared.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/dsp_lite/arith.hpp"
#include "tamrix/dsp_lite/mode.hpp"
#include "tamrix/dsp_lite/primitives/eq.hpp"

namespace tamrix::dsp_lite {

// Q13 direct-form-I section (8192 = 1.0).
struct EqSectionQ13 {
  std::int16_t b0, b1, b2, a1, a2;
  std::int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

namespace txmod {
// I is the audio delayed by the Hilbert group delay, Q its Hilbert transform (negated for LSB
// and DIGL).
template <class A>
struct HilbertSideband;
template <>
struct HilbertSideband<F32> {
  bool negate_q;  // the float Hilbert stage belongs to the transmitter and keeps its history
};
template <>
struct HilbertSideband<Q15> {
  HilbertQ15 hilbert;
  DelayLine<std::int16_t> delay;
  bool negate_q;
};
// I = audio + carrier, the audio held within ±carrier when `limit` (AM) so the envelope never
// crosses zero; Q = 0.
template <class A>
struct CarrierPlusAudio {
  typename A::Sample carrier;
  bool limit = false;
};
template <class A>
struct Constant {
  typename A::Sample level;
};
// A keyed carrier whose envelope ramps by `step` per sample.
template <class A>
struct CwEnvelope {
  typename A::Sample envelope = 0;
  typename A::Sample step;
  bool key = false;
};
template <class A>
struct Fm;
template <>
struct Fm<F32> {
  float phase = 0.0f;
};
template <>
struct Fm<Q15> {
  std::uint32_t phase = 0;
  std::uint32_t scale;
};
}  // namespace txmod

template <class A>
using TxModulator = std::variant<txmod::HilbertSideband<A>, txmod::CarrierPlusAudio<A>, txmod::Constant<A>,
                                 txmod::CwEnvelope<A>, txmod::Fm<A>>;

// Transmitter state that only one arithmetic has.
template <class A>
struct TxExtras;
template <>
struct TxExtras<F32> {
  HilbertF32 hilbert;
  DelayLine<float> hilbert_delay;  // N/2 samples
  float fm_deviation = 5000.0f, cw_step = 0.0026041665f, cw_rise = 0.008f, am_carrier = 0.5f;
  bool key_down = false;
};
template <>
struct TxExtras<Q15> {
  float cw_rise = 0.008f;
};

// Smoothed power and decaying peak of the microphone and of the output.
template <class A>
struct TxMeter;
template <>
struct TxMeter<F32> {
  float avg = 0.0f, peak = 0.0f, coeff = 0.00020831823f;
  void add(float p) noexcept {
    avg = coeff * p + avg * (1.0f - coeff);
    peak = std::max(p, peak * (1.0f - coeff));
  }
};
template <>
struct TxMeter<Q15> {
  std::int16_t avg = 0, peak = 0;
  std::int32_t coeff = 6;
  // Inline: a step's latency is the meter's whole cost, and out of line its state went through
  // memory on every sample.
  void add(std::int32_t p) noexcept {
    // v·(32767 − c) + p·c, rounded, saturated; the peak decays by the same factor.
    const std::int64_t keep = 32767 - coeff;
    const std::int32_t next = q15::sat((avg * keep + static_cast<std::int64_t>(p) * coeff + 16384) >> 15);
    avg = static_cast<std::int16_t>(q15::nudge(next, avg, p));
    const auto decayed = static_cast<std::int32_t>(std::min<std::int64_t>((peak * keep + 16384) >> 15, 32767));
    peak = static_cast<std::int16_t>(std::max(p, q15::nudge(decayed, peak, 0)));
  }
};

// Keys while the smoothed microphone level stays above the threshold, and `hang` samples after.
template <class A>
struct Vox {
  bool enabled = false;
  typename A::Gain threshold, env = 0, attack, release, offset = 0;
  std::uint32_t hang = 24000, count = 0;
  bool active = false;
  void step(typename A::Sample x) noexcept;
};

template <class A>
struct TxEq;
template <>
struct TxEq<F32> {
  std::array<EqSection, 3> sections{};
};
template <>
struct TxEq<Q15> {
  std::array<EqSectionQ13, 3> sections{EqSectionQ13{8192, -16056, 7876, -16056, 7876},
                                       EqSectionQ13{8192, -14641, 6735, -14641, 6735},
                                       EqSectionQ13{8192, -12971, 5702, -12971, 5702}};
};

// Slow gain toward a target level, between a floor and a maximum gain.
template <class A>
struct Leveler;
template <>
struct Leveler<F32> {
  bool enabled = false;
  float target = 0.12589255f, max_gain = 3.981072f, gain = 1.0f, env = 0.0f;
  float env_attack = 0.00415802f, env_release = 0.00041657686f;
  float down = 4.1663647e-05f, up = 6.943941e-05f, floor = 0.0003f;
  void set(bool on, float target_db, float max_gain_db) noexcept;
  void process(float* x, std::size_t n) noexcept;
};
template <>
struct Leveler<Q15> {
  bool enabled = false;
  std::int32_t target = 4125, max_gain = 130451, gain = 32767, env = 0;
  std::int32_t attack = 136, release = 13, down = 1, up = 2, floor = 9;
  void set(bool on, float target_db, float max_gain_db) noexcept;
  void process(std::int16_t* x, std::size_t n) noexcept;
};

// Gain reduction by a ratio above a threshold, then a make-up gain.
template <class A>
struct Compressor;
template <>
struct Compressor<F32> {
  bool enabled = false;
  float threshold = 0.31622776f, threshold_db = -10.0f, inv_threshold = 3.1622777f;
  float exponent = -0.5f, ratio = 2.0f, gain = 1.0f, makeup = 3.1622777f;
  float attack = 0.0103626f, release = 0.00041657686f;
  void set(float threshold_db, float ratio) noexcept;
  void reset() noexcept { gain = 1.0f; }
  void process(float* x, std::size_t n) noexcept;
};
template <>
struct Compressor<Q15> {
  bool enabled = false;
  std::int32_t threshold = 10362, slope = 16384, gain = 32767;
  std::int32_t attack = 339, release = 13, makeup = 49790;
  float threshold_db = -10.0f, ratio = 2.0f;
  void set(float threshold_db, float ratio) noexcept;
  void reset() noexcept { gain = 32767; }
  void process(std::int16_t* x, std::size_t n) noexcept;
};

// Holds the IQ magnitude at or below `max`, releasing slowly.
template <class A>
struct Alc;
template <>
struct Alc<F32> {
  bool enabled = true;
  float gain = 1.0f, max = 0.891f, release = 0.00020831823f;
  void reset() noexcept { gain = 1.0f; }
  void process(float* i, float* q, std::size_t n) noexcept;
};
template <>
struct Alc<Q15> {
  bool enabled = true;
  std::int32_t gain = 32767, max = 29196, release = 6;
  void reset() noexcept { gain = 32767; }
  void process(std::int16_t* i, std::int16_t* q, std::size_t n) noexcept;
};

template <class A>
class LiteTx {
 public:
  using Sample = typename A::Sample;
  using Gain = typename A::Gain;

  // Out of line: inlined into callers' variant moves they make GCC 12 warn falsely about
  // uninitialised members.
  LiteTx(const LiteTx&);
  LiteTx(LiteTx&&) noexcept;
  LiteTx& operator=(const LiteTx&);
  LiteTx& operator=(LiteTx&&) noexcept;
  ~LiteTx();

  void set_mode(Mode mode);
  // One block: n microphone samples in, n I and Q values out (i and q at least mic.size()).
  void process(std::span<const float> mic, std::span<float> i, std::span<float> q);

  void set_vox(bool enabled, float threshold_linear) noexcept;
  // The VOX detector alone over microphone samples that are not transmitted (VOX while
  // receiving), as the block step runs it.
  void detect_vox(std::span<const float> mic) noexcept;
  // Hang after the voice drops, in ms (samples at 48 kHz); NaN is ignored.
  void set_vox_hang_ms(float ms) noexcept;
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept;
  // Target in dBFS, maximum gain in dB; switching off returns the gain to unity.
  void set_leveler(bool enabled, float target_db, float max_gain_db) noexcept { lev_.set(enabled, target_db, max_gain_db); }
  // Switching off returns the compressor gain to unity.
  void set_compressor_enabled(bool on) noexcept {
    comp_.enabled = on;
    if (!on) comp_.reset();
  }
  // Threshold in dB and ratio (at least 1); the make-up gain is left as it is.
  void set_compressor(float threshold_db, float ratio) noexcept { comp_.set(threshold_db, ratio); }
  // Switching off returns the ALC gain to unity.
  void set_alc_enabled(bool on) noexcept {
    alc_.enabled = on;
    if (!on) alc_.reset();
  }
  void set_cessb_enabled(bool on) noexcept { cessb_enabled_ = on; }
  // Transmit passband edges in Hz (absolute values, ordered): the mode filter and the four
  // CESSB filters become 129-tap band-passes for it.
  void set_filter(float low_hz, float high_hz);

  Mode mode() const noexcept { return mode_; }
  float cw_rise_s() const noexcept { return extras_.cw_rise; }
  bool vox_active() const noexcept { return vox_.active; }
  bool vox_enabled() const noexcept { return vox_.enabled; }
  Gain vox_threshold() const noexcept { return vox_.threshold; }
  std::uint32_t vox_hang() const noexcept { return vox_.hang; }
  bool eq_enabled() const noexcept { return eq_enabled_; }
  bool leveler_enabled() const noexcept { return lev_.enabled; }
  bool compressor_enabled() const noexcept { return comp_.enabled; }
  bool alc_enabled() const noexcept { return alc_.enabled; }
  bool cessb_enabled() const noexcept { return cessb_enabled_; }
  auto mic_avg() const noexcept { return mic_meter_.avg; }
  auto mic_peak() const noexcept { return mic_meter_.peak; }
  auto out_avg() const noexcept { return out_meter_.avg; }
  auto out_peak() const noexcept { return out_meter_.peak; }
  Gain alc_gain() const noexcept { return alc_.gain; }
  Gain lev_gain() const noexcept { return lev_.gain; }
  Gain out_gain() const noexcept { return out_gain_; }
  bool key_down() const noexcept;
  Sample cw_envelope() const noexcept;
  const TxModulator<A>& modulator() const noexcept { return modulator_; }
  const auto& eq_sections() const noexcept { return eq_.sections; }
  std::size_t mode_filter_taps() const noexcept { return mode_filter_.size(); }

 protected:
  LiteTx(std::uint64_t filter_taps, TxExtras<A> extras);
  TxModulator<A> build_modulator(Mode mode) const;

  float rate_ = 48000.0f;
  std::uint32_t filter_taps_;
  Mode mode_ = Mode::USB;
  TxExtras<A> extras_;

  TxMeter<A> mic_meter_;
  Vox<A> vox_;
  bool eq_enabled_ = false;
  TxEq<A> eq_;
  Leveler<A> lev_;
  Compressor<A> comp_;
  typename A::Fir mode_filter_;
  TxModulator<A> modulator_;
  Alc<A> alc_;
  bool cessb_enabled_ = false;
  float cessb_low_ = 100.0f, cessb_high_ = 2900.0f;
  typename A::Fir cessb_i1_, cessb_q1_, cessb_i2_, cessb_q2_;
  TxMeter<A> out_meter_;
  Gain out_gain_;  // unity leaves the output untouched (Q15: 32767)

  std::vector<Sample> work_, work_q_;  // [size: the block] (Q15: microphone then I, and Q)
  std::vector<Gain> mic_power_;         // [size: the block] the microphone's powers

 private:
  void modulate(const Sample* x, Sample* i, Sample* q, std::size_t n);
  void cessb(Sample* i, Sample* q, std::size_t n);
};

extern template class LiteTx<F32>;
extern template class LiteTx<Q15>;

}  // namespace tamrix::dsp_lite
