/*
 * Checks the receive audio stages by passing whole buffers through them in place and comparing the
 * result with a kept copy of the input. Steady tones and noise are measured on the last part of
 * the buffer, after filters and adaptation have settled. Cases where a stage is off or bypassed
 * demand identical samples, while filter gains get a tolerance. Stages carry state from call to
 * call, so a measurement that needs a clean start builds its own instance.
 */
#include "tamrix/dsp/rx/tone_stages.hpp"

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

using testing::real_tone_amplitude;

std::vector<Complex> real_tone(double f, double fs, std::size_t n, double amp = 1.0, double q = 0.0) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = Complex(amp * std::sin(testing::kTwoPi * f * static_cast<double>(i) / fs), q);
  return v;
}

// Gain in dB of a tone through a stage, measured on the last half (after settling).
double stage_gain_db(Block& b, double f, double fs = 48000) {
  auto v = real_tone(f, fs, 48000);
  b.process(v);
  std::span<const Complex> tail(v.data() + 24000, 24000);
  const auto ref = real_tone(f, fs, 48000);
  // Dividing by the same tone measured over the same samples cancels any error of the single-bin
  // measurement, leaving the gain of the stage.
  return testing::db(real_tone_amplitude(tail, f, fs) /
                     real_tone_amplitude(std::span<const Complex>(ref.data() + 24000, 24000), f, fs));
}

TEST(RxEq, FlatWhenZeroAndSixDbOnTheMidBand) {
  RxEq flat(48000);
  flat.set_enabled(true);
  auto v = testing::random_complex(4096, 3);
  auto w = v;
  flat.process(w);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(w[i].real(), v[i].real(), 1e-12);

  RxEq eq(48000);
  eq.set_enabled(true);
  eq.set_gains(0, 6, 0);
  EXPECT_NEAR(stage_gain_db(eq, 1000), 6.0, 0.05);
  // A second instance, because the first still holds filter memory from the 1000 Hz tone.
  RxEq eq5(48000);
  eq5.set_enabled(true);
  eq5.set_gains(0, 6, 0);
  // The mid band boost has to fade out by 5 kHz: less than 0.6 dB may remain there.
  EXPECT_LT(std::abs(stage_gain_db(eq5, 5000)), 0.6);
}

TEST(RxEq, DisabledIsUntouchedAndGainsApplyOnceEnabled) {
  RxEq eq(48000);
  eq.set_gains(6, 6, 6);
  auto v = testing::random_complex(1024, 4);
  auto w = v;
  eq.process(w);
  EXPECT_EQ(w, v);
  // Replaces the 6, 6, 6 set while the stage was off; the gain measured below has to come from
  // these values.
  eq.set_gains(0, 6, 0);
  eq.set_enabled(true);
  EXPECT_NEAR(stage_gain_db(eq, 1000), 6.0, 0.05);
}

TEST(RxEq, StereoEqualisesTheSecondChannelFromZeroState) {
  RxEq eq(48000);
  eq.set_enabled(true);
  eq.set_gains(0, 6, 0);
  EXPECT_FALSE(eq.has_second_channel());
  eq.set_stereo(true);
  ASSERT_TRUE(eq.has_second_channel());
  auto v = real_tone(1000, 48000, 48000);
  // Both channels get the same samples, so any difference in coefficients or starting state
  // between the two filter sets shows in the output.
  for (auto& s : v) s = Complex(s.real(), s.real());
  eq.process(v);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(v[i].imag(), v[i].real()) << i;

  // Turning stereo off drops the second channel's filters, and turning it on again has to start
  // them from zero rather than from the tone above.
  eq.set_stereo(false);
  EXPECT_FALSE(eq.has_second_channel());
  eq.set_stereo(true);
  // A fresh second set: an impulse in Q answers exactly like a fresh equaliser would.
  RxEq fresh(48000);
  fresh.set_enabled(true);
  fresh.set_gains(0, 6, 0);
  std::vector<Complex> a(64), b(64);
  a[0] = Complex(0, 1);
  b[0] = Complex(1, 0);
  eq.process(a);
  fresh.process(b);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_DOUBLE_EQ(a[i].imag(), b[i].real());
}

TEST(AutoNotch, RemovesASteadyToneWhileNoisePasses) {
  AutoNotch anf;
  anf.set_enabled(true);
  const std::size_t n = 48000 * 4;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.1);
  std::vector<Complex> in(n), out;
  for (std::size_t i = 0; i < n; ++i)
    in[i] = Complex(std::sin(testing::kTwoPi * 1000.0 * static_cast<double>(i) / 48000.0) + noise(rng), 0.0);
  out = in;
  anf.process(out);
  // Only the last of the four seconds is measured. It holds exactly 1000 cycles of the tone, so
  // the single-bin measurement is not smeared by a partial cycle.
  std::span<const Complex> tail_in(in.data() + n - 48000, 48000), tail_out(out.data() + n - 48000, 48000);
  const double tone_db = testing::db(real_tone_amplitude(tail_out, 1000, 48000) / real_tone_amplitude(tail_in, 1000, 48000));
  // With its step size and leakage the predictor settles about 15 dB below the tone.
  EXPECT_LT(tone_db, -12.0);

  // Noise alone is not predictable across the delay and passes at its level.
  AutoNotch anf2;
  anf2.set_enabled(true);
  std::vector<Complex> nz(n);
  for (auto& s : nz) s = Complex(noise(rng), 0.0);
  auto nz_out = nz;
  anf2.process(nz_out);
  const double in_rms = testing::rms_real(std::span<const Complex>(nz.data() + n - 48000, 48000));
  const double out_rms = testing::rms_real(std::span<const Complex>(nz_out.data() + n - 48000, 48000));
  EXPECT_NEAR(out_rms / in_rms, 1.0, 0.05);
  EXPECT_DOUBLE_EQ(out[5].imag(), 0.0);
}

TEST(AutoNotch, RestartsFromZeroAndPassesStereo) {
  AutoNotch anf;
  anf.set_enabled(true);
  auto v = real_tone(1000, 48000, 4800);
  anf.process(v);
  // Shows that the weights did adapt; without this, the zero check after switching off would prove
  // nothing.
  EXPECT_NE(anf.weights()[0], 0.0);
  anf.set_enabled(false);
  for (double w : anf.weights()) EXPECT_EQ(w, 0.0);

  AutoNotch st;
  st.set_enabled(true);
  st.set_stereo(true);
  auto a = testing::random_complex(512, 6), b = a;
  st.process(b);
  EXPECT_EQ(a, b);
}

TEST(SuperhetEmulator, CrossfadesOverFiveMilliseconds) {
  SuperhetEmulator sh(48000);
  // 240 samples are 5 ms at 48 kHz, the length of a full crossfade.
  auto v = real_tone(700, 48000, 240);
  sh.process(v);  // off and dry: untouched
  EXPECT_EQ(v, real_tone(700, 48000, 240));
  EXPECT_EQ(sh.mix(), 0.0);

  sh.set_enabled(true);
  // One sample short of the full fade, so the mix is still below 1; the next two samples finish
  // it, and it must then stay at exactly 1.
  std::vector<Complex> blk = real_tone(700, 48000, 239);
  sh.process(blk);
  EXPECT_LT(sh.mix(), 1.0);
  blk = real_tone(700, 48000, 2);
  sh.process(blk);
  EXPECT_EQ(sh.mix(), 1.0);
  blk = real_tone(700, 48000, 1000);
  sh.process(blk);
  EXPECT_EQ(sh.mix(), 1.0);

  sh.set_enabled(false);
  blk = real_tone(700, 48000, 241);
  sh.process(blk);
  EXPECT_EQ(sh.mix(), 0.0);
  auto dry = real_tone(700, 48000, 100), d2 = dry;
  sh.process(d2);
  EXPECT_EQ(d2, dry);  // fully dry again: no processing
}

TEST(SuperhetEmulator, HalfStrengthSettlesAtHalfAndStereoBypasses) {
  SuperhetEmulator sh(48000);
  sh.set_strength(0.5);
  sh.set_enabled(true);
  auto v = real_tone(700, 48000, 2000);
  sh.process(v);
  // The fade ends at the strength, not at 1, and 2000 samples leave ample time to arrive.
  EXPECT_EQ(sh.mix(), 0.5);
  // Strength is limited to 1, so 7 is stored as 1.
  sh.set_strength(7.0);
  EXPECT_EQ(sh.strength(), 1.0);
  sh.set_stereo(true);
  // Stereo sets the mix to zero at once, without a fade and before another block is processed.
  EXPECT_EQ(sh.mix(), 0.0);
  auto a = testing::random_complex(256, 1), b = a;
  sh.process(b);
  EXPECT_EQ(a, b);
}

TEST(ToneStages, NamesAndLengthsAndOutputGain) {
  AutoNotch a;
  RxEq e(48000);
  SuperhetEmulator s(48000);
  OutputGain g;
  for (Block* b : std::initializer_list<Block*>{&a, &e, &s, &g}) {
    EXPECT_EQ(b->name(), "Unnamed");
    EXPECT_EQ(b->output_len(777), 777u);
  }
  auto v = testing::random_complex(100, 2), w = v;
  g.process(w);
  EXPECT_EQ(v, w);
}

}  // namespace
}  // namespace tamrix::dsp
