// Every stage of both chains: after reset() the same input gives exactly what a freshly built
// stage with the same settings gives, and every stage answers to its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "rnn_tables.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/rx/agc.hpp"
#include "tamrix/dsp/rx/demodulator.hpp"
#include "tamrix/dsp/rx/front_stages.hpp"
#include "tamrix/dsp/rx/rx_chain.hpp"
#include "tamrix/dsp/rx/squelch.hpp"
#include "tamrix/dsp/rx/tone_stages.hpp"
#include "tamrix/dsp/tx/alc.hpp"
#include "tamrix/dsp/tx/cessb.hpp"
#include "tamrix/dsp/tx/compressor.hpp"
#include "tamrix/dsp/tx/leveler.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tamrix/dsp/tx/tx_chain.hpp"
#include "tamrix/dsp/tx/tx_eq.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"
#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

constexpr std::uint32_t kRate = 48000;
// The rows, the input and run() share this block length, so stages built for a block size, such as
// BandPassFilter and CESSB, are fed exactly that many samples per call.
constexpr std::size_t kBlock = 1024;

// One stage under test with one set of settings. make() hands out a new instance on each call,
// because the tests compare a used stage with a fresh one. run() skips read and feed when they are
// null.
struct Row {
  std::string_view label;
  std::function<std::unique_ptr<Block>()> make;
  // Readings that are part of what a stage does besides its samples (meters, detectors).
  std::function<void(const Block&, std::vector<double>&)> read = nullptr;
  // Inputs the owner gives the stage before every block (key, FM noise ratio).
  std::function<void(Block&)> feed = nullptr;
  // False for the stages without signal state: their second run equals the first anyway.
  bool stateful = true;
};

// Returns a factory that holds its own copies of configure and args, so it can be called any
// number of times after rows() has returned, and each call gives an independent stage. T is named
// by the caller; a nullptr configure becomes an empty function and leaves the stage as
// constructed.
template <class T, class... A>
std::function<std::unique_ptr<Block>()> build(std::function<void(T&)> configure, A... args) {
  return [=] {
    auto s = std::make_unique<T>(args...);
    if (configure) configure(*s);
    return std::unique_ptr<Block>(std::move(s));
  };
}

// Adapts a reader for T to the Block signature of Row::read. The cast is to a reference, so a row
// that pairs a stage with the wrong reader throws std::bad_cast instead of reading another type's
// memory.
template <class T>
std::function<void(const Block&, std::vector<double>&)> reading(std::function<void(const T&, std::vector<double>&)> f) {
  return [f](const Block& b, std::vector<double>& out) { f(dynamic_cast<const T&>(b), out); };
}

// A voice-band tone with noise, a loud burst and impulses, in blocks of kBlock: every
// detector, loop and envelope of the stages gets something to hold on to.
std::vector<Complex> input() {
  auto x = testing::complex_tone(1000.0, kRate, 4 * kBlock, 0.3);
  // The seed is fixed, so each call of input() returns identical samples. The exact comparisons
  // between runs depend on that.
  const auto noise = testing::random_complex(x.size(), 5, 0.05);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] += noise[i];
    // The second block is three times louder than the others, giving level detectors both a rise
    // and a fall. Scaling comes before the impulse below, so impulses keep the same size in all
    // blocks.
    if (i >= kBlock && i < 2 * kBlock) x[i] *= 3.0;
    // Impulses of magnitude 5 land at samples 350, 1050, 1750, 2450, 3150 and 3850, which puts at
    // least one in each of the four blocks.
    if (i % 700 == 350) x[i] = Complex(4.0, -3.0);
  }
  return x;
}

// Output samples and readings after every block.
std::vector<double> run(Block& stage, const Row& row) {
  // process() works in place, so each run needs its own copy of the input.
  auto x = input();
  std::vector<double> out;
  for (std::size_t pos = 0; pos < x.size(); pos += kBlock) {
    std::span<Complex> block(x.data() + pos, kBlock);
    if (row.feed) row.feed(stage);
    stage.process(block);
    // Only the samples the stage reports as output are compared; what is left behind them in the
    // block is ignored. The reported length must not exceed kBlock, since span indexing has no
    // range check.
    for (std::size_t i = 0; i < stage.output_len(kBlock); ++i) {
      out.push_back(block[i].real());
      out.push_back(block[i].imag());
    }
    // Readings follow the samples of their block in the same vector. A stage with full-length
    // output and one reading gives 2 * 1024 + 1 = 2049 values per block, so a difference at value
    // 2048 is the first block's reading, not a sample.
    if (row.read) row.read(stage, out);
  }
  return out;
}

const std::vector<std::uint8_t>& rnn_table() {
  // Read from disk once, on the first call; later calls return the same vector, so the reference
  // stays valid for the whole run.
  static const auto table = test::read_file(TAMRIX_TEST_DATA "/rnn_test_table.bin");
  return table;
}

std::function<std::unique_ptr<Block>()> nr(NrMode mode) {
  return [mode] {
    const auto& t = rnn_table();
    // The one test table fills all three entries of the first asset member, and the second member
    // stays empty.
    auto s = std::make_unique<NrBlock>(kRate, NrAssets{{t, t, t}, {}});
    s->set_mode(mode);
    return std::unique_ptr<Block>(std::move(s));
  };
}

// The rate is a parameter because the WFM row runs at 192000 while the other rows keep kRate.
std::function<std::unique_ptr<Block>()> demodulator(Mode mode, std::uint32_t rate = kRate) {
  return [=] {
    auto s = std::make_unique<Demodulator>(mode, rate);
    s->set_fm_deemphasis(Deemphasis::Us50);
    return std::unique_ptr<Block>(std::move(s));
  };
}

// Builds the table anew on each call; no stage exists until a row's make() runs. A stage type
// added to either chain needs a row here, or TheTableHoldsEveryStageOfBothChains fails.
std::vector<Row> rows() {
  using V = std::vector<double>;
  // One reader serves both MicMeter and AlcMeter, through their common type TxPowerMeter.
  const auto meter = reading<TxPowerMeter>([](const TxPowerMeter& m, V& o) {
    o.push_back(m.mean_power());
    o.push_back(m.peak_power());
  });
  const auto demod_readings = reading<Demodulator>([](const Demodulator& d, V& o) {
    o.insert(o.end(), {d.noise_rms(), d.signal_rms(), d.pll_freq(), d.pilot_level(), d.stereo_blend()});
  });
  return {
      // receive
      {"FreqShift", build<FreqShift>([](FreqShift& s) { s.set_offset_hz(1234.5); }, kRate)},
      {"NoiseBlanker", build<NoiseBlanker>([](NoiseBlanker& s) { s.set_enabled(true); }),
       reading<NoiseBlanker>([](const NoiseBlanker& s, V& o) { o.push_back(s.average()); })},
      {"BandPassFilter", build<BandPassFilter>(nullptr, kRate, kBlock, 300.0, 2700.0)},
      {"LevelMeter", build<LevelMeter>(nullptr),
       reading<LevelMeter>([](const LevelMeter& s, V& o) { o.push_back(s.level()); })},
      {"Demodulator FM", demodulator(Mode::FM), demod_readings},
      {"Demodulator SAM", demodulator(Mode::SAM), demod_readings},
      {"Demodulator CWU", demodulator(Mode::CWU), demod_readings},
      {"Demodulator WFM", demodulator(Mode::WFM, 192000), demod_readings},
      {"Demodulator AM", demodulator(Mode::AM), nullptr, nullptr, false},
      {"Squelch", build<Squelch>([](Squelch& s) { s.configure(Mode::AM, true, 0.9); }, Mode::AM, kRate),
       reading<Squelch>([](const Squelch& s, V& o) { o.insert(o.end(), {s.rms(), s.gain(), double(s.hang())}); })},
      {"Squelch FM", build<Squelch>([](Squelch& s) { s.configure(Mode::FM, true, 0.5); }, Mode::FM, kRate), nullptr,
       [](Block& b) { static_cast<Squelch&>(b).set_fm_ratio(0.8); }},
      {"Agc", build<Agc>(nullptr, kRate), reading<Agc>([](const Agc& s, V& o) { o.push_back(s.gain()); })},
      {"NrBlock Nr1", nr(NrMode::Nr1)},
      {"NrBlock Nr2", nr(NrMode::Nr2)},
      {"NrBlock Nr6", nr(NrMode::Nr6)},
      {"NrBlock expander", nr(NrMode::MultibandExpander)},
      {"NrBlock OM-LSA", nr(NrMode::OmLsa)},
      {"AutoNotch", build<AutoNotch>([](AutoNotch& s) { s.set_enabled(true); })},
      {"RxEq", build<RxEq>(
                   [](RxEq& s) {
                     s.set_enabled(true);
                     s.set_gains(6.0, -3.0, 4.0);
                   },
                   kRate)},
      {"SuperhetEmulator", build<SuperhetEmulator>([](SuperhetEmulator& s) { s.set_enabled(true); }, kRate),
       reading<SuperhetEmulator>([](const SuperhetEmulator& s, V& o) { o.push_back(s.mix()); })},
      {"OutputGain", build<OutputGain>(nullptr), nullptr, nullptr, false},
      // transmit
      {"MicMeter", build<MicMeter>(nullptr, kRate), meter},
      {"AlcMeter", build<AlcMeter>(nullptr, kRate), meter},
      {"MicAutoGain", build<MicAutoGain>([](MicAutoGain& s) { s.set_enabled(true); }, kRate),
       reading<MicAutoGain>([](const MicAutoGain& s, V& o) { o.insert(o.end(), {s.gain(), s.envelope()}); })},
      {"Vox", build<Vox>([](Vox& s) { s.set_enabled(true); }, kRate), reading<Vox>([](const Vox& s, V& o) {
         // The flag and the counter are widened to double so that they fit in the same vector as
         // the samples; keyed reads as 1.0.
         o.insert(o.end(), {double(s.keyed()), double(s.hang_count()), s.envelope()});
       })},
      {"EQ", build<EQ>(
                 [](EQ& s) {
                   s.set_enabled(true);
                   s.set_gains(5.0, -4.0, 3.0);
                 },
                 kRate)},
      {"BPF transmit", build<BandPassFilter>(nullptr, kRate, kBlock, 100.0, 2900.0)},
      {"RealGainComp", build<RealGainComp>(nullptr), nullptr, nullptr, false},
      {"Leveler", build<Leveler>([](Leveler& s) { s.set_enabled(true); }, kRate),
       reading<Leveler>([](const Leveler& s, V& o) {
         // The accumulated statistics are compared too, so reset() has to clear them along with
         // the gain and the envelope.
         o.insert(o.end(), {s.gain(), s.envelope(), s.stats().sum_log, s.stats().max_abs_db});
       })},
      {"StftCompressor", build<StftCompressor>(
                             [](StftCompressor& s) {
                               const StftAnchor a[] = {{500, 6, -3}, {2500, -6, 3}};
                               s.set_settings(a, true, 2.0, -1.0);
                               s.set_enabled(true);
                             },
                             kRate)},
      {"Compressor", build<Compressor>([](Compressor& s) { s.set_enabled(true); }, kRate),
       reading<Compressor>([](const Compressor& s, V& o) { o.insert(o.end(), {s.gain(), s.stats().sum_log}); })},
      {"ALC", build<ALC>([](ALC& s) { s.set_max_level_db(-6.0); }, Mode::USB, kRate),
       reading<ALC>([](const ALC& s, V& o) { o.insert(o.end(), {s.gain(), s.stats().sum_log}); })},
      {"CESSB", build<CESSB>(nullptr, Mode::USB, kRate, kBlock)},
      {"Modulator FM", build<Modulator>(nullptr, Mode::FM, kRate)},
      {"Modulator CWU", build<Modulator>(nullptr, Mode::CWU, kRate), nullptr,
       [](Block& b) { static_cast<Modulator&>(b).set_key_down(true); }},
  };
}

// Runs a stage twice without a reset, then resets it and compares it with a new instance. The
// comparison is exact, without a tolerance, so the smallest leftover in a filter or envelope shows
// up.
TEST(StageReset, ResetStageMatchesAFreshOneOnTheSameInput) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.label);
    auto used = row.make();
    const auto first = run(*used, row);
    const auto again = run(*used, row);
    // A row whose second run equals its first would prove nothing about reset.
    if (row.stateful) {
      // Readings count here as well: a stage whose samples repeat still passes if one of its
      // readings carried over.
      EXPECT_NE(first, again) << "the input leaves no state in the stage";
    }
    used->reset();
    auto fresh = row.make();
    const auto after_reset = run(*used, row), from_fresh = run(*fresh, row);
    // Must stay an ASSERT ahead of std::mismatch, which takes no end for the second range and
    // would run past a shorter one.
    ASSERT_EQ(after_reset.size(), from_fresh.size());
    // Compares with ==, so a NaN counts as a difference even when both runs produce it at the same
    // place.
    const auto diff = std::mismatch(after_reset.begin(), after_reset.end(), from_fresh.begin());
    // The message is evaluated only when the expectation fails, so the end iterators are not
    // dereferenced when the runs agree.
    EXPECT_TRUE(diff.first == after_reset.end())
        << "differs first at value " << (diff.first - after_reset.begin()) << ": " << *diff.first << " after reset, "
        << *diff.second << " fresh";
  }
}

// typeid on a reference to a polymorphic object gives its dynamic type, here the concrete stage;
// type_index makes that usable as a set key.
std::type_index type_of(const Block& b) { return typeid(b); }

TEST(StageReset, TheTableHoldsEveryStageOfBothChains) {
  std::set<std::type_index> covered;
  for (const Row& row : rows()) covered.insert(type_of(*row.make()));
  // Both chains are built for each mode, so a stage that appears in some modes only is checked as
  // well. The match is on the exact type: a row for a base class does not cover a class derived
  // from it.
  for (Mode m : types::all_variants<Mode>()) {
    RxChain rx(m, kRate, kBlock);
    for (const auto& b : rx.blocks()) EXPECT_TRUE(covered.contains(type_of(*b))) << b->name();
    TxChain tx(m, kRate, kBlock);
    for (const auto& b : tx.blocks()) EXPECT_TRUE(covered.contains(type_of(*b))) << b->name();
  }
}

TEST(StageReset, EveryStageNamesItselfAndNoTwoShareAName) {
  // The set keeps views after the stage is destroyed at the end of each pass, so name() must
  // return text that outlives the stage, such as a literal.
  std::set<std::string_view> names;
  std::set<std::type_index> seen;
  for (const Row& row : rows()) {
    const auto stage = row.make();
    // Several rows build the same type, for example five Demodulators. Only the first of each type
    // goes on, otherwise the repeated name would be taken for a clash.
    if (!seen.insert(type_of(*stage)).second) continue;
    SCOPED_TRACE(row.label);
    EXPECT_FALSE(stage->name().empty());
    // The shared placeholder name is exempt from the uniqueness check, so more than one type may
    // answer with it.
    if (stage->name() != kUnnamedStage) {
      EXPECT_TRUE(names.insert(stage->name()).second) << stage->name();
    }
  }
}

}  // namespace
}  // namespace tamrix::dsp
