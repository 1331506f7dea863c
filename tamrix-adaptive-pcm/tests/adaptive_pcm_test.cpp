/*
 * Checks the class choice, the filter design, both resamplers and the encoder's frames. The
 * resampler tests feed one signal whole and in pieces and demand identical floats, which holds
 * only if ring position, history and phase survive between calls. The encoder tests read frames
 * byte by byte, so they pin the header layout as well as the sample limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tamrix/adaptive_pcm/encoder.hpp"
#include "tamrix/adaptive_pcm/rate_class.hpp"
#include "tamrix/adaptive_pcm/resampler.hpp"

using namespace tamrix::adaptive_pcm;

TEST(RateClass, ChoiceFromPassband) {
  struct Case {
    std::uint8_t mode;
    double low, high, pitch;
    std::uint8_t want;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {1, 150, 2850, 0, 5},       // USB: 6270 Hz -> 8000
      {0, -2850, -150, 0, 5},     // LSB, same width
      {4, -400, 400, 600, 2},     // CWU: (600 + 400) * 2.2 = 2200 -> 3000
      {3, -400, 400, -600, 2},    // CWL takes |pitch|
      {6, -5000, 5000, 0, 6},     // AM: 11000
      {5, -8000, 8000, 0, 6},     // FM: 17600 exceeds every class
      {1, 0, 0, 0, 0},            // raised to 1 Hz
      {1, nan, 2850, 0, 5},       // a NaN edge gives way to the other
      {1, nan, nan, 0, 0},        // both NaN: 1 Hz
      {1, 0, 1500 / 2.2, 0, 0},   // exactly 1500 Hz is taken
  };
  for (const Case& c : cases) {
    RateChoice r = choose_rate_class(c.mode, c.low, c.high, c.pitch);
    EXPECT_EQ(r.rate_class, c.want) << int(c.mode) << " " << c.low << ".." << c.high;
    EXPECT_EQ(r.rate_hz, RATE_CLASS_HZ[c.want]);
  }
  // Bytes above 6 clamp to the last class, hence 12000 Hz and 48000 / 12000 = 4.
  EXPECT_EQ(rate_for_class(9), 12000u);
  EXPECT_EQ(factor_for_class(0), 32u);
  EXPECT_EQ(factor_for_class(200), 4u);
}

TEST(DesignLowpass, UnitDcGainAndSymmetry) {
  // 32 taps and 0.475 are what the resamplers' design gives for factor 1.
  auto h = design_lowpass(32, 0.475);
  ASSERT_EQ(h.size(), 32u);
  EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-6);
  // The decimator depends on this symmetry, as it applies the taps without reversing them.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(h[i], h[31 - i]) << i;
  EXPECT_TRUE(design_lowpass(0, 0.1).empty());
  // With one tap the window formula would divide by zero.
  for (float c : design_lowpass(1, 0.1)) EXPECT_TRUE(std::isfinite(c));
}

TEST(Interpolator, ShapeAndSeamlessBlocks) {
  // The factors of the seven classes; 16 * f taps over f phases leave 16 each.
  for (std::uint32_t f : {4u, 6u, 8u, 12u, 16u, 24u, 32u}) {
    Interpolator i(f);
    EXPECT_EQ(i.taps_per_phase(), 16u) << f;
  }
  Interpolator one(1);
  std::vector<float> out;
  one.process({0.5f, -0.25f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f}));

  std::vector<float> in(100);
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = std::sin(0.3f * float(k));
  Interpolator whole(8), split(8);
  std::vector<float> a, b;
  whole.process(in, a);
  // 50 inputs leave the 16-slot ring at slot 2, so the second call starts in mid-ring.
  split.process(in.data(), 50, b);
  split.process(in.data() + 50, 50, b);
  ASSERT_EQ(a.size(), 800u);
  EXPECT_EQ(a, b);

  // A steady input comes out at unit gain once the history has filled.
  Interpolator dc(8);
  std::vector<float> ones(40, 1.0f), up;
  dc.process(ones, up);
  // Output 160 follows 20 inputs, enough to push the initial zeros out of the 16 slots.
  for (std::size_t k = 8 * 20; k < up.size(); ++k) EXPECT_NEAR(up[k], 1.0f, 0.01f) << k;
}

TEST(Decimator, PhaseCarriesAcrossCalls) {
  Decimator d(8);
  EXPECT_EQ(d.tap_count(), 128u);
  std::vector<float> in(20, 0.25f), out;
  d.process(in, out);
  // 20 inputs make two groups of 8 with 4 left over; the next 4 complete the third.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(d.phase(), 4u);
  d.process(in.data(), 4, out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(d.phase(), 0u);

  // Cut anywhere, the outputs are those of one call.
  std::vector<float> sig(1000);
  for (std::size_t k = 0; k < sig.size(); ++k) sig[k] = std::cos(0.01f * float(k * k % 977));
  Decimator whole(6), cut(6);
  std::vector<float> a, b;
  whole.process(sig, a);
  // 333 = 55 * 6 + 3, so the cut falls in the middle of a group.
  cut.process(sig.data(), 333, b);
  cut.process(sig.data() + 333, 667, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Decimator(1).tap_count(), 32u);
}

TEST(FactorZero, IsFatal) {
  // The pattern is matched against the dying process's error output and stops short of the
  // message's non-ASCII sign.
  EXPECT_DEATH(Interpolator(0), "factor must be");
  EXPECT_DEATH(Decimator(0), "factor must be");
}

TEST(AdaptivePcmEncoder, FramesAndSequence) {
  AdaptivePcmEncoder enc(0xB0, 4);
  // Class 4 decimates by 8, so seven samples fall one short of an output.
  std::vector<float> few(7, 0.1f);
  EXPECT_TRUE(enc.encode(few).empty());
  EXPECT_EQ(enc.sequence(), 0);

  AdaptivePcmEncoder slow(0xB0, 0);
  std::vector<float> second(48000, 0.0f);
  auto frame = slow.encode(second);
  // 48000 / 32 = 1500 samples of two bytes after the 7-byte header.
  ASSERT_EQ(frame.size(), 7u + 2 * 1500);
  EXPECT_EQ(frame[0], 0xB0);
  EXPECT_EQ(frame[1], 3);
  EXPECT_EQ(frame[2] | frame[3] << 8, 0);
  EXPECT_EQ(frame[4] | frame[5] << 8, 1500);
  EXPECT_EQ(frame[6], 0);
  EXPECT_EQ(slow.sequence(), 1);

  // Full scale at the class rate: a steady 1.0 settles at 32767, -1.0 at -32768.
  AdaptivePcmEncoder loud(0xB0, 6);
  std::vector<float> pos(4000, 1.0f), neg(4000, -1.0f);
  auto p = loud.encode(pos);
  auto last = [](std::span<const std::uint8_t> f) {
    return static_cast<std::int16_t>(f[f.size() - 2] | f[f.size() - 1] << 8);
  };
  // Read p before the next encode, which reuses the buffer it views.
  EXPECT_EQ(last(p), 32767);
  // 4000 inputs flush the positive samples out of the 64-tap history long before the last output.
  auto q = loud.encode(neg);
  EXPECT_EQ(last(q), -32768);
  EXPECT_EQ(loud.sequence(), 2);
  loud.set_class(2);
  EXPECT_EQ(loud.rate_class(), 2);
  // Changing class must not restart the numbering.
  EXPECT_EQ(loud.sequence(), 2);
}
