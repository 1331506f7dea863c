// The traditional radio's main loop against the fake transceiver: the way out, the radio's own
// reports, stale poll results, polls while transmitting and the order of its sources.
#include <gtest/gtest.h>

#include "detail.hpp"
#include "run_harness.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using testing::kHang;
using testing::RunHarness;
using types::Mode;
namespace cmd = types::cmd;

// Keeps the order and the repeats of the calls, not the order of the wanted list. Comparing the
// result with an expected list therefore checks both sequence and number.
std::vector<std::string> only(const std::vector<std::string>& calls, std::initializer_list<const char*> wanted) {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    for (const char* w : wanted)
      if (c == w) out.push_back(c);
  return out;
}

// A link that ends by itself is said to the window in the operator's terms; a Stop says nothing.
TEST(TraditionalLoop, ClosedEventsEndTheRunWithKeyUpPttOffThenPowerOff) {
  struct Case {
    bool by_stop;
    std::optional<std::string> port;  // none: a network radio
    std::string told;                 // empty: no text
  };
  // A Stop with a serial port, then events closing by themselves with and without a port, because
  // the text names the port only when there is one.
  const Case cases[] = {
      {true, "/dev/ttyUSB3", ""},
      {false, "/dev/ttyUSB3", "Lost the CAT link to Icom IC-7300 on /dev/ttyUSB3: "},
      {false, std::nullopt, "Lost the network link to Icom IC-7300: "},
  };
  for (const Case& c : cases) {
    const bool by_stop = c.by_stop;
    SCOPED_TRACE(by_stop ? "Stop" : "events closed");
    devices::CatOpenParams params;
    params.serial_port = c.port;
    params.cw_key_line = cat::CwKeyLine::Dtr;
    params.power_off_disconnect = true;
    RunHarness h(cat::models::ic7300, params);
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    // The start releases the key line once as well. Waiting for that call keeps it from landing
    // after clear_calls, where it would look like part of the way out.
    ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_cw_key(dtr,false)") == 1; }));
    h.send(cmd::SetPtt{true});
    ASSERT_TRUE(h.wait_for<ev::Ptt>());
    // From here on the record holds no trace of the start or of the keying, only what follows.
    h.fake->clear_calls();
    if (by_stop) {
      EXPECT_TRUE(h.stop().ok());
    } else {
      h.fake->close_events();
      EXPECT_TRUE(h.finish().ok());
    }
    // Each step must come exactly once and in this order; the power goes last, after the
    // transmitter has been unkeyed.
    EXPECT_EQ(only(h.fake->calls(), {"set_cw_key(dtr,false)", "set_ptt(false)", "set_power(false)"}),
              (std::vector<std::string>{"set_cw_key(dtr,false)", "set_ptt(false)", "set_power(false)"}));
    EXPECT_FALSE(h.fake->ptt);
    std::vector<std::string> texts;
    for (const RadioEvent& e : h.drain())
      if (const auto* t = e.get_if<ev::StatusText>()) texts.push_back(t->text);
    if (c.told.empty()) {
      // The streamed front() is evaluated only when the expectation fails, and then there is a
      // text to show.
      EXPECT_TRUE(texts.empty()) << texts.front();
    } else {
      ASSERT_EQ(texts.size(), 1u);
      // Only the beginning is compared, as the reason for the loss follows the colon.
      EXPECT_TRUE(texts[0].starts_with(c.told)) << texts[0];
    }
  }
}

TEST(TraditionalLoop, StalePollResultsAreDropped) {
  auto fake = std::make_shared<testing::FakeTransceiver>();
  // No loop runs here: the results are handed straight to the accept functions with chosen start
  // times, so nothing depends on real timing.
  TraditionalRadio r = TraditionalRadio::create({}, fake);
  auto events = std::move(*r.events_rx);
  const auto now = std::chrono::steady_clock::now();
  r.rf_gain_set_at = now;
  // What counts is when the poll started. One started 1 ms before the console's change may carry
  // the old value, so it is dropped; one started at the very same instant, below, is accepted.
  detail::accept_level(r, PolledLevel{now - 1ms, 80}, true);
  EXPECT_FALSE(r.rf_gain_known) << "started before the console's change";
  detail::accept_level(r, PolledLevel{now, 80}, true);
  EXPECT_EQ(r.rf_gain, 80);
  detail::accept_level(r, PolledLevel{now + 1s, 80}, true);  // unchanged: silent
  // The last argument picks the level: true for RF gain, false for squelch.
  detail::accept_level(r, PolledLevel{now + 2s, 20}, false);
  EXPECT_EQ(r.squelch, 20);
  std::vector<std::string> names;
  while (auto e = events.try_recv()) names.push_back(testing::event_name(*e));
  // Four results give two events: the stale 80 and the repeated 80 leave no trace.
  EXPECT_EQ(names, (std::vector<std::string>{"RfGain", "Squelch"}));

  r.filter_set_at = now;
  // The width already known, so that a poll answering 2400 is no change.
  r.radio_filter_width = 2400;
  detail::accept_width(r, PolledWidth{now - 1ms, 500});
  detail::accept_width(r, PolledWidth{now + 1ms, 0});
  detail::accept_width(r, PolledWidth{now + 1ms, 2400});
  EXPECT_FALSE(events.try_recv()) << "stale, zero and unchanged widths are dropped";
  detail::accept_width(r, PolledWidth{now + 1ms, 1800});
  auto filter = events.try_recv();
  ASSERT_TRUE(filter && filter->is<ev::RxFilter>());
  // A width of 1800 becomes an upper edge of 1900, 100 Hz above the width, and the transmit filter
  // takes the same edge.
  EXPECT_EQ(filter->get_if<ev::RxFilter>()->high_hz, 1900);
  EXPECT_EQ(r.tx.filter_high, 1900);
  // No run took this radio through its way out, so the test marks the transmit owner as released
  // itself.
  if (r.transmit_owner) r.transmit_owner->set_released(true);
}

TEST(TraditionalLoop, AModeEchoIsSilentAndARealChangeIsFollowed) {
  RunHarness h(cat::models::ft991a);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  // The connect sends events of its own; passing TxState first keeps them from being taken for
  // answers to the command below.
  ASSERT_TRUE(h.wait_for<ev::TxState>());
  h.send(cmd::SetRxMode{0, Mode::DSB});  // sent as AM, reported back as AM
  auto own = h.wait_for<ev::RxMode>();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->mode, Mode::DSB);
  // Silence is proved by order rather than by waiting: if the echo were reported, the next RxMode
  // would not be LSB. The final AM shows that the echo is matched only until the mode really
  // changes.
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Am, false}});
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Lsb, false}});
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Am, false}});
  auto first = h.wait_for<ev::RxMode>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mode, Mode::LSB) << "the echo of AM produced nothing";
  auto second = h.wait_for<ev::RxMode>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mode, Mode::AM) << "after a change at the radio, AM is news again";
}

TEST(TraditionalLoop, ForcedDataModesShowAsTheirSidebands) {
  devices::CatOpenParams params;
  params.force_data_mode = true;
  RunHarness h(cat::models::ft991a, params);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  ASSERT_TRUE(h.wait_for<ev::TxState>()) << "the connect events are behind us";
  // The data flag is set on both reports, yet only the sideband is shown. LSB goes first because
  // the fake starts in USB, so each report is a change of sideband.
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Lsb, true}});
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Usb, true}});
  auto a = h.wait_for<ev::RxMode>();
  auto b = h.wait_for<ev::RxMode>();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mode, Mode::LSB);
  EXPECT_EQ(b->mode, Mode::USB);
}

TEST(TraditionalLoop, FrequencyAndPttReportsFollowTheFrontPanel) {
  RunHarness h(cat::models::ic7300);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  ASSERT_TRUE(h.wait_for<ev::TxState>());
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Frequency{3'700'000}});
  auto f = h.wait_for<ev::RxFrequency>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hz, 3'700'000u);
  // One report from the radio gives two events, the receiver's frequency and the VFO state; it
  // lands in VFO A, the one the fake has selected.
  auto v = h.wait_for<ev::VfoChanged>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->vfo.vfo_a_hz, 3'700'000u);
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Ptt{true}});
  auto p = h.wait_for<ev::Ptt>();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->on);
  EXPECT_TRUE(h.stop().ok());
  // The report never touched the fake's ptt field, which was false throughout, so only the call
  // record can show the unkeying.
  EXPECT_GE(h.fake->count("set_ptt(false)"), 1u) << "keyed at the radio, unkeyed on the way out";
}

TEST(TraditionalLoop, MainReceiverScopeLinesBecomeFramesWithAZeroMaximumReadAsOne) {
  devices::CatOpenParams params;
  params.cat_spectrum = true;
  RunHarness h(cat::models::ic7300, params);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  cat::ScopeLine line;
  line.amplitudes = {0, 1, 0};
  line.center_hz = 7'100'000;
  // 2^40 does not fit the frame's 32-bit span, which must then hold the largest value instead of a
  // truncated one.
  line.span_hz = std::uint64_t{1} << 40;
  // With the maximum read as 1, amplitude 1 is full scale at 0 dB and amplitude 0 falls to the
  // floor of -120 dB; dividing by the zero itself would give no usable bins.
  line.max_amplitude = 0;
  cat::ScopeLine sub = line;  // the sub receiver's sweep, of another band: not the panadapter's
  sub.receiver = 1;
  sub.center_hz = 14'074'000;
  // The sub receiver's line goes first, so a first frame centred on 7.1 MHz proves that it was
  // skipped.
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Scope{sub}});
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Scope{line}});
  line.amplitudes.clear();
  h.fake->send_event(cat::CatEvent{cat::CatEvent::Scope{line}});  // empty: no frame
  auto frame = h.spectrum.recv_for(testing::kJoin);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame.value().bins, (std::vector<float>{-120.0f, 0.0f, -120.0f}));
  EXPECT_EQ(frame.value().center_hz, 7'100'000u);
  EXPECT_EQ(frame.value().span_hz, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(h.stop().ok());
  // Checked after the stop, when nothing can add a frame any more: the empty line left none
  // either.
  EXPECT_FALSE(h.spectrum.try_recv().ok()) << "and no audio panadapter while the scope runs";
}

TEST(TraditionalLoop, NoValuePollsWhileTransmitting) {
  RunHarness h(cat::models::ft991a);  // polls frequency, RF gain, squelch and the filter
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  // Three reads show a repeating poll, where a single one might belong to the connect.
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_frequency") >= 3; }))
      << "the frequency is polled while receiving";
  h.send(cmd::SetPtt{true});
  ASSERT_TRUE(h.wait_for<ev::Ptt>());
  // Polls started before keying have had time to make their read.
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_meter(1)") >= 2; }));
  // Clearing only now keeps reads that were under way at the moment of keying from counting as
  // violations.
  h.fake->clear_calls();
  // The meter reads serve as the clock: four more of them show that the loop kept polling for a
  // while, so the missing reads below mean something.
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_meter(1)") >= 4; }))
      << "the transmit meters are read meanwhile";
  for (const std::string& c : h.fake->calls()) {
    // These reads are recorded without arguments, so the bare name matches every one of them.
    EXPECT_NE(c, "read_frequency");
    EXPECT_NE(c, "read_level");
    EXPECT_NE(c, "read_filter_bw_hz");
  }
}

TEST(TraditionalLoop, IqModeCheckRealignsWhileReceivingOnlyAndGivesUpAtItsCap) {
  log::CaptureSink cap("tamrix_radio=info");
  RunHarness h(cat::models::qmx);  // has an IQ mode
  // The timings are shortened before start: a check every 20 ms, and 100 ms as the longest wait
  // for an answer.
  h.radio->timing.iq_check_period = 20ms;
  h.radio->timing.poll_timeout = 100ms;
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  ASSERT_TRUE(h.wait_for<ev::TxState>());
  h.fake->clear_calls();
  // Changed under the fake's lock, since the loop may be reading the field. The re-push then sets
  // it back to false by itself.
  h.fake->with_state([&] { h.fake->iq_mode = true; });  // switched on at the radio
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_iq_mode(false)") >= 1; }));
  EXPECT_TRUE(cap.contains("TraditionalRadio: IQ mode diverged (radio=true, app wants false) — re-pushing"));

  h.send(cmd::SetPtt{true});
  ASSERT_TRUE(h.wait_for<ev::Ptt>());
  // A check that began before keying gets time to finish, so it cannot show up after the record is
  // cleared.
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_meter(1)") >= 2; }));
  h.fake->clear_calls();
  h.fake->with_state([&] { h.fake->iq_mode = true; });
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_meter(1)") >= 3; }))
      << "many check periods pass while keyed";
  EXPECT_EQ(h.fake->count("read_iq_mode"), 0u) << "no IQ-mode check while transmitting";

  // A radio that never answers holds the loop for the cap only, silently.
  h.fake->set_latency("read_iq_mode", kHang);
  h.send(cmd::SetPtt{false});
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_iq_mode") >= 2; }))
      << "the hanging check was abandoned and the next one started";
  // A command that still reaches the radio shows that the hanging checks do not block the loop for
  // good.
  h.send(cmd::SetRxFrequency{0, 7'002'000});
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_frequency(7002000)") == 1; }));
}

TEST(TraditionalLoop, LaggedCatEventsAreLoggedAndTheLoopGoesOn) {
  log::CaptureSink cap("tamrix_radio=warn");
  RunHarness h(cat::models::ic7300);  // reports its frequency: no frequency poll in between
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  ASSERT_TRUE(h.wait_for<ev::TxState>());
  h.fake->set_latency("set_frequency", 300ms);  // holds the loop while the reports pile up
  h.send(cmd::SetRxFrequency{0, 7'001'000});
  // The fake records a call before it sleeps, so this count means the loop is now inside the 300
  // ms wait and reads no events.
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_frequency(7001000)") == 1; }));
  // Six more than the channel holds, so the six oldest are lost and the log must name exactly six.
  const std::uint64_t reports = cat::kCatEventCapacity + 6;
  for (std::uint64_t i = 1; i <= reports; ++i) h.fake->send_event(cat::CatEvent{cat::CatEvent::Frequency{3'500'000 + i}});
  std::optional<ev::RxFrequency> f;
  // Passes over the older reports that survived until the newest arrives; an empty result from
  // wait_for ends the loop too and fails the assertion below.
  do {
    f = h.wait_for<ev::RxFrequency>();
  } while (f && f->hz != 3'500'000 + reports);
  ASSERT_TRUE(f) << "the newest report is still followed";
  EXPECT_TRUE(cap.contains("TraditionalRadio: lagged 6 CAT events"));
  EXPECT_TRUE(h.stop().ok());
}

TEST(TraditionalLoop, OnePollInFlightPerKind) {
  RunHarness h(cat::models::ft991a);
  // Far longer than the test, so the hanging poll is not given up and replaced while the reads are
  // counted.
  h.radio->timing.poll_timeout = 20s;
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  h.fake->set_latency("read_frequency", kHang);  // from now on a frequency poll never answers
  h.fake->clear_calls();
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_level") >= 4; }))
      << "other polls go on";
  // Can be 0 as well: the hanging poll may have been recorded between set_latency and clear_calls,
  // which then removed it.
  const std::size_t hanging = h.fake->count("read_frequency");
  EXPECT_LE(hanging, 1u) << "one poll hangs, none is stacked on it";
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_level") >= 8; }));
  // Four more level reads have gone by and the number is unchanged, so no later round started a
  // second frequency poll.
  EXPECT_EQ(h.fake->count("read_frequency"), hanging);
}

TEST(TraditionalLoop, ACommandIsServedBeforeADueAudioStep) {
  RunHarness h(cat::models::ic7300);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  // A one-shot clip of one sample: the audio step right after keying ends it and unkeys.
  h.send(cmd::LoadTxLoopBuffer{{0.1f}, 48'000});
  ASSERT_TRUE(h.wait_for<ev::TxLoopStatus>());
  h.fake->set_latency("set_frequency", 200ms);  // holds the loop while the rest queues up
  h.send(cmd::SetRxFrequency{0, 7'001'000});
  // The loop is now held in set_frequency, so the two commands below are both queued before it
  // looks at its sources again.
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_frequency(7001000)") == 1; }));
  h.send(cmd::TxLoopPlayStart{true, false});
  h.send(cmd::SetTxDrive{10});
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_ptt(false)") >= 1; }));
  // The level must fall between keying and unkeying. If the due audio step went first, the clip
  // would end and set_ptt(false) would come before it. A drive of 10 out of 255 is 0.0392.
  EXPECT_EQ(only(h.fake->calls(), {"set_ptt(true)", "set_level(3,0.0392)", "set_ptt(false)"}),
            (std::vector<std::string>{"set_ptt(true)", "set_level(3,0.0392)", "set_ptt(false)"}));
}

// Commands that queued up while the radio was busy answering the CAT port are reported once
// they are all served: a report made mid-burst told the window of a state older than what it had
// sent since.
TEST(TraditionalLoop, QueuedCommandsAreReportedOnceTheQueueIsServed) {
  RunHarness h(cat::models::ft991a);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  ASSERT_TRUE(h.wait_for<ev::TxState>());
  h.fake->set_latency("set_frequency", 300ms);  // holds the loop while the rest queues up
  h.send(cmd::SetRxFrequency{0, 7'001'000});
  ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_frequency(7001000)") == 1; }));
  (void)h.drain();
  // The two mic gains mark the ends of the burst: a report made too early would carry 1.0, and the
  // final one carries 3.0.
  h.send(cmd::SetMicGain{1.0});
  h.send(cmd::SetVoxEnabled{true});
  types::RxState agc = default_rx_state();
  agc.agc_target_db = -20.0f;
  h.send(cmd::ApplyRxState{0, agc});
  h.send(cmd::SetMicGain{3.0});
  std::vector<types::TxState> tx;
  std::vector<types::RxState> rx;
  while (tx.empty() || tx.back().mic_gain_db != 3.0) {
    std::vector<RadioEvent> seen;
    // The events passed over on the way to TxState are collected in seen, so receiver reports that
    // came earlier are counted as well.
    auto t = h.wait_for<ev::TxState>(&seen);
    ASSERT_TRUE(t) << "the burst was never reported";
    tx.push_back(t->state);
    for (const auto& e : seen)
      if (const auto* r = e.get_if<ev::RxState>()) rx.push_back(r->state);
  }
  // The loop above stops at the first state with 3.0, so a second entry could only be an earlier
  // report from the middle of the burst.
  ASSERT_EQ(tx.size(), 1u) << "reported mid-burst, mic gain " << tx.front().mic_gain_db;
  EXPECT_TRUE(tx[0].vox_enabled);
  EXPECT_FALSE(tx[0].origin);
  ASSERT_EQ(rx.size(), 1u) << "reported mid-burst";
  EXPECT_EQ(rx[0].agc_target_db, -20.0f);
}

TEST(TraditionalLoop, ResyncAnnouncesStatesWithTheCommandsOrigin) {
  RunHarness h(cat::models::ft991a);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  ASSERT_TRUE(h.wait_for<ev::TxState>());
  types::RxState rx = default_rx_state();
  rx.origin = types::ChangeOrigin{7, 42};
  h.send(cmd::ApplyRxState{0, rx});
  auto state = h.wait_for<ev::RxState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->origin);
  // The origin comes back unchanged, so whoever sent the command can recognise its own change.
  EXPECT_EQ(*state->origin, (types::ChangeOrigin{7, 42}));
  h.send(cmd::SetMicGain{6});
  auto tx = h.wait_for<ev::TxState>();
  ASSERT_TRUE(tx);
  // The mic gain command carries no origin, and the one from the receiver command before it must
  // not stick to this report.
  EXPECT_FALSE(tx->state.origin);
  EXPECT_EQ(tx->state.mic_gain_db, 6);
}

// Polls that go unanswered past the silence limit tell the window once that the radio does not
// answer, and an answer tells it once that it does again; polls the radio refuses, or only one kind
// unanswered while the others are answered, are no silence. The run goes on throughout.
TEST(TraditionalLoop, UnansweredPollsAreToldOnceAsSilenceAndAnAnswerEndsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    cat::CatError error;
    bool silent;
  };
  const std::vector<std::string> every_poll{"read_smeter", "read_frequency", "read_level", "read_filter_bw_hz"};
  // A refusal is still an answer from the radio, so only timeouts count, and only when no other
  // kind of poll is being answered.
  const Case cases[] = {
      {"every poll times out", every_poll, cat::CatError::timeout(), true},
      {"every poll refused", every_poll, cat::CatError::nak(), false},
      {"only the S-meter times out", {"read_smeter"}, cat::CatError::timeout(), false},
  };
  const std::string silent = "The Yaesu FT-991A does not answer over the network: is it switched on?";
  const std::string back = "The Yaesu FT-991A answers again";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h(cat::models::ft991a);
    h.radio->timing.silence_limit = 200ms;
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    std::vector<std::string> texts;
    std::optional<double> meter_dbm;  // the last reading after the silence was told
    // Adds to texts across calls, so the counts below cover the whole run. Events are taken in
    // order, and a meter reading counts only while the silence text is the latest one.
    auto take = [&] {
      for (const RadioEvent& e : h.drain()) {
        if (const auto* t = e.get_if<ev::StatusText>()) texts.push_back(t->text);
        if (const auto* m = e.get_if<ev::RxMeter>(); m && !texts.empty() && texts.back() == silent)
          meter_dbm = m->dbm;
      }
    };
    take();
    for (const std::string& op : c.ops) h.fake->fail(op, c.error);
    // Well past the limit: the meters are polled every 200 ms.
    const std::size_t from = h.fake->count("read_smeter");
    // Failed reads are recorded too, so the count keeps growing. Six polls at 200 ms take about
    // 1.2 s, six times the silence limit.
    ASSERT_TRUE(testing::eventually([&] { return h.fake->count("read_smeter") >= from + 6; }));
    take();
    // Exactly one even though the silence lasts for several limits: it is told when it begins, not
    // at every poll.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), silent), c.silent ? 1 : 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), back), 0);
    // An empty optional is unequal to the number, so this also fails when no reading followed the
    // silence text.
    if (c.silent) EXPECT_EQ(meter_dbm, -127.0) << "the S-meter kept the silent rig's last reading";
    EXPECT_FALSE(h.handle.is_finished());
    if (c.silent) {
      for (const std::string& op : c.ops) h.fake->succeed(op);
      // Each try drains the new events into texts, so the answer is found whenever it arrives.
      ASSERT_TRUE(testing::eventually([&] {
        take();
        return std::count(texts.begin(), texts.end(), back) == 1;
      }));
      EXPECT_EQ(std::count(texts.begin(), texts.end(), silent), 1);
      EXPECT_EQ(texts.back(), back);
    }
    EXPECT_TRUE(h.stop().ok());
  }
}

}  // namespace
}  // namespace tamrix::radio
