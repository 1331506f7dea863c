#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cw_signal.hpp"
#include "tamrix/skimmer/cw_decoder.hpp"

using namespace tamrix::skimmer;
using namespace tamrix::skimmer::testing;

namespace {

// Square envelope from (hops on, hops off) pairs, after `lead` hops of silence.
std::vector<float> steps(const std::vector<std::pair<int, int>>& marks, int lead = 0) {
  std::vector<float> env(std::size_t(lead), 0.0f);
  for (auto [on, off] : marks) {
    env.insert(env.end(), std::size_t(on), 1.0f);
    env.insert(env.end(), std::size_t(off), 0.0f);
  }
  return env;
}

// A decoder whose estimate stays at 2880 samples (20 wpm both bounds), 10 hops of 288 per dit:
// mark and space lengths in hops are exact multiples of the dit.
CwDecoder pinned() { return CwDecoder(48'000, 288, 20, 20, 0.4f); }

std::string feed(CwDecoder& d, const std::vector<float>& env) { return decode(d, env); }

}  // namespace

TEST(CwDecoder, StartingEstimateAndBounds) {
  EXPECT_FLOAT_EQ(CwDecoder(48'000, 256, 10, 40, 0.4f).dit(), 2304.0f);
  EXPECT_EQ(cw_start_wpm(10, 40), 25u);
  EXPECT_EQ(cw_start_wpm(8, 50), 29u);
  EXPECT_EQ(cw_start_wpm(6, 6), 6u);
  EXPECT_EQ(cw_start_wpm(30, 70), 50u);
  EXPECT_EQ(cw_start_wpm(0, 9), 5u);
  EXPECT_EQ(cw_start_wpm(20, 120), 59u);  // held inside 5..59
  EXPECT_EQ(cw_start_wpm(0, 0), 1u);      // crossing bounds are ordered, not undefined
  EXPECT_EQ(cw_start_wpm(80, 90), 80u);
  EXPECT_EQ(cw_start_wpm(50, 10), 30u);
  EXPECT_EQ(cw_start_wpm(70, 2), 36u);
  EXPECT_FLOAT_EQ(CwDecoder(48'000, 256, 10, 40, 5.0f).tolerance(), 0.8f);
  EXPECT_FLOAT_EQ(CwDecoder(48'000, 256, 10, 40, 0.0f).tolerance(), 0.1f);
  EXPECT_FLOAT_EQ(CwDecoder(48'000, 256, 10, 40, std::nanf("")).tolerance(), 0.4f);
}

TEST(CwDecoder, EstimateMovesHalfwayToEachMark) {
  CwDecoder d(48'000, 256, 10, 40, 0.4f);
  feed(d, steps({{11, 11}}));  // 2816 samples: a 20 wpm dit at this hop
  EXPECT_FLOAT_EQ(d.dit(), 2560.0f);
  EXPECT_EQ(d.dit_updates(), 1u);
  EXPECT_NEAR(d.dit_variance(), 0.1 * 512 * 512, 0.05);
  EXPECT_EQ(d.marks(), 1u);
  EXPECT_EQ(d.gaps(), 0u);
  EXPECT_EQ(d.elements(), ".");
  feed(d, steps({{33, 11}}));  // a dah of the same speed: implied dit 2816
  EXPECT_FLOAT_EQ(d.dit(), 2688.0f);
  EXPECT_EQ(d.elements(), ".-");
  // A mark far off the estimate does not move it.
  feed(d, steps({{200, 11}}));
  EXPECT_FLOAT_EQ(d.dit(), 2688.0f);
  EXPECT_EQ(d.dit_updates(), 2u);
  EXPECT_EQ(d.marks(), 3u);
  EXPECT_EQ(d.gaps(), 2u);  // the silences between the marks
}

TEST(CwDecoder, EstimateStaysInsideTheSpeedBounds) {
  CwDecoder d(48'000, 256, 10, 40, 0.8f);
  for (int i = 0; i < 20; ++i) feed(d, steps({{3, 3}}));  // 768 samples: 75 wpm
  EXPECT_FLOAT_EQ(d.dit(), 1440.0f);                         // 40 wpm
  CwDecoder crossed(48'000, 256, 50, 10, 0.8f);               // bounds given the wrong way round
  for (int i = 0; i < 20; ++i) feed(crossed, steps({{3, 3}}));
  EXPECT_FLOAT_EQ(crossed.dit(), 1.2f * 48'000 / 50);
}

TEST(CwDecoder, MarkClassificationTieGoesToTheDit) {
  struct Case {
    int hops;
    const char* element;
  };
  for (const auto& tc : {Case{10, "."}, Case{20, "."}, Case{21, "-"}, Case{30, "-"}, Case{5, "."}, Case{90, "-"}}) {
    SCOPED_TRACE(tc.hops);
    CwDecoder d = pinned();
    feed(d, steps({{tc.hops, 5}}));
    EXPECT_EQ(d.elements(), tc.element);
  }
}

TEST(CwDecoder, SpacesSplitCharactersAndWords) {
  struct Case {
    int gap_hops;
    const char* history;
    const char* elements;
  };
  // Read when the next mark begins: a gap inside a character keeps the first dit pending.
  for (const auto& tc : {Case{10, "", "."}, Case{19, "", "."}, Case{20, "E", ""}, Case{40, "E", ""},
                         Case{49, "E", ""}, Case{50, "E ", ""}, Case{60, "E ", ""}}) {
    SCOPED_TRACE(tc.gap_hops);
    CwDecoder d = pinned();
    feed(d, steps({{10, tc.gap_hops}, {10, 0}}));
    EXPECT_EQ(d.history(), tc.history);
    EXPECT_EQ(d.elements(), tc.elements);
  }
}

TEST(CwDecoder, ElevenDitsAbandonTheCharacter) {
  CwDecoder d = pinned();
  std::vector<std::pair<int, int>> marks(11, {10, 10});
  marks.back().second = 40;
  marks.push_back({30, 40});  // T
  marks.push_back({10, 5});
  EXPECT_EQ(feed(d, steps(marks)), "T");
}

TEST(CwDecoder, LongCarrierIsDroppedWithoutOutput) {
  for (int carrier : {1600, 2000, 3500}) {
    SCOPED_TRACE(carrier);
    CwDecoder d = pinned();
    // E E, a carrier, a long silence, then T E: the carrier adds nothing.
    const auto text = feed(d, steps({{10, 40}, {10, 40}, {carrier, 200}, {30, 40}, {10, 200}}));
    EXPECT_EQ(trim_right(text), "EE TE");
  }
}

TEST(CwDecoder, SilenceAbandonsPendingElements) {
  CwDecoder d(48'000, 256, 10, 40, 0.4f);  // never steady: no word end by silence
  feed(d, steps({{11, 1600}}));
  EXPECT_EQ(d.elements(), "");
  EXPECT_EQ(d.history(), "");
}

TEST(CwDecoder, SpacesNeverLeadOrDouble) {
  CwDecoder d = pinned();
  // Long silence first, then E and T each followed by a silence long enough for the 12-dit word
  // end and then the next mark's own word end.
  const auto text = feed(d, steps({{10, 10}, {10, 10}, {10, 10}, {10, 300}, {30, 300}, {10, 300}}, 200));
  EXPECT_EQ(text, "H T E ");
  EXPECT_EQ(d.history(), "H T E ");
}

TEST(CwDecoder, HistoryKeepsTheLast48Bytes) {
  CwDecoder d = pinned();
  std::size_t longest_step = 0;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    for (auto x : steps({{10, 40}})) {
      d.push_envelope(x);
      longest_step = std::max(longest_step, d.new_text().size());
      all.append(d.new_text());
    }
    for (auto x : steps({{30, 80}})) {
      d.push_envelope(x);
      longest_step = std::max(longest_step, d.new_text().size());
      all.append(d.new_text());
    }
  }
  EXPECT_LE(longest_step, 4u);
  EXPECT_EQ(d.history().size(), 47u);  // it drops one before adding once past 46
  EXPECT_EQ(d.history(), std::string_view(all).substr(all.size() - 47));
}

TEST(CwDecoder, Decodes20WpmParis) {
  const auto text = decode(clean_envelope(key_timeline("PARIS PARIS", 20)));
  EXPECT_EQ(trim_right(text), "PARIS PARIS");
}

TEST(CwDecoder, HoldsAcrossSpeedsAndJitter) {
  struct Case {
    double wpm;
    double jitter;
  };
  for (const auto& tc : {Case{12, 0}, Case{25, 0}, Case{35, 0}, Case{20, 0.2}, Case{12, 0.2}, Case{35, 0.2}}) {
    SCOPED_TRACE(::testing::Message() << tc.wpm << " wpm, jitter " << tc.jitter);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      const auto text = decode(clean_envelope(key_timeline("VVV PARIS PARIS PARIS", tc.wpm, tc.jitter, seed)));
      // The first letters may go to the estimate settling in; the words after it must be right.
      const auto tail = trim_right(text);
      ASSERT_GE(tail.size(), 17u) << text;
      EXPECT_EQ(tail.substr(tail.size() - 17), "PARIS PARIS PARIS") << text;
    }
  }
}

TEST(CwDecoder, DecodesAKeyedToneInNoise) {
  // 10 dB in 500 Hz: the reader gets nearly all of it (the first letter or two go to the
  // estimate settling, a noise burst in the silence may read as an E).
  const std::string sent = "CQ CQ DE DL1ABC DL1ABC K UR RST 599 599 NAME TOM QTH HAMBURG HW? BK";
  const auto timeline = key_timeline(sent, 20);
  const auto text = decode(goertzel_envelope(keyed_tone(timeline, 700, 10), 700));
  EXPECT_LE(edit_distance(trim_right(text), sent), sent.size() / 10) << text;
}
