// Transmit output stages: level restore, ALC, CESSB and the modulator of every mode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/tx/alc.hpp"
#include "tamrix/dsp/tx/cessb.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tx_signals.hpp"

namespace tamrix::dsp {
namespace {

using namespace txtest;
using mc = Mode;

TEST(RealGainComp, DoublesBothParts) {
  RealGainComp r;
  EXPECT_EQ(r.name(), "RealGainComp");
  std::vector<Complex> v{{0.25, -0.5}, {1.0, 2.0}};
  r.process(v);
  EXPECT_EQ(v[0], Complex(0.5, -1.0));
  // The factor is fixed and nothing is limited here: values already above full scale are doubled
  // as well.
  EXPECT_EQ(v[1], Complex(2.0, 4.0));
}

TEST(ALC, LimitsInstantlyAndRecoversWithTwentyMilliseconds) {
  ALC alc(mc::USB, 48000);
  EXPECT_EQ(alc.name(), "ALC");
  EXPECT_TRUE(alc.enabled());
  // The sample is purely imaginary, so the limiter has to measure the magnitude, not the real
  // part. The cut applies to the very sample that caused it: 2.0 leaves as 1.0.
  std::vector<Complex> loud{{0.0, 2.0}};
  alc.process(loud);
  EXPECT_DOUBLE_EQ(alc.gain(), 0.5);
  EXPECT_DOUBLE_EQ(std::abs(loud[0]), 1.0);

  std::vector<Complex> low(960, Complex{0.1, 0.0});  // 20 ms
  alc.process(low);
  // One 20 ms time constant after the cut, the gain has recovered from 0.5 to 1 - 0.5 / e = 0.816.
  EXPECT_NEAR(alc.gain(), 1.0 - 0.5 * std::exp(-1.0), 1e-9);

  std::vector<Complex> huge{{1e6, 0.0}};
  alc.process(huge);
  // Holding the ceiling would need a gain of 1e-6, but the gain stops at 0.001, so this sample
  // still leaves at 1000.
  EXPECT_EQ(alc.gain(), 0.001);
  EXPECT_NEAR(std::abs(huge[0]), 1000.0, 1e-9);

  alc.set_enabled(false);
  EXPECT_EQ(alc.gain(), 1.0);
  std::vector<Complex> v{{3.0, 0.0}};
  alc.process(v);
  EXPECT_EQ(v[0], Complex(3.0, 0.0));
}

TEST(ALC, PassesCwUntouchedAndFollowsItsCeiling) {
  // In the CW modes even a level of 5 passes without any limiting.
  for (auto mode : {mc::CWL, mc::CWU}) {
    ALC alc(mode, 48000);
    std::vector<Complex> v{{5.0, 0.0}};
    alc.process(v);
    EXPECT_EQ(v[0], Complex(5.0, 0.0));
  }
  ALC alc(mc::AM, 48000);
  alc.set_max_level_db(-6.0);
  std::vector<Complex> v{{1.0, 0.0}};
  alc.process(v);
  // The ceiling of -6 dB is 0.501, so a full-scale sample is already too loud and is cut to it.
  EXPECT_NEAR(std::abs(v[0]), std::pow(10, -6.0 / 20), 1e-12);
}

// The limiter's gain statistics count every sample: an instant cut to 0.5, then the
// recovery g_k = 1 - 0.5 (1 - c)^k.
TEST(ALC, StatisticsFollowTheGainOfEverySample) {
  ALC alc(mc::USB, 48000);
  std::vector<Complex> v{{0.0, 2.0}};
  alc.process(v);
  std::vector<Complex> low(960, Complex{0.1, 0.0});
  alc.process(low);
  const double c = 1.0 - std::exp(-1.0 / (0.02 * 48000));
  // Both sums start with the loud sample, log(0.5) = -0.693. sum_sq reads sum, so the order of the
  // two declarations matters.
  double sum = std::log(0.5), sum_sq = sum * sum;
  for (int k = 1; k <= 960; ++k) {
    const double l = std::log(1.0 - 0.5 * std::pow(1.0 - c, k));
    sum += l;
    sum_sq += l * l;
  }
  const GainStats& s = alc.stats();
  // One loud sample and 960 quiet ones. The recovery only brings the gain closer to 1, so the
  // first cut of 6.02 dB remains the largest deviation.
  EXPECT_EQ(s.stat_count, 961u);
  EXPECT_NEAR(s.sum_log, sum, 1e-9);
  EXPECT_NEAR(s.sum_log_sq, sum_sq, 1e-9);
  EXPECT_NEAR(s.max_abs_db, 20 * std::log10(2.0), 1e-12);
  alc.reset();
  EXPECT_EQ(alc.stats().stat_count, 0u);
  EXPECT_EQ(alc.gain(), 1.0);
  // Idle in CW: nothing is counted.
  ALC cw(mc::CWL, 48000);
  cw.process(low);
  EXPECT_EQ(cw.stats().stat_count, 0u);
}

TEST(CESSB, WorksOnlyInTheSidebandModes) {
  for (Mode mode : types::all_variants<Mode>()) {
    CESSB c(mode, 48000, 1024);
    // The level of 1.5 exceeds full scale, so a working clipper has to change the samples. In the
    // remaining modes the output must be identical.
    auto v = analytic_tone(1000, 4096, 1.5);
    const auto copy = v;
    c.process(v);
    const bool ssb = mode == mc::LSB || mode == mc::USB || mode == mc::DIGL || mode == mc::DIGU;
    EXPECT_EQ(v != copy, ssb) << int(mode);
  }
  CESSB off(mc::USB, 48000, 1024);
  off.set_enabled(false);
  auto v = analytic_tone(1000, 1024, 1.5);
  const auto copy = v;
  off.process(v);
  EXPECT_EQ(v, copy);
}

TEST(CESSB, ClipsAnOverdrivenToneToFullScaleInBand) {
  CESSB c(mc::USB, 48000, 1024);
  EXPECT_EQ(c.name(), "CESSB");
  auto v = analytic_tone(1000, 16384, 1.5);
  c.process(v);
  // The first half holds the filters' delay and start-up, which would distort the steady-state
  // measurements.
  const auto tail = std::span(v).subspan(8192);
  // The first clip takes 1.5 down to 1; both filters have unity gain at 1 kHz.
  EXPECT_NEAR(tone_amplitude(tail, 1000), 1.0, 0.01);
  // The filter after the clip can raise peaks slightly, so a margin of 2 % is allowed.
  EXPECT_LT(peak_abs(tail), 1.02);
  EXPECT_LT(tone_amplitude(tail, -1000), 1e-4);  // still one sideband
}

TEST(CESSB, PassbandAndRateReachBothFilters) {
  CESSB c(mc::USB, 48000, 1024);
  EXPECT_EQ(c.first_filter().low_hz(), 100.0);
  EXPECT_EQ(c.second_filter().high_hz(), 2900.0);
  // One call has to reach both filters. If just one followed, the stage would keep a mixture of
  // the old and new band edges, or of two sample rates.
  c.set_passband(200, 2700);
  EXPECT_EQ(c.first_filter().low_hz(), 200.0);
  EXPECT_EQ(c.second_filter().high_hz(), 2700.0);
  c.set_sample_rate(96000);
  EXPECT_EQ(c.first_filter().sample_rate(), 96000u);
  EXPECT_EQ(c.second_filter().sample_rate(), 96000u);
}

TEST(Modulator, SidebandModes) {
  const auto tone = analytic_tone(1000, 4800, 0.5);
  // USB passes the tone as it is, and LSB mirrors it to -1 kHz. DSB keeps the real part, 0.5 cos,
  // which splits into 0.25 on either side.
  struct Case {
    Mode mode;
    double plus, minus;  // expected amplitudes at +1 kHz and -1 kHz
  } cases[] = {{mc::USB, 0.5, 0}, {mc::DIGU, 0.5, 0}, {mc::LSB, 0, 0.5},
               {mc::DIGL, 0, 0.5}, {mc::DSB, 0.25, 0.25}};
  for (const auto& c : cases) {
    Modulator m(c.mode, 48000);
    auto v = tone;
    m.process(v);
    // 4800 samples hold exactly 100 cycles of 1 kHz, so no leakage disturbs the measurement and
    // the tolerance can be this tight.
    EXPECT_NEAR(tone_amplitude(v, 1000), c.plus, 1e-9) << int(c.mode);
    EXPECT_NEAR(tone_amplitude(v, -1000), c.minus, 1e-9) << int(c.mode);
  }
}

TEST(Modulator, AmAddsTheCarrierAndDropsQ) {
  Modulator m(mc::AM, 48000);
  auto v = analytic_tone(1000, 4800, 0.4);
  m.process(v);
  // The default carrier of 0.5 appears at 0 Hz, and the real part 0.4 cos adds 0.2 on either side.
  // The sum stays between 0.1 and 0.9, so nothing is clipped.
  EXPECT_NEAR(tone_amplitude(v, 0), 0.5, 1e-9);
  EXPECT_NEAR(tone_amplitude(v, 1000), 0.2, 1e-9);
  EXPECT_NEAR(tone_amplitude(v, -1000), 0.2, 1e-9);
  for (const auto& x : v) ASSERT_EQ(x.imag(), 0.0);
  // The carrier level is held between 0 and 1. A NaN set after the level reached 0 leaves it at 0.
  m.set_carrier_level(3.0);
  EXPECT_EQ(m.carrier_level(), 1.0);
  m.set_carrier_level(-1.0);
  EXPECT_EQ(m.carrier_level(), 0.0);
  m.set_carrier_level(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(m.carrier_level(), 0.0);
}

// However loud the microphone, the envelope stays at or above zero and at most twice the
// carrier: audio beyond the carrier level is held there.
TEST(Modulator, AmNeverOverModulates) {
  for (double carrier : {0.5, 0.25, 1.0}) {
    Modulator m(mc::AM, 48000);
    m.set_carrier_level(carrier);
    auto v = analytic_tone(1000, 4800, 1.0);  // full scale, at the ALC ceiling
    // Two samples far beyond full scale test both ends: -3 must give 0 and +3 must give twice the
    // carrier, for example 0.5 with a carrier of 0.25.
    v.push_back({-3.0, 0.0});
    v.push_back({3.0, 0.0});
    m.process(v);
    for (const auto& x : v) {
      ASSERT_GE(x.real(), 0.0) << carrier;
      ASSERT_LE(x.real(), 2.0 * carrier) << carrier;
    }
    // The clipping is symmetric around the carrier, so the mean stays there. The two extra samples
    // are left out to keep whole cycles.
    EXPECT_NEAR(tone_amplitude(std::span(v).first(4800), 0), carrier, 0.02) << carrier;
  }
}

TEST(Modulator, FmDeviatesWithTheRealPart) {
  Modulator m(mc::FM, 48000);
  std::vector<Complex> v(480, Complex{0.5, 0.0});
  m.process(v);
  // Full scale deviates by 5 kHz, so a constant 0.5 gives 2500 Hz, or about 0.327 rad per sample.
  const double step = 2 * std::numbers::pi * 2500 / 48000;
  for (std::size_t i = 1; i < v.size(); ++i) {
    // Multiplying by the conjugate of the previous sample yields the phase step directly, without
    // trouble where the phase wraps.
    const double d = std::arg(v[i] * std::conj(v[i - 1]));
    ASSERT_NEAR(d, step, 1e-12) << i;
    ASSERT_NEAR(std::abs(v[i]), 1.0, 1e-12);
  }
  // The phase is kept within one turn, so it does not grow and lose precision in long
  // transmissions.
  EXPECT_GE(m.fm_phase(), 0.0);
  EXPECT_LT(m.fm_phase(), 2 * std::numbers::pi);
  EXPECT_NEAR(tone_amplitude(v, 2500), 1.0, 1e-9);
  m.reset();
  EXPECT_EQ(m.fm_phase(), 0.0);
}

TEST(Modulator, CwRampsOver384SamplesBothWays) {
  Modulator m(mc::CWU, 48000);
  // The default rise time of 8 ms is 384 samples at 48 kHz.
  EXPECT_DOUBLE_EQ(m.ramp_step(), 1.0 / 384);
  std::vector<Complex> v(1000, Complex{0.7, 0.3});  // the input is replaced
  m.set_key_down(true);
  m.process(v);
  for (std::size_t i = 0; i < 384; ++i) {
    // The ramp is a raised cosine and the first sample is already one step in: i = 191 gives 0.5,
    // and i = 383 reaches 1. The next loop therefore starts at 383.
    const double want = 0.5 * (1 - std::cos(std::numbers::pi * double(i + 1) / 384));
    ASSERT_NEAR(v[i].real(), want, 1e-9) << i;
    ASSERT_EQ(v[i].imag(), 0.0);
  }
  for (std::size_t i = 383; i < v.size(); ++i) ASSERT_NEAR(v[i].real(), 1.0, 1e-9) << i;
  EXPECT_NEAR(m.envelope(), 1.0, 1e-12);

  m.set_key_down(false);
  m.process(v);
  for (std::size_t i = 0; i < 384; ++i) {
    // The release runs the same curve backwards and arrives at 0 with i = 383. After that the
    // output must be exactly zero, with no residual carrier.
    const double want = 0.5 * (1 - std::cos(std::numbers::pi * (1.0 - double(i + 1) / 384)));
    ASSERT_NEAR(v[i].real(), want, 1e-9) << i;
  }
  for (std::size_t i = 384; i < v.size(); ++i) ASSERT_EQ(v[i].real(), 0.0) << i;
  EXPECT_EQ(m.envelope(), 0.0);
}

TEST(Modulator, RiseTimeIsClampedAndFollowsTheRate) {
  Modulator m(mc::CWL, 48000);
  // The rise time is held between 1 ms and 15 ms, so 30 becomes 15 and 0.5 becomes 1. At 48 kHz 1
  // ms is 48 steps.
  m.set_rise_time_ms(30);
  EXPECT_DOUBLE_EQ(m.rise_s(), 0.015);
  m.set_rise_time_ms(0.5);
  EXPECT_DOUBLE_EQ(m.rise_s(), 0.001);
  EXPECT_DOUBLE_EQ(m.ramp_step(), 1.0 / 48);
  m.set_rise_time_ms(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(m.rise_s(), 0.001);
  // The rise time stays at 1 ms, so twice the rate needs twice the steps.
  m.set_sample_rate(96000);
  EXPECT_DOUBLE_EQ(m.ramp_step(), 1.0 / 96);
}

// Every mode code maps to its modulation: SAM and DRM are sent as AM, WFM as FM.
TEST(Modulator, ModesThatShareAModulation) {
  const auto tone = analytic_tone(1000, 960, 0.4);
  struct Case {
    Mode mode, same_as;
  } cases[] = {{mc::SAM, mc::AM}, {mc::DRM, mc::AM}, {mc::WFM, mc::FM}};
  for (const auto& c : cases) {
    // Both modulators are new, so state such as the FM phase starts out equal and the outputs can
    // be compared exactly.
    Modulator m(c.mode, 48000), ref(c.same_as, 48000);
    auto v = tone, w = tone;
    m.process(v);
    ref.process(w);
    EXPECT_EQ(v, w) << int(c.mode);
    // Without this check, two modulators that both pass their input through would also agree.
    EXPECT_NE(v, tone) << int(c.mode);
  }
}

TEST(Modulator, TuneIsAConstantCarrierAndSpecIsSilent) {
  auto v = analytic_tone(700, 512, 0.9);
  Modulator tune(mc::TUNE, 48000);
  tune.process(v);
  for (const auto& x : v) ASSERT_EQ(x, Complex(1.0, 0.0));
  Modulator spec(mc::SPEC, 48000);
  // The input is now the constant carrier left by the tune pass, so the zeros are produced by this
  // mode and not inherited.
  spec.process(v);
  for (const auto& x : v) ASSERT_EQ(x, Complex(0.0, 0.0));
}

}  // namespace
}  // namespace tamrix::dsp
