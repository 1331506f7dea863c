// Microphone stages of the transmit chain: meters, auto gain, VOX and equaliser.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tamrix/dsp/tx/tx_eq.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"
#include "tx_signals.hpp"

namespace tamrix::dsp {
namespace {

using namespace txtest;

TEST(TxMeter, NamesAndDefaultsOfBothMeters) {
  MicMeter mic(48000);
  AlcMeter alc(48000);
  EXPECT_EQ(mic.name(), "MicMeter");
  EXPECT_EQ(alc.name(), "AlcMeter");
  EXPECT_EQ(mic.mean_power(), 0.0);
  EXPECT_EQ(alc.peak_power(), 0.0);
}

TEST(TxMeter, MeasuresWithoutTouchingTheSamples) {
  MicMeter m(48000);
  auto v = mic_tone(1000, 48000, 0.5);
  const auto copy = v;
  run_blocks(m, std::span(v), 480);
  EXPECT_EQ(v, copy);
  EXPECT_NEAR(m.mean_power(), 0.125, 0.01);  // mean of 0.25 cos^2
  // The peak is a power as well, 0.5 squared, not the amplitude.
  EXPECT_NEAR(m.peak_power(), 0.25, 1e-3);
  m.reset();
  EXPECT_EQ(m.mean_power(), 0.0);
  EXPECT_EQ(m.peak_power(), 0.0);
}

// After 100 ms of silence the peak is down by e whatever the block size.
TEST(TxMeter, PeakDecaysWithTheTimeConstantForAnyBlockSize) {
  for (std::size_t block : {1u, 7u, 480u, 4800u}) {
    AlcMeter m(48000);
    std::vector<Complex> peak{{1.0, 0.0}};
    // One full-scale sample sets the peak to 1 at once. The decay then has to follow the sample
    // count: 4800 steps of exp(-1/4800) and one step of exp(-1) give the same 0.368.
    m.process(peak);
    std::vector<Complex> silence(4800);
    run_blocks(m, std::span(silence), block);
    EXPECT_NEAR(m.peak_power(), std::exp(-1.0), 1e-9) << "block " << block;
  }
  AlcMeter m(48000);
  std::vector<Complex> none;
  // An empty block has no samples to average, and must leave the readings at zero rather than NaN.
  m.process(none);
  EXPECT_EQ(m.peak_power(), 0.0);
}

TEST(MicAutoGain, RisesWithOneSecondTowardTarget) {
  MicAutoGain g(48000);
  g.set_enabled(true);
  const std::vector<Complex> steady(48000, Complex{0.025, 0.0});
  auto level = steady;
  g.process(level);
  const double w = 0.25118864315095801 / 0.025;  // 10.05
  // After one time constant the gain is 10.05 - 9.05 / e, about 6.72.
  EXPECT_NEAR(g.gain(), w - (w - 1.0) * std::exp(-1.0), 0.05);
  // process scales in place, so the input is restored before every pass; otherwise the amplified
  // signal would be fed back in. Nine seconds in total leave 9.05 e^-9, about 0.001, to go.
  for (int s = 0; s < 8; ++s) g.process(level = steady);
  EXPECT_NEAR(g.gain(), w, 0.01);
  EXPECT_NEAR(level.back().real(), 0.025 * g.gain(), 1e-12);
}

TEST(MicAutoGain, HoldsBelowTheGateAndStaysWithinBounds) {
  MicAutoGain g(48000);
  g.set_enabled(true);
  std::vector<Complex> quiet(96000, Complex{0.005, 0.0});
  // Without the gate this level would ask for 0.2512 / 0.005, about 50, and the gain would climb
  // during pauses.
  g.process(quiet);
  EXPECT_EQ(g.gain(), 1.0);

  std::vector<Complex> huge(48000, Complex{1000.0, 0.0});
  g.process(huge);
  // Reaching the floor this closely within one second shows that the gain falls much faster than
  // it rises; with the one-second constant it would still be near 0.37.
  EXPECT_NEAR(g.gain(), 0.001, 1e-12);  // the wanted 0.00025 is clamped
  EXPECT_GE(g.gain(), 0.001);
  EXPECT_LE(g.max_gain(), 31.63);

  g.set_enabled(false);
  EXPECT_EQ(g.gain(), 1.0);
  EXPECT_EQ(g.envelope(), 0.0);
  auto v = mic_tone(500, 100, 0.3);
  const auto copy = v;
  g.process(v);
  EXPECT_EQ(v, copy);
}

TEST(Vox, KeysQuicklyAndReleasesAfterTheHang) {
  Vox vox(48000);
  EXPECT_EQ(vox.name(), "Vox");
  EXPECT_EQ(vox.hang_samples(), 24000u);
  EXPECT_NEAR(vox.threshold(), 0.0316, 1e-4);
  vox.set_enabled(true);

  auto burst = mic_tone(1000, 9600, 0.1);  // 200 ms
  const auto copy = burst;
  std::size_t keyed_at = 0;
  // Samples go in singly to find the exact keying point. keyed_at is one-based, so zero can mean
  // "not keyed yet" and also serve as the loop condition.
  for (std::size_t i = 0; i < burst.size() && keyed_at == 0; ++i) {
    vox.process(std::span(burst).subspan(i, 1));
    if (vox.keyed()) keyed_at = i + 1;
  }
  EXPECT_GT(keyed_at, 0u);
  EXPECT_LT(keyed_at, 48u * 5);  // within 5 ms
  // Feeding the rest brings the envelope up to the full burst level, from which the release below
  // is timed.
  vox.process(std::span(burst).subspan(keyed_at));
  EXPECT_EQ(burst, copy);  // audio untouched

  std::size_t released_after = 0;
  for (std::size_t i = 0; i < 48000 && released_after == 0; ++i) {
    Complex s{};
    vox.process(std::span(&s, 1));
    if (!vox.keyed()) released_after = i + 1;
  }
  // 500 ms hang plus the 50 ms release of the envelope from 0.1 down to the threshold.
  EXPECT_GT(released_after, 24000u);
  // The envelope needs 50 ms times ln(0.1 / 0.0316), about 58 ms, to fall to the threshold. With
  // the hang that makes 558 ms, and the bound is 580 ms.
  EXPECT_LT(released_after, 24000u + 48u * 80);
}

TEST(Vox, DetectRunsWhileDisabledAndSwitchingOffClears) {
  Vox vox(48000);
  auto burst = mic_tone(1000, 4800, 0.1);
  vox.process(burst);
  EXPECT_FALSE(vox.keyed());  // disabled: process detects nothing
  vox.detect(burst);
  EXPECT_TRUE(vox.keyed());
  // The hang counter is still full, because the envelope is above the threshold when the burst
  // ends.
  EXPECT_EQ(vox.hang_count(), 24000u);
  // The stage starts disabled, so it is switched on first to make switching off a real change of
  // state.
  vox.set_enabled(true);
  vox.set_enabled(false);
  EXPECT_FALSE(vox.keyed());
  EXPECT_EQ(vox.hang_count(), 0u);
  EXPECT_EQ(vox.envelope(), 0.0);
}

TEST(Vox, RateChangeKeepsTheHangInSamples) {
  Vox vox(48000);
  vox.set_hang_samples(12345);
  vox.set_sample_rate(96000);
  // The hang is stored as a sample count, so the same number lasts half as long at 96 kHz. The
  // attack is a time of 5 ms, and its coefficient is recomputed.
  EXPECT_EQ(vox.hang_samples(), 12345u);
  EXPECT_NEAR(vox.attack_coef(), 1.0 - std::exp(-1.0 / (0.005 * 96000)), 1e-15);
}

double eq_gain_at(EQ& eq, double f) {
  // The filter state in eq moves on with this call. The result is a linear ratio: a 6 dB boost
  // leaves 0.0998 at +f, and 0.0998 / 0.05 = 1.995.
  auto v = mic_tone(f, 48000, 0.1);
  eq.process(v);
  // Steady state, second half; a real cosine of 0.1 puts 0.05 at +f.
  return tone_amplitude(std::span(v).subspan(24000), f) / 0.05;
}

TEST(EQ, FlatOrDisabledLeavesTheAudioUnchanged) {
  EQ flat(48000);
  flat.set_enabled(true);
  auto v = mic_tone(700, 4800, 0.4);
  // A non-zero imaginary part lets the exact comparison notice if that part is cleared or
  // filtered.
  for (auto& x : v) x.imag(0.25);
  const auto copy = v;
  flat.process(v);
  EXPECT_EQ(v, copy);

  EQ off(48000);
  off.set_gains(12, -12, 6);
  off.process(v);
  EXPECT_EQ(v, copy);
}

TEST(EQ, MidSectionRaisesItsToneBySixDb) {
  EQ eq(48000);
  eq.set_enabled(true);
  eq.set_gains(0, 6, 0);
  // The tone sits where this section has its full gain, while the other two are flat at 0 dB and
  // add nothing.
  EXPECT_NEAR(20 * std::log10(eq_gain_at(eq, 1500)), 6.0, 0.05);
  EQ low(48000);
  low.set_enabled(true);
  low.set_gains(-6, 0, 0);
  EXPECT_NEAR(20 * std::log10(eq_gain_at(low, 300)), -6.0, 0.05);
}

TEST(EQ, LeavesTheImaginaryPartAndRedesignsOnRateChange) {
  EQ eq(48000);
  eq.set_enabled(true);
  eq.set_gains(3, 3, 3);
  std::vector<Complex> v(64, Complex{0.5, 0.125});
  eq.process(v);
  for (const auto& x : v) EXPECT_EQ(x.imag(), 0.125);
  eq.set_sample_rate(96000);
  EXPECT_EQ(eq.sample_rate(), 96000u);
  // Filter memory from the old rate does not fit the new coefficients and is cleared, while the
  // gain settings survive. The last check compares with the 48 kHz design to prove that the
  // coefficients changed.
  EXPECT_EQ(eq.mid().s1, 0.0);
  EXPECT_EQ(eq.mid_db(), 3.0);
  EXPECT_NE(eq.mid().b1, design_peaking(1500, 48000, 3, 1).b1);
}

}  // namespace
}  // namespace tamrix::dsp
