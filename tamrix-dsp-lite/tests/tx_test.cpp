/*
 * Drives the float and the Q15 transmitter with synthetic microphone audio and checks their I/Q
 * output, gains, meters and keying. The tests configure a fresh transmitter, then mostly push
 * audio through run(), which feeds it in blocks. Transmitter state carries over between runs, so
 * the order of setters and runs inside a test is part of what it checks. Expected values come from
 * closed formulas, from a reference chain built out of the same filters, or from comparing the two
 * transmitters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include "signal.hpp"
#include "tamrix/dsp_lite/tx_f32.hpp"
#include "tamrix/dsp_lite/tx_q15.hpp"

namespace tamrix::dsp_lite {
namespace {

// Converts between samples and time throughout: 48 samples are 1 ms, so a run of 4800 lasts 100
// ms.
constexpr double kRate = 48000.0;

// Both transmitters deliver float here. Q15 results are multiples of 1/32768, so the fixed-point
// tests multiply by 32768 to get the integer back.
struct IqOut {
  std::vector<float> i, q;
};

// The last block is shorter when the length is not a multiple of `block`, which must not be zero
// or the loop would not advance. `tx` is taken by reference, so a second call continues where the
// first stopped.
template <class Tx>
IqOut run(Tx& tx, const std::vector<float>& mic, std::size_t block = 1024) {
  IqOut out{std::vector<float>(mic.size()), std::vector<float>(mic.size())};
  for (std::size_t at = 0; at < mic.size(); at += block) {
    const std::size_t n = std::min(block, mic.size() - at);
    tx.process(std::span<const float>(mic.data() + at, n), std::span<float>(out.i.data() + at, n),
               std::span<float>(out.q.data() + at, n));
  }
  return out;
}

// The 0.3 microphone input must leave no trace in the carrier, so the first part compares exactly.
// With the ALC on, the limit of 0.891 has to hold from the very first sample, with no overshoot
// while it takes effect.
TEST(LiteTxF32, TuneIsAUnitCarrierLimitedByTheAlc) {
  LiteTxF32 tx(127);
  tx.set_mode(Mode::TUNE);
  tx.set_alc_enabled(false);
  const IqOut raw = run(tx, std::vector<float>(2048, 0.3f));
  for (std::size_t k = 0; k < raw.i.size(); ++k) {
    ASSERT_EQ(raw.i[k], 1.0f);
    ASSERT_EQ(raw.q[k], 0.0f);
  }
  tx.set_alc_enabled(true);
  const IqOut lim = run(tx, std::vector<float>(4096, 0.0f));
  for (std::size_t k = 0; k < lim.i.size(); ++k) {
    ASSERT_LE(lim.i[k], 0.8911f);
    ASSERT_GE(lim.i[k], 0.8909f);
  }
}

// The ramp moves by 1/384 per sample, which is 8 ms at 48 kHz. Index 383 is the 384th step,
// compared with a tolerance because the sum of float steps may miss 1 slightly; by index 390 the
// clamp has made it exact. Releasing the key mirrors this down to exactly 0.
TEST(LiteTxF32, CwKeyRampsIn384SamplesEachWay) {
  LiteTxF32 tx(127);
  tx.set_mode(Mode::CWU);
  tx.set_cw_key(true);
  const IqOut up = run(tx, std::vector<float>(1000, 0.0f));
  EXPECT_NEAR(up.i[0], 1.0f / 384.0f, 1e-6f);
  EXPECT_LT(up.i[382], 1.0f);
  EXPECT_NEAR(up.i[383], 1.0f, 1e-5f);
  EXPECT_EQ(up.i[390], 1.0f);
  for (float v : up.q) ASSERT_EQ(v, 0.0f);
  tx.set_cw_key(false);
  const IqOut down = run(tx, std::vector<float>(1000, 0.0f));
  EXPECT_GT(down.i[382], 0.0f);
  EXPECT_NEAR(down.i[383], 0.0f, 1e-5f);
  EXPECT_EQ(down.i[390], 0.0f);
}

TEST(LiteTxF32, FmAndAmWithSilentMicrophone) {
  LiteTxF32 fm(127);
  fm.set_mode(Mode::FM);
  const IqOut a = run(fm, std::vector<float>(2048, 0.0f));
  // A constant (cos φ, sin φ) at phase 0, its envelope held at 0.891 by the ALC.
  for (std::size_t k = 0; k < a.i.size(); ++k) {
    ASSERT_NEAR(a.i[k], 0.891f, 1e-4f) << k;
    ASSERT_EQ(a.q[k], 0.0f) << k;
  }

  LiteTxF32 am(127);
  am.set_mode(Mode::AM);
  const IqOut b = run(am, std::vector<float>(2048, 0.0f));
  // The silent AM carrier of 0.5 lies under the ALC limit of 0.891, so it comes out unreduced.
  for (std::size_t k = 0; k < b.i.size(); ++k) {
    ASSERT_FLOAT_EQ(b.i[k], 0.5f);
    ASSERT_EQ(b.q[k], 0.0f);
  }
}

// A full-scale microphone never drives the AM envelope below zero in either back end: the audio
// is held within the carrier (0.5).
TEST(LiteTx, AmNeverOverModulates) {
  std::vector<float> mic(9600);
  for (std::size_t k = 0; k < mic.size(); ++k) mic[k] = std::sin(2.0 * test::kPi * 1000.0 * double(k) / kRate);
  LiteTxF32 f(127);
  LiteTxQ15 q(127);
  f.set_mode(Mode::AM);
  q.set_mode(Mode::AM);
  // Both outputs pass the same checks: a 0.5 carrier plus audio within ±0.5 stays between 0 and 1.
  // The minimum is tracked as well, since audio that was merely turned down would also satisfy
  // those bounds.
  for (const IqOut& out : {run(f, mic), run(q, mic)}) {
    float lowest = 1.0f;
    for (std::size_t k = 0; k < out.i.size(); ++k) {
      ASSERT_GE(out.i[k], 0.0f) << k;
      ASSERT_LE(out.i[k], 1.0f) << k;
      lowest = std::min(lowest, out.i[k]);
    }
    EXPECT_LT(lowest, 0.05f);  // the loud microphone does reach full modulation
  }
}

TEST(LiteTxF32, FmDeviationFollowsTheMicrophone) {
  LiteTxF32 tx(127);
  tx.set_mode(Mode::FM);
  tx.set_alc_enabled(false);
  const IqOut out = run(tx, std::vector<float>(4800, 0.5f));
  // Instantaneous frequency: 0.5 × 5000 Hz after the mode filter settles.
  const double d = std::arg(std::complex<double>(out.i[4000], out.q[4000]) *
                            std::conj(std::complex<double>(out.i[3999], out.q[3999])));
  // The angle between neighbouring samples is the phase step. 2500 Hz gives about 0.327 rad per
  // sample, well below π, so arg() cannot wrap and the frequency is unambiguous.
  EXPECT_NEAR(d * kRate / (2 * test::kPi), 2500.0, 5.0);
}

TEST(LiteTxF32, UsbWithOptionalStagesOffIsDelayAndHilbertAfterTheModeFilter) {
  const auto mic = test::real_tone(1000, 0.3, 4096, kRate);
  for (Mode mode : {Mode::USB, Mode::LSB}) {
    LiteTxF32 tx(127);
    tx.set_mode(mode);
    const IqOut out = run(tx, mic);
    FirFilter filter = FirFilter::create(design_lite_lowpass(127, 2850.0f, 48000.0f)).value();
    HilbertF32 hilbert(255);
    DelayLine<float> delay(127);
    for (std::size_t k = 0; k < mic.size(); ++k) {
      const float x = filter.process(mic[k]);
      const float h = hilbert.process(x);
      ASSERT_NEAR(out.i[k], delay.process(x), 1e-6f) << k;
      ASSERT_NEAR(out.q[k], mode == Mode::USB ? h : -h, 1e-6f) << k;
    }
  }
}

TEST(LiteTxF32, DynamicsStagesShapeTheLevel) {
  // Leveler lifts a quiet voice toward −18 dBFS, at most +12 dB.
  LiteTxF32 lev(127);
  lev.set_mode(Mode::DSB);
  lev.set_leveler(true, -18.0f, 12.0f);
  // A 0.01 tone peaks at −40 dBFS and would need more than 20 dB to reach the target, so the gain
  // ends at its cap: 10^(12/20) = 3.981. Ten seconds leave time for the gain to climb there.
  run(lev, test::real_tone(500, 0.01, 10 * 48000, kRate));
  EXPECT_NEAR(lev.lev_gain(), 3.981072f, 0.01f);
  // A cap of −400 dB is a factor of 1e-20, below the 1e-10 that the gain must still respect.
  lev.set_leveler(true, -18.0f, -400.0f);  // never an empty clamp range
  run(lev, test::real_tone(500, 0.01, 4800, kRate));
  EXPECT_GE(lev.lev_gain(), 1e-10f);

  // Compressor: 2:1 above −10 dB with +10 dB make-up: a 0 dB tone peaks near +5 dB, far below
  // the +10 dB it would reach uncompressed.
  LiteTxF32 comp(127);
  comp.set_mode(Mode::DSB);
  // With the ALC on, the output would be held at 0.891 and the compressor's own level could not be
  // seen.
  comp.set_alc_enabled(false);
  comp.set_compressor_enabled(true);
  const IqOut c = run(comp, test::real_tone(500, 1.0, 48000, kRate));
  // Only the last 100 ms count, after the attack has settled. The tone lies 10 dB over the
  // threshold, so 2:1 leaves 5 dB of that: −5 dB plus 10 dB make-up is +5 dB, a peak of about
  // 1.78.
  const double peak = test::max_abs(std::span<const float>(c.i).last(4800));
  EXPECT_GT(peak, 1.5);
  EXPECT_LT(peak, 2.3);
  EXPECT_LT(comp.comp_gain(), 0.8f);

  // VOX keys on speech above −30 dB and holds for 500 ms.
  LiteTxF32 vox(127);
  vox.set_vox(true, 0.031622775f);
  run(vox, test::real_tone(500, 0.2, 4800, kRate));
  EXPECT_TRUE(vox.vox_active());
  // 12000 samples are 250 ms, inside the hold time; the further second of silence below runs past
  // it.
  run(vox, std::vector<float>(12000, 0.0f));
  EXPECT_TRUE(vox.vox_active());
  run(vox, std::vector<float>(48000, 0.0f));
  EXPECT_FALSE(vox.vox_active());
}

TEST(LiteTxF32, CessbKeepsTheEnvelopeNearFullScale) {
  LiteTxF32 tx(127);
  tx.set_mode(Mode::USB);
  tx.set_alc_enabled(false);
  tx.set_cessb_enabled(true);
  // The fixed seed gives the same generator sequence on each run, so the peak limits do not depend
  // on chance.
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0.0f, 0.8f);
  std::vector<float> mic(48000);
  for (float& v : mic) v = g(rng);
  const IqOut out = run(tx, mic);
  double peak = 0.0;
  // The first 100 ms are skipped as settling time. Adding 0.0 turns the float result of hypot into
  // a double, because std::max needs both arguments of one type. The lower limit on the peak
  // rejects an output that is merely quiet.
  for (std::size_t k = 4800; k < mic.size(); ++k) peak = std::max(peak, std::hypot(out.i[k], out.q[k]) + 0.0);
  EXPECT_LT(peak, 1.35);
  EXPECT_GT(peak, 0.7);
}

TEST(LiteTxF32, OutputGainAndMeters) {
  LiteTxF32 tx(127);
  tx.set_mode(Mode::TUNE);
  tx.set_alc_enabled(false);
  tx.set_out_gain(0.25f);
  // The microphone meter follows the input even though TUNE does not transmit it. The meters hold
  // squared values: a 0.5 sine has a peak of 0.25 and a mean of 0.125.
  const IqOut out = run(tx, test::real_tone(1000, 0.5, 48000, kRate));
  EXPECT_FLOAT_EQ(out.i.back(), 0.25f);
  EXPECT_NEAR(tx.mic_avg(), 0.125f, 0.01f);  // mean square of a 0.5 sine
  EXPECT_NEAR(tx.mic_peak(), 0.25f, 0.01f);
  EXPECT_NEAR(tx.out_avg(), 1.0f, 1e-3f);  // metered before the output gain
}

// --- fixed point ---

TEST(LiteTxQ15, TuneIsFullScaleAndTheAlcSettlesAt29196) {
  LiteTxQ15 tx(127);
  tx.set_mode(Mode::TUNE);
  tx.set_alc_enabled(false);
  const IqOut raw = run(tx, std::vector<float>(1024, 0.0f));
  for (float v : raw.i) ASSERT_EQ(v, 32767.0f / 32768.0f);
  tx.set_alc_enabled(true);
  const IqOut lim = run(tx, std::vector<float>(4096, 0.0f));
  // The first ten samples are left out while the ALC gain settles. The target is 0.891 × 32768,
  // about 29196, with two LSBs of tolerance for rounding.
  for (std::size_t k = 10; k < lim.i.size(); ++k) {
    ASSERT_NEAR(lim.i[k] * 32768.0f, 29196.0f, 2.0f) << k;
    ASSERT_EQ(lim.q[k], 0.0f);
  }
}

TEST(LiteTxQ15, CwEnvelopeRisesIn386Samples) {
  LiteTxQ15 tx(127);
  tx.set_mode(Mode::CWL);
  tx.set_cw_key(true);
  EXPECT_TRUE(tx.key_down());
  // The integer step is 32767 / 384 cut down to 85, so the ramp takes two samples longer than in
  // float. After 385 steps it is at 32725; the 386th would give 32810 and is clamped to 32767. On
  // the way down 42 is left after 385 steps, and the next one reaches 0.
  const IqOut up = run(tx, std::vector<float>(1000, 0.0f));
  EXPECT_EQ(up.i[0] * 32768.0f, 85.0f);
  EXPECT_EQ(up.i[384] * 32768.0f, 385.0f * 85.0f);
  EXPECT_EQ(up.i[385] * 32768.0f, 32767.0f);
  tx.set_cw_key(false);
  const IqOut down = run(tx, std::vector<float>(1000, 0.0f));
  EXPECT_GT(down.i[384], 0.0f);
  EXPECT_EQ(down.i[385], 0.0f);
  tx.set_mode(Mode::CWU);  // a new modulator starts unkeyed at zero
  EXPECT_FALSE(tx.key_down());
  EXPECT_EQ(tx.cw_envelope(), 0);
}

TEST(LiteTxQ15, SilentMicrophoneInUsbGivesSilence) {
  LiteTxQ15 tx(127);
  tx.set_mode(Mode::USB);
  tx.set_leveler(true, -18.0f, 12.0f);
  tx.set_compressor_enabled(true);
  tx.set_eq_enabled(true);
  tx.set_cessb_enabled(true);
  // The comparison with zero is exact: no rounding offset may appear in any of the enabled stages
  // and be amplified into the output.
  const IqOut out = run(tx, std::vector<float>(4096, 0.0f));
  for (std::size_t k = 0; k < out.i.size(); ++k) {
    ASSERT_EQ(out.i[k], 0.0f);
    ASSERT_EQ(out.q[k], 0.0f);
  }
}

TEST(LiteTxQ15, DefaultsAndDesigns) {
  LiteTxQ15 tx(127);
  const auto& eq = tx.eq_sections();
  EXPECT_EQ(eq[0].b1, -16056);
  EXPECT_EQ(eq[0].b2, 7876);
  EXPECT_EQ(eq[1].b1, -14641);
  EXPECT_EQ(eq[1].b2, 6735);
  EXPECT_EQ(eq[2].b1, -12971);
  EXPECT_EQ(eq[2].b2, 5702);
  tx.set_eq_gains(0.0f, 0.0f, 0.0f);  // the design reproduces the built-in table
  // At 0 dB the numerator and denominator of a section are equal and cancel, so the equaliser
  // passes audio unchanged.
  for (const auto& s : tx.eq_sections()) {
    EXPECT_EQ(s.b0, 8192);
    EXPECT_EQ(s.a1, s.b1);
    EXPECT_EQ(s.a2, s.b2);
  }
  EXPECT_EQ(tx.eq_sections()[1].b1, -14641);
  EXPECT_EQ(tx.eq_sections()[2].b2, 5702);

  const auto fm = build_q15_modulator(Mode::FM, 255, 48000.0f, 0.008f);
  EXPECT_EQ(std::get<q15mod::Fm>(fm).scale, 13653u);
  const auto cw = build_q15_modulator(Mode::CWU, 255, 48000.0f, 0.008f);
  // 8 ms at 48 kHz are 384 samples, and 32767 / 384 truncates to 85.
  EXPECT_EQ(std::get<q15mod::CwEnvelope>(cw).step, 85);
  // AM carries half of full scale, 32767 / 2 rounded down; SPEC uses the same modulator type with
  // no carrier.
  EXPECT_EQ(std::get<q15mod::CarrierPlusAudio>(build_q15_modulator(Mode::AM, 255, 48000.0f, 0.008f)).carrier, 16383);
  EXPECT_EQ(std::get<q15mod::CarrierPlusAudio>(build_q15_modulator(Mode::SPEC, 255, 48000.0f, 0.008f)).carrier, 0);
  // The delay matches the centre of the 255-tap Hilbert filter: (255 − 1) / 2 = 127.
  EXPECT_EQ(std::get<q15mod::HilbertSideband>(build_q15_modulator(Mode::LSB, 255, 48000.0f, 0.008f)).delay.size(), 127u);
}

TEST(LiteTxQ15, LevelerGainStaysBetweenOneLsbAndPlusTwelveDecibels) {
  LiteTxQ15 tx(127);
  tx.set_mode(Mode::DSB);
  tx.set_leveler(true, -18.0f, 12.0f);
  std::int32_t lo = INT32_MAX, hi = 0;
  // Reads the gain after each block of 256 samples and keeps the extremes over all calls. Signal
  // lengths must be multiples of 256, because subspan takes a full block each time; 20 × 48000 is
  // exactly 3750 blocks.
  auto track = [&](const std::vector<float>& mic) {
    for (std::size_t at = 0; at < mic.size(); at += 256) {
      std::vector<float> i(256), q(256);
      tx.process(std::span<const float>(mic).subspan(at, 256), i, q);
      lo = std::min(lo, tx.lev_gain());
      hi = std::max(hi, tx.lev_gain());
    }
  };
  track(test::real_tone(500, 0.02, 20 * 48000, kRate));  // quiet: pushes the gain up
  EXPECT_GT(hi, 100000);
  // Gain is in units of 1/32768, so 32768 is unity and +12 dB is 3.981072 × 32768, cut down to
  // 130451.
  EXPECT_LE(hi, 130451);
  // The gain stands above the new cap at this point and has to come down to it: 1.995262 × 32768
  // gives 65380.
  tx.set_leveler(true, -18.0f, 6.0f);
  track(test::real_tone(500, 0.02, 4 * 48000, kRate));
  EXPECT_EQ(tx.lev_gain(), 65380);  // held at the +6 dB cap
  track(test::real_tone(500, 1.0, 20 * 48000, kRate));  // full scale: pulls it down
  EXPECT_GE(lo, 1);
  EXPECT_LT(tx.lev_gain(), 32768);
}

// The rounded Q15 smoothing steps vanish near the target; the VOX envelope and the meters must
// still reach silence (else the transmitter stays keyed and the meter reads −11 dB).
TEST(LiteTxQ15, VoxKeysHoldsForHalfASecondAndReleases) {
  LiteTxQ15 tx(127);
  tx.set_vox(true, 0.031622775f);
  run(tx, test::real_tone(500, 0.2, 4800, kRate));
  EXPECT_TRUE(tx.vox_active());
  run(tx, std::vector<float>(12000, 0.0f));
  EXPECT_TRUE(tx.vox_active());
  run(tx, std::vector<float>(48000, 0.0f));
  EXPECT_FALSE(tx.vox_active());
  run(tx, test::real_tone(500, 0.01, 4800, kRate));  // −40 dB stays below the threshold
  EXPECT_FALSE(tx.vox_active());
}

// The hang setter: 100 ms of hang lets the VOX drop within 200 ms of silence; 500 ms holds it.
TEST(LiteTx, VoxHangFollowsItsSetterInBothTransmitters) {
  // The 9600 samples of silence last 200 ms, between the short hang of 100 ms and the default of
  // 500 ms, so the returned key state tells which one is in force. Passing 0 leaves the default in
  // place.
  auto keyed_after_silence = [](auto& tx, float hang_ms) {
    tx.set_vox(true, 0.031622775f);
    if (hang_ms > 0.0f) tx.set_vox_hang_ms(hang_ms);
    run(tx, test::real_tone(500, 0.2, 4800, kRate));
    EXPECT_TRUE(tx.vox_active());
    run(tx, std::vector<float>(9600, 0.0f));
    return tx.vox_active();
  };
  LiteTxF32 f_default(127), f_short(127), f_nan(127);
  LiteTxQ15 q_default(127), q_short(127), q_nan(127);
  EXPECT_TRUE(keyed_after_silence(f_default, 0.0f));
  EXPECT_TRUE(keyed_after_silence(q_default, 0.0f));
  EXPECT_FALSE(keyed_after_silence(f_short, 100.0f));
  EXPECT_FALSE(keyed_after_silence(q_short, 100.0f));
  EXPECT_TRUE(keyed_after_silence(f_nan, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(keyed_after_silence(q_nan, std::numeric_limits<float>::quiet_NaN()));
}

TEST(LiteTxQ15, MetersFallToZeroInSilence) {
  LiteTxQ15 tx(127);
  tx.set_mode(Mode::USB);
  // The mean square of a 0.9 sine is 0.405, about 13270 in Q15, which clears the limit of 10000 on
  // the average.
  run(tx, test::real_tone(700, 0.9, 48000, kRate));
  EXPECT_GT(tx.mic_avg(), 10000);
  EXPECT_GT(tx.out_peak(), 10000);
  // Ten seconds let the slowest meter run out. The check is for exactly 0, as a smoothing step
  // that rounds to nothing would leave a small remainder standing.
  run(tx, std::vector<float>(10 * 48000, 0.0f));
  EXPECT_EQ(tx.mic_avg(), 0);
  EXPECT_EQ(tx.mic_peak(), 0);
  EXPECT_EQ(tx.out_avg(), 0);
  EXPECT_EQ(tx.out_peak(), 0);
}

TEST(LiteTxQ15, AgreesWithTheFloatTransmitterWithinQuantisation) {
  const auto mic = test::real_tone(1000, 0.3, 9600, kRate);
  for (Mode mode : {Mode::USB, Mode::LSB, Mode::DSB, Mode::AM, Mode::FM}) {
    LiteTxF32 f(127);
    LiteTxQ15 q(127);
    f.set_mode(mode);
    q.set_mode(mode);
    // Both transmitters get the same samples from a fresh start, so their outputs can be compared
    // index by index without alignment. The error is the largest distance in the I/Q plane, which
    // catches phase errors as well as level; 0.0025 is about 82 LSBs.
    const IqOut a = run(f, mic), b = run(q, mic);
    double err = 0.0;
    for (std::size_t k = 0; k < mic.size(); ++k)
      err = std::max(err, static_cast<double>(std::hypot(a.i[k] - b.i[k], a.q[k] - b.q[k])));
    // FM accumulates phase: the table oscillator and the quantised deviation drift apart slowly.
    EXPECT_LT(err, mode == Mode::FM ? 0.02 : 0.0025) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace tamrix::dsp_lite
