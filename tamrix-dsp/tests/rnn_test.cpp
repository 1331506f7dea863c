// The recurrent-network engines: table parser, layers against a numpy reference, the frame
// pipeline of NR2/NR3 and the 12 kHz path of NR6.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "nr_signals.hpp"
#include "rnn_tables.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"
#include "tamrix/dsp/nr/rnn_network.hpp"
#include "tamrix/dsp/nr/ssb_layers.hpp"
#include "tamrix/dsp/nr/ssb_rnn.hpp"
#include "tamrix/dsp/nr/stock_rnn_nr.hpp"

namespace tamrix::dsp {
namespace {

// Each line holds a key followed by its floats, and a repeated key appends another row. Rows under
// "features" and "gains" are therefore paired by their order in the file. If the file can't be
// opened the map stays empty, and the later at() calls throw.
std::map<std::string, std::vector<std::vector<float>>> read_reference() {
  std::ifstream f(std::string(TAMRIX_TEST_DATA) + "/rnn_reference.txt");
  std::map<std::string, std::vector<std::vector<float>>> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream is(line);
    std::string key;
    is >> key;
    std::vector<float> v;
    float x;
    while (is >> x) v.push_back(x);
    out[key].push_back(v);
  }
  return out;
}

// Corrupts one header byte at a time and expects the exact error text. A header holds inputs,
// neurons and activation in that order, so offset 2 is the activation of the first layer. Messages
// count layers from 1: layers[3] is reported as "layer 4".
TEST(RnnNetwork, ParsesTheGeneratedTableAndRefusesBadOnes) {
  const auto table = test::read_file(std::string(TAMRIX_TEST_DATA) + "/rnn_test_table.bin");
  ASSERT_EQ(table.size(), kRnnTableBytes);
  EXPECT_TRUE(RnnNetwork::parse(table).ok());

  struct Bad {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    const char* error;
  };
  const auto lay = test::layout();
  for (auto b : {Bad{"activation 3", 2, 3, "layer 1: activation 3 is not 0, 1 or 2"},
                 Bad{"wrong inputs", 0, 41, "layer 1: shape 41x24, expected 42x24"},
                 Bad{"wrong neurons in a recurrent layer", lay.layers[3].header + 1, 95, "layer 4: shape 114x95, expected 114x96"},
                 Bad{"activation in the last layer", lay.layers[5].header + 2, 200, "layer 6: activation 200 is not 0, 1 or 2"}}) {
    // A fresh copy for each case, so that one corruption can't mask the next.
    auto t = table;
    t[b.offset] = b.value;
    auto r = RnnNetwork::parse(t);
    ASSERT_FALSE(r.ok()) << b.what;
    EXPECT_EQ(r.error(), b.error) << b.what;
  }
  // The last layer has 24 weights and one bias, so the byte cut off here is that bias. Its header
  // is still complete, which is why the error speaks of the values.
  auto cut = RnnNetwork::parse(std::span(table).first(table.size() - 1));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "layer 6: table ends inside the values");
  EXPECT_EQ(RnnNetwork::parse({}).error(), "layer 1: table ends inside the header");
}

TEST(RnnNetwork, AgreesWithTheNumpyReference) {
  const auto table = test::read_file(std::string(TAMRIX_TEST_DATA) + "/rnn_test_table.bin");
  auto net = RnnNetwork::parse(table).value();
  const auto ref = read_reference();
  ASSERT_EQ(ref.at("features").size(), 3u);
  for (std::size_t step = 0; step < 3; ++step) {
    const auto& feat = ref.at("features")[step];
    const auto& want = ref.at("gains")[step];
    std::array<float, 42> f{};
    std::copy(feat.begin(), feat.end(), f.begin());
    std::array<float, 22> g{};
    // One network evaluates the three rows in turn. Its recurrent state carries over between
    // calls, so the rows must be fed in file order and none can be checked on its own.
    net.evaluate(f, g);
    for (std::size_t i = 0; i < 22; ++i) EXPECT_NEAR(g[i], want[i], 2e-5) << step << " " << i;
  }
  std::array<float, 22> in{}, stock{}, ssb{};
  std::copy(ref.at("dct_in")[0].begin(), ref.at("dct_in")[0].end(), in.begin());
  // Both transforms get the same input but are held to separate reference rows.
  band_dct(in, stock);
  ssb_dct22(in, ssb);
  for (std::size_t i = 0; i < 22; ++i) {
    EXPECT_NEAR(stock[i], ref.at("dct_stock")[0][i], 1e-5);
    EXPECT_NEAR(ssb[i], ref.at("dct_ssb")[0][i], 1e-5);
  }
}

TEST(SsbLayers, DctOfAConstant) {
  std::array<float, 22> in{}, out{};
  in.fill(1.0f);
  ssb_dct22(in, out);
  // With orthonormal scaling the first coefficient of 22 ones is 22 / sqrt(22) = sqrt(22) ≈
  // 4.690416. The other cosines sum to zero over the constant.
  EXPECT_NEAR(out[0], 4.690416f, 1e-5);
  for (std::size_t k = 1; k < 22; ++k) EXPECT_NEAR(out[k], 0.0f, 1e-5) << k;
}

TEST(SsbLayers, DenseWithZeroWeightsIsTheActivationOfTheBias) {
  // The inputs 1, 2, 3 drop out because the weights are zero, which leaves activation(bias). Code
  // 1 gives σ(0) = 0.5 and code 2 clips -1 to 0 but keeps 0.75. Code 7 returns -1 unchanged: the
  // layer itself accepts a code that the table parser would refuse.
  for (auto [act, bias, want] : {std::tuple{0, 0.0f, 0.0f}, {1, 0.0f, 0.5f}, {2, -1.0f, 0.0f}, {2, 0.75f, 0.75f},
                                 {7, -1.0f, -1.0f}}) {
    SsbDense d{std::vector<float>(6, 0.0f), std::vector<float>(2, bias), 3, 2, static_cast<std::uint8_t>(act)};
    std::array<float, 3> x{1, 2, 3};
    std::array<float, 2> y{};
    d.forward(x, y);
    EXPECT_FLOAT_EQ(y[0], want) << act;
    EXPECT_FLOAT_EQ(y[1], want) << act;
  }
}

// All weights are zero, so the gates depend on the biases alone and the new state is z · old + (1
// - z) · tanh(0.5). A gate bias of 30 puts z at 1 within about 1e-13 and keeps the state; -30 puts
// it near 0 and replaces the state with the candidate.
TEST(SsbLayers, GruUpdateGateBiasKeepsOrReplacesTheState) {
  auto make = [](float z_bias) {
    SsbGru g;
    g.n_inputs = 2;
    g.n_outputs = 3;
    g.input_weights.assign(2 * 9, 0.0f);
    g.recurrent_weights.assign(3 * 9, 0.0f);
    // Three values each for the update gate, the reset gate and the candidate, in that order. The
    // reset gate sits at 0.5 but has no effect, since it only scales a recurrent term whose
    // weights are zero.
    g.bias = {z_bias, z_bias, z_bias, 0, 0, 0, 0.5f, 0.5f, 0.5f};
    g.state = {0.9f, -0.9f, 0.1f};
    g.activation = 0;
    return g;
  };
  std::array<float, 2> x{1, -1};
  std::array<float, 3> out{};
  auto keep = make(30.0f);
  keep.forward(x, out);
  EXPECT_NEAR(out[0], 0.9f, 1e-6);
  EXPECT_NEAR(out[1], -0.9f, 1e-6);
  auto follow = make(-30.0f);
  follow.forward(x, out);
  for (float v : out) EXPECT_NEAR(v, std::tanh(0.5f), 1e-6);
  // The output is also the state the next call starts from.
  EXPECT_EQ(follow.state[2], out[2]);
}

std::vector<double> sine(std::size_t n, double rate, double f, double a) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = a * std::sin(2 * std::numbers::pi * f * i / rate);
  return v;
}

TEST(StockRnnNr, UnitGainsDelayByOneFrameWith480SampleBlocks) {
  // The gain layer sums 96 inputs of about tanh(0.496) ≈ 0.459 with weight 0.496, about 21.9 in
  // all, so its sigmoid is 1 to within float precision.
  const auto table = test::unit_gain_table();
  StockRnnNr rnn({table, {}, {}});
  ASSERT_TRUE(rnn.has_network());
  const auto x = sine(480 * 40, 48000, 1000, 0.3);
  std::vector<Complex> prev;
  double worst = 0;
  for (std::size_t b = 0; b < 40; ++b) {
    auto block = test::to_block(x, b * 480, 480);
    // process() overwrites the block, so the input is copied first; it is what the next block's
    // output is compared with.
    const auto in = block;
    rnn.process(block);
    // A block is exactly one 480-sample frame, so nothing may be left waiting on either side after
    // a call.
    EXPECT_EQ(rnn.input_queued(), 0u);
    EXPECT_EQ(rnn.output_queued(), 0u);
    // The first blocks are left out as start-up. From the fifth on, the output must equal the
    // previous input block.
    if (b >= 4)
      for (std::size_t i = 0; i < 480; ++i) {
        worst = std::max(worst, std::abs(block[i].real() - prev[i].real()));
        EXPECT_EQ(block[i].imag(), 0.0);
      }
    prev = in;
  }
  EXPECT_LT(worst, 1e-3);
}

TEST(StockRnnNr, BlocksOf1024PayOut960ProcessedSamplesThenZeros) {
  const auto table = test::unit_gain_table();
  StockRnnNr rnn({table, {}, {}});
  // Content below the top band edge (20 kHz), which the engine removes.
  std::vector<double> x(1024);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.2 * std::sin(2 * std::numbers::pi * 300 * i / 48000.0) + 0.1 * std::sin(2 * std::numbers::pi * 2900 * i / 48000.0);
  auto block = test::to_block(x, 0, 1024);
  // A non-zero imaginary part on the input shows that it isn't carried to the output: the padding
  // below must be exactly zero in both parts.
  for (auto& s : block) s.imag(0.7);
  rnn.process(block);
  // 1024 = 2 · 480 + 64: two frames are processed and 64 samples wait for the next call. The block
  // still has to be filled, so the 960 finished samples are followed by 64 zeros.
  EXPECT_EQ(rnn.frame_count(), 2u);
  EXPECT_EQ(rnn.input_queued(), 64u);
  EXPECT_EQ(rnn.output_queued(), 0u);
  for (std::size_t i = 480; i < 960; ++i) EXPECT_NEAR(block[i].real(), x[i - 480], 2e-3) << i;
  for (std::size_t i = 960; i < 1024; ++i) EXPECT_EQ(block[i], Complex(0.0, 0.0)) << i;
}

// The pitch search by its formula, summed directly in double precision.
std::size_t reference_pitch_lag(const std::vector<double>& b, std::size_t lo, std::size_t hi) {
  // The strict comparison below keeps the shortest lag on a tie, and lo is returned when no lag
  // correlates positively.
  std::size_t best = lo;
  double best_c = 0;
  // Both energies are summed afresh over the overlap of each lag, which shrinks as the lag grows:
  // 1728 samples at lag 768 leave 960 pairs.
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    double xy = 0, e_lag = 0, e_0 = 0;
    for (std::size_t i = 0; i + lag < b.size(); ++i) {
      xy += b[i + lag] * b[i];
      e_lag += b[i + lag] * b[i + lag];
      e_0 += b[i] * b[i];
    }
    // The small constant keeps an all-zero overlap from dividing zero by zero.
    const double c = xy / (std::sqrt(e_lag * e_0) + 1e-12);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

TEST(StockRnnNr, PitchSearchAfterALoudBurstFindsTheQuietTailsPeriod) {
  // The pitch buffer (the last 1728 scaled samples) holds a full-scale burst and then 960
  // samples of a quiet tone: the energies of the longest lags cover the tail alone, so they
  // must not be taken as the difference of two sums dominated by the burst.
  const auto table = test::unit_gain_table();
  StockRnnNr rnn({table, {}, {}});
  // start is 1920 - 1728 = 192. The burst fills the buffer's first 768 samples, and the tone, with
  // a period of 128 samples, fills the other 960.
  const std::size_t frames = 4, len = 1728, start = frames * 480 - len;
  auto x = test::white_noise(frames * 480, 0.6, 36);
  for (std::size_t i = start + 768; i < x.size(); ++i)
    x[i] = 2e-4 * std::sin(2 * std::numbers::pi * static_cast<double>(i) / 128.0);
  auto block = test::to_block(x, 0, x.size());
  rnn.process(block);
  ASSERT_EQ(rnn.frame_count(), frames);
  std::vector<double> buffer(len);
  // The scaling is done in float and only then widened, so the reference sums are in double over
  // single-precision samples.
  for (std::size_t i = 0; i < len; ++i) buffer[i] = static_cast<double>(32767.0f * static_cast<float>(x[start + i]));
  EXPECT_EQ(rnn.pitch_lag(), reference_pitch_lag(buffer, 60, 768));
}

TEST(StockRnnNr, SilenceGivesZerosAndLeavesTheGainMemory) {
  const auto table = test::read_file(std::string(TAMRIX_TEST_DATA) + "/rnn_test_table.bin");
  StockRnnNr rnn({table, {}, {}});
  auto noisy = test::to_block(test::white_noise(4800, 0.3, 32), 0, 4800);
  rnn.process(noisy);
  // The first silent frame still sees the noise in its analysis memory.
  std::vector<Complex> flush(960);
  rnn.process(flush);
  // Copied only after the flush, because the noise left in the analysis memory can still move the
  // gains.
  const std::vector<float> gains(rnn.last_gain().begin(), rnn.last_gain().end());
  std::vector<Complex> silent(4800);
  rnn.process(silent);
  for (auto& s : silent) EXPECT_EQ(s, Complex(0.0, 0.0));
  // Exact equality: silent frames must not touch the stored gains at all, not even by a small
  // decay.
  EXPECT_EQ(std::vector<float>(rnn.last_gain().begin(), rnn.last_gain().end()), gains);
}

TEST(StockRnnNr, GeneratedTableGivesDeterministicFiniteOutput) {
  const auto table = test::read_file(std::string(TAMRIX_TEST_DATA) + "/rnn_test_table.bin");
  const auto x = test::white_noise(48000 * 2, 0.3, 33);
  std::vector<double> outs[2];
  // Two separate engines get the same input, and their outputs must match bit for bit. The last
  // block has only 768 samples, as 96000 = 93 · 1024 + 768.
  for (auto& out : outs) {
    StockRnnNr rnn({table, {}, {}});
    for (std::size_t pos = 0; pos < x.size(); pos += 1024) {
      auto b = test::to_block(x, pos, std::min<std::size_t>(1024, x.size() - pos));
      rnn.process(b);
      for (auto& s : b) out.push_back(s.real());
    }
  }
  EXPECT_EQ(outs[0], outs[1]);
  for (double v : outs[0]) ASSERT_TRUE(std::isfinite(v));
  // Without this, an engine that only wrote zeros would pass the two checks above.
  EXPECT_GT(test::power(outs[0], 48000, outs[0].size()), 0.0);
}

TEST(StockRnnNr, StrengthExponentTwoSquaresTheGains) {
  const auto table = test::half_gain_table();
  const auto x = test::white_noise(48000, 0.3, 34);
  double rms[2];
  for (int e = 0; e < 2; ++e) {
    StockRnnNr rnn({table, {}, {}});
    rnn.set_strength_exponent(e == 0 ? 1.0f : 2.0f);
    std::vector<double> y;
    for (std::size_t pos = 0; pos < x.size(); pos += 480) {
      auto b = test::to_block(x, pos, 480);
      rnn.process(b);
      for (auto& s : b) y.push_back(s.real());
    }
    rms[e] = std::sqrt(test::power(y, 4800, y.size()));
  }
  // The gains are 0.5 whatever the input, because the weights are zero. Exponent 2 turns them into
  // 0.25, so the level ratio is 0.25 / 0.5 = 0.5.
  EXPECT_NEAR(rms[1] / rms[0], 0.5, 0.02);
}

TEST(SsbRnnNr, At12kHzNoConverterAndAFrameOfDelay) {
  const auto table = test::unit_gain_table();
  SsbRnnNr ssb({{}, {}, table}, 12000);
  const auto x = sine(120 * 100, 12000, 500, 0.3);
  std::vector<double> y;
  for (std::size_t pos = 0; pos < x.size(); pos += 120) {
    auto b = test::to_block(x, pos, 120);
    ssb.process(b);
    for (auto& s : b) y.push_back(s.real());
  }
  EXPECT_FALSE(ssb.has_converters());
  double worst = 0;
  // At 12 kHz a frame is 120 samples, and the output lags by exactly one of them. The first ten
  // frames are skipped as start-up.
  for (std::size_t i = 1200; i < y.size(); ++i) worst = std::max(worst, std::abs(y[i] - x[i - 120]));
  EXPECT_LT(worst, 2e-3);
}

TEST(SsbRnnNr, Nr6At48kWith1024BlocksKeepsItsQueueBoundedFor60s) {
  const auto table = test::unit_gain_table();
  SsbRnnNr ssb({{}, {}, table}, 48000);
  const auto x = sine(48000 * 60, 48000, 700, 0.3);
  std::size_t most = 0, frames_expected = 0;
  std::vector<double> y;
  y.reserve(x.size());
  for (std::size_t pos = 0; pos + 1024 <= x.size(); pos += 1024) {
    auto b = test::to_block(x, pos, 1024);
    ssb.process(b);
    // Read after each call, so this is what remains once the block has been paid out. A block
    // gives 256 samples at 12 kHz, two frames and 16 over, so the backlog varies but must not
    // grow.
    most = std::max(most, ssb.output_queued());
    for (auto& s : b) y.push_back(s.real());
    frames_expected = (pos + 1024) / 4 / 120;
  }
  EXPECT_TRUE(ssb.has_converters());
  // Exactly the block samples reach 12 kHz: every 120-sample frame of them is processed.
  EXPECT_NEAR(static_cast<double>(ssb.frame_count()), static_cast<double>(frames_expected), 2.0);
  EXPECT_LT(most, 2048u);
  // The tone comes through at its level once the pipeline is full.
  EXPECT_NEAR(std::sqrt(test::power(y, 48000, y.size())), 0.3 / std::sqrt(2.0), 0.02);
}

TEST(NrBlock, NetworkModesUseTheirTablesAndReportAMissingOneOnce) {
  const auto unit = test::unit_gain_table();
  const auto half = test::half_gain_table();
  log::CaptureSink cap("tamrix_dsp::nr=warn");
  NrBlock nr(48000, NrAssets{{unit, half, {}}, {}});
  nr.set_mode(NrMode::Nr3);
  EXPECT_TRUE(nr.rnn().use_ham_weights());
  EXPECT_TRUE(nr.rnn().has_network());
  nr.set_mode(NrMode::Nr2);
  EXPECT_FALSE(nr.rnn().use_ham_weights());
  EXPECT_EQ(cap.count("weight table"), 0u);
  // Nr6 is entered twice with its table empty, yet the warning may appear only once.
  nr.set_mode(NrMode::Nr6);
  nr.set_mode(NrMode::Off);
  nr.set_mode(NrMode::Nr6);
  EXPECT_EQ(cap.count("NR: this build has no SSB weight table; Nr6 passes audio through"), 1u);
  const auto x = test::white_noise(1024, 0.2, 35);
  auto b = test::to_block(x, 0, 1024);
  nr.process(b);
  // Exact equality shows that the audio bypasses processing altogether, without even the frame
  // delay.
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].real(), x[i]);

  auto bad = unit;
  // Byte 2 is the activation of the first layer. The table is present but fails to parse, so the
  // warning differs from the one for an empty table.
  bad[2] = 3;
  NrBlock broken(48000, NrAssets{{bad, {}, {}}, {}});
  broken.set_mode(NrMode::Nr2);
  EXPECT_EQ(cap.count("NR: the stock weight table is unusable (layer 1: activation 3 is not 0, 1 or 2); Nr2 passes audio through"), 1u);
  auto c = test::to_block(x, 0, 1024);
  broken.process(c);
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].real(), x[i]);
}

TEST(NrBlock, SampleRateChangeKeepsTheHamTableAndStrength) {
  const auto unit = test::unit_gain_table();
  const auto half = test::half_gain_table();
  NrBlock nr(48000, NrAssets{{unit, half, unit}, {}});
  nr.set_strength(2.0f);
  nr.set_mode(NrMode::Nr3);
  nr.set_sample_rate(48000);
  EXPECT_EQ(nr.mode(), NrMode::Nr3);
  EXPECT_TRUE(nr.rnn().use_ham_weights());
  EXPECT_EQ(nr.rnn().strength_exponent(), 2.0f);
  // The strength reaches both engines, including the one that the current mode doesn't use.
  EXPECT_EQ(nr.ssb_rnn().strength_exponent(), 2.0f);
}

}  // namespace
}  // namespace tamrix::dsp
