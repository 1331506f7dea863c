// The DeepFilterNet3 engine on synthetic model archives (tests/gen/make_dfn3_archive.py): the
// archive reader, framing and pay-out counts, failing hops and loads, rates and slots.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "nr/df_runtime.hpp"
#include "nr_signals.hpp"
#include "rnn_tables.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/dsp/nr/deep_filter.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"

// ONNX Runtime keeps one small allocation of its own for the life of the process; LeakSanitizer
// (AddressSanitizer builds) would count it against every test that loads a model.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace tamrix::dsp {
namespace {

using namespace std::chrono_literals;

// Reads a whole archive into memory. Callers that hand the bytes to an engine first store them in
// a local declared before it, so the data outlives the engine.
std::vector<std::uint8_t> archive(const char* name) { return test::read_file(std::string(TAMRIX_TEST_DATA) + "/" + name); }

// GTEST_SKIP returns from the enclosing function, so this has to be a macro placed directly in the
// test body; inside a helper it would leave only the helper and the test would run on.
#define REQUIRE_INFERENCE()                                                                 \
  if (!DeepFilterNr::inference_available()) GTEST_SKIP() << "NR4 inference not tested: built with -DTAMRIX_ONNXRUNTIME=OFF"

// Starts the load with an empty block (which still loads), waits for it and lets the next
// empty block adopt the model; blocks of 0 samples change nothing else.
void load(DeepFilterNr& df) {
  std::vector<Complex> empty;
  df.process(empty);
  // A fatal assertion in this helper returns from the helper alone; the calling test still
  // continues, with the failure recorded.
  ASSERT_TRUE(df.wait_for_load(30s));
  df.process(empty);
  ASSERT_TRUE(df.model_loaded());
  // Empty queues are the baseline for the counts the callers check: whatever is queued later comes
  // from their own blocks.
  ASSERT_EQ(df.input_queued(), 0u);
  ASSERT_EQ(df.output_queued(), 0u);
}

TEST(DfArchive, ReadsTheSyntheticArchive) {
  const auto bytes = archive("dfn3_synthetic.tar.gz");
  auto p = df::read_default_params(bytes);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->config.sr, 48000u);
  // A frame of 960 with a hop of 480 overlaps by half, which at 48000 Hz is a 20 ms window every
  // 10 ms.
  EXPECT_EQ(p->config.fft_size, 960u);
  EXPECT_EQ(p->config.hop_size, 480u);
  EXPECT_EQ(p->config.nb_erb, 32u);
  EXPECT_EQ(p->config.nb_df, 96u);
  EXPECT_EQ(p->config.df_order, 5u);
  EXPECT_EQ(p->config.df_lookahead, 2u);
  EXPECT_EQ(p->config.conv_lookahead, 2u);
  EXPECT_FALSE(p->enc.empty());
  EXPECT_FALSE(p->df_dec.empty());
}

TEST(DfArchive, RefusesWhatIsNotAModelArchive) {
  // Empty input has its own error kind, apart from bytes that are present but unreadable, so a
  // caller can tell a build without a model from a bad archive.
  EXPECT_EQ(df::read_default_params({}).error().message(), "no DeepFilterNet3 model archive is built into this program");
  EXPECT_EQ(df::read_default_params({}).error().kind, df::DfLoadError::Kind::NoArchive);
  const std::vector<std::uint8_t> junk(1000, 0x5a);
  EXPECT_TRUE(df::read_default_params(junk).error().message().starts_with("model archive: "));
  EXPECT_EQ(df::read_default_params(junk).error().kind, df::DfLoadError::Kind::Archive);
  auto bytes = archive("dfn3_synthetic.tar.gz");
  // Cutting a good archive in half keeps its valid start, so the reader has to notice the missing
  // end. Just the refusal is checked here, not its text.
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(df::read_default_params(bytes).ok());
}

// A gzip header and damaged deflate data, for which libarchive gives no error text.
const std::vector<std::uint8_t> kDamagedGzip = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03, 0x03, 0x00, 0x00};

TEST(DfArchive, DamagedCompressedDataIsRefusedWithAText) {
  auto p = df::read_default_params(kDamagedGzip);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "model archive: damaged or unreadable data");
}

TEST(DfArchive, ErbBandsCoverEveryBin) {
  const auto w = df::erb_band_widths(48000, 960, 32, 2);
  ASSERT_EQ(w.size(), 32u);
  // A real transform of 960 points has 960 / 2 + 1 = 481 bins, and the widths have to add up to
  // exactly that.
  EXPECT_EQ(std::accumulate(w.begin(), w.end(), std::size_t{0}), 481u);
  for (auto v : w) EXPECT_GE(v, 2u);
  EXPECT_TRUE(std::is_sorted(w.begin() + 8, w.end()));  // wider towards the top
}

// The parameter is the archive's file name; both archives must meet the same counts, delay and
// gain.
class BothCoefLayouts : public ::testing::TestWithParam<const char*> {};

// The engine takes whole hops of 480 from an input queue and pays out of an output queue. The
// first block of 1024 gives two hops, or 960 samples, and leaves 64 waiting. The eighth block
// finds 7 * 64 = 448 queued, and 448 + 1024 = 1472 is enough for three hops, so from then on the
// output queue can fill whole blocks.
TEST_P(BothCoefLayouts, BlocksOf1024GiveTheHopCountsAndHalfTheInputDelayed) {
  REQUIRE_INFERENCE();
  const auto bytes = archive(GetParam());
  DeepFilterNr df(48000, bytes);
  load(df);
  const auto x = test::white_noise(1024 * 60, 0.2, 41);
  std::vector<double> y;
  for (std::size_t b = 0; b < 60; ++b) {
    auto block = test::to_block(x, b * 1024, 1024);
    // The imaginary part serves as a marker: a paid-out sample replaces the real part alone and
    // keeps the -1, while the unfilled end of a block is zeroed in both parts.
    for (auto& s : block) s.imag(-1.0);
    df.process(block);
    if (b == 0) {
      EXPECT_EQ(df.input_queued(), 64u);
      EXPECT_EQ(df.output_queued(), 0u);
      for (std::size_t i = 0; i < 960; ++i) EXPECT_EQ(block[i].imag(), -1.0);
      for (std::size_t i = 960; i < 1024; ++i) EXPECT_EQ(block[i], Complex(0.0, 0.0));
    }
    for (auto& s : block) y.push_back(s.real());
  }
  // The model halves every bin of the frame two hops back: the STFT delays by 480 and the
  // look-ahead by 960. Until the input queue holds enough for a third hop in one block, each
  // block ends in 64 zeros (seven blocks), which pushes the stream back by 448.
  const std::size_t delay = 480 + 960 + 7 * 64;
  double err = 0, sig = 0;
  // Starting at 8192 skips the seven blocks with zeros, during which the delay still grows. It
  // also keeps i - delay from wrapping below zero, since the delay is 1888.
  for (std::size_t i = 8 * 1024; i < y.size(); ++i) {
    const double want = 0.5 * x[i - delay];
    err += (y[i] - want) * (y[i] - want);
    sig += want * want;
  }
  // This is a power ratio: 1e-8 allows an error of about 1e-4 of the wanted amplitude.
  EXPECT_LT(err / sig, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(DeepFilterNr, BothCoefLayouts,
                         ::testing::Values("dfn3_synthetic.tar.gz", "dfn3_tap_major.tar.gz"));

// With the block equal to the hop, each call takes in 480 samples and pays out the same number, so
// no remainder builds up in either queue.
TEST(DeepFilterNr, BlocksOf480RunOneHopEachAndKeepNothing) {
  REQUIRE_INFERENCE();
  const auto bytes = archive("dfn3_synthetic.tar.gz");
  DeepFilterNr df(48000, bytes);
  load(df);
  const auto x = test::white_noise(480 * 10, 0.2, 42);
  for (std::size_t b = 0; b < 10; ++b) {
    auto block = test::to_block(x, b * 480, 480);
    df.process(block);
    EXPECT_EQ(df.input_queued(), 0u);
    EXPECT_EQ(df.output_queued(), 0u);
  }
}

// This archive loads without an error, and the wrong output shape comes to light only when a hop
// runs. The failure therefore belongs to processing, and the model stays loaded.
TEST(DeepFilterNr, AFailingHopPassesItsInputAndIsLoggedOnce) {
  REQUIRE_INFERENCE();
  log::CaptureSink cap("tamrix_dsp::nr=trace");
  const auto bytes = archive("dfn3_bad_coefs.tar.gz");
  DeepFilterNr df(48000, bytes);
  load(df);
  const auto x = test::white_noise(480 * 20, 0.2, 43);
  for (std::size_t b = 0; b < 20; ++b) {
    auto block = test::to_block(x, b * 480, 480);
    df.process(block);
    // The samples come back at their own index, without the delay of a working model. The
    // comparison is exact after rounding to float, the precision the passed samples have been
    // through.
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(block[i].real(), static_cast<float>(x[b * 480 + i]));
  }
  EXPECT_EQ(cap.count("DeepFilterNr: process error: df_dec output `coefs` has shape [1,5,96,8], expected [1,5,96,10]"), 1u);
}

TEST(DeepFilterNr, AFailedLoadIsLoggedOnceAndRetriedOnlyAfterAnUnload) {
  log::CaptureSink cap("tamrix_dsp::nr=trace");
  const std::vector<std::uint8_t> junk(2000, 0x42);
  DeepFilterNr df(48000, junk);
  auto block = test::to_block(test::white_noise(1024, 0.2, 44), 0, 1024);
  const auto original = block;
  df.process(block);
  // True means that the attempt has ended, not that it succeeded; the failure itself is read from
  // load_state().
  ASSERT_TRUE(df.wait_for_load(30s));
  // If a failed state did not stop further attempts, these 50 blocks would start new loads and add
  // more log lines.
  for (int i = 0; i < 50; ++i) df.process(block);
  EXPECT_EQ(block, original);
  EXPECT_EQ(df.load_state(), DeepFilterNr::LoadState::Failed);
  EXPECT_EQ(cap.count("DeepFilterNr: failed to load model: model archive: "), 1u);
  // Unloading leaves the failed state, so the next block may start a second attempt.
  df.unload();
  df.process(block);
  ASSERT_TRUE(df.wait_for_load(30s));
  df.process(block);
  // The sink has been counting since the start of the test, so 2 is the first failure plus the one
  // after the unload.
  EXPECT_EQ(cap.count("DeepFilterNr: failed to load model"), 2u);
}

TEST(DeepFilterNr, ADamagedArchiveFailsTheLoadAndPassesAudioThrough) {
  log::CaptureSink cap("tamrix_dsp::nr=trace");
  DeepFilterNr df(48000, kDamagedGzip);
  auto block = test::to_block(test::white_noise(1024, 0.2, 46), 0, 1024);
  const auto original = block;
  df.process(block);
  ASSERT_TRUE(df.wait_for_load(30s));
  df.process(block);
  EXPECT_EQ(block, original);
  EXPECT_EQ(df.load_state(), DeepFilterNr::LoadState::Failed);
  EXPECT_EQ(cap.count("DeepFilterNr: failed to load model: model archive: damaged or unreadable data"), 1u);
}

// The rate is judged in the constructor, which logs the warning before any audio arrives. The
// state then stays Unloaded rather than Failed, because no load is attempted.
TEST(DeepFilterNr, OtherRatesPassThroughAndLoadNothing) {
  log::CaptureSink cap("tamrix_dsp::nr=trace");
  const auto bytes = archive("dfn3_synthetic.tar.gz");
  DeepFilterNr df(44100, bytes);
  EXPECT_EQ(cap.count("DeepFilterNr: sample rate 44100 != 48000, DeepFilterNet3 will pass-through"), 1u);
  auto block = test::to_block(test::white_noise(1024, 0.2, 45), 0, 1024);
  const auto original = block;
  for (int i = 0; i < 5; ++i) df.process(block);
  EXPECT_EQ(block, original);
  EXPECT_EQ(df.load_state(), DeepFilterNr::LoadState::Unloaded);
}

TEST(NrBlock, Nr5PassesThroughAndWarnsOncePerSelection) {
  log::CaptureSink cap("tamrix_dsp::nr=trace");
  const auto bytes = archive("dfn3_synthetic.tar.gz");
  // The archive goes into the second asset and the first stays empty. The valid archive does not
  // help Nr5, which loads nothing from it.
  NrBlock nr(48000, NrAssets{{}, bytes});
  nr.set_mode(NrMode::Nr5);
  auto block = test::to_block(test::white_noise(1024, 0.2, 46), 0, 1024);
  const auto original = block;
  for (int i = 0; i < 10; ++i) nr.process(block);
  EXPECT_EQ(block, original);
  EXPECT_EQ(cap.count("DeepFilterNr: HamRadio model bytes missing or dummy, cannot load"), 1u);
  // Going through Off makes the next Nr5 a new selection, which allows the warning once more.
  nr.set_mode(NrMode::Off);
  nr.set_mode(NrMode::Nr5);
  nr.process(block);
  EXPECT_EQ(cap.count("DeepFilterNr: HamRadio model bytes missing or dummy, cannot load"), 2u);
  EXPECT_EQ(nr.deep_filter().load_state(), DeepFilterNr::LoadState::Unloaded);
}

TEST(NrBlock, Nr4LoadsOnceAndUnloadsOnModeSwitchStereoAndRate) {
  REQUIRE_INFERENCE();
  log::CaptureSink cap("tamrix_dsp::nr=info");
  const auto bytes = archive("dfn3_synthetic.tar.gz");
  NrBlock nr(48000, NrAssets{{}, bytes});
  nr.set_mode(NrMode::Nr4);
  // This drives the inner filter directly, past the mode routing of NrBlock; the block further
  // down goes through nr.process().
  load(nr.deep_filter());
  EXPECT_EQ(cap.count("DeepFilterNr: loaded Original model (sr=48000, hop=480)"), 1u);
  auto block = test::to_block(test::white_noise(1024, 0.2, 47), 0, 1024);
  nr.process(block);
  EXPECT_EQ(nr.deep_filter().input_queued(), 64u);
  // Turning stereo on drops the model and also the 64 queued samples, so no old audio can come out
  // after a later load.
  nr.set_stereo(true);
  EXPECT_FALSE(nr.deep_filter().model_loaded());
  EXPECT_EQ(nr.deep_filter().input_queued(), 0u);
  nr.set_stereo(false);
  load(nr.deep_filter());
  nr.set_mode(NrMode::Nr1);
  EXPECT_FALSE(nr.deep_filter().model_loaded());
  nr.set_mode(NrMode::Nr4);
  load(nr.deep_filter());
  // The rate is the one already set, yet the call still unloads the model; the selected mode
  // survives it.
  nr.set_sample_rate(48000);
  EXPECT_FALSE(nr.deep_filter().model_loaded());
  EXPECT_EQ(nr.mode(), NrMode::Nr4);
}

TEST(NrBlock, Nr4WithoutAnArchiveSaysSoOnce) {
  log::CaptureSink cap("tamrix_dsp::nr=trace");
  NrBlock nr(48000, NrAssets{{}, {}});
  nr.set_mode(NrMode::Nr4);
  auto block = test::to_block(test::white_noise(1024, 0.2, 48), 0, 1024);
  const auto original = block;
  nr.process(block);
  ASSERT_TRUE(nr.deep_filter().wait_for_load(30s));
  // The first of these blocks can pick up the failed result, and the others must neither retry nor
  // log again.
  for (int i = 0; i < 10; ++i) nr.process(block);
  EXPECT_EQ(block, original);
  EXPECT_EQ(cap.count("DeepFilterNr: failed to load model: no DeepFilterNet3 model archive is built into this program"), 1u);
}

}  // namespace
}  // namespace tamrix::dsp
