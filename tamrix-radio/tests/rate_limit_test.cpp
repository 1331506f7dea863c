/*
 * Drives StateApplyLimiter with hand-made time points and checks which whole-state applies reach
 * the radio at once, which are parked until a tick and which are dropped. A test hands a state in
 * through rx_at or tx_at, moves time on with tick_at, then compares radio.state with the events it
 * drains. Every time is an offset from one t0, so nothing sleeps and the end of the one-second
 * window can be hit to the millisecond. Draining also empties the event record, so an event count
 * covers only what came since the previous drain.
 */
#include "tamrix/radio/rate_limit.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using test::of;
using types::ChangeOrigin;

// Each test builds its own, so no open window or parked state carries over from one test to the
// next. The limiter takes the radio and the pipelines as arguments on each call; the fixture base
// supplies them.
struct Limited : test::RadioFixture {
  StateApplyLimiter limiter;
  StateApplyLimiter::Clock::time_point t0 = StateApplyLimiter::Clock::now();

  // Starts from what receiver 0 holds at the moment of the call, so the result differs from the
  // radio only in the AGC target and the origin. Call it at the point in the test whose values the
  // sender should have seen: a later change to the radio is not in the copy.
  types::RxState rx_state(float target, std::uint64_t seq) {
    types::RxState s = radio.state.receivers[0];
    s.agc_target_db = target;
    s.origin = ChangeOrigin{7, seq};
    return s;
  }
  types::TxState tx_state(std::uint8_t drive, std::uint64_t seq) {
    types::TxState s = radio.state.tx;
    s.drive = drive;
    s.origin = ChangeOrigin{7, seq};
    return s;
  }
  // The receiver index hides the fixture member of the same name, so the member has to be reached
  // as this->rx.
  void rx_at(std::chrono::milliseconds t, const types::RxState& s, std::uint64_t rx = 0) {
    limiter.apply_rx_state(radio, rx, s, this->rx, nullptr, t0 + t);
  }
  void tx_at(std::chrono::milliseconds t, const types::TxState& s) { limiter.apply_tx_state(radio, s, tx, t0 + t); }
  // One tick serves both directions: it can release a parked receive state and a parked transmit
  // state.
  void tick_at(std::chrono::milliseconds t) { limiter.tick(radio, rx, nullptr, tx, t0 + t); }
};

TEST(StateRateLimit, SecondReceiveStateWaitsForTheTickAfterTheWindow) {
  log::CaptureSink cap("tamrix_radio=debug");
  Limited f;
  f.rx_at(0ms, f.rx_state(-20, 1));
  auto echoes = of<ev::RxState>(f.drain());
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].origin, (ChangeOrigin{7, 1}));
  EXPECT_EQ(echoes[0].state.origin, (ChangeOrigin{7, 1}));
  EXPECT_FALSE(f.radio.state.receivers[0].origin.has_value());  // never stored
  EXPECT_EQ(f.radio.state.receivers[0].agc_target_db, -20.0f);

  f.rx_at(300ms, f.rx_state(-30, 2));
  EXPECT_TRUE(f.limiter.pending_rx_state().has_value());
  EXPECT_EQ(f.radio.state.receivers[0].agc_target_db, -20.0f);
  // The window runs from the apply at 0 ms. 999 ms is still inside it and 1000 ms is already
  // outside, so these four ticks must leave the parked state alone.
  for (auto t : {400ms, 500ms, 900ms, 999ms}) f.tick_at(t);
  EXPECT_TRUE(f.drain().empty());

  f.tick_at(1000ms);
  EXPECT_EQ(f.radio.state.receivers[0].agc_target_db, -30.0f);
  echoes = of<ev::RxState>(f.drain());
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].origin, (ChangeOrigin{7, 2}));
  EXPECT_FALSE(f.limiter.pending_rx_state().has_value());
  // Releasing the parked state emptied the slot, so a further tick has nothing to apply and must
  // not send the echo twice.
  f.tick_at(1100ms);
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(cap.count("ApplyRxState[0]: applied"), 2u);  // also counts "(deferred)"
  EXPECT_EQ(cap.count("ApplyRxState[0]: applied (deferred)"), 1u);
  EXPECT_EQ(cap.count("ApplyRxState[0]: within rate-limit window, deferring"), 1u);
}

// There is one slot, and a later state replaces what is in it: drive 20 from 300 ms is overwritten
// by 30 from 600 ms and never gets an echo. Parking does not restart the window either; the
// release comes at 1000 ms, only 400 ms after the last state arrived.
TEST(StateRateLimit, NewestParkedTransmitStateWins) {
  log::CaptureSink cap("tamrix_radio=debug");
  Limited f;
  f.tx_at(0ms, f.tx_state(10, 1));
  f.tx_at(300ms, f.tx_state(20, 2));
  f.tx_at(600ms, f.tx_state(30, 3));
  auto echoes = of<ev::TxState>(f.drain());
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].state.origin, (ChangeOrigin{7, 1}));
  f.tick_at(1000ms);
  echoes = of<ev::TxState>(f.drain());
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].state.origin, (ChangeOrigin{7, 3}));
  EXPECT_EQ(echoes[0].state.drive, 30);
  EXPECT_EQ(f.radio.state.tx.drive, 30);
  EXPECT_EQ(cap.count("ApplyTxState: applied (deferred)"), 1u);
  EXPECT_EQ(cap.count("ApplyTxState: within rate-limit window, deferring"), 2u);
}

TEST(StateRateLimit, ParkedStateNeverRevertsNewerOperatorInput) {
  Limited f;
  f.radio.state.receivers[0].frequency = 7'074'000;
  f.rx_at(0ms, f.rx_state(-20, 1));
  f.rx_at(300ms, f.rx_state(-30, 2));  // parked at 7 074 000
  f.radio.state.receivers[0].frequency = 7'100'000;
  f.radio.state.receivers[0].squelch_enabled = true;
  f.radio.state.receivers[0].squelch_level = 0.4;
  // Removes the echo of the apply at 0 ms, so that the single event expected below is the deferred
  // one.
  f.drain();
  f.tick_at(1200ms);
  const auto& r0 = f.radio.state.receivers[0];
  EXPECT_EQ(r0.frequency, 7'100'000u);
  EXPECT_TRUE(r0.squelch_enabled);
  EXPECT_EQ(r0.squelch_level, 0.4);
  EXPECT_EQ(r0.agc_target_db, -30.0f);
  const auto echoes = of<ev::RxState>(f.drain());
  ASSERT_EQ(echoes.size(), 1u);
  // The echo describes the radio after the release, not the state as sent: it has the operator's 7
  // 100 000 although the parked copy was made at 7 074 000.
  EXPECT_EQ(echoes[0].state.frequency, 7'100'000u);
  EXPECT_EQ(echoes[0].origin, (ChangeOrigin{7, 2}));

  // The transmitter: PTT and TUNE raised while a state was parked stay raised.
  f.tx_at(0ms, f.tx_state(10, 3));
  f.tx_at(500ms, f.tx_state(20, 4));
  f.radio.state.tx.ptt = true;
  f.radio.state.tx.tune_enabled = true;
  f.radio.state.tx.original_drive = 10;
  f.radio.state.tx.drive = 26;  // the tune drive
  f.radio.state.tx.frequency = 14'200'000;
  f.tick_at(1500ms);
  EXPECT_TRUE(f.radio.state.tx.ptt);
  EXPECT_TRUE(f.radio.state.tx.tune_enabled);
  // The parked drive is the operator's: TUNE's end brings it back, the carrier keeps tune power.
  EXPECT_EQ(f.radio.state.tx.original_drive, std::optional<std::uint8_t>{20});
  EXPECT_EQ(f.radio.state.tx.frequency, 14'200'000u);
  EXPECT_EQ(f.radio.state.tx.drive, 26);
}

TEST(StateRateLimit, ApplyDuringTuneKeepsTheTuneFields) {
  Limited f;
  // A reference to the live state, so the checks after the apply read what the limiter left in the
  // radio.
  auto& tx = f.radio.state.tx;
  tx.mode = types::Mode::TUNE;
  tx.ptt = true;
  tx.tune_enabled = true;
  tx.original_mode = types::Mode::USB;
  tx.original_drive = 100;
  tx.drive = 26;
  types::TxState s = f.tx_state(50, 1);
  // tx_state copied the tuning values, so they are taken out one by one. The state now looks like
  // one from a sender that knows nothing of the running TUNE, and applying it field by field would
  // end the tune.
  s.mode = types::Mode::USB;
  s.ptt = false;
  s.tune_enabled = false;
  s.original_mode.reset();
  s.original_drive.reset();
  log::CaptureSink cap("tamrix_radio=warn");
  f.tx_at(0ms, s);
  EXPECT_EQ(tx.mode, types::Mode::TUNE);
  EXPECT_TRUE(tx.ptt);
  EXPECT_TRUE(tx.tune_enabled);
  EXPECT_EQ(tx.original_mode, std::optional{types::Mode::USB});
  // The requested 50 replaces the remembered 100, to be used when TUNE ends, while the drive in
  // use stays at 26.
  EXPECT_EQ(tx.original_drive, std::optional<std::uint8_t>{50});
  EXPECT_EQ(tx.drive, 26);
  EXPECT_TRUE(cap.contains("ApplyTxState: mode change (TUNE → USB) ignored — mode is a structural pipeline "
                           "transition; send SetTxMode."));
}

TEST(StateRateLimit, UnchangedOrOtherReceiverStatesSendNothing) {
  log::CaptureSink cap("tamrix_radio=warn");
  Limited f;
  // An exact repeat, and one that differs only in mode: no event, no window started.
  types::RxState same = f.radio.state.receivers[0];
  same.origin = ChangeOrigin{7, 1};
  f.rx_at(0ms, same);
  same.mode = types::Mode::AM;
  f.rx_at(10ms, same);
  EXPECT_EQ(cap.count("ApplyRxState[0]: mode change"), 1u);
  types::TxState tx_same = f.radio.state.tx;
  tx_same.origin = ChangeOrigin{7, 2};
  f.tx_at(20ms, tx_same);
  EXPECT_TRUE(f.drain().empty());

  // Receiver 1: stored only; it starts no window for receiver 0.
  types::RxState r1 = f.radio.state.receivers[1];
  r1.nb_enabled = !r1.nb_enabled;
  f.rx_at(30ms, r1, 1);
  EXPECT_EQ(f.radio.state.receivers[1].nb_enabled, r1.nb_enabled);
  EXPECT_TRUE(f.drain().empty());
  // The proof that no window was open: had one of the calls from 0 to 30 ms started one for
  // receiver 0, this state would be parked and no event would come out.
  f.rx_at(40ms, f.rx_state(-25, 3));
  EXPECT_EQ(of<ev::RxState>(f.drain()).size(), 1u);

  f.rx_at(50ms, f.rx_state(-25, 4), 5);
  EXPECT_EQ(cap.count("ApplyRxState: rx 5 out of range"), 1u);
  EXPECT_TRUE(f.drain().empty());
}

TEST(StateRateLimit, AnApplyOutsideTheWindowDropsTheParkedOne) {
  Limited f;
  f.tx_at(0ms, f.tx_state(10, 1));
  f.tx_at(500ms, f.tx_state(20, 2));
  f.tx_at(1500ms, f.tx_state(30, 3));  // applied at once
  EXPECT_FALSE(f.limiter.pending_tx_state().has_value());
  f.drain();
  // If the state from 500 ms were still parked, this tick would take the drive back from 30 to 20.
  f.tick_at(3000ms);
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(f.radio.state.tx.drive, 30);
}

// A newer state equal to what the radio holds (the sender went back on a change still held
// back) is the one that stays: the held one is not applied after it, unseen by its sender.
TEST(StateRateLimit, ANewerStateEqualToTheRadiosDropsTheParkedOne) {
  Limited f;
  f.rx_at(0ms, f.rx_state(-20, 1));
  f.tx_at(0ms, f.tx_state(10, 2));
  f.rx_at(300ms, f.rx_state(-30, 3));
  f.tx_at(300ms, f.tx_state(20, 4));
  f.drain();
  // The radio still holds -20 because -30 is only parked, so this state changes nothing. It must
  // clear the slot all the same; otherwise the tick at 1000 ms would bring in -30 after the sender
  // had withdrawn it.
  f.rx_at(600ms, f.rx_state(-20, 5));
  f.tx_at(600ms, f.tx_state(10, 6));
  EXPECT_FALSE(f.limiter.pending_rx_state().has_value());
  EXPECT_FALSE(f.limiter.pending_tx_state().has_value());
  f.tick_at(1000ms);
  f.tick_at(2000ms);
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(f.radio.state.receivers[0].agc_target_db, -20.0f);
  EXPECT_EQ(f.radio.state.tx.drive, 10);
}

}  // namespace
}  // namespace tamrix::radio
