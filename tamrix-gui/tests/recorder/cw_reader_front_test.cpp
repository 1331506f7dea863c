// The CW reader's front end on generated tones and keyed CW.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "cw_signal.hpp"
#include "tamrix/gui/cw_reader_front.hpp"

namespace tamrix::gui {
namespace {

using skimmer::CwReader;
using skimmer::CwTextPiece;
namespace sig = skimmer::testing;

// Steady tones of equal amplitude in white noise 10 dB below each tone's power.
std::vector<float> tones(std::initializer_list<double> hz, std::size_t n, std::uint32_t seed = 3) {
  std::mt19937 gen(seed);
  const double amplitude = 0.3;
  std::normal_distribution<double> noise(0, std::sqrt(amplitude * amplitude / 2 / 10));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = noise(gen);
    for (double f : hz) v += amplitude * std::sin(2 * std::numbers::pi * f * double(i) / 48'000 + f);
    out[i] = float(v);
  }
  return out;
}

struct FrontFixture : ::testing::Test {
  CwReaderFront front;
  CwReaderInputs in;
  std::pair<runtime::Sender<std::vector<float>>, runtime::Receiver<std::vector<float>>> audio =
      runtime::Channel<std::vector<float>>::unbounded();

  FrontFixture() {
    in.enabled = true;
    in.config = types::CwReaderConfig{true, 10, 40, 0.4f};
    in.rx_mode = types::Mode::CWU;
    in.vfo_a_hz = 7'030'000;
    in.filter_low = -250;
    in.filter_high = 250;
  }
  // One frame with these samples queued, in blocks of 1024.
  bool frame(const std::vector<float>& samples = {}) {
    for (std::size_t i = 0; i < samples.size(); i += 1024)
      (void)audio.first.try_send(std::vector<float>(samples.begin() + std::ptrdiff_t(i),
                                                    samples.begin() + std::ptrdiff_t(std::min(i + 1024, samples.size()))));
    return cw_reader_frame(front, in, audio.second);
  }
  CwReader& reader() { return *front.reader; }
};

TEST_F(FrontFixture, AToneOpensOneChannelOnItsSecondAnalysis) {
  ASSERT_TRUE(frame());
  const std::vector<float> x = tones({700}, 768);
  cw_reader_push_samples(reader(), std::span(x).first(511));
  EXPECT_EQ(reader().noise, 0.0f);  // no analysis before the ring is full
  EXPECT_TRUE(reader().candidates.empty());
  cw_reader_push_samples(reader(), std::span(x).subspan(511, 1));
  EXPECT_GT(reader().noise, 0.0f);
  ASSERT_EQ(reader().candidates.size(), 1u);
  EXPECT_EQ(reader().candidates[0].bin, 9u);
  EXPECT_TRUE(reader().channels.empty());
  cw_reader_push_samples(reader(), std::span(x).subspan(512, 255));
  EXPECT_TRUE(reader().channels.empty());  // the next analysis is a whole hop later
  cw_reader_push_samples(reader(), std::span(x).subspan(767, 1));
  ASSERT_EQ(reader().channels.size(), 1u);
  EXPECT_EQ(reader().channels[0].id, 700);
  EXPECT_EQ(reader().channels[0].bin, 9u);
  EXPECT_TRUE(reader().candidates.empty());
}

TEST_F(FrontFixture, TonesTwoBinsApartAreOneChannelThreeApartTwo) {
  ASSERT_TRUE(frame());
  const std::vector<float> close = tones({700, 800}, 48'000);
  for (std::size_t i = 0; i < close.size(); i += 256) {
    cw_reader_push_samples(reader(), std::span(close).subspan(i, 256));
    ASSERT_LE(reader().channels.size(), 1u) << "after " << i + 256 << " samples";
  }
  EXPECT_EQ(reader().channels.size(), 1u);

  // Three bins apart both open on the second analysis. (Steady tones this close beat inside
  // the window, so later analyses see their peaks wander.)
  front = {};
  ASSERT_TRUE(frame());
  cw_reader_push_samples(reader(), tones({700, 850}, 768));
  ASSERT_EQ(reader().channels.size(), 2u);
  std::vector<int> ids{reader().channels[0].id, reader().channels[1].id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{700, 850}));
}

TEST_F(FrontFixture, AVfoMoveWiderThanTheFilterResets) {
  struct Case {
    std::int32_t low, high;
    std::int64_t move;
    bool resets;
  };
  const Case cases[] = {
      {-250, 250, 500, false}, {-250, 250, -500, false}, {-250, 250, 501, true}, {-250, 250, -501, true},
      {-15, 15, 50, false},    {-15, 15, 51, true},      {250, -250, 500, false},  // edges either way round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high << " move " << c.move);
    front = {};
    in.filter_low = c.low;
    in.filter_high = c.high;
    in.vfo_a_hz = 7'030'000;
    ASSERT_TRUE(frame(tones({700}, 4096)));
    ASSERT_EQ(reader().channels.size(), 1u);
    front.lines.push_back({"CQ", 0, 700, 20});
    in.vfo_a_hz = std::uint64_t(7'030'000 + c.move);
    (void)audio.first.try_send(std::vector<float>(256, 0.0f));  // queued audio goes with a reset
    ASSERT_TRUE(frame());
    EXPECT_EQ(reader().channels.empty(), c.resets);
    EXPECT_EQ(front.lines.empty(), c.resets);
    EXPECT_EQ(front.last_vfo_a_hz, in.vfo_a_hz);
    EXPECT_EQ(reader().filled, c.resets ? 0u : 512u);
  }
}

TEST_F(FrontFixture, PttReleaseResetsTheReaderButKeepsTheLines) {
  ASSERT_TRUE(frame(tones({700}, 4096)));
  front.lines.push_back({"CQ", 0, 700, 20});
  in.ptt = true;
  ASSERT_TRUE(frame());
  EXPECT_EQ(reader().channels.size(), 1u);
  in.ptt = false;
  ASSERT_TRUE(frame(tones({700}, 1024)));  // queued across the release: discarded
  EXPECT_TRUE(reader().channels.empty());
  EXPECT_EQ(reader().filled, 0u);
  EXPECT_EQ(front.lines.size(), 1u);
}

TEST_F(FrontFixture, OffOrOutOfCwTheReaderGoes) {
  ASSERT_TRUE(frame(tones({700}, 4096)));
  front.lines.push_back({"CQ", 0, 700, 20});
  in.enabled = false;
  EXPECT_FALSE(frame(tones({700}, 1024)));
  EXPECT_FALSE(front.reader);
  EXPECT_FALSE(front.configured_generation);
  EXPECT_EQ(front.lines.size(), 1u);  // still CW: the lines stay
  EXPECT_FALSE(audio.second.try_recv());

  in.enabled = true;
  in.rx_mode = types::Mode::USB;
  EXPECT_FALSE(frame());
  EXPECT_TRUE(front.lines.empty());
  in.rx_mode = types::Mode::CWL;
  EXPECT_TRUE(frame());
  EXPECT_TRUE(front.reader);
}

TEST_F(FrontFixture, ANewGenerationWithOtherSpeedsDropsTheChannels) {
  ASSERT_TRUE(frame(tones({700}, 4096)));
  ASSERT_EQ(reader().channels.size(), 1u);
  const float noise = reader().noise;
  ++in.generation;
  ASSERT_TRUE(frame());  // same settings: kept
  EXPECT_EQ(reader().channels.size(), 1u);
  ++in.generation;
  in.config.max_wpm = 30;
  ASSERT_TRUE(frame());
  EXPECT_TRUE(reader().channels.empty());
  EXPECT_EQ(reader().max_wpm, 30);
  EXPECT_EQ(reader().noise, noise);  // the detector keeps its state
  EXPECT_EQ(front.configured_generation, in.generation);
}

TEST(CwText, AFourthToneReplacesTheLineUpdatedLongestAgo) {
  std::vector<CwTextLine> lines;
  std::vector<CwTextPiece> pieces{{"A", 500, 20}, {"B", 600, 21}};
  merge_cw_text(lines, pieces, 1000);
  EXPECT_TRUE(pieces.empty());
  pieces = {{"C", 700, 22}};
  merge_cw_text(lines, pieces, 2000);
  pieces = {{"D", 500, 25}};
  merge_cw_text(lines, pieces, 3000);  // 600 is now the stalest
  pieces = {{"E", 800, 30}};
  merge_cw_text(lines, pieces, 4000);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<int> ids;
  for (const auto& l : lines) ids.push_back(l.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{500, 700, 800}));
  const auto& l500 = *std::find_if(lines.begin(), lines.end(), [](const CwTextLine& l) { return l.id == 500; });
  EXPECT_EQ(l500.text, "AD");
  EXPECT_EQ(l500.wpm, 25);
  EXPECT_EQ(l500.last_ms, 3000u);

  // Twenty seconds without text is still shown, a moment more is not.
  merge_cw_text(lines, pieces, 22'000);
  EXPECT_EQ(lines.size(), 3u);
  merge_cw_text(lines, pieces, 22'001);
  ASSERT_EQ(lines.size(), 2u);
  merge_cw_text(lines, pieces, 24'001);
  EXPECT_TRUE(lines.empty());
}

TEST(CwText, LinesKeepTheirLast512CodePoints) {
  std::vector<CwTextLine> lines;
  std::string long_text = "\xC3\xA9" + std::string(511, 'E') + "\xC3\xA9";  // é … é
  std::vector<CwTextPiece> pieces{{long_text, 700, 20}};
  merge_cw_text(lines, pieces, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(511, 'E') + "\xC3\xA9");
  pieces = {{"\xC3\xA9", 700, 20}};
  merge_cw_text(lines, pieces, 1);
  EXPECT_EQ(lines[0].text, std::string(510, 'E') + "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(last_code_points("ab\xE2\x96\x8F", 1), "\xE2\x96\x8F");
  EXPECT_EQ(last_code_points("ab", 5), "ab");
}

TEST_F(FrontFixture, AKeyedMessageAt20WpmDecodesIntoATextLine) {
  const auto timeline = sig::key_timeline("CQ CQ DE TAMRIX TEST", 20);
  const std::vector<float> audio_in = sig::keyed_tone(timeline, 700, 20);
  std::uint64_t now = 0;
  for (std::size_t i = 0; i < audio_in.size(); i += 800, now += 16) {
    in.now_ms = now;
    ASSERT_TRUE(frame(std::vector<float>(audio_in.begin() + std::ptrdiff_t(i),
                                         audio_in.begin() + std::ptrdiff_t(std::min(i + 800, audio_in.size())))));
  }
  ASSERT_EQ(front.lines.size(), 1u);
  const CwTextLine& line = front.lines[0];
  EXPECT_EQ(line.id, 700);
  EXPECT_NEAR(line.wpm, 20, 2);
  EXPECT_NE(line.text.find("DE TAMRIX TEST"), std::string::npos) << line.text;
}

TEST_F(FrontFixture, CrossedSpeedBoundsStillGiveASpeedBetweenThem) {
  in.config.min_wpm = 40;
  in.config.max_wpm = 10;
  const std::vector<float> audio_in = sig::keyed_tone(sig::key_timeline("TEST TEST TEST", 20), 700, 20);
  for (std::size_t i = 0; i < audio_in.size(); i += 4096)
    ASSERT_TRUE(frame(std::vector<float>(audio_in.begin() + std::ptrdiff_t(i),
                                         audio_in.begin() + std::ptrdiff_t(std::min(i + 4096, audio_in.size())))));
  ASSERT_FALSE(front.lines.empty());
  EXPECT_GE(front.lines[0].wpm, 10);
  EXPECT_LE(front.lines[0].wpm, 40);
}

// Every channel the reader holds after the frame in which it first holds one at `first` Hz, while
// the first `watched` samples pass, in 800-sample frames.
std::vector<std::uint16_t> channels_beside(FrontFixture& f, const std::vector<float>& audio_in, std::uint16_t first,
                                           std::size_t watched = SIZE_MAX) {
  std::vector<std::uint16_t> ids;
  bool reading = false;
  for (std::size_t i = 0; i < std::min(audio_in.size(), watched); i += 800) {
    EXPECT_TRUE(f.frame(std::vector<float>(audio_in.begin() + std::ptrdiff_t(i),
                                           audio_in.begin() + std::ptrdiff_t(std::min(i + 800, audio_in.size())))));
    // The signal's channel is the one on its bin, whatever tone it opened at.
    const auto& chs = f.reader().channels;
    const auto on_first = [&](const skimmer::CwChannel& ch) { return f.reader().bins[ch.bin].freq_hz == first; };
    if (!reading) {
      reading = std::any_of(chs.begin(), chs.end(), on_first);
      continue;
    }
    for (const skimmer::CwChannel& ch : chs) {
      const std::uint16_t id = on_first(ch) ? first : ch.id;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A strong keyed carrier (an echo of one's own macro) through a narrow CW filter spreads at every
// key edge into the bins a few hundred hertz either side, and the filter's noise there stands
// far below it: none of that is a signal of its own once the carrier is read.
// The audio as a narrow CW filter about the tone leaves it: a windowed-sinc band-pass whose
// edges ring at each key edge, a few hundred hertz either side of the tone.
std::vector<float> through_cw_filter(const std::vector<float>& x, double low_hz, double high_hz) {
  constexpr int kTaps = 1025;
  std::vector<double> h(kTaps);
  const double c = (kTaps - 1) / 2.0;
  for (int n = 0; n < kTaps; ++n) {
    const double t = n - c;
    auto sinc = [&](double f) { return t == 0 ? 2 * f / 48'000 : std::sin(2 * std::numbers::pi * f * t / 48'000) / (std::numbers::pi * t); };
    const double w = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (kTaps - 1));
    h[std::size_t(n)] = (sinc(high_hz) - sinc(low_hz)) * w;
  }
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double acc = 0;
    for (std::size_t k = 0; k < h.size() && k <= i; ++k) acc += h[k] * x[i - k];
    y[i] = float(acc);
  }
  return y;
}

TEST_F(FrontFixture, AKeyedCarriersSidebandsOpenNoChannels) {
  const auto timeline = sig::key_timeline("CQ CQ DE TAMRIX TAMRIX K", 25);
  std::size_t keyed = 0;  // up to the last key-up
  for (std::size_t k = 0; k + 1 < timeline.size(); ++k) keyed += timeline[k].samples;
  for (const double snr : {30.0, 60.0}) {
    SCOPED_TRACE(snr);
    front = CwReaderFront{};
    const std::vector<float> audio_in = through_cw_filter(sig::keyed_tone(timeline, 600, snr), 350, 850);
    EXPECT_EQ(channels_beside(*this, audio_in, 600, keyed), std::vector<std::uint16_t>{600});
  }
}

// Two stations 250 Hz apart of about the same strength are both read.
TEST_F(FrontFixture, TwoStationsAQuarterKilohertzApartAreTwoChannels) {
  const std::vector<float> a = sig::keyed_tone(sig::key_timeline("TEST TEST TEST TEST", 20), 600, 30, 7);
  const std::vector<float> b = sig::keyed_tone(sig::key_timeline("EEEE EEEE EEEE EEEE", 18, 0, 2), 850, 30, 8);
  std::vector<float> both(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < both.size(); ++i) both[i] = (i < a.size() ? a[i] : 0) + 0.7f * (i < b.size() ? b[i] : 0);
  EXPECT_EQ(channels_beside(*this, both, 600), (std::vector<std::uint16_t>{600, 850}));
}

}  // namespace
}  // namespace tamrix::gui
