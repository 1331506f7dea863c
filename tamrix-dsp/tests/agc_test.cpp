/*
 * Checks the receive gain control in two ways: by exact figures for its timings, lookahead and
 * gain, and by comparing its output with a plain per-sample recursion. The recursion takes its
 * coefficients from the stage under test, so it checks how they are applied, while the first tests
 * check their values. Signal tests feed steps, bursts, silence and NaN, in blocks of different
 * lengths, because the stage must carry its state across calls. Most expected numbers follow from
 * a 48 kHz rate, where 20 ms of lookahead is 960 samples.
 */
#include "tamrix/dsp/rx/agc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

TEST(Agc, ConstructionIsMediumWithTwentyMillisecondsOfLookahead) {
  Agc agc(48000);
  EXPECT_EQ(agc.mode(), AgcMode::Medium);
  EXPECT_FALSE(agc.cw_timing());
  EXPECT_DOUBLE_EQ(agc.attack_samples(), 12000.0);
  EXPECT_DOUBLE_EQ(agc.decay_samples(), 12000.0);
  EXPECT_EQ(agc.hang_samples(), 12000u);
  EXPECT_DOUBLE_EQ(agc.attack_coeff(), 1.0 - std::exp(-1.0 / 12000.0));
  EXPECT_DOUBLE_EQ(agc.envelope_decay(), std::exp(-1.0 / 12000.0));
  EXPECT_EQ(agc.lookahead_samples(), 960u);
  // The ramp falls 100 dB over the lookahead, a factor of 1e-5 in 960 samples. That covers the
  // whole way from the maximum gain of 10000 to 0.1.
  EXPECT_DOUBLE_EQ(agc.ramp_factor(), std::pow(10.0, -5.0 / 960.0));
  EXPECT_DOUBLE_EQ(agc.target(), 0.251188643150958);
  EXPECT_EQ(agc.max_gain(), 10000.0);
  EXPECT_EQ(agc.gain(), 1.0);
  EXPECT_EQ(agc.name(), "Unnamed");
}

TEST(Agc, FixedModeIsGainTimesDelay) {
  Agc agc(48000);
  agc.set_mode(AgcMode::Fixed);
  agc.set_fixed_gain_db(6.0);
  const auto in = testing::random_complex(4800, 3);
  auto out = in;
  agc.process(out);
  const double g = std::pow(10.0, 6.0 / 20.0);
  // The delay line starts out filled with zeros, so the first 960 outputs are exactly zero
  // whatever the gain.
  for (std::size_t i = 0; i < 960; ++i) EXPECT_EQ(out[i], Complex{});
  for (std::size_t i = 960; i < out.size(); ++i) EXPECT_NEAR(std::abs(out[i] - in[i - 960] * g), 0.0, 1e-12) << i;
}

TEST(Agc, MediumMeetsAStepBeforeItLeavesTheDelayLine) {
  Agc agc(48000);
  // One second is four decay times of 12000 samples, long enough for the gain to climb from 1 to
  // near its maximum of 10000.
  std::vector<Complex> silence(48000);
  agc.process(silence);
  const double released = agc.gain();
  EXPECT_GT(released, 9000.0);  // released toward the maximum in silence

  // A tone of amplitude 1 enters; the gain has to be down before it comes out 960 samples later.
  const auto tone = testing::complex_tone(1000, 48000, 48000);
  std::vector<double> gains;
  std::vector<Complex> out(tone.size());
  // Single-sample blocks let the test read the gain after each input, so gains[i] is the gain once
  // tone sample i has entered.
  for (std::size_t i = 0; i < tone.size(); ++i) {
    Complex x = tone[i];
    agc.process(std::span<Complex>(&x, 1));
    out[i] = x;
    gains.push_back(agc.gain());
  }
  EXPECT_LT(gains[0], released);  // falling from the first tone sample on
  // The tone leaves at output 960, so index 959 is the last gain before it. Even from 10000, the
  // way down to 0.2512 is 92 dB, which the ramp covers in about 883 samples.
  EXPECT_LT(gains[959], 0.26);  // down before the tone leaves the delay line
  for (std::size_t i = 0; i < 960; ++i) EXPECT_EQ(out[i], Complex{});
  double peak = 0.0;
  for (std::size_t i = 960; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_LT(peak, 0.2512 * 1.001);
  EXPECT_NEAR(std::abs(out.back()), 0.251188643150958, 1e-6);
}

TEST(Agc, CwHasNoLookaheadAndItComesBackAfterwards) {
  Agc agc(48000);
  agc.set_mode(AgcMode::Fast);
  agc.select_timing_table(true);
  EXPECT_TRUE(agc.cw_timing());
  EXPECT_DOUBLE_EQ(agc.attack_samples(), 0.002 * 48000);
  EXPECT_DOUBLE_EQ(agc.decay_samples(), 0.25 * 48000);
  EXPECT_EQ(agc.hang_samples(), 12000u);
  EXPECT_EQ(agc.lookahead_samples(), 0u);
  // A ramp factor of 0 marks the lack of lookahead; the attack then follows the one-pole
  // coefficient instead.
  EXPECT_EQ(agc.ramp_factor(), 0.0);
  EXPECT_DOUBLE_EQ(agc.saved_lookahead_s(), 0.02);

  // Were the lookahead saved again here, the active value of 0 would overwrite the remembered 20
  // ms.
  agc.select_timing_table(true);  // no change
  EXPECT_EQ(agc.lookahead_samples(), 0u);
  EXPECT_DOUBLE_EQ(agc.saved_lookahead_s(), 0.02);

  // No delay in CW: the first sample comes straight out.
  Complex x(0.5, 0.0);
  agc.process(std::span<Complex>(&x, 1));
  EXPECT_NE(x, Complex{});

  agc.select_timing_table(false);
  EXPECT_EQ(agc.lookahead_samples(), 960u);
  EXPECT_DOUBLE_EQ(agc.lookahead_s(), 0.02);
  EXPECT_DOUBLE_EQ(agc.attack_samples(), 0.05 * 48000);
  EXPECT_DOUBLE_EQ(agc.decay_samples(), 0.05 * 48000);
  EXPECT_EQ(agc.hang_samples(), 4800u);
}

TEST(Agc, LookaheadSettingIsClampedAndRememberedOutsideCw) {
  Agc agc(48000);
  // The request of 400 ms is cut to 250 ms, which is 12000 samples, and that clamped value is what
  // returns after CW.
  agc.set_lookahead_ms(400);
  EXPECT_DOUBLE_EQ(agc.lookahead_s(), 0.25);
  EXPECT_EQ(agc.lookahead_samples(), 12000u);
  agc.select_timing_table(true);
  agc.set_lookahead_ms(10);  // in CW: active now, not remembered
  EXPECT_EQ(agc.lookahead_samples(), 480u);
  agc.select_timing_table(false);
  EXPECT_DOUBLE_EQ(agc.lookahead_s(), 0.25);
  agc.set_lookahead_ms(0);
  EXPECT_EQ(agc.lookahead_samples(), 0u);
  EXPECT_EQ(agc.ramp_factor(), 0.0);
}

TEST(Agc, FixedModeKeepsTheLevelTheAgcHad) {
  struct Case {
    double amplitude;
    double want_fixed;
  };
  // target / amplitude = 0.3 and 50.
  for (const auto c : {Case{0.251188643150958 / 0.3, 1.0}, Case{0.251188643150958 / 50.0, 50.0}}) {
    Agc agc(48000);
    std::vector<Complex> v(48000 * 4, Complex(c.amplitude, 0.0));
    agc.process(v);
    agc.set_mode(AgcMode::Fixed);
    EXPECT_NEAR(agc.fixed_gain(), c.want_fixed, c.want_fixed * 1e-3) << c.amplitude;
  }
}

TEST(Agc, RateChangeReplacesASetDecayAndResizes) {
  Agc agc(48000);
  agc.set_decay_ms(1000);
  EXPECT_DOUBLE_EQ(agc.decay_samples(), 48000.0);
  agc.set_sample_rate(48000);  // unchanged: nothing
  EXPECT_DOUBLE_EQ(agc.decay_samples(), 48000.0);
  agc.set_sample_rate(96000);
  // The decay returns to the mode's own 0.25 s, 24000 samples, rather than the 96000 that the 1000
  // ms set earlier would need. The lookahead keeps its 20 ms and so doubles in samples.
  EXPECT_DOUBLE_EQ(agc.decay_samples(), 0.25 * 96000);
  EXPECT_EQ(agc.lookahead_samples(), 1920u);
}

// The recursion written out a sample at a time, from the stage's own coefficients.
std::vector<Complex> reference_agc(const Agc& agc, std::span<const Complex> in) {
  // The coefficients and the starting gain are read from the stage, so this has to run before the
  // stage processes its input. Peak, hang and delay line start empty, as in a new stage.
  const double decay = agc.envelope_decay(), target = agc.target(), max_gain = agc.max_gain();
  const double step = agc.ramp_factor(), attack = agc.attack_coeff(), release = agc.decay_coeff();
  std::deque<Complex> ring(agc.lookahead_samples(), Complex{});
  double peak = 0.0, gain = agc.gain();
  std::uint64_t hang = 0;
  std::vector<Complex> out;
  for (const Complex x : in) {
    const double mag = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
    const double decayed = peak * decay;
    // A NaN magnitude fails the comparison, so a corrupt sample leaves the envelope decaying as
    // before. If the decayed value itself is NaN, the envelope restarts from the present
    // magnitude.
    peak = (mag > decayed || std::isnan(decayed)) ? mag : decayed;
    double wanted = max_gain;
    // Silence and a NaN quotient both leave the maximum gain as the goal, which also avoids
    // dividing by zero.
    if (peak > 1e-30 && !std::isnan(target / peak)) wanted = std::min(max_gain, target / peak);
    if (gain > wanted) {
      // With lookahead the gain falls by a constant factor and stops at the goal; without it, it
      // approaches the goal exponentially. Each attack step refills the hang, so release waits
      // until that many samples have passed without one.
      gain = step > 0.0 ? std::max(wanted, gain * step) : gain + (wanted - gain) * attack;
      hang = agc.hang_samples();
    } else if (hang > 0) {
      --hang;
    } else {
      gain += (wanted - gain) * release;
    }
    if (!std::isnan(gain)) gain = std::min(std::max(gain, 1e-10), max_gain);
    Complex delayed = x;
    if (!ring.empty()) {
      delayed = ring.front();
      ring.pop_front();
      ring.push_back(x);
    }
    out.push_back(delayed * gain);
  }
  return out;
}

TEST(Agc, FollowsTheRecursionThroughBurstsNanAndEveryTiming) {
  // Quiet noise, a loud burst, silence, a NaN sample and a second burst: attack, hang, release
  // and the envelope's decay all run.
  auto in = testing::random_complex(6000, 7, 1e-3);
  for (std::size_t i = 1000; i < 1400; ++i) in[i] *= 500.0;
  for (std::size_t i = 2500; i < 3500; ++i) in[i] = Complex{};
  in[3600] = Complex(std::nan(""), 0.0);
  for (std::size_t i = 4000; i < 4300; ++i) in[i] *= 100.0;
  struct Case {
    AgcMode mode;
    double lookahead_ms;
    double decay_ms;
    double target_db = -12.0;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lookaheads of 20 and 5 ms take the ramp and 0 takes the one-pole attack. The last two cases
  // set a NaN decay and a NaN target, for which the stage must still agree with the recursion.
  for (const Case c : {Case{AgcMode::Medium, 20, 30}, Case{AgcMode::Fast, 0, 30}, Case{AgcMode::Long, 5, 2},
                       Case{AgcMode::Fast, 0, nan}, Case{AgcMode::Medium, 20, 30, nan}}) {
    Agc agc(48000);
    agc.set_mode(c.mode);
    agc.set_lookahead_ms(c.lookahead_ms);
    agc.set_decay_ms(c.decay_ms);
    agc.set_target_db(c.target_db);
    const auto want = reference_agc(agc, in);
    // The piece lengths run 1, 4, 13, 40, 121, 364, 96 and so on, the last one cut to what
    // remains.
    auto got = in;
    // Odd pieces: the state carries across calls.
    for (std::size_t at = 0, n = 1; at < got.size(); at += n, n = n * 3 % 997 + 1)
      agc.process(std::span<Complex>(got).subspan(at, std::min(n, got.size() - at)));
    for (std::size_t i = 0; i < got.size(); ++i) {
      for (const auto& [g, w] : {std::pair{got[i].real(), want[i].real()}, std::pair{got[i].imag(), want[i].imag()}}) {
        // NaN never compares as near to anything, so it has to be matched by kind.
        if (std::isnan(w)) {
          ASSERT_TRUE(std::isnan(g)) << i;
        } else {
          ASSERT_NEAR(g, w, 1e-9 * std::abs(w) + 1e-300) << static_cast<int>(c.mode) << " " << i;
        }
      }
    }
  }
}

TEST(Agc, HoldsAndReleasesAtTheEdgeOfTheTargetAsTheRecursionDoes) {
  // A steady tone leaves the gain at (or a rounding away from) target / peak through the hang,
  // where the hold's shortcut must not decide otherwise than the division; a tiny target and
  // one at 0 dB take the same path with the margin off and on.
  const auto tone = testing::complex_tone(1000, 48000, 60000);
  // A target of -6000 dB is 1e-300, far below the recursion's gain floor of 1e-10, so there the
  // gain stays above its goal and the attack never ends.
  for (const double target_db : {-12.0, 0.0, -6000.0}) {
    for (const double decay_ms : {30.0, 250.0, std::numeric_limits<double>::infinity()}) {
      Agc agc(48000);
      agc.set_mode(AgcMode::Fast);
      agc.set_decay_ms(decay_ms);
      agc.set_target_db(target_db);
      const auto want = reference_agc(agc, tone);
      auto got = tone;
      for (std::size_t at = 0; at < got.size(); at += 1024)
        agc.process(std::span<Complex>(got).subspan(at, std::min<std::size_t>(1024, got.size() - at)));
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(std::abs(got[i] - want[i]), 0.0, 1e-9 * std::abs(want[i]) + 1e-300) << target_db << " " << decay_ms << " " << i;
    }
  }
}

TEST(Agc, NanInputDoesNotPoisonTheGain) {
  Agc agc(48000);
  agc.set_lookahead_ms(0);
  std::vector<Complex> v(100, Complex(0.1, 0.0));
  v[50] = Complex(std::nan(""), 0.0);
  agc.process(v);
  // The output for sample 50 may be NaN; what counts is that the gain has not taken it in.
  EXPECT_TRUE(std::isfinite(agc.gain()));
}

}  // namespace
}  // namespace tamrix::dsp
