/*
 * Runs the float and the fixed-point light receivers over synthetic I/Q signals at 48 kHz and
 * measures the audio that comes out. A test sets the mode and options, sends a signal through
 * run() in blocks, and takes the amplitude of the expected tone from the end of the output, where
 * filters and gain control have settled. Receivers keep their state between runs, and several
 * tests use that to show a squelch closing and opening again or an option changed on the way.
 * Where levels are compared, the gain control is held fixed or switched off so that it cannot hide
 * a difference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "signal.hpp"
#include "tamrix/dsp_lite/rx_f32.hpp"
#include "tamrix/dsp_lite/rx_q15.hpp"

namespace tamrix::dsp_lite {
namespace {

using test::Iq;
constexpr double kRate = 48000.0;

struct Stereo {
  std::vector<float> l, r;
};

template <class Rx>
Stereo run(Rx& rx, const Iq& in, std::size_t block = 1024) {
  Stereo out{in.i, in.q};
  for (std::size_t at = 0; at < in.i.size(); at += block) {
    const std::size_t n = std::min(block, in.i.size() - at);
    rx.process(std::span<float>(out.l.data() + at, n), std::span<float>(out.r.data() + at, n));
  }
  return out;
}

// Returns a view, so the vector must outlive it, and n must not exceed its size. With n at 24000
// it covers the last half second.
std::span<const float> tail(const std::vector<float>& v, std::size_t n) { return std::span<const float>(v).last(n); }

Iq am_signal(double carrier_hz, double n) {
  Iq s{std::vector<float>(static_cast<std::size_t>(n)), std::vector<float>(static_cast<std::size_t>(n))};
  for (std::size_t k = 0; k < s.i.size(); ++k) {
    const double t = static_cast<double>(k) / kRate;
    // The envelope swings between 0.25 and 0.75, so a detector that removes the mean is left with
    // a 1 kHz tone of amplitude 0.25, whatever the carrier offset.
    const double env = 0.5 * (1.0 + 0.5 * std::cos(2 * test::kPi * 1000.0 * t));
    s.i[k] = static_cast<float>(env * std::cos(2 * test::kPi * carrier_hz * t));
    s.q[k] = static_cast<float>(env * std::sin(2 * test::kPi * carrier_hz * t));
  }
  return s;
}

Iq fm_signal(double deviation_hz, std::size_t n) {
  Iq s{std::vector<float>(n), std::vector<float>(n)};
  double phase = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // The phase is the running sum of the momentary frequency, which keeps it continuous. The
    // magnitude stays at 0.5, so the audio is in the frequency alone.
    phase += 2 * test::kPi * deviation_hz * std::cos(2 * test::kPi * 1000.0 * k / kRate) / kRate;
    s.i[k] = static_cast<float>(0.5 * std::cos(phase));
    s.q[k] = static_cast<float>(0.5 * std::sin(phase));
  }
  return s;
}

constexpr std::size_t kLen = 48000;

// The input is a function, so each one-second signal is built when its case runs instead of all
// being held at once.
struct ModeCase {
  Mode mode;
  std::function<Iq()> input;
  double audio_hz;
  double amplitude;  // of the demodulated audio, before pan and volume
};

// Amplitudes follow from the inputs of 0.5: a wanted sideband gives 1.0 and DSB 0.5, while the
// opposite sideband and TUNE must give nothing. The CW cases lie 200 Hz from the centre and are
// expected at 800 Hz, which is a 600 Hz pitch plus the offset. SAM has its carrier 50 Hz off the
// centre and must still give 0.25.
std::vector<ModeCase> mode_cases() {
  return {
      {Mode::USB, [] { return test::complex_tone(1000, 0.5, kLen, kRate); }, 1000, 1.0},
      {Mode::USB, [] { return test::complex_tone(-1000, 0.5, kLen, kRate); }, 1000, 0.0},
      {Mode::DIGU, [] { return test::complex_tone(1500, 0.5, kLen, kRate); }, 1500, 1.0},
      {Mode::LSB, [] { return test::complex_tone(-1000, 0.5, kLen, kRate); }, 1000, 1.0},
      {Mode::LSB, [] { return test::complex_tone(1000, 0.5, kLen, kRate); }, 1000, 0.0},
      {Mode::DIGL, [] { return test::complex_tone(-1500, 0.5, kLen, kRate); }, 1500, 1.0},
      {Mode::DSB, [] { return test::complex_tone(1000, 0.5, kLen, kRate); }, 1000, 0.5},
      {Mode::CWU, [] { return test::complex_tone(200, 0.5, kLen, kRate); }, 800, 0.5},
      {Mode::CWL, [] { return test::complex_tone(-200, 0.5, kLen, kRate); }, 800, 0.5},
      {Mode::AM, [] { return am_signal(0, kLen); }, 1000, 0.25},
      {Mode::DRM, [] { return am_signal(0, kLen); }, 1000, 0.25},
      {Mode::SAM, [] { return am_signal(50, kLen); }, 1000, 0.25},
      {Mode::FM, [] { return fm_signal(2500, kLen); }, 1000, 0.5},
      {Mode::WFM, [] { return fm_signal(2500, kLen); }, 1000, 0.5},
      {Mode::SPEC, [] { return test::complex_tone(1000, 0.5, kLen, kRate); }, 1000, 0.5},
      {Mode::TUNE, [] { return test::complex_tone(1000, 0.5, kLen, kRate); }, 1000, 0.0},
  };
}

TEST(LiteRxF32, DemodulatesEveryModeWithCentrePan) {
  for (const ModeCase& c : mode_cases()) {
    LiteRxF32 rx(255);
    rx.set_mode(c.mode);
    rx.set_agc_mode(AgcMode::Fixed);
    const Stereo out = run(rx, c.input());
    const double l = test::tone_amplitude(tail(out.l, 24000), c.audio_hz, kRate);
    const double r = test::tone_amplitude(tail(out.r, 24000), c.audio_hz, kRate);
    const double want = 0.70710678 * c.amplitude;
    // The fixed 0.005 keeps the bound meaningful for cases whose amplitude is zero, where the
    // relative part vanishes. At centre pan each side gets 0.7071 of the audio.
    EXPECT_NEAR(l, want, 0.05 * c.amplitude + 0.005) << static_cast<int>(c.mode);
    EXPECT_NEAR(r, l, 1e-5) << static_cast<int>(c.mode);
    if (c.mode == Mode::TUNE) {
      EXPECT_EQ(test::max_abs(out.l), 0.0);
    }
  }
}

TEST(LiteRxF32, PanAndVolume) {
  struct Case {
    float pan, volume;
    double left, right;
  };
  // Left and right follow the cosine and sine of (pan + 1) × 45°, times the volume, so the total
  // power stays the same. Pan 0.5 is 67.5°, which gives 0.3827 and 0.9239.
  const Case cases[] = {{0.0f, 1.0f, 0.70710678, 0.70710678}, {1.0f, 1.0f, 0.0, 1.0},
                        {-1.0f, 1.0f, 1.0, 0.0},              {0.0f, 0.5f, 0.35355339, 0.35355339},
                        {0.5f, 1.0f, 0.38268343, 0.92387953}, {0.0f, 0.0f, 0.0, 0.0}};
  const Iq in = test::complex_tone(1000, 0.5, kLen, kRate);
  for (const Case& c : cases) {
    LiteRxF32 rx(127);
    rx.set_mode(Mode::DSB);
    rx.set_agc_mode(AgcMode::Fixed);
    rx.set_pan(c.pan);
    rx.set_volume(c.volume);
    const Stereo out = run(rx, in);
    EXPECT_NEAR(test::tone_amplitude(tail(out.l, 24000), 1000, kRate), 0.5 * c.left, 0.01) << c.pan;
    EXPECT_NEAR(test::tone_amplitude(tail(out.r, 24000), 1000, kRate), 0.5 * c.right, 0.01) << c.pan;
  }
}

TEST(LiteRxF32, SpecBypassesTheAgcWhichOtherwiseLevelsTheAudio) {
  // Four seconds of a weak tone give the gain control time to climb. SPEC must keep 0.7071 × 0.05,
  // about 0.035, while DSB is raised some twenty times.
  const Iq in = test::complex_tone(1000, 0.05, 4 * kLen, kRate);
  LiteRxF32 spec(127), dsb(127);
  spec.set_mode(Mode::SPEC);
  dsb.set_mode(Mode::DSB);
  const Stereo s = run(spec, in), d = run(dsb, in);
  EXPECT_NEAR(test::tone_amplitude(tail(s.l, 24000), 1000, kRate), 0.70710678 * 0.05, 0.003);
  // The AGC drives the audio peak toward its target of 1.
  EXPECT_NEAR(test::tone_amplitude(tail(d.l, 24000), 1000, kRate), 0.70710678, 0.07);
}

TEST(LiteRxF32, EmptyDecimationGivesSilence) {
  LiteRxF32 rx(63);
  rx.set_mode(Mode::USB);
  // One input at 48 kHz is not enough for an output at 24 kHz. As the buffers are shared between
  // input and output, the receiver has to write zeros, or the raw signal would be heard.
  float i = 0.7f, q = -0.2f;
  rx.process(std::span<float>(&i, 1), std::span<float>(&q, 1));
  EXPECT_EQ(i, 0.0f);
  EXPECT_EQ(q, 0.0f);
  std::vector<float> none;
  rx.process(none, none);  // an empty block is harmless
}

TEST(LiteRxF32, TapCountsFollowTheProfileAndAreClamped) {
  LiteRxF32 usdx(63);
  usdx.set_mode(Mode::USB);
  ASSERT_TRUE(usdx.hilbert());
  EXPECT_EQ(usdx.hilbert()->hilbert.size(), 63u);
  EXPECT_EQ(usdx.hilbert()->delay.size(), 31u);
  EXPECT_EQ(usdx.channel_filter().size(), 63u);
  usdx.set_mode(Mode::AM);
  EXPECT_FALSE(usdx.hilbert());

  // A request for no taps is raised to one and an enormous one is cut to the limit, so the size
  // cannot drive the memory needed. Setting USB afterwards shows that a Hilbert stage can be built
  // from a single tap.
  LiteRxF32 zero(0);
  EXPECT_EQ(zero.filter_taps(), 1u);
  zero.set_mode(Mode::USB);
  LiteRxF32 absurd(std::uint64_t{1} << 62);
  EXPECT_EQ(absurd.filter_taps(), kMaxLiteTaps);
}

TEST(LiteRxF32, SquelchAtLevelZeroIsInactiveAndAHighLevelMutesAWeakSignal) {
  const Iq weak = test::complex_tone(1000, 0.001, 2 * kLen, kRate);
  LiteRxF32 open(127);
  open.set_mode(Mode::DSB);
  open.set_agc_mode(AgcMode::Fixed);
  open.set_squelch(true, 0.0f);
  const Stereo a = run(open, weak);
  EXPECT_NEAR(test::tone_amplitude(tail(a.l, 24000), 1000, kRate), 0.70710678 * 0.001, 1e-4);
  EXPECT_TRUE(open.squelch_open());

  LiteRxF32 shut(127);
  shut.set_mode(Mode::DSB);
  shut.set_agc_mode(AgcMode::Fixed);
  shut.set_squelch(true, 0.9f);  // −28 dB
  const Stereo b = run(shut, weak);
  EXPECT_FALSE(shut.squelch_open());
  // The closed gain must be exactly zero, not just small, so the output is true silence.
  EXPECT_EQ(shut.squelch_gain(), 0.0f);
  EXPECT_EQ(test::max_abs(tail(b.l, 24000)), 0.0);

  // A strong signal opens it again.
  const Stereo c = run(shut, test::complex_tone(1000, 0.5, kLen, kRate, 2 * kLen));
  EXPECT_TRUE(shut.squelch_open());
  EXPECT_EQ(shut.squelch_gain(), 1.0f);
  EXPECT_GT(test::tone_amplitude(tail(c.l, 24000), 1000, kRate), 0.3);

  // Modes without squelch stay open whatever the level.
  LiteRxF32 digital(127);
  // The squelch is switched on before the mode is chosen, so the mode must decide by itself that
  // the setting has no effect.
  digital.set_squelch(true, 1.0f);
  digital.set_mode(Mode::DIGU);
  run(digital, weak);
  EXPECT_TRUE(digital.squelch_open());
}

TEST(LiteRxF32, FmSquelchOpensOnASignalAndClosesOnNoise) {
  LiteRxF32 rx(127);
  rx.set_mode(Mode::FM);
  rx.set_squelch(true, 0.5f);
  run(rx, fm_signal(2500, kLen));
  // The ratio is low for a clean signal and high for noise. The bounds 0.54 and 0.621 leave a gap
  // between the two, so a value near one threshold fails either check.
  EXPECT_LT(rx.fm_ratio(), 0.54f);
  EXPECT_TRUE(rx.squelch_open());

  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 0.3f);
  Iq noise{std::vector<float>(kLen), std::vector<float>(kLen)};
  for (std::size_t k = 0; k < kLen; ++k) noise.i[k] = g(rng), noise.q[k] = g(rng);
  run(rx, noise);
  EXPECT_GT(rx.fm_ratio(), 0.621f);
  EXPECT_FALSE(rx.squelch_open());
}

// A carrier with no modulation (a station keyed before it speaks, or pausing between words)
// leaves little noise and little output: in every light receiver it opens the squelch.
template <class Rx>
void quiet_carrier_opens() {
  for (float a : {0.0f, 0.01f, 0.05f}) {
    Rx rx(127);
    rx.set_mode(Mode::FM);
    rx.set_squelch(true, 0.5f);
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.3f);
    Iq noise{std::vector<float>(kLen), std::vector<float>(kLen)};
    for (std::size_t k = 0; k < kLen; ++k) noise.i[k] = g(rng), noise.q[k] = g(rng);
    run(rx, noise);
    // The noise run must have closed the squelch first; without this the check at the end could
    // pass on a receiver that had simply stayed open.
    ASSERT_FALSE(rx.squelch_open()) << a;

    // A normal distribution needs a spread above zero, so the noiseless case gets a dummy 1.0 and
    // the draws below are skipped.
    std::normal_distribution<float> n(0.0f, a > 0 ? a : 1.0f);
    Iq carrier{std::vector<float>(kLen), std::vector<float>(kLen)};
    for (std::size_t k = 0; k < kLen; ++k) {
      // The phase stands still at 0.3 radians, so the discriminator sees no frequency change and
      // the audio is almost nothing but the added noise.
      carrier.i[k] = 0.5f * std::cos(0.3f) + (a > 0 ? n(rng) : 0.0f);
      carrier.q[k] = 0.5f * std::sin(0.3f) + (a > 0 ? n(rng) : 0.0f);
    }
    run(rx, carrier);
    EXPECT_TRUE(rx.squelch_open()) << "noise " << a << ", ratio " << rx.fm_ratio();
  }
}

TEST(LiteRx, FmSquelchOpensOnAQuietCarrier) {
  quiet_carrier_opens<LiteRxF32>();
  quiet_carrier_opens<LiteRxQ15>();
}

TEST(LiteRxF32, NoiseBlankerRemovesASpike) {
  auto with_spike = [] {
    Iq s = test::complex_tone(1000, 0.01, kLen, kRate);
    // Index 30000 lies within the last 20000 samples, which start at 28000. The plain receiver
    // must show the spike there, and the blanked one must stay near its tone of about 0.007.
    s.i[30000] = 50.0f;
    return s;
  };
  LiteRxF32 plain(127), blanked(127);
  for (LiteRxF32* rx : {&plain, &blanked}) {
    rx->set_mode(Mode::DSB);
    rx->set_agc_mode(AgcMode::Fixed);
  }
  blanked.set_noise_blanker(true, 0.3f);
  const Stereo a = run(plain, with_spike()), b = run(blanked, with_spike());
  EXPECT_GT(test::max_abs(tail(a.l, 20000)), 1.0);
  EXPECT_LT(test::max_abs(tail(b.l, 20000)), 0.02);
}

TEST(LiteRxF32, DeemphasisAppliesAtTheNextModeSetAndCutsTreble) {
  auto treble = [](Deemphasis d) {
    LiteRxF32 rx(127);
    // The setting takes effect when the mode is set, so it has to come first; in the other order
    // all three curves would be the same.
    rx.set_deemphasis(d);
    rx.set_mode(Mode::FM);
    rx.set_agc_mode(AgcMode::Fixed);
    Iq s{std::vector<float>(kLen), std::vector<float>(kLen)};
    double phase = 0.0;
    for (std::size_t k = 0; k < kLen; ++k) {
      phase += 2 * test::kPi * 2500.0 * std::cos(2 * test::kPi * 3000.0 * k / kRate) / kRate;
      s.i[k] = static_cast<float>(0.5 * std::cos(phase));
      s.q[k] = static_cast<float>(0.5 * std::sin(phase));
    }
    const Stereo out = run(rx, s);
    return test::tone_amplitude(tail(out.l, 24000), 3000, kRate);
  };
  const double flat = treble(Deemphasis::Off), us50 = treble(Deemphasis::Us50), us75 = treble(Deemphasis::Us75);
  EXPECT_GT(flat, 0.3);
  // A one-pole network of 50 µs would leave about 0.73 at 3 kHz and one of 75 µs about 0.58, so
  // both limits have room to spare.
  EXPECT_LT(us50, 0.85 * flat);
  EXPECT_LT(us75, us50);
}

// A carrier at the centre, shifted by +1 kHz, demodulates as a 1 kHz USB tone in both receivers.
TEST(LiteRx, FrequencyShiftMovesTheSignal) {
  const Iq carrier = test::complex_tone(0, 0.5, kLen, kRate);
  LiteRxF32 f(127);
  LiteRxQ15 q(127);
  f.set_mode(Mode::USB);
  q.set_mode(Mode::USB);
  f.set_agc_mode(AgcMode::Fixed);
  q.set_agc_enabled(false);
  f.set_shift_hz(1000.0);
  q.set_shift_hz(1000.0);
  const Stereo a = run(f, carrier), b = run(q, carrier);
  EXPECT_NEAR(test::tone_amplitude(tail(a.l, 24000), 1000, kRate), 0.7071, 0.04);
  EXPECT_NEAR(test::tone_amplitude(tail(b.l, 24000), 1000, kRate), 0.7071, 0.04);
  f.set_shift_hz(-1000.0);  // now it lands in the other sideband
  const Stereo c = run(f, carrier);
  EXPECT_LT(test::tone_amplitude(tail(c.l, 24000), 1000, kRate), 0.01);

  // A shift more than a turn per sample away is its alias: the oscillator phase stays bounded.
  const Iq longer = test::complex_tone(0, 0.5, 4 * kLen, kRate);
  LiteRxF32 near_shift(127), far_shift(127);
  for (LiteRxF32* rx : {&near_shift, &far_shift}) {
    rx->set_mode(Mode::USB);
    rx->set_agc_mode(AgcMode::Fixed);
  }
  near_shift.set_shift_hz(1000.0);
  // 97000 Hz is two whole turns per sample plus 1000 Hz, so the samples should be those of a 1 kHz
  // shift. The comparison takes the last tenth of a second of four, where a slow loss of phase
  // precision would show most.
  far_shift.set_shift_hz(1000.0 + 2 * kRate);
  const Stereo n = run(near_shift, longer), w = run(far_shift, longer);
  for (std::size_t k = longer.i.size() - 4800; k < longer.i.size(); ++k) ASSERT_NEAR(w.l[k], n.l[k], 1e-4) << k;
}

// A NaN from a setter is ignored: it would otherwise stay in the AGC gain and the output.
TEST(LiteRxF32, NanSettersLeaveTheReceiverWorking) {
  LiteRxF32 rx(127);
  rx.set_mode(Mode::DSB);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  rx.set_agc_target(nan);
  rx.set_agc_fixed_gain(nan);
  rx.set_volume(nan);
  rx.set_pan(nan);
  const Stereo out = run(rx, test::complex_tone(1000, 0.05, 4 * kLen, kRate));
  for (float v : out.l) ASSERT_TRUE(std::isfinite(v));
  // The same level as an untouched receiver reaches, so the NaN calls left the earlier target,
  // volume and centre pan in force.
  EXPECT_NEAR(test::tone_amplitude(tail(out.l, 24000), 1000, kRate), 0.70710678, 0.07);
  EXPECT_NEAR(test::tone_amplitude(tail(out.r, 24000), 1000, kRate), 0.70710678, 0.07);
}

TEST(LiteRx, EqualiserAndNotchInBothReceivers) {
  const Iq in = test::complex_tone(1000, 0.2, 4 * kLen, kRate);
  LiteRxF32 f(127);
  LiteRxQ15 q(127);
  f.set_mode(Mode::DSB);
  q.set_mode(Mode::DSB);
  f.set_agc_mode(AgcMode::Fixed);
  q.set_agc_enabled(false);
  f.set_eq_gains(0, 6, 0);
  q.set_eq_gains(0, 6, 0);
  f.set_eq_enabled(true);
  q.set_eq_enabled(true);
  const Stereo a = run(f, in), b = run(q, in);
  EXPECT_NEAR(test::tone_amplitude(tail(a.l, 24000), 1000, kRate), 0.7071 * 0.2 * 1.995, 0.01);
  EXPECT_NEAR(test::tone_amplitude(tail(b.l, 24000), 1000, kRate), 0.7071 * 0.2 * 1.995, 0.01);

  // The equaliser goes off before the notch goes on; its boost of 1.995 would otherwise count
  // against the limit of a quarter of the input level.
  f.set_eq_enabled(false);
  q.set_eq_enabled(false);
  f.set_anf_enabled(true);
  q.set_anf_enabled(true);
  const Stereo c = run(f, in), d = run(q, in);
  EXPECT_LT(test::tone_amplitude(tail(c.l, 24000), 1000, kRate), 0.25 * 0.7071 * 0.2);
  EXPECT_LT(test::tone_amplitude(tail(d.l, 24000), 1000, kRate), 0.25 * 0.7071 * 0.2);
}

// --- fixed point ---

TEST(LiteRxQ15, AgreesWithTheFloatReceiverWithinQuantisation) {
  for (const ModeCase& c : mode_cases()) {
    LiteRxF32 f(255);
    LiteRxQ15 q(255);
    f.set_mode(c.mode);
    q.set_mode(c.mode);
    f.set_agc_mode(AgcMode::Fixed);
    q.set_agc_enabled(false);
    const Iq in = c.input();
    const Stereo a = run(f, in), b = run(q, in);
    const double fa = test::tone_amplitude(tail(a.l, 24000), c.audio_hz, kRate);
    const double qa = test::tone_amplitude(tail(b.l, 24000), c.audio_hz, kRate);
    // Both receivers run at fixed gain, so the difference is down to the arithmetic and the
    // filters. The small absolute part covers the cases where no tone is expected.
    EXPECT_NEAR(qa, fa, 0.03 * c.amplitude + 0.002) << static_cast<int>(c.mode);
  }
}

TEST(LiteRxQ15, UsbSamplesTrackTheFloatReceiver) {
  const Iq in = test::complex_tone(1000, 0.5, kLen, kRate);
  LiteRxF32 f(255);
  LiteRxQ15 q(255);
  f.set_mode(Mode::USB);
  q.set_mode(Mode::USB);
  f.set_agc_mode(AgcMode::Fixed);
  q.set_agc_enabled(false);
  const Stereo a = run(f, in), b = run(q, in);
  double err = 0.0;
  for (std::size_t k = kLen / 2; k < kLen; ++k) err += std::pow(a.l[k] - b.l[k], 2.0);
  // The fixed-point chain adds a DC blocker (pole 0.99): a small phase lead at 1 kHz.
  EXPECT_LT(std::sqrt(err / (kLen / 2)) / test::rms(tail(a.l, kLen / 2)), 0.06);
}

TEST(LiteRxQ15, FmDiscriminatorNearFullScaleAtFiveKilohertz) {
  LiteRxQ15 q(127);
  q.set_mode(Mode::FM);
  q.set_agc_enabled(false);
  q.set_volume_pan(1.0f, 1.0f);  // all on the right, gain ≈ 1
  const Stereo out = run(q, fm_signal(5000, kLen));
  // The 5 kHz deviation is twice that of the mode table, where 2500 Hz gives 0.5, so the audio
  // comes close to full scale. An overflow that wrapped around would pull the tone well below
  // 0.85.
  const double amp = test::tone_amplitude(tail(out.r, 24000), 1000, kRate);
  EXPECT_GT(amp, 0.85);
  EXPECT_LE(test::max_abs(out.r), 1.0);
}

TEST(LiteRxQ15, AgcRaisesTheMantissaThenTheExponentWithoutAGainJump) {
  LiteRxQ15 q(127);
  q.set_mode(Mode::DSB);
  const Iq in = test::complex_tone(1000, 3.0 / 32768.0, 20 * kLen, kRate);
  // The gain is the mantissa over 32768 times two to the exponent. At an exponent of at most 14
  // the shift stays well inside an int.
  double prev = q.agc_mantissa() / 32768.0 * (1 << q.agc_exponent());
  int exponent_moves = 0;
  std::uint8_t last_exp = q.agc_exponent();
  std::vector<float> i(2), qq(2);
  for (std::size_t k = 0; k + 1 < in.i.size(); k += 2) {
    // The buffers are filled again for every call, since process leaves audio in them.
    i = {in.i[k], in.i[k + 1]};
    qq = {in.q[k], in.q[k + 1]};
    q.process(i, qq);  // one sample at 24 kHz per call
    ASSERT_LE(q.agc_mantissa(), 32767);
    ASSERT_LE(q.agc_exponent(), 14);
    const double g = q.agc_mantissa() / 32768.0 * (1 << q.agc_exponent());
    // A step may be 1/512 of the gain plus one mantissa unit. When the exponent rises, the
    // mantissa has to halve with it: 32767 at exponent 3 is 7.9998 and 16384 at exponent 4 is 8.0,
    // a tiny step, while a mantissa left as it was would double the gain.
    ASSERT_LT(std::abs(g - prev), prev / 512.0 + 1.0 / 32768.0 * (1 << q.agc_exponent())) << k;
    if (q.agc_exponent() != last_exp) ++exponent_moves;
    last_exp = q.agc_exponent();
    prev = g;
  }
  EXPECT_GE(exponent_moves, 8);
  // The mantissa stays below one, so a gain above 256 needs an exponent of at least 9. The input
  // of three Q15 steps is weak enough to call for that.
  EXPECT_GT(prev, 256.0);
}

TEST(LiteRxQ15, AgcTargetSetsTheLevelItSteersTo) {
  const Iq in = test::complex_tone(1000, 0.05, 4 * kLen, kRate);
  auto level = [&](float target) {
    LiteRxQ15 q(127);
    q.set_mode(Mode::DSB);
    q.set_volume_pan(1.0f, 1.0f);  // all on the right at unity
    // Zero means leave the default alone. NaN fails every comparison, so it needs its own test to
    // reach the setter, and the result must then equal the default run exactly.
    if (target > 0.0f || std::isnan(target)) q.set_agc_target(target);
    const Stereo out = run(q, in);
    return test::max_abs(tail(out.r, 24000));
  };
  const double full = level(0.0f), quarter = level(0.25f), nan = level(std::numeric_limits<float>::quiet_NaN());
  EXPECT_GT(full, 0.7);
  EXPECT_NEAR(quarter, 0.25, 0.06);
  EXPECT_EQ(nan, full);
}

TEST(LiteRxQ15, SquelchClosesToExactZerosAndOpensIn145Samples) {
  LiteRxQ15 q(127);
  q.set_mode(Mode::DSB);
  q.set_squelch(true, 0.5f);
  EXPECT_EQ(q.squelch_threshold(), 32);
  EXPECT_FLOAT_EQ(q.squelch_fm_threshold(), 1.425f);

  const Iq silence{std::vector<float>(kLen / 2, 0.0f), std::vector<float>(kLen / 2, 0.0f)};
  const Stereo closed = run(q, silence);
  EXPECT_FALSE(q.squelch_open());
  EXPECT_EQ(q.squelch_gain(), 0);
  // An amplitude of 1e-5 is a third of a Q15 step and truncates to zero, so the squelch has
  // nothing to open on.
  const Stereo still = run(q, test::complex_tone(1000, 1e-5, 4096, kRate));
  EXPECT_EQ(test::max_abs(still.l), 0.0);
  EXPECT_EQ(test::max_abs(still.r), 0.0);

  // Two inputs per call give one sample at 24 kHz: the gain is seen sample by sample.
  const Iq loud = test::complex_tone(1000, 0.5, 4000, kRate);
  std::vector<std::int32_t> gains;
  std::vector<float> i(2), qq(2);
  for (std::size_t k = 0; k + 1 < loud.i.size() && gains.size() < 400; k += 2) {
    i = {loud.i[k], loud.i[k + 1]};
    qq = {loud.q[k], loud.q[k + 1]};
    q.process(i, qq);
    // Collecting starts with the first sample for which the squelch is open, so index 0 is the
    // first step of the ramp.
    if (q.squelch_open()) gains.push_back(q.squelch_gain());
  }
  ASSERT_GE(gains.size(), 146u);
  EXPECT_EQ(gains[0], 227);
  // The ramp adds 227 per sample: after 144 samples it stands at 32688, and the next step would
  // reach 32915, so it stops at 32768, which is unity. That is 145 samples, about 6 ms at 24 kHz.
  EXPECT_EQ(gains[143], 144 * 227);
  EXPECT_EQ(gains[144], 32768);
}

TEST(LiteRxQ15, OneSampleBlockNanInputAndOutputGains) {
  LiteRxQ15 q(63);
  q.set_mode(Mode::USB);
  // 32767 × 0.7071 rounds to 23170, the centre-pan gain at full volume.
  EXPECT_EQ(q.gain_l(), 23170);
  EXPECT_EQ(q.gain_r(), 23170);
  float i = 0.5f, qq = 0.5f;
  q.process(std::span<float>(&i, 1), std::span<float>(&qq, 1));
  EXPECT_EQ(i, 0.0f);
  EXPECT_EQ(qq, 0.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN must be turned into a number on the way in; in a fixed-point path it could not travel on,
  // but the conversion itself has to give a defined value.
  Iq bad{std::vector<float>(2048, nan), std::vector<float>(2048, nan)};
  const Stereo out = run(q, bad);
  for (float v : out.l) ASSERT_TRUE(std::isfinite(v));

  q.set_volume_pan(1.0f, 1.0f);
  EXPECT_EQ(q.gain_r(), 32767);
  // The cosine of a quarter turn in floating point is not exactly zero, so one step of leakage is
  // allowed on the left.
  EXPECT_LE(std::abs(q.gain_l()), 1);
}

}  // namespace
}  // namespace tamrix::dsp_lite
