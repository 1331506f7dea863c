// The local keyer of a remote radio: its state machine on an injected clock (stamps, the end of
// keying runs, practice, the stall cap, letting go of the far side), the paddle feeder with a
// scripted device, and the task on the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "tamrix/base/log.hpp"
#include "keyer_rig.hpp"
#include "tamrix/proxy_client/remote_keyer.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::proxy_client {
namespace {

using namespace std::chrono_literals;
namespace lc = local_keyer_command;
using cw_event::Edge;
using cw_event::Reset;
using keyer::KeyerEvent;

KeyerOutput down(std::uint64_t ms) { return CwEvent(Edge{true, ms}); }
KeyerOutput up(std::uint64_t ms) { return CwEvent(Edge{false, ms}); }
KeyerOutput reset() { return CwEvent(Reset{}); }
KeyerOutput ptt(bool on) { return PttChange{on}; }

KeyerConfig straight_key(std::uint32_t hang_ms = 300) {
  KeyerConfig c;
  c.mode = types::KeyerMode::Straight;
  c.hang_time_ms = hang_ms;
  return c;
}

std::shared_ptr<const KeyerConfig> boxed(KeyerConfig c) { return std::make_shared<const KeyerConfig>(std::move(c)); }

// One keyer on a clock the test moves; the feeder spawner only counts.
struct Rig {
  std::shared_ptr<audio::Sidetone> sidetone = audio::Sidetone::create(600.0, 0.7f);
  audio::RingReader<audio::KeyEdge> heard = sidetone->install_queue();
  std::vector<FeederStop> feeders;
  LocalKeyer k;
  KeyerInstant now = KeyerInstant{} + 1h;
  KeyerOutbox out;

  explicit Rig(KeyerConfig c = {})
      : k(std::move(c), sidetone, [this](const KeyerConfig&) {
          feeders.push_back(std::make_shared<std::atomic<bool>>(false));
          return feeders.back();
        }) {}

  void send(LocalKeyerCommand c) { k.command(std::move(c), out); }
  void start(bool practice = false) {
    send(lc::SetEnabled{true});
    send(lc::SetCwMode{true});
    if (practice) send(lc::SetPractice{true});
  }
  void step(int ms) {
    for (int i = 0; i < ms; ++i) {
      now += 1ms;
      k.tick(now, out);
    }
  }
  KeyerOutbox take() { return std::exchange(out, {}); }
  std::vector<audio::KeyEdge> heard_edges() {
    std::vector<audio::KeyEdge> v;
    for (audio::KeyEdge e; heard.pop(e);) v.push_back(e);
    return v;
  }
};

TEST(LocalKeyer, StampsFollowTheEngineWhateverTheTimerDoes) {
  // Iambic dits and dahs; the timer wakes at irregular times, sometimes late by tens of ms.
  const KeyerConfig config;
  Rig rig(config);
  rig.start();
  struct Change {
    std::uint64_t at;  // engine tick
    PaddleEvent e;
  };
  const std::vector<Change> script{{0, PaddleEvent::DitDown}, {150, PaddleEvent::DitUp}, {400, PaddleEvent::DashDown},
                                   {700, PaddleEvent::DashUp}};
  const std::vector<std::chrono::microseconds> gaps{300us, 2700us, 1000us, 40'000us, 999us, 1001us, 7000us};
  std::vector<std::uint64_t> applied;  // engine tick after which each change reached the keyer
  std::size_t next = 0;
  for (std::size_t i = 0; rig.k.keyer_clock_ms() < 1500; ++i) {
    while (next < script.size() && rig.k.keyer_clock_ms() >= script[next].at) {
      rig.k.paddle(script[next].e);
      applied.push_back(rig.k.keyer_clock_ms());
      ++next;
    }
    rig.now += gaps[i % gaps.size()];
    rig.k.tick(rig.now, rig.out);
  }

  // The same engine ticked exactly, with each change before the same tick.
  keyer::KeyerCore ref(config);
  bool dit = false, dah = false;
  std::vector<std::pair<std::uint64_t, KeyerEvent>> events;
  for (std::uint64_t t = 0, c = 0; t < 1500; ++t) {
    while (c < applied.size() && applied[c] == t) {
      const PaddleEvent e = script[c++].e;
      if (e == PaddleEvent::DitDown || e == PaddleEvent::DitUp) dit = e == PaddleEvent::DitDown;
      if (e == PaddleEvent::DashDown || e == PaddleEvent::DashUp) dah = e == PaddleEvent::DashDown;
      ref.update_paddles(dit, dah);
    }
    if (auto ev = ref.tick()) events.emplace_back(t + 1, *ev);
  }
  KeyerOutbox expected;
  std::vector<std::uint32_t> delays;
  std::optional<std::uint64_t> first, last_edge;
  for (auto [t, ev] : events) {
    if (ev == KeyerEvent::PttOn || ev == KeyerEvent::PttOff) {
      expected.push_back(ptt(ev == KeyerEvent::PttOn));
      if (ev == KeyerEvent::PttOff) expected.push_back(reset()), first.reset(), last_edge.reset();
      continue;
    }
    if (!first) first = t;
    expected.push_back(CwEvent(Edge{ev == KeyerEvent::KeyDown, t - *first}));
    delays.push_back(last_edge ? static_cast<std::uint32_t>(t - *last_edge) : 0);
    last_edge = t;
  }
  ASSERT_GE(expected.size(), 8u) << "the script keys several elements";
  EXPECT_EQ(rig.take(), expected);
  std::vector<std::uint32_t> heard;
  for (auto e : rig.heard_edges()) heard.push_back(e.delay_ms);
  EXPECT_EQ(heard, delays);
}

TEST(LocalKeyer, PttRunsAndTheirEnd) {
  Rig rig(straight_key(300));
  rig.start();
  rig.k.paddle(PaddleEvent::DitDown);
  rig.step(1);
  rig.step(1);
  EXPECT_EQ(rig.take(), (KeyerOutbox{ptt(true), down(0)}));
  rig.step(40);
  rig.k.paddle(PaddleEvent::DitUp);
  rig.step(20);  // a straight key lifts after 20 ms of release
  EXPECT_EQ(rig.take(), (KeyerOutbox{up(60)}));
  rig.step(299);
  EXPECT_TRUE(rig.take().empty()) << "still within the hang time";
  rig.step(2);
  EXPECT_EQ(rig.take(), (KeyerOutbox{ptt(false), reset()}));
  // The next run starts its clock again.
  rig.k.paddle(PaddleEvent::DashDown);
  rig.step(2);
  EXPECT_EQ(rig.take(), (KeyerOutbox{ptt(true), down(0)}));

  // A hang time beyond 5 s: the run ends 5 s after its last edge although PTT stays up.
  Rig slow(straight_key(8000));
  slow.start();
  slow.k.paddle(PaddleEvent::DitDown);
  slow.step(10);
  slow.k.paddle(PaddleEvent::DitUp);
  slow.step(30);
  ASSERT_EQ(slow.take(), (KeyerOutbox{ptt(true), down(0), up(28)}));
  slow.step(4980);
  EXPECT_TRUE(slow.take().empty());
  slow.step(30);
  EXPECT_EQ(slow.take(), (KeyerOutbox{reset()}));
  EXPECT_TRUE(slow.k.core().ptt_on());
  slow.k.paddle(PaddleEvent::DitDown);
  slow.step(2);
  EXPECT_EQ(slow.take(), (KeyerOutbox{down(0)})) << "PTT is still on: the key goes down at once";
}

TEST(LocalKeyer, PracticeAndCwModeKeepTheLinkQuiet) {
  // Practice: edges and sidetone, but no PTT and no reset after the hang.
  Rig practice(straight_key(100));
  practice.start(true);
  practice.k.paddle(PaddleEvent::DitDown);
  practice.step(10);
  practice.k.paddle(PaddleEvent::DitUp);
  practice.step(200);
  EXPECT_EQ(practice.take(), (KeyerOutbox{down(0), up(28)}));
  EXPECT_EQ(practice.heard_edges().size(), 2u);
  EXPECT_FALSE(practice.k.core().ptt_on());

  // Outside CW the engine runs on but nothing is keyed.
  Rig idle(straight_key());
  idle.send(lc::SetEnabled{true});
  idle.k.paddle(PaddleEvent::DitDown);
  idle.step(50);
  EXPECT_TRUE(idle.take().empty());
  EXPECT_TRUE(idle.heard_edges().empty());
  EXPECT_TRUE(idle.k.core().key_down()) << "the engine itself ran";

  // Leaving CW while keyed silences the sidetone at once and lets go of the far side.
  Rig keyed(straight_key());
  keyed.start();
  keyed.k.paddle(PaddleEvent::DitDown);
  keyed.step(12);
  ASSERT_EQ(keyed.take(), (KeyerOutbox{ptt(true), down(0)}));
  ASSERT_EQ(keyed.heard_edges().size(), 1u);
  keyed.send(lc::SetCwMode{false});
  EXPECT_EQ(keyed.take(), (KeyerOutbox{up(10), ptt(false), reset()}));
  EXPECT_FALSE(keyed.sidetone->key_down.load());
  auto heard = keyed.heard_edges();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard[0].key_down);
  keyed.step(500);
  EXPECT_TRUE(keyed.take().empty()) << "no late key-up or PTT drop follows the release";
}

TEST(LocalKeyer, StallsAreMadeUpToOneHundredMilliseconds) {
  Rig rig;
  rig.start();
  rig.step(1);
  const std::uint64_t before = rig.k.keyer_clock_ms();
  rig.now += 250ms;
  rig.k.tick(rig.now, rig.out);
  EXPECT_EQ(rig.k.keyer_clock_ms() - before, 100u);
  EXPECT_EQ(rig.k.backlog_us(), 0u);
  // Fractions of a millisecond wait for the next tick.
  rig.now += 1500us;
  rig.k.tick(rig.now, rig.out);
  EXPECT_EQ(rig.k.keyer_clock_ms() - before, 101u);
  EXPECT_EQ(rig.k.backlog_us(), 500u);
  rig.now += 500us;
  rig.k.tick(rig.now, rig.out);
  EXPECT_EQ(rig.k.keyer_clock_ms() - before, 102u);
  // A disabled keyer forgets the time it was off.
  rig.send(lc::SetEnabled{false});
  rig.now += 3s;
  rig.k.tick(rig.now, rig.out);
  rig.send(lc::SetEnabled{true});
  rig.now += 1ms;
  rig.k.tick(rig.now, rig.out);
  EXPECT_EQ(rig.k.keyer_clock_ms() - before, 103u);
}

TEST(LocalKeyer, LetsGoOfTheFarSideWhenDisabledOrFinished) {
  // Disabled with the key held: key-up, PTT off and the end of the run go out at once.
  Rig rig(straight_key());
  rig.start();
  rig.k.paddle(PaddleEvent::DitDown);
  rig.step(30);
  ASSERT_EQ(rig.take(), (KeyerOutbox{ptt(true), down(0)}));
  rig.send(lc::SetEnabled{false});
  EXPECT_EQ(rig.take(), (KeyerOutbox{up(28), ptt(false), reset()}));
  EXPECT_FALSE(rig.sidetone->key_down.load());
  EXPECT_FALSE(rig.k.holds_far_side());
  // Enabled again, the engine starts afresh: nothing stale follows.
  rig.send(lc::SetEnabled{true});
  rig.step(600);
  EXPECT_TRUE(rig.take().empty());

  // After the key went up but before the hang expired, only PTT and the run are left.
  Rig hang(straight_key());
  hang.start();
  hang.k.paddle(PaddleEvent::DitDown);
  hang.step(5);
  hang.k.paddle(PaddleEvent::DitUp);
  hang.step(40);
  ASSERT_EQ(hang.take(), (KeyerOutbox{ptt(true), down(0), up(23)}));
  hang.send(lc::SetEnabled{false});
  EXPECT_EQ(hang.take(), (KeyerOutbox{ptt(false), reset()}));

  // The keyer going away while keying in practice: the far key is lifted, no PTT was raised.
  Rig gone(straight_key());
  gone.start(true);
  gone.k.paddle(PaddleEvent::DashDown);
  gone.step(3);
  ASSERT_EQ(gone.take(), (KeyerOutbox{down(0)}));
  gone.k.finish(gone.out);
  EXPECT_EQ(gone.take(), (KeyerOutbox{up(1), reset()}));

  // A PTT raised before practice was switched on still drops at the far side, at once.
  Rig late(straight_key(50));
  late.start();
  late.k.paddle(PaddleEvent::DitDown);
  late.step(3);
  late.k.paddle(PaddleEvent::DitUp);
  late.send(lc::SetPractice{true});
  late.step(100);
  EXPECT_EQ(late.take(), (KeyerOutbox{ptt(true), down(0), up(1), ptt(false), reset()}));

  // Nothing keyed: disabling and finishing send nothing.
  Rig quiet;
  quiet.start();
  quiet.step(10);
  quiet.send(lc::SetEnabled{false});
  quiet.k.finish(quiet.out);
  EXPECT_TRUE(quiet.take().empty());
}

// The operator's PTT release ends the over under the keyer, which holds its own PTT through its
// hang time and raises none for what it keys within it. Only a message sent after that keys the
// far side again; the stopped one stays stopped.
TEST(LocalKeyer, AMessageSentAfterTheOverEndedUnderTheKeyerRaisesThePttAgain) {
  struct Case {
    const char* name;
    bool release;      // the operator's SetPtt(false) went past the keyer
    bool practice;     // switched on after the stop
    bool new_message;  // sent within the hang time
    bool raises;       // a SetPtt(true) right before the new message's first key-down
  };
  const std::vector<Case> cases = {
      {"released, a new message", true, false, true, true},
      {"stopped without a release: the over is still on", false, false, true, false},
      {"released, no new message", true, false, false, false},
      {"released, a new message in practice", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;  // 18 WPM, 300 ms hang
    rig.start();
    rig.send(lc::SendText{"TEST TEST"});
    rig.step(150);  // within the first dah
    ASSERT_EQ(rig.take(), (KeyerOutbox{ptt(true), down(0)}));
    if (c.release) rig.send(lc::PttReleased{});
    rig.send(lc::Abort{});
    if (c.practice) rig.send(lc::SetPractice{true});
    rig.step(100);
    EXPECT_EQ(rig.take(), (KeyerOutbox{up(200)})) << "the dah under way ends, nothing follows";
    ASSERT_TRUE(rig.k.core().ptt_on()) << "the new message comes within the hang time";

    if (c.new_message) {
      rig.send(lc::SendText{"EE"});
      rig.step(250);
      // Within the same over a further message raises nothing more.
      rig.send(lc::SendText{"E"});
      rig.step(250);
    }
    const KeyerOutbox after = rig.take();
    const auto first_down = std::find_if(after.begin(), after.end(), [](const KeyerOutput& o) {
      const auto* e = std::get_if<CwEvent>(&o);
      const auto* edge = e ? std::get_if<Edge>(e) : nullptr;
      return edge && edge->down;
    });
    EXPECT_EQ(first_down != after.end(), c.new_message);
    EXPECT_EQ(std::count(after.begin(), after.end(), ptt(true)), c.raises ? 1 : 0);
    if (c.raises) {
      ASSERT_NE(first_down, after.begin());
      EXPECT_EQ(*std::prev(first_down), ptt(true));
    }
    // The hang ends the over as before.
    rig.step(1000);
    const KeyerOutbox end = rig.take();
    EXPECT_EQ(std::count(end.begin(), end.end(), ptt(true)), 0);
    EXPECT_FALSE(rig.k.core().ptt_on());
  }
}

// Practice ticked in the middle of an over on the air: the far side's key and PTT drop at once
// and the rest of the message is dropped; what the keyer still keys of that over (the element
// under way, the hang) is heard only here. Once its hang is over, practice keys as before.
TEST(LocalKeyer, PracticeSwitchedOnMidOverDropsTheFarPttAtOnce) {
  for (const bool key_down : {true, false}) {
    SCOPED_TRACE(key_down ? "within a dah" : "in a gap");
    Rig rig;  // 18 WPM, 300 ms hang
    rig.start();
    rig.send(lc::SendText{"TEST TEST"});
    rig.step(key_down ? 150 : 230);  // T's dah is keyed from 2 to 202 ms
    const KeyerOutbox before = rig.take();
    ASSERT_EQ(before.front(), ptt(true));
    ASSERT_EQ(before.back(), key_down ? down(0) : up(200));
    (void)rig.heard_edges();
    rig.send(lc::SetPractice{true});
    EXPECT_EQ(rig.take(), key_down ? (KeyerOutbox{up(148), ptt(false), reset()}) : (KeyerOutbox{ptt(false), reset()}))
        << "the far side is let go of at once";
    EXPECT_TRUE(rig.k.core().text_queue().empty()) << "the rest of the message is left queued";
    EXPECT_FALSE(rig.k.holds_far_side());
    rig.step(1000);
    EXPECT_TRUE(rig.take().empty()) << "the rest of the over went to the far side";
    EXPECT_EQ(rig.heard_edges().size(), key_down ? 1u : 0u) << "the dah under way is heard to its end";
    EXPECT_FALSE(rig.k.core().ptt_on());
    // Nothing of it is left for when practice goes off again.
    rig.send(lc::SetPractice{false});
    rig.step(1000);
    EXPECT_TRUE(rig.take().empty());
  }
  // Practice keying after that over is as it always was: edges, no PTT.
  Rig rig(straight_key(100));
  rig.start();
  rig.k.paddle(PaddleEvent::DitDown);
  rig.step(5);
  rig.send(lc::SetPractice{true});
  rig.k.paddle(PaddleEvent::DitUp);
  rig.step(200);
  ASSERT_EQ(rig.take(), (KeyerOutbox{ptt(true), down(0), up(3), ptt(false), reset()}));
  rig.k.paddle(PaddleEvent::DitDown);
  rig.step(10);
  rig.k.paddle(PaddleEvent::DitUp);
  rig.step(200);
  EXPECT_EQ(rig.take(), (KeyerOutbox{down(0), up(28)}));
}

// The operator's PTT release ends an over the paddle was keying. A new press within the keyer's
// hang time raises the far side's PTT again before its first key-down; a paddle held on across
// the release, a press in practice, or one with the over still on, raise none.
TEST(LocalKeyer, APaddlePressAfterTheOverEndedUnderTheKeyerRaisesThePttAgain) {
  struct Case {
    const char* name;
    bool release;   // the operator's SetPtt(false) went past the keyer
    bool held;      // the dit paddle is held on across it, not pressed anew
    bool practice;  // switched on after the release
    bool raises;
  };
  const std::vector<Case> cases = {
      {"released, pressed anew", true, false, false, true},
      {"released, the paddle held on", true, true, false, false},
      {"released, pressed anew in practice", true, false, true, false},
      {"not released: the over is still on", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;  // 18 WPM, 300 ms hang
    rig.start();
    rig.k.paddle(PaddleEvent::DitDown);
    rig.step(150);  // dits at 2 and 136 ms
    if (!c.held) rig.k.paddle(PaddleEvent::DitUp);
    rig.step(60);
    ASSERT_EQ(rig.take().front(), ptt(true));
    if (c.release) rig.send(lc::PttReleased{});
    if (c.practice) rig.send(lc::SetPractice{true});
    if (!c.held) rig.k.paddle(PaddleEvent::DitDown);
    ASSERT_TRUE(rig.k.core().ptt_on()) << "the press comes within the hang time";
    rig.step(100);
    rig.k.paddle(PaddleEvent::DitUp);
    rig.step(100);
    const KeyerOutbox after = rig.take();
    const auto first_down = std::find(after.begin(), after.end(), down(267));
    ASSERT_NE(first_down, after.end()) << "the dit at 269 ms was not keyed";
    EXPECT_EQ(std::count(after.begin(), after.end(), ptt(true)), c.raises ? 1 : 0);
    if (c.raises) EXPECT_EQ(*std::prev(first_down), ptt(true));
    rig.step(1000);
    EXPECT_FALSE(rig.k.core().ptt_on());
  }
}

TEST(LocalKeyer, TextMacrosAndFeeders) {
  KeyerConfig c;
  c.my_call = "N0CALL";
  c.midi_device = "Paddle";
  Rig rig(c);
  rig.start();
  ASSERT_EQ(rig.feeders.size(), 1u);
  rig.send(lc::SendMacro{4});  // "<MYCALL>"
  EXPECT_EQ(rig.k.core().text_queue().empty(), false);
  rig.send(lc::Abort{});
  EXPECT_TRUE(rig.k.core().text_queue().empty());
  rig.send(lc::SendMacro{9});
  rig.send(lc::SendText{""});
  EXPECT_TRUE(rig.k.core().text_queue().empty());

  // Speed and sidetone settings keep the feeder; a different contact line restarts it.
  KeyerConfig faster = c;
  faster.speed_wpm = 30;
  faster.sidetone_freq = 700;
  faster.sidetone_volume = 0.25f;
  rig.send(lc::SetConfig{boxed(faster)});
  EXPECT_EQ(rig.feeders.size(), 1u);
  EXPECT_EQ(rig.k.core().config().speed_wpm, 30);
  EXPECT_EQ(rig.sidetone->frequency_hz.load(), 700.0);
  EXPECT_EQ(rig.sidetone->volume.load(), 0.25f);
  KeyerConfig other_pin = faster;
  other_pin.dit_pin = types::KeyLine::DCD;
  rig.send(lc::SetConfig{boxed(other_pin)});
  ASSERT_EQ(rig.feeders.size(), 2u);
  EXPECT_TRUE(rig.feeders[0]->load());
  EXPECT_FALSE(rig.feeders[1]->load());
  rig.send(lc::SetEnabled{true});
  EXPECT_EQ(rig.feeders.size(), 2u) << "one feeder at a time";
  rig.send(lc::SetEnabled{false});
  EXPECT_TRUE(rig.feeders[1]->load());
  KeyerConfig third = other_pin;
  third.dash_pin = types::KeyLine::RI;
  rig.send(lc::SetConfig{boxed(third)});
  EXPECT_EQ(rig.feeders.size(), 2u) << "a disabled keyer starts no feeder";

  // Settings without a paddle device start no thread.
  auto paddles = runtime::Channel<PaddleEvent>::unbounded();
  EXPECT_EQ(spawn_paddle_feeder(KeyerConfig{}, paddles.first, {}), nullptr);
}

// A paddle device that replays contact states, one per wait, and stops the feeder at the end.
class ScriptedPaddle final : public keyer::PaddleInput {
 public:
  ScriptedPaddle(std::deque<keyer::PaddleState> script, FeederStop stop) : script_(std::move(script)), stop_(std::move(stop)) {}
  keyer::PaddleState wait_for_change(std::optional<keyer::Duration>) override {
    if (script_.empty()) {
      stop_->store(true);
      return last_;
    }
    last_ = script_.front();
    script_.pop_front();
    return last_;
  }
  keyer::PaddleState state() override { return last_; }
  std::string name() const override { return "scripted paddle"; }

 private:
  std::deque<keyer::PaddleState> script_;
  FeederStop stop_;
  keyer::PaddleState last_;
};

keyer::PaddleState contacts(bool dit, bool dah) {
  keyer::PaddleState s;
  s.dit = dit;
  s.dah = dah;
  return s;
}

TEST(PaddleFeeder, RetriesAMissingDeviceThenFeedsItsContacts) {
  const std::string kWarning = "[LocalKeyer] paddle device still unavailable; retrying every 2000 ms until it appears";
  log::CaptureSink cap("warn");
  auto [ptx, prx] = runtime::Channel<PaddleEvent>::unbounded();
  auto [mtx, mrx] = runtime::Channel<MidiMessage>::unbounded();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<bool> warned_before;  // the warning was out when each sleep began
  int attempts = 0;
  PaddleFeederOptions o;
  o.elevate = false;
  o.open = [&](const KeyerConfig&) {
    keyer::OpenedPaddleInputs opened;
    if (++attempts <= 9) return opened;
    opened.input = std::make_unique<ScriptedPaddle>(
        std::deque<keyer::PaddleState>{contacts(true, false), contacts(true, true), contacts(true, true),
                                       contacts(false, true), contacts(false, false)},
        stop);
    auto [tx, rx] = runtime::Channel<MidiMessage>::unbounded();
    MidiMessage m;
    m.number = 64;
    (void)tx.try_send(m);
    opened.midi = std::move(rx);
    return opened;
  };
  o.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    warned_before.push_back(cap.contains(kWarning));
  };
  KeyerConfig c;
  c.midi_device = "Paddle";
  paddle_feeder(c, stop, ptx, mtx, o);

  using ms = std::chrono::milliseconds;
  EXPECT_EQ(sleeps, (std::vector<ms>{ms(100), ms(200), ms(400), ms(800), ms(1200), ms(2000), ms(2000), ms(2000),
                                     ms(2000)}));
  EXPECT_EQ(warned_before, (std::vector<bool>{false, false, false, false, false, false, true, true, true}));
  EXPECT_EQ(cap.count(kWarning), 1u);
  std::vector<PaddleEvent> got;
  for (auto e = prx.try_recv(); e; e = prx.try_recv()) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<PaddleEvent>{PaddleEvent::DitDown, PaddleEvent::DashDown, PaddleEvent::DitUp,
                                           PaddleEvent::DashUp}));
  auto m = mrx.try_recv();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->number, 64);
  EXPECT_EQ(attempts, 10) << "an input once opened is not reopened";

  // A feeder whose paddle queue is gone ends after its current sleep.
  auto [ptx2, prx2] = runtime::Channel<PaddleEvent>::unbounded();
  std::optional<runtime::Receiver<PaddleEvent>> keep(std::move(prx2));
  int slept = 0;
  PaddleFeederOptions gone;
  gone.elevate = false;
  gone.open = [](const KeyerConfig&) { return keyer::OpenedPaddleInputs{}; };
  gone.sleep = [&](std::chrono::milliseconds) {
    if (++slept == 2) keep.reset();
  };
  paddle_feeder(c, std::make_shared<std::atomic<bool>>(false), ptx2, {}, gone);
  EXPECT_EQ(slept, 2);
}

// The task on the runtime with the session's queues as the test makes them.
struct TaskRig : testing::KeyerRig {
  TaskRig() : KeyerRig(straight_key()) {}
  CwEvent next_cw() {
    auto r = cw.second.recv_for(20s);
    TAMRIX_CHECK(r.ok(), "a CW event");
    return std::move(r).value();
  }
  bool next_ptt() {
    auto r = commands.second.recv_for(20s);
    TAMRIX_CHECK(r.ok() && r->is<types::cmd::SetPtt>(), "a SetPtt command");
    return r->get_if<types::cmd::SetPtt>()->value;
  }
  void key_down() {
    // CW mode first: a press the enabled keyer takes is then keyed to the far side.
    ASSERT_TRUE(keyer_commands.first.try_send(lc::SetCwMode{true}).ok());
    ASSERT_TRUE(keyer_commands.first.try_send(lc::SetEnabled{true}).ok());
    // Commands and paddle events are separate queues, served in either order: the press is
    // repeated until the enabled keyer has taken it.
    for (;;) {
      ASSERT_TRUE(paddles.first.try_send(PaddleEvent::DitDown).ok());
      auto r = commands.second.recv_for(20ms);
      if (!r) continue;
      ASSERT_TRUE(r->is<types::cmd::SetPtt>());
      EXPECT_TRUE(r->get_if<types::cmd::SetPtt>()->value);
      break;
    }
    EXPECT_EQ(next_cw(), CwEvent(Edge{true, 0}));
  }
  void expect_released() {
    const CwEvent lift = next_cw();
    ASSERT_TRUE(std::holds_alternative<Edge>(lift));
    EXPECT_FALSE(std::get<Edge>(lift).down);
    EXPECT_EQ(next_cw(), CwEvent(Reset{}));
    EXPECT_FALSE(next_ptt());
    EXPECT_EQ(cw.second.try_recv().error(), runtime::TryRecvError::Empty);
  }
};

TEST(LocalKeyerTask, ReleasesTheFarSideWhenItEnds) {
  {
    // The command sink goes away while the key is held.
    TaskRig rig;
    rig.key_down();
    rig.keyer_commands.first = {};
    ASSERT_TRUE(rig.task.join_for(20s).ok());
    rig.expect_released();
  }
  {
    // Torn down from outside.
    TaskRig rig;
    rig.key_down();
    rig.task.abort();
    EXPECT_EQ(rig.task.join_for(20s).error(), runtime::JoinError::Aborted);
    rig.expect_released();
  }
}

}  // namespace
}  // namespace tamrix::proxy_client
