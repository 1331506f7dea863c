#pragma once
// The Lite receiver, written once over a sample arithmetic (arith.hpp): 48 kHz IQ in, decimated
// to 24 kHz, demodulated for every mode, and interpolated back to stereo audio of the input
// length. LiteRxF32 (rx_f32.hpp) and LiteRxQ15 (rx_q15.hpp) are its two instances; the parts
// whose law differs by arithmetic (AGC, level, FM discriminator, squelch measure) are
// specialised below, everything else is shared.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/dsp_lite/arith.hpp"
#include "tamrix/dsp_lite/mode.hpp"
#include "tamrix/dsp_lite/primitives/decimate.hpp"
#include "tamrix/dsp_lite/primitives/eq.hpp"

namespace tamrix::dsp_lite {

// Squelch rules shared by both receivers.
bool lite_squelch_allowed(Mode mode) noexcept;
// RBJ high-pass biquad (Q = 1/√2) normalised by a0, as used for the FM noise band.
EqSection lite_highpass_biquad(float fc, float rate) noexcept;

// y = x − x₁ + pole·y₁: removes the DC of a demodulated signal.
template <class A>
struct DcBlocker;
template <>
struct DcBlocker<F32> {
  float pole = 0.99476403f, x1 = 0.0f, y1 = 0.0f;
  float step(float x) noexcept {
    const float y = pole * y1 + x - x1;
    x1 = x;
    y1 = y;
    return y;
  }
};
template <>
struct DcBlocker<Q15> {
  // Pole 32440/32768; the output state is kept within ±65535 and the output saturated.
  std::int32_t x1 = 0, y1 = 0;
  std::int16_t step(std::int32_t x) noexcept {
    // Exact in 32 bits: |y1·32440| < 2^31 − 16384 and |y| < 2^17. The state is clamped on a
    // branch, off the recursion's critical path: it almost never triggers.
    std::int32_t y = x - x1 + ((y1 * 32440 + 16384) >> 15);
    x1 = x;
    const std::int16_t out = q15::sat(y);
    if (__builtin_expect(y > 65535 || y < -65535, 0)) y = y > 0 ? 65535 : -65535;
    y1 = y;
    return out;
  }
};

// Receiver state that only one arithmetic has (see LiteRx::process for where it acts).
template <class A>
struct RxExtras;
template <>
struct RxExtras<F32> {
  // The FM noise band and the two smoothed levels persist across mode changes.
  EqSection noise_hp = lite_highpass_biquad(4500.0f, 24000.0f);
  float noise_rms = 0.0f, total_rms = 0.0f;
  Deemphasis deemphasis = Deemphasis::Off;
  bool deemph_enabled = false;
  float deemph_coeff = 0.0f, deemph_state = 0.0f;
  // Derives the filter coefficient at `rate` and clears the filter memory.
  void set_deemphasis(Deemphasis d, float rate) noexcept;
};
template <>
struct RxExtras<Q15> {
  DcBlocker<Q15> audio_dc;  // after every demodulator
};

namespace rxdemod {
// LSB, DIGL add the Hilbert transform of Q to the delayed I; USB, DIGU subtract it.
template <class A>
struct HilbertSideband {
  typename A::Hilbert hilbert;
  DelayLine<typename A::Sample> delay;
  bool add;
};
struct Envelope {};
template <class A>
struct CwOscillator {
  typename A::Nco nco;
};
struct IOnly {};
struct Pass {};
struct Silence {};

struct FmF32 {
  float prev_phase = 0.0f;
  DcBlocker<F32> dc;
  FirFilter audio;  // 3.6 kHz low-pass
};
struct SamF32 {
  static constexpr float kKp = 0.037018437f, kKi = 0.00068538921f, kLimit = 0.2617994f;
  float phase = 0.0f, freq = 0.0f;
  DcBlocker<F32> dc;
};
struct FmQ15 {
  std::int16_t prev_phase = 0;
  std::int32_t gain;
  DcBlocker<Q15> dc;
  std::int32_t out1 = 0, out2 = 0;
  std::int32_t noise_avg = 0, signal_avg = 0;
  FirDecimatorQ15 post;
};
}  // namespace rxdemod

template <class A>
struct RxDemodulators;
template <>
struct RxDemodulators<F32> {
  using type = std::variant<rxdemod::HilbertSideband<F32>, rxdemod::Envelope, rxdemod::CwOscillator<F32>,
                            rxdemod::FmF32, rxdemod::SamF32, rxdemod::IOnly, rxdemod::Pass, rxdemod::Silence>;
};
template <>
struct RxDemodulators<Q15> {
  using type = std::variant<rxdemod::HilbertSideband<Q15>, rxdemod::Envelope, rxdemod::FmQ15, rxdemod::IOnly,
                            rxdemod::Pass, rxdemod::Silence, rxdemod::CwOscillator<Q15>>;
};
template <class A>
using RxDemodulator = typename RxDemodulators<A>::type;

// The demodulator of a mode; `hilbert_len` is the Hilbert stage's length request.
template <class A>
RxDemodulator<A> build_rx_demodulator(Mode mode, std::size_t hilbert_len, float rate);
template <>
RxDemodulator<F32> build_rx_demodulator<F32>(Mode mode, std::size_t hilbert_len, float rate);
template <>
RxDemodulator<Q15> build_rx_demodulator<Q15>(Mode mode, std::size_t hilbert_len, float rate);

// The AGC laws: a peak follower with hang in floating point; a mantissa and exponent stepped
// by shifts in Q15.
template <class A>
struct RxAgc;
template <>
struct RxAgc<F32> {
  AgcMode mode = AgcMode::Medium;
  float gain = 1.0f, target = 1.0f, max_gain = 10000.0f;
  float attack, decay, fixed_gain = 1.0f, peak = 0.0f, peak_decay;
  std::uint32_t hang_count = 0, hang = 6000;
  RxAgc();
  void process(std::span<float> audio) noexcept;
};
template <>
struct RxAgc<Q15> {
  std::int32_t gain = 32767, target = 32767;
  std::uint8_t exp = 0, attack_shift = 6, decay_shift = 10;
  bool enabled = true;
  void process(std::span<std::int16_t> audio);

 private:
  std::vector<std::int32_t> gains_, shifts_;  // [size: the decimated block] each sample's mantissa and exponent
};

// Smoothed receive level: RMS in floating point, mean power in Q15.
template <class A>
struct RxLevel;
template <>
struct RxLevel<F32> {
  float level = 0.0f, coeff = 0.3f;
  void update(const float* i, const float* q, std::size_t k) noexcept;
};
template <>
struct RxLevel<Q15> {
  std::int64_t power = 0;
  void update(const std::int16_t* i, const std::int16_t* q, std::size_t k) noexcept;
};

// The squelch's audio measure and its carrier test outside FM.
template <class A>
struct SquelchMeter;
template <>
struct SquelchMeter<F32> {
  float level = 0.0f, audio_rms = 0.0f;
  void set_level(float l) noexcept { level = l; }
  void update(const float* audio, std::size_t k) noexcept;
  bool present(bool open) const noexcept;  // 80·level − 100 dB, 3 dB lower while open
};
template <>
struct SquelchMeter<Q15> {
  std::int32_t threshold = 0, avg = 0;
  void set_level(float l) noexcept;  // 10^((80·level − 100)/20) of full scale
  void update(const std::int16_t* audio, std::size_t k) noexcept;
  bool present(bool open) const noexcept;  // 181/256 of the threshold while open
};

// The float noise blanker that runs before the conversion in both arithmetics.
struct NoiseBlanker {
  bool enabled = false;
  float level = 0.3f, avg = 0.0f, coeff = 0.001f;
  std::uint32_t hold = 7, count = 0;
  void process(float* i, float* q, std::size_t m) noexcept;
};

template <class A>
class LiteRx {
 public:
  using Sample = typename A::Sample;
  using Gain = typename A::Gain;

  // Out of line: inlined into callers' variant moves they make GCC 12 warn falsely about
  // uninitialised members.
  LiteRx(const LiteRx&);
  LiteRx(LiteRx&&) noexcept;
  LiteRx& operator=(const LiteRx&);
  LiteRx& operator=(LiteRx&&) noexcept;
  ~LiteRx();

  void set_mode(Mode mode);
  // One block: I and Q (same length) in, left and right audio out.
  void process(std::span<float> i, std::span<float> q);

  // Switching off also clears the blanker's running average and hold count.
  void set_noise_blanker(bool enabled, float level) noexcept;
  // Level 0..1 (clamped, NaN is 0); opens the squelch unless it is enabled with a level above
  // 0 in a mode that allows it.
  void set_squelch(bool enabled, float level) noexcept;
  // Switching off clears the notch's weights, history and position.
  void set_anf_enabled(bool on) noexcept;
  // Switching off clears the three section states.
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept { eq_.set_gains(low_db, mid_db, high_db); }
  // Redesigns the I and Q channel filters for the passband (Hz) with the processor's tap count.
  void set_channel_filter(float low_hz, float high_hz);
  // Frequency shift in Hz at the 48 kHz input rate.
  void set_shift_hz(double hz) noexcept;

  Mode mode() const noexcept { return mode_; }
  float rate() const noexcept { return rate_; }
  std::uint32_t filter_taps() const noexcept { return filter_taps_; }
  float fm_ratio() const noexcept { return fm_ratio_; }
  bool squelch_open() const noexcept { return sq_open_; }
  Gain squelch_gain() const noexcept { return sq_gain_; }
  float squelch_fm_threshold() const noexcept { return sq_fm_threshold_; }
  bool nb_enabled() const noexcept { return blanker_.enabled; }
  float nb_level() const noexcept { return blanker_.level; }
  bool anf_enabled() const noexcept { return anf_.enabled; }
  const typename A::Fir& channel_filter() const noexcept { return chan_i_; }
  const RxDemodulator<A>& demodulator() const noexcept { return demod_; }

 protected:
  // The tap count is that of the channel filter, clamped to 1..4095; `hilbert_len` the
  // Hilbert stage's length request.
  LiteRx(std::uint64_t filter_taps, std::size_t hilbert_len);
  // NaN leaves the old value; the two output gains are stored in the sample type.
  void set_volume_pan(float volume, float pan) noexcept;

  float input_rate_ = 48000.0f;
  float rate_ = 24000.0f;
  std::uint32_t filter_taps_;
  std::size_t hilbert_len_;
  Mode mode_ = Mode::USB;

  NoiseBlanker blanker_;
  typename A::Nco shift_;

  typename A::Decimator decim_i_, decim_q_;
  std::vector<Sample> conv_i_, conv_q_;  // [size: the input block] (Q15: the converted input)
  std::vector<Sample> dec_i_, dec_q_;    // [size: the decimated block, 256 reserved]
  std::vector<float> fbuf_;              // [size: the decimated block + 1] (Q15: notch, equaliser, output)

  typename A::Fir chan_i_, chan_q_;
  RxLevel<A> level_;
  RxDemodulator<A> demod_;
  RxExtras<A> extras_;
  float fm_ratio_ = 0.0f;

  bool sq_enabled_ = false;
  float sq_level_ = 0.0f, sq_rate_ = 24000.0f, sq_fm_threshold_;
  SquelchMeter<A> sq_meter_;
  std::uint32_t sq_hang_count_ = 0, sq_hang_;
  Gain sq_gain_ = A::kUnity, sq_step_;
  bool sq_fm_ = false, sq_allowed_ = true, sq_open_ = true;

  RxAgc<A> agc_;
  LiteAnf anf_;
  LiteRxEq eq_;

  float volume_ = 1.0f, pan_ = 0.0f;
  Sample gain_l_, gain_r_;
  // The output interpolation's positions for the last block's lengths (decimated, input).
  std::size_t interp_k_ = 0, interp_m_ = 0;
  std::vector<std::int32_t> interp_left_;  // [size: the input block]
  std::vector<float> interp_frac_;         // [size: the input block]

 private:
  void open_squelch_when_inactive() noexcept;
  void shift(const float* in_i, const float* in_q, Sample* out_i, Sample* out_q, std::size_t m) noexcept;
  void demodulate(std::size_t k);
  void squelch(std::size_t k) noexcept;
  void float_stages(std::size_t k);
  // Linear interpolation of the k samples in `audio` (k + 1 held) onto m panned outputs.
  void interpolate(const float* audio, std::size_t k, std::size_t m, float scale, float* out_i, float* out_q);
};

extern template class LiteRx<F32>;
extern template class LiteRx<Q15>;

}  // namespace tamrix::dsp_lite
