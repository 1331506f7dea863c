#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "keyer_script.hpp"
#include "tamrix/keyer/core.hpp"

using namespace tamrix::keyer;
using namespace tamrix::keyer::testing;
using E = KeyerEvent;
using M = MorseSymbol;

TEST(KeyerTiming, LengthsAt18WpmAndTheirEdges) {
  KeyerConfig c;
  EXPECT_EQ(dit_length_us(c), 66'666u);
  EXPECT_EQ(dah_length_us(c), 199'998u);
  EXPECT_EQ(farnsworth_unit_us(c), 66'666u);
  c.weight = 25;  // weight never changes the dit
  EXPECT_EQ(dit_length_us(c), 66'666u);
  EXPECT_EQ(dah_length_us(c), 133'332u);

  c = {};
  c.speed_wpm = 0;
  EXPECT_EQ(dit_length_us(c), 1'200'000u);

  c = {};
  c.speed_wpm = 50;
  c.dynamic_ratio = true;
  EXPECT_EQ(dah_length_us(c), 64'800u);
  c.speed_wpm = 30;  // at the low bound the weighted ratio applies
  EXPECT_EQ(dah_length_us(c), 120'000u);
  c.speed_wpm = 90;
  EXPECT_EQ(dah_length_us(c), 31'999u);  // 13,333 × 2.4, truncated
  c.dynamic_ratio_low_wpm = 80;
  c.dynamic_ratio_high_wpm = 10;  // high below low: hi = low + 1
  EXPECT_EQ(dah_length_us(c), 31'999u);

  c = {};
  c.farnsworth_wpm = 10;
  EXPECT_EQ(farnsworth_unit_us(c), 207'017u);
  c.farnsworth_wpm = 18;  // not below the character speed: off
  EXPECT_EQ(farnsworth_unit_us(c), 66'666u);
  c.farnsworth_wpm = 30;
  EXPECT_EQ(farnsworth_unit_us(c), 66'666u);

  c = {};
  c.weight = 255;  // ratio 11.2
  c.speed_wpm = 1;
  EXPECT_EQ(dah_length_us(c), 13'440'000u);
}

struct ModeCase {
  const char* name;
  KeyerMode mode;
  std::map<std::uint64_t, Paddles> script;
  std::uint64_t ticks;
  std::vector<Timed> expected;
};

// Exact tick numbers at 18 wpm (dit 66,666 µs, dah 199,998 µs), PTT off at the start, hang 300.
// With PTT off the first tick raises PTT and pushes the element's deadline back 1 ms.
TEST(KeyerModes, EdgeTicksAt18Wpm) {
  const std::vector<ModeCase> cases = {
      {"IambicA dits", KeyerMode::IambicA, {{1, {true, false}}, {300, {}}}, 800,
       {{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {136, E::KeyDown}, {202, E::KeyUp}, {269, E::KeyDown},
        {336, E::KeyUp}, {702, E::PttOff}}},
      {"IambicA squeeze released in the dah", KeyerMode::IambicA, {{1, {true, true}}, {150, {}}}, 800,
       {{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {136, E::KeyDown}, {336, E::KeyUp}, {702, E::PttOff}}},
      {"IambicB squeeze released in the dah", KeyerMode::IambicB, {{1, {true, true}}, {150, {}}}, 900,
       {{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {136, E::KeyDown}, {336, E::KeyUp}, {402, E::KeyDown},
        {469, E::KeyUp}, {836, E::PttOff}}},
      {"Ultimatic squeeze: the later paddle repeats", KeyerMode::Ultimatic, {{1, {true, true}}, {500, {}}}, 1200,
       {{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {136, E::KeyDown}, {336, E::KeyUp}, {402, E::KeyDown},
        {602, E::KeyUp}, {969, E::PttOff}}},
      {"Ultimatic dit then dah: dahs", KeyerMode::Ultimatic, {{1, {true, false}}, {40, {true, true}}, {300, {}}}, 1200,
       {{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {136, E::KeyDown}, {336, E::KeyUp}, {702, E::PttOff}}},
      {"Straight 5 ms tap", KeyerMode::Straight, {{1, {true, false}}, {6, {}}}, 400,
       {{1, E::PttOn}, {2, E::KeyDown}, {25, E::KeyUp}, {325, E::PttOff}}},
      {"Straight dah paddle is the key too", KeyerMode::Straight, {{1, {false, true}}, {51, {}}}, 400,
       {{1, E::PttOn}, {2, E::KeyDown}, {70, E::KeyUp}, {370, E::PttOff}}},
      {"Bug dah by hand", KeyerMode::Bug, {{1, {false, true}}, {50, {}}}, 400,
       {{1, E::PttOn}, {2, E::KeyDown}, {50, E::KeyUp}, {350, E::PttOff}}},
      {"Bug dits automatic", KeyerMode::Bug, {{1, {true, false}}, {150, {}}}, 600,
       {{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {136, E::KeyDown}, {202, E::KeyUp}, {569, E::PttOff}}},
      {"Bug squeeze sends no automatic dah", KeyerMode::Bug, {{1, {true, true}}, {150, {}}}, 600,
       {{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {136, E::KeyDown}, {202, E::KeyUp}, {569, E::PttOff}}},
      {"SinglePaddle held grows into a dah", KeyerMode::SinglePaddle, {{1, {true, false}}, {150, {}}}, 600,
       {{1, E::PttOn}, {2, E::KeyDown}, {202, E::KeyUp}, {569, E::PttOff}}},
      {"SinglePaddle tap ends the dit at once", KeyerMode::SinglePaddle, {{1, {false, true}}, {30, {}}}, 600,
       {{1, E::PttOn}, {2, E::KeyDown}, {30, E::KeyUp}, {436, E::PttOff}}},
      {"SinglePaddle held on: dah, then a dit cut short", KeyerMode::SinglePaddle, {{1, {true, false}}, {300, {}}}, 800,
       {{1, E::PttOn}, {2, E::KeyDown}, {202, E::KeyUp}, {269, E::KeyDown}, {300, E::KeyUp}, {702, E::PttOff}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    KeyerCore core(config_for(tc.mode));
    EXPECT_EQ(run(core, tc.ticks, tc.script), tc.expected);
  }
}

TEST(KeyerModes, DeadlinesChainInExactDitSteps) {
  KeyerCore core(config_for(KeyerMode::IambicA));
  core.update_paddles(true, false);
  std::vector<std::uint64_t> deadlines;
  for (int t = 1; t <= 340; ++t) {
    const auto before = core.deadline_us();
    core.tick();
    if (core.deadline_us() != before) deadlines.push_back(core.deadline_us());
  }
  // The first element is 1 ms late for PTT; from there on every element and gap is 66,666 µs.
  EXPECT_EQ(deadlines, (std::vector<std::uint64_t>{68'666, 135'332, 201'998, 268'664, 335'330, 401'996}));
}

TEST(KeyerModes, PttAlreadyOnKeysAtOnce) {
  KeyerConfig c = config_for(KeyerMode::IambicA);
  KeyerCore core(c);
  // One dit to raise PTT; a new dit inside the hang time keys down on its first tick.
  run(core, 100, {{1, {true, false}}, {10, {}}});
  ASSERT_TRUE(core.ptt_on());
  const auto events = run(core, 200, {{200, {true, false}}, {210, {}}}, 101);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (Timed{200, E::KeyDown}));
  EXPECT_EQ(core.deadline_us(), 200'000u + 66'666u + 66'666u);  // dit then its gap, no PTT delay
  EXPECT_EQ(events[1], (Timed{267, E::KeyUp}));
}

TEST(KeyerModes, IambicBMemoryWindowOfADah) {
  struct Case {
    std::uint64_t press, release;
    bool remembered;
  };
  // Dah deadline 201,998 µs; threshold 33 % of 199,998 = 65,999 µs: a press counts while more
  // than that remains. A change applied before tick n meets engine time (n − 1) ms.
  for (const auto& tc : {Case{50, 60, true}, Case{136, 140, true}, Case{137, 140, false}, Case{150, 160, false}}) {
    SCOPED_TRACE(tc.press);
    KeyerCore core(config_for(KeyerMode::IambicB));
    const auto events = run(core, 900, {{1, {false, true}}, {10, {}}, {tc.press, {true, false}}, {tc.release, {}}});
    std::vector<Timed> expected{{1, E::PttOn}, {2, E::KeyDown}, {202, E::KeyUp}};
    if (tc.remembered) {
      expected.insert(expected.end(), {{269, E::KeyDown}, {336, E::KeyUp}, {702, E::PttOff}});
    } else {
      expected.push_back({569, E::PttOff});
    }
    EXPECT_EQ(events, expected);
  }
}

TEST(KeyerModes, ReleaseSampledMemoryFollowsThePaddle) {
  KeyerConfig c = config_for(KeyerMode::IambicB);
  c.paddle_memory = PaddleMemory::ReleaseSampled;
  KeyerCore core(c);
  // Dit pressed then released early in the dah: the memory follows it back to released.
  auto events = run(core, 900, {{1, {false, true}}, {10, {}}, {50, {true, false}}, {60, {}}});
  EXPECT_EQ(events, (std::vector<Timed>{{1, E::PttOn}, {2, E::KeyDown}, {202, E::KeyUp}, {569, E::PttOff}}));
  // Held into the last third and released there: kept.
  KeyerCore held(c);
  events = run(held, 900, {{1, {false, true}}, {10, {}}, {100, {true, false}}, {150, {}}});
  EXPECT_EQ(events, (std::vector<Timed>{{1, E::PttOn}, {2, E::KeyDown}, {202, E::KeyUp}, {269, E::KeyDown},
                                        {336, E::KeyUp}, {702, E::PttOff}}));
}

TEST(KeyerModes, CompensationLengthensElementsNotGaps) {
  KeyerConfig c = config_for(KeyerMode::IambicA);
  c.keying_compensation_ms = 5;
  KeyerCore core(c);
  const auto events = run(core, 300, {{1, {true, false}}, {150, {}}});
  // Dit 71,666 µs: deadline 73,666; gap 66,666 to 140,332; next dit to 211,998.
  EXPECT_EQ(events, (std::vector<Timed>{{1, E::PttOn}, {2, E::KeyDown}, {74, E::KeyUp}, {141, E::KeyDown}, {212, E::KeyUp}}));
}

TEST(KeyerModes, AutoSpacingAddsTheLetterSpace) {
  KeyerConfig c = config_for(KeyerMode::IambicA);
  c.auto_spacing = true;
  KeyerCore core(c);
  // One dit, then the dit paddle again right after it: the second dit waits for the letter space.
  const auto events = run(core, 800, {{1, {true, false}}, {20, {}}, {140, {true, false}}, {150, {}}});
  // Dit gap ends 135,332; letter space 2 × 66,666 more → 268,664; a held paddle ends the space
  // early, so the press at tick 140 starts the next dit on tick 141.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2], (Timed{69, E::KeyUp}));
  EXPECT_EQ(events[3], (Timed{141, E::KeyDown}));

  KeyerCore idle(c);
  run(idle, 140, {{1, {true, false}}, {20, {}}});
  EXPECT_EQ(idle.state(), KeyerState::LetterSpace);
  EXPECT_EQ(idle.deadline_us(), 268'664u);
  // PTT hang runs from the end of the letter space.
  const auto rest = run(idle, 700, {}, 141);
  EXPECT_EQ(rest, (std::vector<Timed>{{269 + 300, E::PttOff}}));
}

TEST(KeyerModes, StraightOverARunningElementKeysUp) {
  KeyerCore core(config_for(KeyerMode::IambicB));
  run(core, 30, {{1, {false, true}}, {5, {}}});
  ASSERT_TRUE(core.key_down());
  KeyerConfig straight = config_for(KeyerMode::Straight);
  core.set_config(straight);
  const auto events = run(core, 400, {}, 31);
  EXPECT_EQ(events, (std::vector<Timed>{{31, E::KeyUp}, {331, E::PttOff}}));
  EXPECT_EQ(core.state(), KeyerState::Idle);
}

TEST(KeyerModes, ManualLeftInAnAutomaticModeReturnsToIdle) {
  KeyerCore core(config_for(KeyerMode::Straight));
  run(core, 5, {{1, {true, false}}});
  ASSERT_EQ(core.state(), KeyerState::Manual);
  core.set_config(config_for(KeyerMode::IambicA));
  EXPECT_EQ(core.tick(), std::nullopt);
  EXPECT_EQ(core.state(), KeyerState::Idle);
}

TEST(KeyerModes, HangTimeZeroDropsOnFirstIdleTick) {
  KeyerConfig c = config_for(KeyerMode::Straight);
  c.hang_time_ms = 0;
  KeyerCore core(c);
  EXPECT_EQ(run(core, 40, {{1, {true, false}}, {3, {}}}),
            (std::vector<Timed>{{1, E::PttOn}, {2, E::KeyDown}, {22, E::KeyUp}, {23, E::PttOff}}));
}

TEST(KeyerModes, ReversedKeysSwapThePaddles) {
  KeyerConfig c = config_for(KeyerMode::IambicA);
  c.keys_reversed = true;
  KeyerCore core(c);
  const auto events = run(core, 250, {{1, {false, true}}, {100, {}}});  // dah contact sends dits
  EXPECT_EQ(events[2], (Timed{69, E::KeyUp}));
}

TEST(KeyerText, QueueTextSymbols) {
  KeyerCore core(KeyerConfig{});
  core.queue_text("cq  de");
  const std::vector<M> c{M::Dah, M::ElementGap, M::Dit, M::ElementGap, M::Dah, M::ElementGap, M::Dit};
  const std::vector<M> q{M::Dah, M::ElementGap, M::Dah, M::ElementGap, M::Dit, M::ElementGap, M::Dah};
  std::vector<M> expected = c;
  expected.push_back(M::LetterGap);
  expected.insert(expected.end(), q.begin(), q.end());
  expected.insert(expected.end(), {M::WordGap, M::WordGap, M::Dah, M::ElementGap, M::Dit, M::ElementGap, M::Dit,
                                   M::LetterGap, M::Dit});
  EXPECT_EQ(std::vector<M>(core.text_queue().begin(), core.text_queue().end()), expected);
  EXPECT_TRUE(core.text_active());

  KeyerCore other(KeyerConfig{});
  other.queue_text("E#E ");  // '#' has no code and leaves no gap; a trailing space stays
  EXPECT_EQ(std::vector<M>(other.text_queue().begin(), other.text_queue().end()),
            (std::vector<M>{M::Dit, M::LetterGap, M::Dit, M::WordGap}));

  KeyerCore empty(KeyerConfig{});
  empty.queue_text("###");
  EXPECT_TRUE(empty.text_queue().empty());
  EXPECT_TRUE(empty.text_active());
}

TEST(KeyerText, TextBehindRunningTextStartsANewLetter) {
  KeyerCore core(KeyerConfig{});
  core.queue_text("E");
  run(core, 10);
  ASSERT_EQ(core.state(), KeyerState::Dit);
  core.queue_text("T");
  EXPECT_EQ(std::vector<M>(core.text_queue().begin(), core.text_queue().end()), (std::vector<M>{M::LetterGap, M::Dah}));
  // Behind a trailing word gap nothing is added.
  KeyerCore spaced(KeyerConfig{});
  spaced.queue_text("E ");
  spaced.queue_text("T");
  EXPECT_EQ(std::vector<M>(spaced.text_queue().begin(), spaced.text_queue().end()),
            (std::vector<M>{M::Dit, M::WordGap, M::Dah}));
}

TEST(KeyerText, SendsTextWithFarnsworthGaps) {
  KeyerConfig c;
  c.farnsworth_wpm = 10;
  KeyerCore core(c);
  core.queue_text("EE E");
  std::vector<std::uint32_t> gaps;
  for (int t = 1; t <= 5000; ++t) {
    const auto state_before = core.state();
    core.tick();
    if (state_before == KeyerState::Idle && core.state() == KeyerState::DitGap)
      gaps.push_back(std::uint32_t(core.deadline_us() - core.now_us()));
  }
  // Each text gap starts on the tick after the element's key-up.
  EXPECT_EQ(gaps, (std::vector<std::uint32_t>{621'051, 1'449'119}));

  KeyerCore plain(KeyerConfig{});
  plain.queue_text("I");
  run(plain, 70);  // key up on tick 69, the element gap begins on tick 70
  EXPECT_EQ(plain.state(), KeyerState::DitGap);
  EXPECT_EQ(plain.deadline_us() - plain.now_us(), 66'666u);
}

TEST(KeyerText, TextEventsAndEnd) {
  KeyerCore core(KeyerConfig{});
  core.queue_text("E");
  const auto events = run(core, 500);
  EXPECT_EQ(events, (std::vector<Timed>{{1, E::PttOn}, {2, E::KeyDown}, {69, E::KeyUp}, {369, E::PttOff}}));
}

TEST(KeyerText, PaddlePressAbortsTextButFinishesTheElement) {
  KeyerCore core(config_for(KeyerMode::IambicA));
  core.queue_text("TTT");
  run(core, 50);
  ASSERT_EQ(core.state(), KeyerState::Dah);
  ASSERT_FALSE(core.text_queue().empty());
  core.update_paddles(true, false);
  EXPECT_TRUE(core.text_queue().empty());
  EXPECT_FALSE(core.text_active());
  EXPECT_EQ(core.state(), KeyerState::Dah);
  core.update_paddles(false, false);
  const auto events = run(core, 600, {}, 51);
  // The dah keeps its length (deadline 201,998) and no more text follows.
  EXPECT_EQ(events, (std::vector<Timed>{{202, E::KeyUp}, {569, E::PttOff}}));
}

TEST(KeyerText, AbortTextEmptiesTheQueue) {
  KeyerCore core(KeyerConfig{});
  core.queue_text("PARIS");
  run(core, 5);
  core.abort_text();
  EXPECT_TRUE(core.text_queue().empty());
  EXPECT_FALSE(core.text_active());
  EXPECT_TRUE(core.key_down());  // the running dit is not cut short
}

TEST(KeyerText, StraightModeKeepsTextWaiting) {
  KeyerCore core(config_for(KeyerMode::Straight));
  core.queue_text("E");
  EXPECT_TRUE(run(core, 100).empty());
  EXPECT_EQ(core.text_queue().size(), 1u);
  core.set_config(config_for(KeyerMode::IambicB));
  EXPECT_EQ(core.tick(), E::PttOn);
}

TEST(KeyerMacros, ExpandAndSanitize) {
  KeyerConfig c;
  c.my_call = "XYZ";
  EXPECT_EQ(expand_macro(c, 4), "XYZ");
  EXPECT_EQ(expand_macro(c, 3), "QRZ DE XYZ");
  EXPECT_EQ(expand_macro(c, 8), "");
  EXPECT_EQ(expand_macro(c, ~0ull), "");
  c.their_call = "DL1ABC";
  EXPECT_EQ(expand_macro(c, 0), "CQ CQ DE XYZ XYZ K");
  EXPECT_EQ(expand_macro(c, 1), "DL1ABC UR 599 599 BK");
  // A replacement is not searched for its own token, but <CALL> inside my_call is replaced.
  EXPECT_EQ(expand_macro_text("<MYCALL>", "A<MYCALL><CALL>", "B"), "A<MYCALL>B");
  EXPECT_EQ(expand_macro_text("<CALL><CALL>", "", "<CALL>"), "<CALL><CALL>");

  EXPECT_EQ(sanitize_cw_text("cq de dl1abc/p #1 \xc3\xa4k"), "CQ DE DL1ABC/P #1 K");
}

namespace {

// Lengths in ticks between successive key edges from the first key-down on: down, up, down, ...
std::vector<std::uint64_t> key_lengths(const std::vector<Timed>& events) {
  std::vector<std::uint64_t> out;
  std::optional<std::uint64_t> last;
  for (const Timed& t : events) {
    if (t.event != E::KeyDown && t.event != E::KeyUp) continue;
    if (!last && t.event == E::KeyUp) continue;
    if (last) out.push_back(t.tick - *last);
    last = t.tick;
  }
  return out;
}

std::vector<Timed> run_until_idle(KeyerCore& core, std::uint64_t first_tick, std::uint64_t limit = 10'000) {
  std::vector<Timed> out;
  for (std::uint64_t t = first_tick; t < first_tick + limit && !core.fully_idle(); ++t)
    if (auto e = core.tick()) out.push_back({t, *e});
  return out;
}

}  // namespace

// A message stopped at any tick: the element under way keeps its length and none follows it,
// PTT drops after the hang time, and the next message, sent at once or later, goes out whole
// and as a letter of its own, however the stop fell among its elements and gaps.
TEST(KeyerText, StopAtAnyTickKeysUpAndTheNextMessageGoesOutWhole) {
  constexpr std::uint64_t kLetterSpace = 200;  // three dits at 18 wpm, in ticks
  for (const KeyerMode mode : {KeyerMode::IambicB, KeyerMode::SinglePaddle, KeyerMode::Bug}) {
    const KeyerConfig c = config_for(mode);
    KeyerCore fresh(c);
    fresh.queue_text("TEST");
    const std::vector<std::uint64_t> whole = key_lengths(run_until_idle(fresh, 1));
    ASSERT_EQ(whole.size(), 11u);
    for (const bool at_once : {true, false}) {
      // Stops over T (dah), its letter gap, E (dit), S's dits and their gaps.
      for (std::uint64_t stop = 1; stop <= 900; ++stop) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(mode) << (at_once ? " at once" : " later") << " stop "
                                        << stop);
        KeyerCore core(c);
        core.queue_text("TEST");
        const auto before = run(core, stop);
        const bool in_element = core.state() == KeyerState::Dit || core.state() == KeyerState::Dah;
        const bool key_was_down = core.key_down();
        const std::uint64_t element_end = (core.deadline_us() + 999) / 1000;
        core.abort_text();
        std::vector<Timed> after;
        if (!at_once) {
          after = run_until_idle(core, stop + 1);
          // The element under way ends on time, no other follows, and PTT drops after the hang.
          const auto downs = std::count_if(after.begin(), after.end(), [](const Timed& t) { return t.event == E::KeyDown; });
          ASSERT_EQ(downs, in_element && !key_was_down ? 1 : 0);
          ASSERT_FALSE(after.empty());
          EXPECT_EQ(after.back().event, E::PttOff);
          if (in_element) {
            ASSERT_GE(after.size(), 2u);
            EXPECT_EQ(after[after.size() - 2], (Timed{element_end, E::KeyUp}));
            EXPECT_GE(after.back().tick - element_end, 300u);
          }
          ASSERT_TRUE(core.fully_idle());
          EXPECT_FALSE(core.key_down());
          after.clear();
        }
        const std::uint64_t next_from = core.now_us() / 1000 + 1;
        core.queue_text("TEST");
        after = run_until_idle(core, next_from);
        EXPECT_FALSE(core.key_down());
        EXPECT_FALSE(core.ptt_on());
        if (!at_once) {
          ASSERT_FALSE(after.empty());
          EXPECT_EQ(after.front().event, E::PttOn) << "the keyer held on to its PTT";
          EXPECT_EQ(key_lengths(after), whole);
          continue;
        }
        // Sent at once: the cut element (and its key-down, if it had none yet) come first.
        std::vector<Timed> all = before;
        all.insert(all.end(), after.begin(), after.end());
        std::size_t first = 0;  // the next message's first key-down among `after`
        std::size_t own = in_element ? (key_was_down ? 1 : 2) : 0;
        for (; first < after.size(); ++first) {
          if (after[first].event != E::KeyDown && after[first].event != E::KeyUp) continue;
          if (own == 0) break;
          --own;
        }
        ASSERT_LT(first, after.size()) << "the next message was not sent";
        const std::vector<Timed> next(after.begin() + static_cast<std::ptrdiff_t>(first), after.end());
        const auto lengths = key_lengths(next);
        ASSERT_EQ(lengths.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(double(lengths[i]), double(whole[i]), 1.0) << i;
        // The last key-up before it was a letter space earlier at least.
        std::optional<std::uint64_t> up;
        for (const Timed& t : all)
          if (t.event == E::KeyUp && t.tick < next.front().tick) up = t.tick;
        if (up) {
          EXPECT_GE(next.front().tick - *up, kLetterSpace - 1) << "the next message ran into the stopped one";
        }
        if (HasFailure()) return;
      }
    }
  }
}

// A stop leaves paddle keying alone. Text sent while a paddle is held does not take the gaps
// of the paddle's letter (the held paddle drops it); text after the letter waits a letter space.
TEST(KeyerText, StopAndTextAroundPaddledLetters) {
  // Held for 300 ms: three dits, or a dah and a dit cut short from a single paddle.
  const std::map<std::uint64_t, Paddles> held = {{1, {true, false}}, {300, {}}};
  for (const KeyerMode mode : {KeyerMode::IambicA, KeyerMode::IambicB, KeyerMode::Bug, KeyerMode::SinglePaddle}) {
    KeyerCore plain(config_for(mode));
    const auto expected = run(plain, 900, held);
    ASSERT_GE(expected.size(), 6u);
    ASSERT_EQ(expected.back().event, E::PttOff);
    const std::size_t n = expected.size() - 1;  // the letter's events
    const std::uint64_t letter_end = expected[n - 1].tick;
    for (std::uint64_t at = 1; at <= 600; at += 3) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(mode) << " at " << at);
      for (const bool stop : {true, false}) {
        KeyerCore core(config_for(mode));
        auto events = run(core, at, held);
        if (stop) {
          core.abort_text();
        } else {
          core.queue_text("E");
        }
        const auto rest = run(core, 900 - at, held, at + 1);
        events.insert(events.end(), rest.begin(), rest.end());
        if (stop) {
          EXPECT_EQ(events, expected);
          continue;
        }
        const auto cut = static_cast<std::ptrdiff_t>(std::min(n, events.size()));
        EXPECT_EQ(std::vector<Timed>(events.begin(), events.begin() + cut),
                  std::vector<Timed>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n)))
            << "the text broke into the letter";
        if (at >= 300) {
          ASSERT_GT(events.size(), n);
          EXPECT_EQ(events[n].event, E::KeyDown) << "the text was not sent";
          EXPECT_GE(events[n].tick - letter_end, 199u) << "the text ran into the paddled letter";
        }
      }
      if (HasFailure()) return;
    }
  }
}

// Which key-downs begin a new paddle press: the first element of every contact that closes, in
// every mode, but not the further elements of a paddle held on, nor text.
TEST(KeyerModes, OnlyTheFirstKeyDownOfAPressIsMarkedAsOne) {
  struct Case {
    const char* name;
    KeyerMode mode;
    std::map<std::uint64_t, Paddles> script;
    const char* text;            // queued before tick 1
    std::vector<bool> presses;   // per key-down in order: begins a press
  };
  const std::vector<Case> cases = {
      {"IambicA dit held for three, then a dah", KeyerMode::IambicA,
       {{1, {true, false}}, {300, {}}, {500, {false, true}}, {560, {}}}, "", {true, false, false, true}},
      {"IambicB dah pressed within the dit", KeyerMode::IambicB, {{1, {true, false}}, {40, {true, true}}, {100, {}}}, "",
       {true, true}},
      {"Ultimatic dit then dah held", KeyerMode::Ultimatic, {{1, {true, false}}, {40, {true, true}}, {500, {}}}, "",
       {true, true, false}},
      {"Straight two taps", KeyerMode::Straight, {{1, {true, false}}, {10, {}}, {100, {true, false}}, {110, {}}}, "",
       {true, true}},
      {"Bug dah by hand, then dits held", KeyerMode::Bug,
       {{1, {false, true}}, {50, {}}, {200, {true, false}}, {400, {}}}, "", {true, true, false}},
      {"SinglePaddle held into a dah, pressed again", KeyerMode::SinglePaddle,
       {{1, {true, false}}, {120, {}}, {400, {true, false}}, {420, {}}}, "", {true, true}},
      {"text, then a press in its gap", KeyerMode::IambicB, {{100, {true, false}}, {300, {}}}, "EEE", {false, true}},
      {"text alone", KeyerMode::IambicA, {}, "EE", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyerCore core(config_for(c.mode));
    if (*c.text) core.queue_text(c.text);
    std::vector<bool> presses;
    for (std::uint64_t t = 1; t < 1500; ++t) {
      if (auto it = c.script.find(t); it != c.script.end()) core.update_paddles(it->second.dit, it->second.dah);
      if (core.tick() == E::KeyDown) presses.push_back(core.key_down_from_press());
    }
    EXPECT_EQ(presses, c.presses);
  }
}
