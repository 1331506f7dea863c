// Transmit dynamics: leveler, spectral compressor, compressor, gain statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tamrix/dsp/tx/compressor.hpp"
#include "tamrix/dsp/tx/leveler.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tx_signals.hpp"

namespace tamrix::dsp {
namespace {

using namespace txtest;

// Runs the stage on a steady envelope for `seconds` and returns its gain.
template <class Stage>
double settle(Stage& stage, double envelope, double seconds) {
  // The tone has constant magnitude, so the detector sees a steady level from the first sample.
  // The stage keeps its state between calls: a second call continues from the gain already
  // reached.
  auto v = analytic_tone(1000, std::size_t(seconds * kFs), envelope);
  run_blocks(stage, std::span(v), 1024);
  return stage.gain();
}

TEST(Leveler, SettlesAtTheTargetOverTheEnvelope) {
  Leveler l(48000);
  EXPECT_EQ(l.name(), "Leveler");
  // The default target is -18 dB, 10^(-18/20) = 0.1259, and the default gain limit is +12 dB,
  // 10^(12/20) = 3.981.
  EXPECT_DOUBLE_EQ(l.target(), 0.12589254117941673);
  EXPECT_DOUBLE_EQ(l.max_gain(), 3.9810717055349722);
  l.set_enabled(true);
  // 500 ms reduction constant: after 0.5 s about 63 % of the way from 1 to 0.2518.
  const double after_half = settle(l, 0.5, 0.5);
  EXPECT_NEAR(after_half, 0.2518 + (1 - 0.2518) * std::exp(-1.0), 0.01);
  // This run goes on from about 0.527. Twelve more time constants shrink the remaining distance of
  // 0.275 by e^-12 to about 2e-6, well inside the tolerance.
  EXPECT_NEAR(settle(l, 0.5, 6.0), 0.12589254117941673 / 0.5, 1e-4);
}

TEST(Leveler, StopsAtMaximumAndHoldsBelowTheGate) {
  Leveler up(48000);
  up.set_enabled(true);
  // The target over the envelope asks for 0.1259 / 0.01 = 12.6, so the limit decides. The next
  // check adds that the limit is not overshot, even by rounding.
  EXPECT_NEAR(settle(up, 0.01, 6.0), 3.9810717055349722, 1e-6);
  EXPECT_LE(up.gain(), 3.9810717055349722);

  Leveler gated(48000);
  gated.set_enabled(true);
  // Without the gate this level would drive the gain up to the limit. A held gain is still
  // counted: 2 s give 96000 samples, each adding log(1) = 0 to the sum.
  EXPECT_EQ(settle(gated, 1e-4, 2.0), 1.0);
  EXPECT_EQ(gated.stats().stat_count, 96000u);
  EXPECT_EQ(gated.stats().sum_log, 0.0);
}

TEST(Leveler, MaximumBelowTheFloorAndNanTargetStayDefined) {
  Leveler tiny(48000);
  tiny.set_enabled(true);
  tiny.set_max_gain(1e-15);  // below the 1e-10 floor
  const double g = settle(tiny, 0.5, 0.1);
  // With the 500 ms constant, 0.1 s would cover about 18 % of the way, so exact equality shows
  // that the maximum is applied as a hard clamp and wins over the floor.
  EXPECT_EQ(g, 1e-15);

  Leveler nan_target(48000);
  nan_target.set_enabled(true);
  // A NaN target must not spread into the gain, which the stage carries from sample to sample. The
  // gain ends at the finite maximum.
  nan_target.set_target(std::numeric_limits<double>::quiet_NaN());
  EXPECT_NEAR(settle(nan_target, 0.5, 6.0), 3.9810717055349722, 1e-6);
}

TEST(Leveler, SwitchingOffResetsGainAndEnvelope) {
  Leveler l(48000);
  l.set_enabled(true);
  // This moves gain and envelope away from their initial values, so that the checks after
  // switching off can tell a reset from untouched state.
  settle(l, 0.5, 0.5);
  l.set_enabled(false);
  EXPECT_EQ(l.gain(), 1.0);
  EXPECT_EQ(l.envelope(), 0.0);
  auto v = analytic_tone(800, 256, 0.7);
  const auto copy = v;
  l.process(v);
  EXPECT_EQ(v, copy);
}

TEST(GainStats, ConstantGainGivesExactSums) {
  GainStats s;
  for (int i = 0; i < 1000; ++i) s.update(0.5);
  EXPECT_EQ(s.stat_count, 1000u);
  // The sums use natural logarithms: log(0.5) = -0.693 gives about -693.1 here and 480.5 for the
  // squares. The peak is in dB without its sign, so a cut of 6.02 dB reads as +6.02.
  EXPECT_NEAR(s.sum_log, 1000 * std::log(0.5), 1e-9);
  EXPECT_NEAR(s.sum_log_sq, 1000 * std::log(0.5) * std::log(0.5), 1e-9);
  EXPECT_NEAR(s.max_abs_db, 6.0206, 1e-4);

  GainStats skip;
  // The logarithm of these gains is not finite, and a single one would spoil the running sums for
  // good. They are left out of the count too, which keeps averages consistent.
  skip.update(0.0);
  skip.update(std::numeric_limits<double>::infinity());
  skip.update(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(skip.stat_count, 0u);
}

TEST(Compressor, BelowThresholdOnlyMakeUpAboveCompressed) {
  Compressor c(48000);
  EXPECT_EQ(c.name(), "Compressor");
  c.set_enabled(true);
  auto quiet = analytic_tone(1000, 4800, 0.1);
  c.process(quiet);
  EXPECT_EQ(c.gain(), 1.0);
  // gain() reports the compression alone. The make-up of +10 dB, a factor of 3.162, is applied on
  // top, so 0.1 leaves as 0.316.
  EXPECT_NEAR(std::abs(quiet.back()), 0.1 * 3.1622776601683795, 1e-12);

  auto loud = analytic_tone(1000, 48000, 1.0);
  c.process(loud);
  // Full scale lies 10 dB above the -10 dB threshold. Ratio 2 keeps half of that excess, so 5 dB
  // are removed: 10^(-5/20) = 0.5623. One second of tone lets the detector settle.
  EXPECT_NEAR(c.gain(), 0.5623413, 1e-6);  // -5 dB
  EXPECT_NEAR(std::abs(loud.back()), 0.5623413 * 3.1622777, 1e-5);  // +5 dB in total
}

TEST(Compressor, ThresholdAndRatioSetters) {
  Compressor c(48000);
  c.set_threshold_db(-20);
  // The make-up is the inverse of the threshold, so both move together: -20 dB gives a threshold
  // of 0.1 and a make-up of 10.
  EXPECT_NEAR(c.makeup(), 10.0, 1e-12);
  EXPECT_NEAR(c.threshold(), 0.1, 1e-15);
  c.set_enabled(true);
  const double g = settle(c, 1.0, 1.0);
  // 20 dB of excess at ratio 2 costs 10 dB, and the make-up returns 20 dB, which leaves +10 dB.
  EXPECT_NEAR(20 * std::log10(g * c.makeup()), 10.0, 1e-6);  // ratio 2 at full scale

  // A ratio below 1 would expand instead of compress, so it is held at 1. The NaN that follows
  // leaves it at 1 as well, and the make-up does not depend on the ratio.
  c.set_ratio(0.5);
  EXPECT_EQ(c.ratio(), 1.0);
  c.set_ratio(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(c.ratio(), 1.0);
  EXPECT_NEAR(c.makeup(), 10.0, 1e-12);
  c.set_enabled(false);
  EXPECT_EQ(c.gain(), 1.0);
}

// --- Spectral compressor ---

std::vector<StftAnchor> anchors(std::initializer_list<StftAnchor> a) { return a; }

TEST(StftCompressorBandGains, NoAnchorsAndFlatAnchorAreUnity) {
  StftCompressor s(48000);
  EXPECT_EQ(s.name(), "StftCompressor");
  for (double g : s.comp_gains()) ASSERT_EQ(g, 1.0);
  for (double g : s.eq_gains()) ASSERT_EQ(g, 1.0);
  s.set_settings(anchors({{1500, 0, 0}}), false, 0, 0);
  for (double g : s.comp_gains()) ASSERT_EQ(g, 1.0);
  EXPECT_DOUBLE_EQ(s.norm(), 1.0 / 4096);
}

TEST(StftCompressorBandGains, InterpolatesBetweenAnchorsAndMirrors) {
  StftCompressor s(48000);
  // Given out of order: sorted on the way in.
  s.set_settings(anchors({{2500, -6, 3}, {500, 6, -3}}), true, 0, 0);
  ASSERT_EQ(s.anchors().size(), 2u);
  EXPECT_EQ(s.anchors()[0].frequency_hz, 500);
  const auto c = s.comp_gains();
  const auto e = s.eq_gains();
  const double up = std::pow(10, 6.0 / 20), down = std::pow(10, -6.0 / 20);
  // Bins are 48000 / 2048 = 23.4375 Hz apart. Outside the anchors the nearest one is held: bins 0
  // to 21 (492 Hz) take the +6 dB of the 500 Hz anchor.
  for (std::size_t i = 0; i * 23.4375 <= 500; ++i) EXPECT_DOUBLE_EQ(c[i], up) << i;
  for (std::size_t i = 107; i <= 1024; ++i) EXPECT_DOUBLE_EQ(c[i], down) << i;  // 2507.8 Hz up
  // The midpoint of +6 dB and -6 dB is 0 dB, so the interpolation is linear in dB and in Hz.
  // Interpolating the amplitudes would give (1.995 + 0.501) / 2 = 1.248.
  EXPECT_DOUBLE_EQ(c[64], 1.0);  // 1500 Hz: halfway
  EXPECT_DOUBLE_EQ(e[64], 1.0);
  EXPECT_DOUBLE_EQ(e[1024], std::pow(10, 3.0 / 20));
  // Bins above 1024 hold the negative frequencies and must carry the same gains. Bins 0 and 1024
  // have no partner, so the loop leaves them out.
  for (std::size_t i = 1; i < 1024; ++i) {
    ASSERT_EQ(c[2048 - i], c[i]);
    ASSERT_EQ(e[2048 - i], e[i]);
  }
}

TEST(StftCompressorBandGains, EqualFrequenciesAndAnchorLimit) {
  StftCompressor s(48000);
  // Two anchors at one frequency have no span to interpolate over. They form a step, and the order
  // given decides the sides: the first holds below 1000 Hz, the second above.
  s.set_settings(anchors({{1000, 6, 0}, {1000, -6, 0}}), false, 0, 0);
  EXPECT_DOUBLE_EQ(s.comp_gains()[10], std::pow(10, 6.0 / 20));   // 234 Hz
  EXPECT_DOUBLE_EQ(s.comp_gains()[100], std::pow(10, -6.0 / 20));  // 2344 Hz
  std::vector<StftAnchor> many(12, StftAnchor{1000, 1, 1});
  s.set_settings(many, false, 0, 0);
  EXPECT_EQ(s.anchors().size(), 8u);
}

std::vector<Complex> noise_like(std::size_t n) {
  // A deterministic broadband analytic signal well below full scale.
  std::vector<Complex> v(n);
  // Nine tones from 148 Hz to 1244 Hz, each with amplitude 0.02, can never add up to more than
  // 0.18. The sine in the imaginary part keeps them on the positive side of the spectrum.
  for (std::size_t i = 0; i < n; ++i) {
    double re = 0, im = 0;
    for (int k = 1; k <= 9; ++k) {
      const double ph = kTwoPi * (137.0 * k + 11) * double(i) / kFs + k;
      re += 0.02 * std::cos(ph);
      im += 0.02 * std::sin(ph);
    }
    v[i] = {re, im};
  }
  return v;
}

TEST(StftCompressor, UnityPathIsThePrimedDelay) {
  StftCompressor s(48000);
  s.set_enabled(true);
  const auto in = noise_like(20000);
  auto out = in;
  run_blocks(s, std::span(out), 1000);  // blocks that do not line up with the hop
  const std::size_t d = StftCompressor::kLatency;
  // The priming zeros are compared exactly. From there up to the latency, rounding residue is
  // allowed, and then sample i must match input i - d.
  for (std::size_t i = 0; i < StftCompressor::kPrimeSamples; ++i) ASSERT_EQ(out[i], Complex{}) << i;
  for (std::size_t i = StftCompressor::kPrimeSamples; i < d; ++i) ASSERT_LT(std::abs(out[i]), 1e-15) << i;
  for (std::size_t i = d; i < out.size(); ++i) ASSERT_NEAR(std::abs(out[i] - in[i - d]), 0.0, 1e-12) << i;
}

TEST(StftCompressor, DisabledPassesAndReEnablingStartsFromZeros) {
  StftCompressor s(48000);
  auto v = noise_like(3000);
  const auto copy = v;
  s.process(v);
  EXPECT_EQ(v, copy);

  s.set_enabled(true);
  // This leaves audio inside the stage. If switching off kept it, the old samples would come out
  // after re-enabling in place of the zeros checked below.
  s.process(v);
  s.set_enabled(false);
  EXPECT_FALSE(s.primed());
  s.set_enabled(true);
  auto w = noise_like(4000);
  s.process(w);
  EXPECT_TRUE(s.primed());
  for (std::size_t i = 0; i < StftCompressor::kPrimeSamples; ++i) ASSERT_EQ(w[i], Complex{}) << i;
}

TEST(StftCompressor, PostGainAndEqualiserSwitch) {
  const std::size_t d = StftCompressor::kLatency;
  const auto in = noise_like(12000);
  {
    StftCompressor s(48000);
    // The last two arguments are the pre-gain and the post-gain in dB. 20 log10(2) = 6.02 dB makes
    // the factor exactly 2 up to rounding.
    s.set_settings({}, false, 0, 20 * std::log10(2.0));
    s.set_enabled(true);
    auto out = in;
    s.process(out);
    for (std::size_t i = d; i < out.size(); ++i) ASSERT_NEAR(std::abs(out[i] - 2.0 * in[i - d]), 0, 1e-12);
  }
  {
    // The pre-gain scales every bin (quiet input, so no bin reaches full scale).
    StftCompressor s(48000);
    s.set_settings({}, false, 20 * std::log10(2.0), 0);
    s.set_enabled(true);
    auto out = in;
    s.process(out);
    for (std::size_t i = d; i < out.size(); ++i) ASSERT_NEAR(std::abs(out[i] - 2.0 * in[i - d]), 0, 1e-12);
  }
  for (bool eq : {false, true}) {
    StftCompressor s(48000);
    // The anchor has no compression gain and halves through its equaliser gain, so the switch
    // alone decides between a factor of 0.5 and 1.
    s.set_settings(anchors({{1000, 0, 20 * std::log10(0.5)}}), eq, 0, 0);
    s.set_enabled(true);
    auto out = in;
    s.process(out);
    const double k = eq ? 0.5 : 1.0;
    for (std::size_t i = d; i < out.size(); ++i) ASSERT_NEAR(std::abs(out[i] - k * in[i - d]), 0, 1e-12);
  }
}

TEST(StftCompressor, BoostedBinsStopAtFullScale) {
  StftCompressor s(48000);
  s.set_settings(anchors({{1000, 40, 0}}), false, 0, 0);  // x100 wanted
  s.set_enabled(true);
  auto quiet = analytic_tone(1500, 16384, 0.001);
  s.process(quiet);
  // 1500 Hz falls on bin 64, and 0.001 times 100 stays below full scale, so the whole boost
  // arrives. The first half is skipped to get past the latency.
  EXPECT_NEAR(tone_amplitude(std::span(quiet).subspan(8192), 1500), 0.1, 1e-3);

  StftCompressor t(48000);
  t.set_settings(anchors({{1000, 40, 0}}), false, 0, 0);
  t.set_enabled(true);
  auto loud = analytic_tone(1500, 16384, 0.3);
  t.process(loud);
  // Each bin stops at full scale: the 0.3 tone gets nowhere near the x100 that was asked for.
  EXPECT_LT(peak_abs(std::span(loud).subspan(8192)), 3.0);
}

TEST(StftCompressor, RateChangeRecomputesAndClears) {
  StftCompressor s(48000);
  s.set_settings(anchors({{500, 6, 0}, {2500, -6, 0}}), false, 0, 0);
  s.set_enabled(true);
  auto v = noise_like(2000);
  s.process(v);
  s.set_sample_rate(48000);
  EXPECT_TRUE(s.primed());  // same rate: nothing
  s.set_sample_rate(96000);
  EXPECT_FALSE(s.primed());
  EXPECT_EQ(s.sample_rate(), 96000u);
  // At 96 kHz the bins are 46.875 Hz apart, so the 0 dB midpoint moves from bin 64 to bin 32.
  // Gains kept from 48 kHz would fail here.
  EXPECT_DOUBLE_EQ(s.comp_gains()[32], 1.0);  // 1500 Hz is now bin 32
}

}  // namespace
}  // namespace tamrix::dsp
