// The noise-reduction stage: mode switching, setters, bypass and signal quality per mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "nr_signals.hpp"
#include "rnn_tables.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"

namespace tamrix::dsp {
namespace {

// A new mode must be added here by hand, or the parameterised test below will not cover it.
constexpr NrMode kAllModes[] = {NrMode::Off, NrMode::Nr1, NrMode::Nr2, NrMode::Nr3, NrMode::Nr4,
                                NrMode::Nr5, NrMode::Nr6, NrMode::MultibandExpander, NrMode::OmLsa};

// Feeds the whole signal through one stage in order, so its state carries over from block to
// block. The last block is shortened to what is left, and only the real parts are collected.
std::vector<double> run_stage(NrBlock& nr, const std::vector<double>& x, std::size_t block) {
  std::vector<double> y;
  y.reserve(x.size());
  for (std::size_t pos = 0; pos < x.size(); pos += block) {
    auto b = test::to_block(x, pos, std::min(block, x.size() - pos));
    nr.process(b);
    for (auto& s : b) y.push_back(s.real());
  }
  return y;
}

class EveryMode : public ::testing::TestWithParam<NrMode> {};

TEST_P(EveryMode, KeepsLengthHandlesEmptyBlocksAndStaysFiniteOver10sOfNoise) {
  // Generated weights and the synthetic model archive, so that every engine really runs.
  static const auto table = test::read_file(std::string(TAMRIX_TEST_DATA) + "/rnn_test_table.bin");
  // Static, so the data is read once for all modes and outlives each stage built from it.
  static const auto archive = test::read_file(std::string(TAMRIX_TEST_DATA) + "/dfn3_synthetic.tar.gz");
  NrBlock nr(48000, NrAssets{{table, table, table}, archive});
  nr.set_mode(GetParam());
  std::vector<Complex> empty;
  // An empty block comes first, before the engine has seen a sample; the size list below brings
  // more of them in the middle of the stream.
  nr.process(empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(nr.output_len(1024), 1024u);
  const auto x = test::white_noise(48000 * 10, 0.5, 11);
  std::size_t pos = 0, i = 0;
  // None of these is tied to one engine's hop, so input has to be buffered or padded across calls.
  // The 0 entry leaves pos where it is, but i still moves on, so the loop ends.
  const std::size_t sizes[] = {1024, 100, 0, 480, 4096, 37};
  bool finite = true;
  while (pos < x.size()) {
    const std::size_t n = std::min(sizes[i++ % 6], x.size() - pos);
    auto b = test::to_block(x, pos, n);
    nr.process(b);
    ASSERT_EQ(b.size(), n);
    for (auto& s : b) finite = finite && std::isfinite(s.real()) && std::isfinite(s.imag());
    pos += n;
  }
  EXPECT_TRUE(finite);
  // Gives the deep filter's load up to 30 s to finish before the stage is destroyed.
  nr.deep_filter().wait_for_load(std::chrono::seconds(30));
}

// The mode's name becomes part of the test name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(NrBlock, EveryMode, ::testing::ValuesIn(kAllModes),
                         [](const auto& info) { return std::string(types::name(info.param)); });

TEST(NrBlock, Nr1PadsAShortBlockToOneHopAndTouchesOnlyRealParts) {
  NrBlock nr(48000);
  nr.set_reduction(0.0);  // unit gains: the output is the input delayed by one hop
  nr.set_mode(NrMode::Nr1);
  std::vector<Complex> b(100);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = {1.0 + i, -2.0};
  nr.process(b);
  // The output comes one hop late, so this block gets the silence from before the start, while the
  // imaginary parts stay as they were.
  for (auto& s : b) {
    EXPECT_NEAR(s.real(), 0.0, 1e-12);
    EXPECT_EQ(s.imag(), -2.0);
  }
  // The padded hop became the engine's previous hop: the next hop pays out those 100 values
  // followed by the 156 zeros of padding.
  std::vector<Complex> c(256, Complex{0.0, 0.0});
  nr.process(c);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_NEAR(c[i].real(), 1.0 + i, 1e-9);
  for (std::size_t i = 100; i < 256; ++i) EXPECT_NEAR(c[i].real(), 0.0, 1e-9);
}

TEST(NrBlock, ModeSwitchesAreLoggedOnceAndTheSameModeDoesNothing) {
  // The sink is created before the stage so that it catches every switch made below.
  log::CaptureSink cap("tamrix_dsp::nr=info");
  NrBlock nr(48000);
  nr.set_mode(NrMode::Nr3);
  EXPECT_EQ(cap.count("NR: switching from Off to Nr3"), 1u);
  nr.set_mode(NrMode::Nr3);
  // Counts the bare prefix, so a repeated switch would show up whatever modes it named.
  EXPECT_EQ(cap.count("NR: switching"), 1u);
  nr.set_mode(NrMode::OmLsa);
  EXPECT_EQ(cap.count("NR: switching from Nr3 to OmLsa"), 1u);
}

TEST(NrBlock, RepeatingTheModeOrTheStereoFlagClearsNothing) {
  NrBlock nr(48000);
  nr.set_mode(NrMode::Nr1);
  auto b = test::to_block(test::white_noise(1024, 0.5, 14), 0, 1024);
  nr.process(b);
  // Copied into a vector, so the later comparison is with the values as they stood before the
  // repeated calls.
  const std::vector<double> noise(nr.spectral().noise().begin(), nr.spectral().noise().end());
  nr.set_mode(NrMode::Nr1);
  // The flag is already false, so this must not count as a change; setting it to true below does,
  // and drops the noise estimate.
  nr.set_stereo(false);
  EXPECT_TRUE(nr.spectral().noise_ready());
  EXPECT_EQ(std::vector<double>(nr.spectral().noise().begin(), nr.spectral().noise().end()), noise);
  nr.set_stereo(true);
  EXPECT_FALSE(nr.spectral().noise_ready());
}

TEST(NrBlock, SampleRateChangeReappliesTheModeThroughOff) {
  log::CaptureSink cap("tamrix_dsp::nr=info");
  NrBlock nr(48000);
  nr.set_mode(NrMode::Nr3);
  // Setting the mode logged the same text that the rate change is expected to log; without this
  // the count below would be 2.
  cap.clear();
  // Even an unchanged rate takes the mode to Off and back, which is why the message names Off as
  // the old mode.
  nr.set_sample_rate(48000);
  EXPECT_EQ(nr.mode(), NrMode::Nr3);
  EXPECT_EQ(cap.count("NR: switching from Off to Nr3"), 1u);

  NrBlock off(48000);
  cap.clear();
  // With the mode already Off there is nothing to reapply and nothing is logged, yet the new rate
  // must still reach the expander.
  off.set_sample_rate(96000);
  EXPECT_EQ(cap.count("NR: switching"), 0u);
  EXPECT_EQ(off.sample_rate(), 96000u);
  EXPECT_EQ(off.expander().sample_rate(), 96000.0);
}

TEST(NrBlock, StereoBypassesEveryModeUntilCleared) {
  NrBlock nr(48000);
  nr.set_mode(NrMode::Nr1);
  nr.set_stereo(true);
  EXPECT_TRUE(nr.bypassed());
  const auto x = test::white_noise(1024, 0.5, 12);
  auto b = test::to_block(x, 0, 1024);
  nr.process(b);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].real(), x[i]);
  nr.set_mode(NrMode::OmLsa);
  // The bypass left b equal to x, so the same block can be fed again and compared with x under the
  // second mode.
  nr.process(b);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].real(), x[i]);
  nr.set_stereo(false);
  nr.process(b);
  EXPECT_EQ(b[0].real(), 0.0);  // OM-LSA was reset by the bypass change: zeros first
}

TEST(NrBlock, OmLsaStateSurvivesModeSwitchesButNotABypassChange) {
  NrBlock nr(48000);
  nr.set_mode(NrMode::OmLsa);
  const auto x = test::white_noise(4096, 0.5, 13);
  auto b = test::to_block(x, 0, 4096);
  nr.process(b);
  const auto frames = nr.omlsa().frames();
  nr.set_mode(NrMode::Nr1);
  nr.set_mode(NrMode::OmLsa);
  // Neither leaving the mode nor changing the rate may restart the engine, so the frame count must
  // hold through all three calls. The change of the stereo flag then clears it at once, without a
  // block being processed.
  nr.set_sample_rate(96000);
  EXPECT_EQ(nr.omlsa().frames(), frames);
  nr.set_stereo(true);
  EXPECT_EQ(nr.omlsa().frames(), 0u);
}

TEST(NrBlock, SetterClamps) {
  struct Row {
    double reduction;
    double over_subtraction, floor_db;
  };
  // One setting drives two engines, each with its own limits: over-subtraction stays within 0 to
  // 10 and the expander's floor within -1 to -24 dB. Thus 20 gives 10 and -24, and -3 gives 0 and
  // -1.
  for (auto r : {Row{0.0, 0.0, -1.0}, Row{2.0, 2.0, -15.0}, Row{20.0, 10.0, -24.0}, Row{-3.0, 0.0, -1.0}}) {
    NrBlock nr(48000);
    nr.set_reduction(r.reduction);
    EXPECT_EQ(nr.spectral().over_subtraction(), r.over_subtraction) << r.reduction;
    EXPECT_DOUBLE_EQ(nr.expander().floor_db(), r.floor_db) << r.reduction;
  }
  struct StrengthRow {
    float strength;
    std::uint8_t level;
    double upper, lower;
  };
  // The ratios follow 1 + 1.5 * s and 1 + 0.5 * s, with s the strength held within 0.05 to 3: a
  // strength of 10 gives 5.5 and 2.5, and 0 gives 1.075 and 1.025. The level steps from 0 to 1 at
  // 0.8 and is 2 at 1.5, so the first two rows sit on either side of a step.
  for (auto r : {StrengthRow{0.79f, 0, 2.185, 1.395}, StrengthRow{0.8f, 1, 2.2, 1.4}, StrengthRow{1.5f, 2, 3.25, 1.75},
                 StrengthRow{10.0f, 2, 5.5, 2.5}, StrengthRow{0.0f, 0, 1.075, 1.025}}) {
    NrBlock nr(48000);
    nr.set_strength(r.strength);
    EXPECT_EQ(nr.omlsa_level(), r.level) << r.strength;
    EXPECT_NEAR(nr.expander().ratio_max(), r.upper, 1e-6) << r.strength;
    EXPECT_NEAR(nr.expander().ratio_min(), r.lower, 1e-6) << r.strength;
  }
  struct ReleaseRow {
    float ms;
    double seconds;
  };
  // Times are held within 20 to 500 ms. The coefficient is the decay over one 512-sample hop: for
  // 100 ms, exp(-512 / 4800) is about 0.899.
  for (auto r : {ReleaseRow{5, 0.02}, ReleaseRow{1000, 0.5}, ReleaseRow{100, 0.1}}) {
    NrBlock nr(48000);
    nr.set_release_ms(r.ms);
    EXPECT_NEAR(nr.expander().release_s(), r.seconds, 1e-9);
    EXPECT_NEAR(nr.expander().release_coef(), std::exp(-512.0 / (48000 * r.seconds)), 1e-12);
  }
  NrBlock nr(48000);
  nr.set_threshold_db(-4);
  EXPECT_EQ(nr.expander().threshold_db(), 0.0);
  nr.set_threshold_db(25);
  EXPECT_EQ(nr.expander().threshold_db(), 20.0);
  nr.set_knee_db(0.1f);
  EXPECT_EQ(nr.expander().knee_db(), 0.5);
  nr.set_knee_db(30);
  EXPECT_EQ(nr.expander().knee_db(), 20.0);
}

// The values equal those a reduction of 2, a strength of 1 and a release of 100 ms would set, so a
// fresh stage and one set to these behave alike. A changed default has to be changed in both
// places.
TEST(NrBlock, DefaultsAreThoseOfTheSetters) {
  NrBlock nr(48000);
  EXPECT_EQ(nr.mode(), NrMode::Off);
  EXPECT_EQ(nr.spectral().over_subtraction(), 2.0);
  EXPECT_EQ(nr.expander().floor_db(), -15.0);
  EXPECT_EQ(nr.expander().ratio_max(), 2.5);
  EXPECT_EQ(nr.expander().ratio_min(), 1.5);
  EXPECT_EQ(nr.omlsa_level(), 1);
  EXPECT_NEAR(nr.expander().release_s(), 0.1, 1e-12);
  EXPECT_EQ(nr.expander().threshold_db(), 5.0);
  EXPECT_EQ(nr.expander().knee_db(), 5.0);
  EXPECT_EQ(nr.name(), "Unnamed");
}

// A gated 1 kHz tone in white noise at 0 dB SNR comes out of each spectral engine with a
// better SNR (the clean tone, delayed by the engine, fitted to the output).
TEST(NrBlock, EachEngineImprovesTheSnrOfAToneInNoiseAt0dB) {
  const double rate = 48000;
  const std::size_t n = 48000 * 6;
  const auto clean = test::gated_tone(n, rate, 1000.0, 0.3);
  // The first two seconds are left out so that the noise trackers have settled before anything is
  // measured.
  const std::size_t from = 48000 * 2, to = n - 4096;
  const double ps = test::power(clean, from, to);
  // The noise gets the tone's mean power, pauses included, as its variance, which puts the mix at
  // 0 dB over the measured range.
  auto noise = test::white_noise(n, std::sqrt(ps), 21);
  std::vector<double> noisy(n);
  for (std::size_t i = 0; i < n; ++i) noisy[i] = clean[i] + noise[i];
  const double snr_in = test::snr_db(clean, noisy, 0, from, to);
  EXPECT_NEAR(snr_in, 0.0, 0.3);
  // The expander works on stationary noise only near its floor (a few dB at most), and most
  // of white noise lies above its top band.
  struct Case {
    NrMode mode;
    // The reference is shifted by this many samples before the fit. A wrong value would count the
    // tone itself as noise and spoil the figure.
    std::size_t delay;
    double min_gain_db;
  };
  for (auto c : {Case{NrMode::Nr1, 256, 6.0}, Case{NrMode::MultibandExpander, 512, 0.5},
                 Case{NrMode::OmLsa, 511, 6.0}}) {
    // A fresh stage per engine, so no noise estimate carries over from the case before.
    NrBlock nr(48000);
    nr.set_mode(c.mode);
    const auto y = run_stage(nr, noisy, 1024);
    const double snr_out = test::snr_db(clean, y, c.delay, from, to);
    std::printf("[ figures  ] %s: SNR %.2f dB -> %.2f dB\n", std::string(types::name(c.mode)).c_str(), snr_in, snr_out);
    EXPECT_GT(snr_out, snr_in + c.min_gain_db) << types::name(c.mode);
  }
}

}  // namespace
}  // namespace tamrix::dsp
