// Spectral subtraction, OM-LSA and the multiband expander on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "nr_signals.hpp"
#include "tamrix/dsp/nr/multiband_expander.hpp"
#include "tamrix/dsp/nr/omlsa.hpp"
#include "tamrix/dsp/nr/spectral_subtraction.hpp"

namespace tamrix::dsp {
namespace {

using test::white_noise;

// Runs a hop engine over a signal, one hop at a time.
template <class Engine, class Hop>
std::vector<double> run(Engine& e, const std::vector<double>& x, Hop hop) {
  std::vector<double> y(x.size());
  const std::size_t h = e.frame().size();
  for (std::size_t pos = 0; pos + h <= x.size(); pos += h) {
    std::copy_n(x.begin() + pos, h, e.frame().begin());
    hop();
    std::copy_n(e.output().begin(), h, y.begin() + pos);
  }
  return y;
}

TEST(SpectralSubtraction, ZeroOverSubtractionIsTheInputDelayedByOneHop) {
  SpectralSubtraction ss;
  ss.set_over_subtraction(0.0);
  const auto x = white_noise(256 * 40, 0.3, 1);
  const auto y = run(ss, x, [&] { ss.process_hop(); });
  for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(y[i], 0.0, 1e-12);
  double worst = 0;
  for (std::size_t i = 256; i < x.size(); ++i) worst = std::max(worst, std::abs(y[i] - x[i - 256]));
  EXPECT_LT(worst, 1e-12);
}

TEST(SpectralSubtraction, SilenceLeavesTheNoiseEstimateAtZeroAndPassesBins) {
  SpectralSubtraction ss;
  std::fill(ss.frame().begin(), ss.frame().end(), 0.0);
  ss.process_hop();
  EXPECT_TRUE(ss.noise_ready());
  for (double n : ss.noise()) EXPECT_EQ(n, 0.0);
  for (double v : ss.output()) EXPECT_EQ(v, 0.0);
}

TEST(SpectralSubtraction, FirstHopIsGainedWithTheEstimateItSeeds) {
  // With β = 2 every bin of the first hop falls to the 1 % floor.
  SpectralSubtraction ss, plain;
  plain.set_over_subtraction(0.0);
  const auto x = white_noise(256, 0.3, 2);
  for (auto* e : {&ss, &plain}) {
    std::copy(x.begin(), x.end(), e->frame().begin());
    e->process_hop();
  }
  for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(ss.overlap()[i], 0.01 * plain.overlap()[i], 1e-12);
  for (std::size_t k = 0; k < 512; k += 37) EXPECT_GT(ss.noise()[k], 0.0);
}

TEST(SpectralSubtraction, ABinJumpingToTwiceItsEstimateKeepsIt) {
  SpectralSubtraction ss;
  // Seed with a quiet hop, then a loud one: every bin at or above twice its estimate keeps it.
  const auto quiet = white_noise(256, 0.01, 3);
  std::copy(quiet.begin(), quiet.end(), ss.frame().begin());
  ss.process_hop();
  const std::vector<double> seeded(ss.noise().begin(), ss.noise().end());
  const auto loud = white_noise(256, 100.0, 4);
  std::copy(loud.begin(), loud.end(), ss.frame().begin());
  ss.process_hop();
  std::size_t kept = 0;
  for (std::size_t k = 0; k < 512; ++k) kept += ss.noise()[k] == seeded[k];
  EXPECT_GT(kept, 500u);
}

TEST(OmLsa, Smooth3) {
  std::vector<double> out(4);
  OmLsa::smooth3(std::vector<double>{1, 0, 0, 0}, out);
  EXPECT_EQ(out, (std::vector<double>{0.75, 0.25, 0, 0}));
  std::vector<double> two(2);
  OmLsa::smooth3(std::vector<double>{3, 7}, two);
  EXPECT_EQ(two, (std::vector<double>{3, 7}));
  std::vector<double> five(5);
  OmLsa::smooth3(std::vector<double>{0, 0, 4, 0, 0}, five);
  EXPECT_EQ(five, (std::vector<double>{0, 1, 2, 1, 0}));
}

TEST(OmLsa, ExponentialIntegral) {
  EXPECT_EQ(omlsa_expint(0.0), 50.0);
  EXPECT_EQ(omlsa_expint(-1.0), 50.0);
  EXPECT_NEAR(omlsa_expint(0.5), 0.5597736, 1e-6);  // E1(0.5)
  EXPECT_NEAR(omlsa_expint(2.0), 0.0489005, 1e-6);  // E1(2)
}

TEST(OmLsa, OutputsZerosUntilTheFirstHopThenItsFirstValue) {
  OmLsa o;
  const auto x = white_noise(128, 0.5, 5);
  for (std::size_t i = 0; i < 127; ++i) EXPECT_EQ(o.process_sample(x[i], 1), 0.0) << i;
  EXPECT_EQ(o.frames(), 0u);
  o.process_sample(x[127], 1);
  EXPECT_EQ(o.frames(), 1u);
}

TEST(OmLsa, ZeroPowerBinsKeepUnitGain) {
  OmLsa o;
  for (int i = 0; i < 128 * 4; ++i) EXPECT_EQ(o.process_sample(0.0, 2), 0.0);
  for (double g : o.gain()) EXPECT_EQ(g, 1.0);
}

TEST(OmLsa, StationaryNoiseIsHeldAtTheLevelsGainFloor) {
  for (auto [level, floor] : {std::pair<std::uint8_t, double>{0, 0.2}, {1, 0.14}, {2, 0.07}}) {
    OmLsa o;
    const auto x = white_noise(48000 * 3, 0.1, 6);
    for (double s : x) o.process_sample(s, level);
    const double lowest = *std::min_element(o.gain().begin(), o.gain().end());
    EXPECT_GE(lowest, floor - 1e-12) << int(level);
    EXPECT_LT(lowest, floor * 1.05) << int(level);
  }
}

TEST(MultibandExpander, BandMapAt48kAnd12k) {
  MultibandExpander e48(48000);
  auto b = e48.band_of_bin();
  for (std::size_t i = 0; i <= 5; ++i) EXPECT_EQ(b[i], 0u) << i;
  EXPECT_EQ(b[6], 1u);
  EXPECT_EQ(b[19], 5u);
  EXPECT_EQ(b[20], 6u);
  EXPECT_EQ(b[47], 9u);
  for (std::size_t i = 48; i <= 512; ++i) EXPECT_EQ(b[i], 10u) << i;

  MultibandExpander e12(12000);
  auto c = e12.band_of_bin();
  for (std::size_t i = 0; i <= 23; ++i) EXPECT_EQ(c[i], 0u) << i;
  EXPECT_EQ(c[24], 1u);
  EXPECT_EQ(c[190], 9u);
  EXPECT_EQ(c[191], 10u);
}

TEST(MultibandExpander, UnityGainsAreTheInputDelayedByOneHop) {
  // Bin-aligned sines above bin 1 put nothing into a Hann-windowed frame's DC bin, so removing
  // DC leaves them exact.
  MultibandExpander e(48000);
  e.set_floor_db(0.0);  // every band gain is then 0 dB
  std::vector<double> x(512 * 30);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.5 * std::sin(2 * std::numbers::pi * 5 * i / 1024.0) + 0.2 * std::cos(2 * std::numbers::pi * 37 * i / 1024.0);
  const auto y = run(e, x, [&] { e.process_frame(); });
  for (double g : e.gain_db()) EXPECT_EQ(g, 0.0);
  // The first frame is half silence, so its DC is not zero: compare from the second frame on.
  double worst = 0;
  for (std::size_t i = 1024; i < x.size(); ++i) worst = std::max(worst, std::abs(y[i] - x[i - 512]));
  EXPECT_LT(worst, 1e-12);
}

TEST(MultibandExpander, SilenceSettlesAtTheThresholdGains) {
  MultibandExpander e(48000);
  std::vector<double> x(512 * 200, 0.0);
  run(e, x, [&] { e.process_frame(); });
  // Ordinary bands sit at 5·(1/1.5 − 1) ≈ −1.667 dB and protected ones at ≈ −1.296 dB;
  // neighbours are smoothed together.
  for (std::size_t b = 0; b < MultibandExpander::kBands; ++b) {
    EXPECT_GT(e.gain_db()[b], -1.67 - 1e-3) << b;
    EXPECT_LT(e.gain_db()[b], -1.29) << b;
  }
  EXPECT_NEAR(e.gain_db()[0], 5.0 * (1 / 1.5 - 1), 1e-6);
  EXPECT_NEAR(e.gain_db()[1], 5.0 * (1 / 1.5 - 1), 1e-6);
}

TEST(MultibandExpander, ProtectedBandFloorAndRelease) {
  MultibandExpander e(48000);
  // A level 80 dB below the tracked floor (the floor falls only with its 2 s time constant)
  // drives ordinary bands to the −15 dB floor.
  std::vector<double> x = white_noise(512 * 400, 1e-3, 9);
  for (std::size_t i = 512 * 300; i < x.size(); ++i) x[i] *= 1e-4;
  run(e, x, [&] { e.process_frame(); });
  EXPECT_NEAR(e.gain_db()[0], -15.0, 0.5);
  EXPECT_NEAR(e.gain_db()[8], -15.0, 0.5);
  // Protected bands are floored at −9 dB, then smoothed with their −15 dB neighbours.
  EXPECT_NEAR(e.gain_db()[6], 0.25 * -15 + 0.5 * -9 + 0.25 * -15, 0.5);
  EXPECT_NEAR(e.gain_db()[10], 0.25 * -15 + 0.75 * -9, 0.5);

  MultibandExpander r(48000);
  r.set_release(0.02, std::exp(-512.0 / (48000 * 0.02)));
  EXPECT_NEAR(r.release_coef(), 0.5866, 1e-4);
}

}  // namespace
}  // namespace tamrix::dsp
