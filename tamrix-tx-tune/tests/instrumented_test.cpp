/*
 * Checks the measuring side of a tune run, from the spectrum of the transmit samples to the
 * figures the scores are built on. The spectrum and its metrics are compared with reference
 * numbers from a file, then tried on empty, short and silent input. The envelope and the stage
 * rows are checked on small hand-made data. The last tests send a tone through the real chain and
 * look at the peak and gain statistics taken at each stage. The tone is computed, not recorded, so
 * it must stay equal to the signal behind the reference file.
 */
#include "tamrix/tx_tune/instrumented.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>

#include "tamrix/base/numeric.hpp"

namespace tamrix::tx_tune {
namespace {

using Samples = std::vector<std::complex<double>>;

// The signal of tests/data/make_welch_fixture.py.
Samples fixture_signal(std::size_t n) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    s[i] = {0.5 * std::sin(kTwoPi * 1000.0 * t) + 0.05 * std::sin(kTwoPi * 200.0 * t + 0.3) +
                0.01 * std::sin(kTwoPi * 5000.0 * t + 1.1),
            0.25};  // Q is never measured
  }
  return s;
}

// Reference figures for one signal length: the four metrics and a selection of spectrum bins by
// index.
struct FixtureCase {
  TuneMetrics metrics;
  std::map<std::size_t, double> bins;
};

std::map<std::size_t, FixtureCase> load_fixture() {
  std::ifstream in(TAMRIX_TEST_DATA "/welch_tone.txt");
  std::map<std::size_t, FixtureCase> cases;
  std::string word;
  std::size_t current = 0;
  // The file is read word by word. A "case" line gives the sample count, and the metrics and bins
  // after it belong to that count until the next "case". A missing file gives an empty map, which
  // the caller's size check reports.
  while (in >> word) {
    if (word == "case") {
      in >> current;
    } else if (word == "metrics") {
      TuneMetrics& m = cases[current].metrics;
      in >> m.peak_db >> m.crest_db >> m.acpr_db >> m.loudness_db;
    } else if (word == "bin") {
      std::size_t k;
      double v;
      in >> k >> v;
      cases[current].bins[k] = v;
    }
  }
  return cases;
}

TEST(TuneSpectrumTest, WelchAndMetricsMatchTheNumpyReferenceForOneAndTwoSegments) {
  const auto cases = load_fixture();
  ASSERT_EQ(cases.size(), 2u);
  TxState tx;
  tx.filter_high = 3000;
  for (const auto& [n, ref] : cases) {
    const Samples s = fixture_signal(n);
    const std::vector<double> p = tx_spectrum(s, 48000);
    ASSERT_EQ(p.size(), kWelchBins);
    // The relative limit suits bins that hold power; the tiny absolute part keeps bins near zero
    // from demanding an impossible match.
    for (const auto& [k, want] : ref.bins) EXPECT_NEAR(p[k], want, 1e-9 * std::fabs(want) + 1e-24) << n << " bin " << k;
    const TuneMetrics m = measure_run(s, 48000, tx);
    EXPECT_NEAR(m.peak_db, ref.metrics.peak_db, 1e-9) << n;
    EXPECT_NEAR(m.crest_db, ref.metrics.crest_db, 1e-9) << n;
    EXPECT_NEAR(m.acpr_db, ref.metrics.acpr_db, 1e-7) << n;
    EXPECT_NEAR(m.loudness_db, ref.metrics.loudness_db, 1e-7) << n;
  }
}

TEST(TuneSpectrumTest, ShortAndSilentInputs) {
  TxState tx;
  tx.filter_high = 3000;
  const TuneMetrics none = measure_run({}, 48000, tx);
  // An empty run gets fixed low figures instead of a division by zero or the log of zero.
  EXPECT_EQ(none, (TuneMetrics{-200.0, 0.0, -200.0, -200.0}));

  const Samples zeros(4096);
  const TuneMetrics z = measure_run(zeros, 48000, tx);
  // Silence has its own floors, lower than those of an empty run: -240 dB for the peak and -300 dB
  // for the loudness. The crest and the out-of-band ratio come out as 0 dB.
  EXPECT_EQ(z.peak_db, -240.0);
  EXPECT_EQ(z.crest_db, 0.0);
  EXPECT_EQ(z.loudness_db, -300.0);
  EXPECT_EQ(z.acpr_db, 0.0);

  // One sample short of a full segment: the power spectrum is all zeros and the display spectrum
  // sits at its -100 floor, both at full length. Only an empty input gives an empty display
  // spectrum.
  const Samples short_clip = fixture_signal(4095);
  EXPECT_EQ(tx_spectrum(short_clip, 48000), std::vector<double>(kWelchBins, 0.0));
  EXPECT_EQ(post_mod_spectrum(short_clip, 48000), std::vector<float>(kWelchBins, -100.0f));
  EXPECT_TRUE(post_mod_spectrum({}, 48000).empty());
}

TEST(TuneSpectrumTest, BandEdgesFollowTheFilterEdge) {
  const Samples s = fixture_signal(8192);
  TxState tx;
  tx.filter_high = -300;  // no in-band power at all; out-of-band starts at 100 Hz
  const TuneMetrics neg = measure_run(s, 48000, tx);
  // The ratio is out-of-band over in-band power, so with nothing in band it grows huge but must
  // stay usable as a number.
  EXPECT_GT(neg.acpr_db, 200.0);
  tx.filter_high = 350;  // speech band 300..400 Hz: the 1 kHz tone is outside it
  const TuneMetrics narrow = measure_run(s, 48000, tx);
  tx.filter_high = 3000;
  const TuneMetrics wide = measure_run(s, 48000, tx);
  // The 1 kHz tone carries nearly all the power, so losing it from the speech band must cost far
  // more than 20 dB.
  EXPECT_LT(narrow.loudness_db, wide.loudness_db - 20.0);
}

TEST(TuneReductionsTest, EnvelopeSpectrumAndStageRows) {
  // The imaginary part of 5 would swamp every block if the envelope took the magnitude; it must
  // use the real part only.
  Samples s(1000, {0.1, 5.0});
  s[3] = {-0.7, 0.0};
  s[300] = {std::nan(""), 0.0};
  s[999] = {0.3, 0.0};
  const std::vector<float> env = block_envelope(s);
  // Blocks hold 256 samples, so 1000 samples give three full blocks and a last one of 232, which
  // still counts.
  ASSERT_EQ(env.size(), 4u);
  EXPECT_FLOAT_EQ(env[0], 0.7f);
  // The NaN at sample 300 lies in this block and is skipped.
  EXPECT_FLOAT_EQ(env[1], 0.1f);
  EXPECT_FLOAT_EQ(env[3], 0.3f);
  EXPECT_TRUE(block_envelope({}).empty());

  dsp::GainStats one, two;
  one.update(0.5);
  two.update(1.0);
  // In natural logs the gains 1 and e² are 0 and 2: mean 1, and deviation 1 when divided by the
  // count. One unit of natural log is 20 / ln 10 = 8.69 dB, the value expected for both below.
  two.update(std::exp(2.0));
  const StageProbe probes[] = {
      {std::nullopt, "EQ", 0.0},
      {dsp::GainStats{}, "Compressor", 1.0},
      {one, "ALC", 2.0},
      {two, "Leveler", 0.5},
  };
  const std::vector<StageRow> rows = stage_rows(probes);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].peak_db, -240.0);
  // Statistics that exist but counted no samples leave the gain figures unset, just like a stage
  // without statistics, so 0 dB still means a measured gain of one.
  EXPECT_FALSE(rows[1].mean_gain_db || rows[1].gain_std_db || rows[1].max_reduction_db);
  EXPECT_NEAR(*rows[2].mean_gain_db, 20.0 * std::log10(0.5), 1e-12);
  EXPECT_EQ(*rows[2].gain_std_db, 0.0);
  EXPECT_NEAR(rows[2].peak_db, 20.0 * std::log10(2.0), 1e-12);
  EXPECT_NEAR(*rows[3].mean_gain_db, 1.0 * 20.0 / std::numbers::ln10, 1e-9);
  EXPECT_NEAR(*rows[3].gain_std_db, 1.0 * 20.0 / std::numbers::ln10, 1e-9);
  EXPECT_EQ(rows[3].name, "Leveler");
}

TuneRunSetup tone_setup(std::uint8_t drive) {
  TuneRunSetup setup;
  setup.tx.mode = Mode::USB;
  setup.tx.drive = drive;
  setup.tx.filter_low = 100;
  setup.tx.filter_high = 2900;
  setup.tx.alc_enabled = true;
  setup.tx.alc_max_level_db = 0.0;
  setup.sample_rate = 48000;
  setup.clip = fixture_signal(8192);
  // Leaves a purely real clip, the form in which the job prepares microphone audio.
  for (auto& c : setup.clip) c.imag(0.0);
  return setup;
}

TEST(TuneInstrumentedRunTest, ProbesEveryStageAndCopiesGainStats) {
  const Params params{6.0, -20.0, 3.0, -18.0, 12.0};
  const TuneRunSetup setup = tone_setup(255);
  const InstrumentedRun run = run_instrumented_tx(setup, params);
  ASSERT_EQ(run.samples.size(), setup.clip.size());
  // The order is that of the chain, and the index ties each probe to its name, so a stage added or
  // moved in the chain must be added or moved here too.
  const char* names[] = {"MicMeter",       "MicAutoGain", "Vox", "EQ",    "BPF",       "RealGainComp", "Leveler",
                         "StftCompressor", "Compressor",  "ALC", "CESSB", "Modulator", "AlcMeter"};
  ASSERT_EQ(run.probes.size(), std::size(names));
  for (std::size_t i = 0; i < run.probes.size(); ++i) {
    EXPECT_EQ(run.probes[i].name, names[i]);
    const bool has_stats =
        run.probes[i].name == "Compressor" || run.probes[i].name == "Leveler" || run.probes[i].name == "ALC";
    EXPECT_EQ(run.probes[i].stats.has_value(), has_stats) << names[i];
  }
  // The first stage sees the clip times the mic gain.
  EXPECT_NEAR(run.probes[0].peak, 0.56 * std::pow(10.0, 6.0 / 20.0), 0.02);
  // Switched-off compressor and leveler count nothing; the ALC counts every sample.
  for (const StageProbe& p : run.probes) {
    if (p.name == "Compressor" || p.name == "Leveler") {
      EXPECT_EQ(p.stats->stat_count, 0u) << p.name;
    }
    if (p.name == "ALC") {
      EXPECT_EQ(p.stats->stat_count, setup.clip.size());
    }
  }
  // Same input, same output: a run owns everything it uses.
  const InstrumentedRun again = run_instrumented_tx(setup, params);
  // Exact equality: state left over from the first run, such as a filter's memory or a gain, would
  // show up here.
  EXPECT_EQ(again.samples, run.samples);
}

TEST(TuneInstrumentedRunTest, DriveScalesTheOutputAfterTheStagePeaks) {
  const Params params{0.0, -20.0, 3.0, -18.0, 12.0};
  const InstrumentedRun full = run_instrumented_tx(tone_setup(255), params);
  const InstrumentedRun zero = run_instrumented_tx(tone_setup(0), params);
  const InstrumentedRun half = run_instrumented_tx(tone_setup(128), params);
  double max_zero = 0.0, max_err = 0.0;
  for (std::size_t i = 0; i < full.samples.size(); ++i) {
    max_zero = std::max(max_zero, std::abs(zero.samples[i]));
    // Drive is a linear factor out of 255, so 128 gives 0.502 of the full output, sample by
    // sample.
    max_err = std::max(max_err, std::abs(half.samples[i] - full.samples[i] * (128.0 / 255.0)));
  }
  EXPECT_EQ(max_zero, 0.0);
  EXPECT_LT(max_err, 1e-12);
  // The peaks are the same at zero drive, so they are taken before the drive is applied and say
  // nothing about output power.
  for (std::size_t s = 0; s < full.probes.size(); ++s) EXPECT_EQ(zero.probes[s].peak, full.probes[s].peak);
  // Rules out that the peaks above agreed only because no signal reached the last stage.
  EXPECT_GT(full.probes.back().peak, 0.0);
}

}  // namespace
}  // namespace tamrix::tx_tune
