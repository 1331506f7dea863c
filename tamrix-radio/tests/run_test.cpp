// The run loop against a scripted link: what it announces at each connection, how it notices a
// loss and gets the radio back, how it ends, and that nothing leaves the transmitter keyed.
#include "tamrix/radio/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fake_link.hpp"
#include "fake_playback.hpp"
#include "non_finite_cases.hpp"
#include "run/loop.hpp"
#include "state_fixture.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeLink;
using Cmd = protocol::Protocol1Command;
namespace cmd = types::cmd;

// Collects the radio's events in arrival order and keeps them, so counts and positions refer to
// the whole history since the radio was made and not to what came after the last wait. A test that
// waits for a second event of a kind therefore asks for a count of 2.
class EventLog {
 public:
  explicit EventLog(runtime::Receiver<RadioEvent> rx) : rx_(std::move(rx)) {}

  using Pred = std::function<bool(const std::vector<RadioEvent>&)>;
  // The predicate is tried before anything is received, so a condition already met returns at
  // once. Events are taken one at a time and reception stops as soon as it holds; later ones stay
  // in the channel. A predicate that is never true turns this into a drain lasting for the
  // timeout.
  bool wait(const Pred& done, std::chrono::steady_clock::duration timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(all)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      auto e = rx_.recv_for(deadline - now);
      // A failed receive means the time is up or the channel has ended; the events gathered so far
      // decide the result.
      if (!e) return done(all);
      all.push_back(std::move(e).value());
    }
    return true;
  }
  template <class E>
  bool wait_count(std::size_t n, std::chrono::steady_clock::duration timeout = 30s) {
    return wait([&](const auto& v) { return count<E>(v) >= n; }, timeout);
  }
  template <class E>
  static std::size_t count(const std::vector<RadioEvent>& v) {
    std::size_t n = 0;
    for (const auto& e : v) n += e.is<E>();
    return n;
  }
  template <class E>
  std::size_t count() const {
    return count<E>(all);
  }
  // Position of the n-th event of kind E (0-based), or npos.
  template <class E>
  std::size_t index_of(std::size_t n = 0) const {
    // The countdown sits behind the kind check, so n drops just for matching events: with n = 1
    // the first match is passed over and the second returned.
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].is<E>() && n-- == 0) return i;
    return std::string::npos;
  }

  // Grows with each wait, so pointers and references from get_if into it may dangle after the next
  // one.
  std::vector<RadioEvent> all;

 private:
  runtime::Receiver<RadioEvent> rx_;
};

// Stands in for starting a device and reports failure as a string, so the run goes on without
// sound. Being a plain function, the coroutine captures nothing that could go out of scope before
// it runs.
runtime::Task<PlaybackStart> no_sound_card() { co_return PlaybackStart{std::string("no sound card in this test")}; }

runtime::Task<MicStart> no_microphone() { co_return MicStart{std::string("no microphone in this test")}; }

RunOptions fast_options() {
  RunOptions o;
  // The backoff is counted in this unit: with 1 ms a wait announced as 2 s really takes 2 ms. The
  // events and log lines still carry the numbers in seconds, so tests can check the real schedule.
  o.timing.backoff_unit = 1ms;
  o.start_playback = [](std::optional<std::string>, std::shared_ptr<audio::Sidetone>) { return no_sound_card(); };
  o.start_mic = [](std::optional<std::string>) { return no_microphone(); };
  return o;
}

protocol::DiscoveredDevice device_of(protocol::HpsdrBoard board) {
  protocol::DiscoveredDevice d = test::hermes(2);
  d.board = board;
  return d;
}

// One received item of 63 samples. Feeding it makes the radio count as heard, which decides how
// the loop treats the next loss of that connection.
std::vector<protocol::Iq> iq_block() { return std::vector<protocol::Iq>(63, protocol::Iq{0.01, 0.0}); }

template <class T>
std::size_t count_of(const std::vector<Cmd>& v) {
  std::size_t n = 0;
  for (const auto& c : v) n += std::holds_alternative<T>(c.v);
  return n;
}

// Runs the real loop on its own runtime against a FakeLink. The test and the link share link_,
// guarded by its mutex: the test scripts outcomes there and finds the connections the loop has
// opened. Tests that preset the radio's state call make, change it and then start; the others let
// start build a default radio.
class RunFixture : public ::testing::Test {
 protected:
  void make(protocol::HpsdrBoard board = protocol::HpsdrBoard::Hermes) {
    radio_.emplace(std::move(Radio::create(device_of(board))).value());
    events_.emplace(std::move(radio_->take_event_rx()).value());
    radio_->link = std::make_unique<FakeLink>(link_);
  }
  void start(RunOptions o = fast_options()) {
    if (!radio_) make();
    // The task works on radio_ by reference, so the radio must not be reset or replaced until the
    // run has ended.
    task_ = rt_.handle().spawn(radio_->run(std::move(o)));
  }
  Result<void, RadioError> finish(std::chrono::steady_clock::duration timeout = 30s) {
    // The join is bounded so that a hanging loop fails the test and does not block the suite.
    auto r = task_.join_for(timeout);
    EXPECT_TRUE(r.ok()) << "the run did not end";
    if (!r.ok()) return Err{RadioError::other("did not end")};
    return std::move(r).value();
  }
  void stop() { ASSERT_TRUE(radio_->command_tx.try_send(types::RadioCommand{cmd::Stop{}}).ok()); }
  void send(types::RadioCommand c) { ASSERT_TRUE(radio_->command_tx.try_send(std::move(c)).ok()); }

  // Waits for the i-th connection, counted from 0 over the life of link_, and returns null if it
  // never comes. It takes the link's mutex, so calling it while holding that mutex would deadlock.
  std::shared_ptr<FakeConnection> connection(std::size_t i, std::chrono::steady_clock::duration timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard l(link_->m);
        if (link_->connections.size() > i) return link_->connections[i];
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::size_t connect_calls() {
    std::lock_guard l(link_->m);
    return link_->connect_calls.size();
  }
  // Outcomes are appended and used up one per connect, the first connect included. With nothing
  // left in the script a connect succeeds, which is why many tests script a single false to force
  // one backoff.
  void script(std::initializer_list<bool> outcomes) {
    std::lock_guard l(link_->m);
    link_->connect_script.insert(link_->connect_script.end(), outcomes);
  }
  void answer_rediscovery(std::optional<protocol::DiscoveredDevice> d) {
    std::lock_guard l(link_->m);
    link_->rediscover_answer = std::move(d);
  }
  // Waits until the link task of connection i has seen a command of kind T.
  template <class T>
  bool link_saw(std::size_t i, std::size_t n = 1) {
    // Polls for up to about 30 s. n counts the commands of that kind since the connection opened,
    // so waiting for a second PTT change takes n = 2.
    auto c = connection(i);
    for (int k = 0; c && k < 30'000; ++k) {
      if (count_of<T>(c->sent()) >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  void TearDown() override {
    // Several tests end with the loop still running or waiting to reconnect. It is stopped through
    // the safety lane, which works with a full command queue too, and joined before the radio it
    // uses is destroyed.
    if (task_.valid() && !task_.is_finished()) {
      radio_->safety->request_stop();
      (void)task_.join_for(30s);
    }
  }

  // Declared first and so destroyed last, after the task handle, the event log and the radio that
  // depend on it.
  runtime::Runtime rt_ = std::move(runtime::Runtime::create()).value();
  std::shared_ptr<FakeLink::Shared> link_ = std::make_shared<FakeLink::Shared>();
  std::optional<Radio> radio_;
  std::optional<EventLog> events_;
  runtime::TaskHandle<Result<void, RadioError>> task_;
};

TEST_F(RunFixture, FirstConnectionAnnouncesTheRadioThenEveryReceiver) {
  struct Case {
    protocol::HpsdrBoard board;
    bool lna;
  };
  for (const Case c : {Case{protocol::HpsdrBoard::HermesLite, true}, Case{protocol::HpsdrBoard::Hermes, false}}) {
    // A fresh shared link starts the connection numbering at 0 again for the second board.
    link_ = std::make_shared<FakeLink::Shared>();
    make(c.board);
    radio_->state.receivers[0].squelch_level = 0.345;
    start();
    // VfoChanged closes the announcement, so by the time it arrives the log holds the complete
    // sequence.
    ASSERT_TRUE(events_->wait_count<ev::VfoChanged>(1));
    const auto& e = events_->all;
    std::vector<std::size_t> kinds;
    for (const auto& x : e) kinds.push_back(x.index());
    const std::size_t rxs = radio_->state.receivers.size();
    // These are positions in the event variant, so inserting an alternative there shifts them. 0
    // is Connected, 28 Capabilities, 6 SquelchLevel and 16 VfoChanged; 5 is sent for the board
    // with the LNA alone, and 7, 8, 9 repeat for each receiver.
    std::vector<std::size_t> want = {0, 28, 30};
    if (c.lna) want.push_back(5);
    want.push_back(6);
    for (std::size_t i = 0; i < rxs; ++i) want.insert(want.end(), {7, 8, 9});
    want.push_back(16);
    EXPECT_EQ(kinds, want) << c.board.label();

    const auto* caps = e[1].get_if<ev::Capabilities>();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->caps.mode_mask, 0xDFFF);  // 48 kHz: no wide FM
    EXPECT_EQ(caps->caps.lna_gain_min_db, c.lna ? -12 : 0);
    EXPECT_EQ(caps->caps.lna_gain_max_db, c.lna ? 48 : 0);
    const std::array<bool, 12> flags{true, true, true, true, true, false, c.lna, !c.lna, true, true, true, false};
    EXPECT_EQ(caps->caps.flags.in_record_order(), flags);
    // The LNA event comes before the squelch level and moves it from position 3 to 4.
    const auto* sq = events_->all[c.lna ? 4 : 3].get_if<ev::SquelchLevel>();
    ASSERT_TRUE(sq);
    EXPECT_EQ(sq->percent, 35);  // 34.5 rounded half away from zero
    EXPECT_EQ(e[0].get_if<ev::Connected>()->device, radio_->device);

    stop();
    auto r = finish();
    EXPECT_TRUE(r.ok());
    ASSERT_TRUE(events_->wait_count<ev::Disconnected>(1));
    EXPECT_FALSE(radio_->has_connected);
    task_ = {};
    radio_.reset();
    events_.reset();
  }
}

TEST_F(RunFixture, WideFmIsOfferedOnlyToTheFullProfileFromTwoHundredKilohertz) {
  const auto full = types::DspProfile::full();
  const auto lite = types::DspProfile(types::dsp_profile::LiteUsdx{});
  // 0xFFFF and 0xDFFF differ in one bit, the one for wide FM. The cases bracket the threshold: 192
  // kHz has it and 96 kHz does not, while the lite profile goes without even at 384 kHz.
  EXPECT_EQ(build_capabilities(full, 192'000, protocol::HpsdrBoard::Hermes).mode_mask, 0xFFFF);
  EXPECT_EQ(build_capabilities(full, 96'000, protocol::HpsdrBoard::Hermes).mode_mask, 0xDFFF);
  EXPECT_EQ(build_capabilities(lite, 384'000, protocol::HpsdrBoard::Hermes).mode_mask, 0xDFFF);
  EXPECT_FALSE(build_capabilities(lite, 384'000, protocol::HpsdrBoard::Hermes).flags.has_dual_watch);
}

TEST_F(RunFixture, AFirstConnectionThatFailsEndsTheRunWithItsError) {
  log::CaptureSink cap("tamrix_radio=debug");
  make();
  // A failure on the very first connect is final: there was no working radio to get back, so no
  // retry and no Disconnected follow.
  script({false});
  start();
  auto r = finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "protocol: IO error: network unreachable");
  EXPECT_EQ(cap.count("Failed to connect: protocol: IO error: network unreachable"), 1u);
  EXPECT_EQ(connect_calls(), 1u);
  // Drains the channel for 50 ms so that the zero counts below cover events still queued.
  events_->wait([](const auto&) { return false; }, 50ms);
  EXPECT_EQ(events_->count<ev::Reconnecting>(), 0u);
  EXPECT_EQ(events_->count<ev::Disconnected>(), 0u);
  EXPECT_FALSE(cap.contains("Radio run loop ended"));
}

TEST_F(RunFixture, ALostLinkIsRetriedAtOnceThenWithDoublingWaitsAndRediscovery) {
  log::CaptureSink cap("tamrix_radio=debug");
  start();
  auto first = connection(0);
  ASSERT_TRUE(first);
  // The radio must have been heard before the link goes. A connection lost in silence would start
  // the backoff without the immediate attempt, and the script below would be off by one.
  ASSERT_TRUE(first->feed(iq_block()));
  ASSERT_TRUE(events_->wait_count<ev::VfoChanged>(1));
  // Answer and script are set before the link ends, because the loop makes its immediate attempt
  // as soon as it notices the loss.
  answer_rediscovery(radio_->device);
  script({false, false, false, false, false, false, false, true});  // immediate + 6 backoff attempts fail
  first->end();

  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(7));
  std::vector<std::pair<std::uint32_t, double>> got;
  for (const auto& e : events_->all)
    if (auto* r = e.get_if<ev::Reconnecting>()) got.emplace_back(r->attempt, r->wait_s);
  // The wait doubles from 2 and is capped: attempt 5 would be 32 and becomes 30, as do the later
  // ones. At 1 ms per unit the whole schedule takes about 120 ms.
  const std::vector<std::pair<std::uint32_t, double>> want = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {7, 30}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(cap.count("IQ channel closed (connection lost)"), 1u);
  EXPECT_EQ(cap.count("Connection lost, will attempt to reconnect"), 1u);
  EXPECT_EQ(cap.count("Failed to connect: "), 1u);  // the immediate attempt
  EXPECT_GE(cap.count("Reconnect failed: "), 6u);
  EXPECT_TRUE(cap.contains("Reconnecting attempt 1 (backoff 2s)"));
  EXPECT_TRUE(cap.contains("Reconnecting attempt 5 (backoff 30s)"));
  {
    std::lock_guard l(link_->m);
    EXPECT_GE(link_->rediscover_calls.size(), 6u);  // one before each backoff attempt
  }

  // The eighth connect succeeds: announced as a reconnection once the radio is heard.
  auto again = connection(1);
  ASSERT_TRUE(again);
  // The link is open but no block has come from it yet, so the window has not been told.
  EXPECT_EQ(events_->count<ev::Reconnected>(), 0u);
  ASSERT_TRUE(again->feed(iq_block()));
  ASSERT_TRUE(events_->wait_count<ev::VfoChanged>(2));
  EXPECT_EQ(events_->count<ev::Reconnected>(), 1u);
  EXPECT_EQ(events_->count<ev::Connected>(), 1u);
  EXPECT_EQ(events_->count<ev::Capabilities>(), 1u);
  EXPECT_EQ(events_->count<ev::SampleRates>(), 1u);
  // The index is 0-based, so 2 is the third RxFrequency. With two receivers the first two belong
  // to the first announcement and this one opens the second.
  EXPECT_LT(events_->index_of<ev::Reconnected>(), events_->index_of<ev::RxFrequency>(2));
  EXPECT_EQ(events_->count<ev::RxMode>(), 2 * radio_->state.receivers.size());

  // A reconnection resets the wait: the next loss starts over at 2 s.
  script({false});
  const std::size_t before = events_->count<ev::Reconnecting>();
  again->end();
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(before + 1));
  const auto* next = events_->all[events_->index_of<ev::Reconnecting>(before)].get_if<ev::Reconnecting>();
  EXPECT_EQ(next->attempt, 1u);
  EXPECT_EQ(next->wait_s, 2.0);
}

TEST_F(RunFixture, RediscoveryFindsTheRadioAtANewAddress) {
  start();
  auto first = connection(0);
  ASSERT_TRUE(first && first->feed(iq_block()));
  protocol::DiscoveredDevice moved = radio_->device;
  moved.addr = protocol::SocketAddr::v4(127, 0, 0, 77, 1024);
  answer_rediscovery(std::nullopt);  // nobody answers at the old address: nothing is connected
  first->end();
  // Two announced waits mean that at least one search has gone by without an answer, and the loop
  // has kept trying.
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(2));
  answer_rediscovery(moved);
  auto back = connection(1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device.addr, moved.addr);
  ASSERT_TRUE(back->feed(iq_block()));
  ASSERT_TRUE(events_->wait_count<ev::Reconnected>(1));
  stop();
  EXPECT_TRUE(finish().ok());
  // The record itself takes over the new address, so later connects go there too.
  EXPECT_EQ(radio_->device.addr, moved.addr);
}

// After a loss the rediscovery's answer is what makes the immediate attempt worth a connection:
// without one the backoff starts at once. A link that answers no discovery (USB) connects at once.
TEST_F(RunFixture, TheImmediateAttemptConnectsOnlyWhatAnswersDiscovery) {
  log::CaptureSink cap("tamrix_radio=debug");
  start();
  auto first = connection(0);
  ASSERT_TRUE(first && first->feed(iq_block()));
  first->end();
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(1));
  // Still the first connect alone: the search came back empty, so no connection was attempted
  // before the wait.
  EXPECT_EQ(connect_calls(), 1u);
  EXPECT_TRUE(cap.contains("Device not found during re-discovery"));
  answer_rediscovery(radio_->device);
  ASSERT_TRUE(connection(1));
  stop();
  EXPECT_TRUE(finish().ok());

  link_ = std::make_shared<FakeLink::Shared>();
  // For such a link the loop skips the search entirely, as the empty list of rediscovery calls
  // below shows.
  link_->answers_discovery = false;
  make();
  start();
  auto usb = connection(0);
  ASSERT_TRUE(usb && usb->feed(iq_block()));
  usb->end();
  ASSERT_TRUE(connection(1)) << "connected again at once";
  {
    std::lock_guard l(link_->m);
    EXPECT_TRUE(link_->rediscover_calls.empty());
  }
  EXPECT_EQ(events_->count<ev::Reconnecting>(), 0u);
  stop();
  EXPECT_TRUE(finish().ok());
}

TEST_F(RunFixture, ASilentRadioDrivesTheBackoffAndIsNeverAnnouncedAsReconnected) {
  log::CaptureSink cap("tamrix_radio=debug");
  start();
  auto c0 = connection(0);
  ASSERT_TRUE(c0 && c0->feed(iq_block()));
  answer_rediscovery(radio_->device);
  // Every connect succeeds, but the radio answers nothing.
  auto lose_silently = [&](std::size_t i) {
    auto c = connection(i);
    ASSERT_TRUE(c);
    c->end();
  };
  c0->end();
  lose_silently(1);  // the immediate attempt
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(1));
  lose_silently(2);
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(2));
  lose_silently(3);
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(3));
  std::vector<std::pair<std::uint32_t, double>> got;
  for (const auto& e : events_->all)
    if (auto* r = e.get_if<ev::Reconnecting>()) got.emplace_back(r->attempt, r->wait_s);
  // A connect that succeeds does not reset the schedule; the waits keep doubling until a block
  // arrives.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, double>>{{1, 2}, {2, 4}, {3, 8}}));
  EXPECT_EQ(events_->count<ev::Reconnected>(), 0u);
  EXPECT_EQ(cap.count("the radio sent nothing since the link was connected"), 3u);

  // A radio that answers again is reconnected, and its next loss is retried at once.
  auto c4 = connection(4);
  ASSERT_TRUE(c4);
  {
    std::lock_guard l(link_->m);
    EXPECT_EQ(link_->rediscover_calls.size(), 4u);  // one before the immediate attempt and each later one
  }
  ASSERT_TRUE(c4->feed(iq_block()));
  ASSERT_TRUE(events_->wait_count<ev::Reconnected>(1));
  c4->end();
  // The immediate attempt is back after a connection that was heard. The count of 3 at the end
  // shows that this loss announced no wait.
  ASSERT_TRUE(connection(5));
  stop();
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(events_->count<ev::Reconnecting>(), 3u);
}

TEST_F(RunFixture, StopEndsTheRunWithDisconnectedEvenWhenTheLinkTaskHangsOn) {
  // The fake link task ignores the stop, so the loop has to give up waiting for it. The wait is
  // about 2 s, and the check below allows 100 ms of slack.
  link_->ignore_stop = true;
  start();
  auto c = connection(0);
  ASSERT_TRUE(events_->wait_count<ev::VfoChanged>(1));
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_TRUE(finish().ok());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);  // the bounded wait for the link task
  ASSERT_TRUE(events_->wait_count<ev::Disconnected>(1));
  // Stop from the command and Stop from the end of the loop.
  EXPECT_EQ(count_of<Cmd::Stop>(c->sent()), 2u);
  // Releases the link task that is still holding on.
  c->end();
}

TEST_F(RunFixture, StopDuringTheBackoffWaitEndsAtOnceAndCommandsMeanwhileApply) {
  RunOptions o = fast_options();
  o.timing.backoff_unit = 1s;  // the first wait is 2 s
  start(o);
  auto c = connection(0);
  ASSERT_TRUE(c && c->feed(iq_block()));
  answer_rediscovery(radio_->device);
  // The immediate attempt fails, which puts the loop into the 2 s wait that Stop has to interrupt.
  script({false});
  c->end();
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(1));
  send(types::RadioCommand{cmd::SetVolume{0.25}});
  stop();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(finish().ok());
  // Less than the 2 s wait, so the run cannot have sat it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(radio_->volume, 0.25);
  ASSERT_TRUE(events_->wait_count<ev::Disconnected>(1));
  // The first connect and the failed immediate attempt.
  EXPECT_EQ(connect_calls(), 2u);  // nothing after the wait began
}

TEST_F(RunFixture, ACommandDuringTheWaitDoesNotMoveItsEnd) {
  RunOptions o = fast_options();
  o.timing.backoff_unit = 100ms;  // a 200 ms wait
  start(o);
  auto c = connection(0);
  ASSERT_TRUE(c && c->feed(iq_block()));
  answer_rediscovery(radio_->device);
  script({false});
  c->end();
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(1));
  for (int i = 0; i < 5; ++i) send(types::RadioCommand{cmd::SetVolume{0.1 * i}});
  // The wait still ends: the next attempt connects.
  ASSERT_TRUE(connection(1));
  stop();
  EXPECT_TRUE(finish().ok());
  EXPECT_DOUBLE_EQ(radio_->volume, 0.4);
}

// Commands that queued up while the loop was busy between two reconnect attempts are reported
// once they are all served: a report made mid-burst would tell the window of a state older than
// what it has since sent, and the window would take it as the radio's.
TEST_F(RunFixture, CommandsQueuedWhileWaitingToReconnectAreReportedOnceServed) {
  make();
  const types::TxState initial = radio_->state.tx;
  // The burst below changes exactly these two values. If they started out at the final ones, its
  // reports could not be told from those sent at connection.
  ASSERT_FALSE(initial.vox_enabled);
  ASSERT_NE(initial.mic_gain_db, 3.0);
  RunOptions o = fast_options();
  o.timing.backoff_unit = 50ms;  // 100 ms waits
  start(o);
  auto c = connection(0);
  ASSERT_TRUE(c && c->feed(iq_block()));
  answer_rediscovery(radio_->device);
  script({false, false, false});
  c->end();
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(1));
  {
    // The loop's next search for the radio waits on the fake link while the burst queues.
    std::unique_lock busy(link_->m);
    // Three times the 100 ms wait, so the loop has left it and is stuck at the fake link when the
    // burst arrives.
    std::this_thread::sleep_for(300ms);
    for (const double gain : {1.0, 2.0}) send(types::RadioCommand{cmd::SetMicGain{gain}});
    send(types::RadioCommand{cmd::SetVoxEnabled{true}});
    send(types::RadioCommand{cmd::SetMicGain{3.0}});
  }
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(3));
  stop();
  EXPECT_TRUE(finish().ok());
  ASSERT_TRUE(events_->wait_count<ev::Disconnected>(1));
  std::size_t burst = 0;
  for (const auto& e : events_->all) {
    const auto* t = e.get_if<ev::TxState>();
    // Skips the reports that show the initial values. One made mid-burst would be caught here with
    // a gain of 1 or 2, or with VOX still off.
    if (!t || (t->state.mic_gain_db == initial.mic_gain_db && !t->state.vox_enabled)) continue;
    ++burst;
    EXPECT_EQ(t->state.mic_gain_db, 3.0) << "reported mid-burst";
    EXPECT_TRUE(t->state.vox_enabled) << "reported mid-burst";
  }
  EXPECT_EQ(burst, 1u);
}

// A second whole state from the window waits for the rate limit; the link is lost before it is
// applied, and the operator goes on while the loop waits to reconnect.
class ParkedThroughALoss : public RunFixture {
 protected:
  void SetUp() override {
    make();
    // Copied before the loop starts. The test edits this copy and sends it whole, as the window
    // does, without reading the record the loop is changing.
    rx_ = radio_->state.receivers[0];
    RunOptions o = fast_options();
    o.timing.backoff_unit = 250ms;  // a 500 ms wait
    // Longer than the usual second, so that the link is lost inside it on a loaded machine too.
    o.timing.state_apply_window = kWindow;
    start(o);
    // The states are sent while connected because that is where the rate limit defers: state 1 is
    // applied and echoed, and state 2 has to wait.
    auto c = connection(0);
    ASSERT_TRUE(c && c->feed(iq_block()));
    rx_.agc_target_db = -25.0f;
    send_state(1);
    rx_.fm_deemphasis = types::Deemphasis::Us75;
    send_state(2);  // within the window: it waits
    ASSERT_TRUE(echo_of(1));
    // Parked before the link goes: the loop may take the link's end before a queued command,
    // and a state handled while disconnected is applied at once.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!parked_.contains("ApplyRxState[0]: within rate-limit window, deferring") &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(parked_.contains("ApplyRxState[0]: within rate-limit window, deferring"));
    // Taken after state 1 was applied, so this lies at or past the true end of the window, never
    // before it.
    window_ends_ = std::chrono::steady_clock::now() + kWindow;
    answer_rediscovery(radio_->device);
    // A failed immediate attempt gives the tests a 500 ms wait in which to act.
    script({false});
    c->end();
    ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(1));
  }
  void send_state(std::uint64_t seq) {
    types::RxState s = rx_;
    // The sequence number comes back with the echo and tells which of the states was applied.
    s.origin = types::ChangeOrigin{7, seq};
    send(types::RadioCommand{cmd::ApplyRxState{0, s}});
  }
  // Searches what has been received so far and returns a pointer into the log, valid until the
  // next wait adds to it.
  const ev::RxState* find_echo(std::uint64_t seq) const {
    for (const RadioEvent& e : events_->all)
      if (auto* r = e.get_if<ev::RxState>(); r && r->origin && r->origin->seq == seq) return r;
    return nullptr;
  }
  bool echo_of(std::uint64_t seq, std::chrono::steady_clock::duration timeout = 30s) {
    return events_->wait([&](const std::vector<RadioEvent>&) { return find_echo(seq) != nullptr; }, timeout);
  }
  // Back on the air until past the window, long enough for the loop's ticks to have applied
  // anything still waiting.
  void reconnect_and_stop() {
    auto c = connection(1);
    ASSERT_TRUE(c && c->feed(iq_block()));
    // Half a second beyond the window gives the loop time to apply a state that is still parked.
    // Without it, a state that never shows up would prove nothing.
    std::this_thread::sleep_until(window_ends_ + 500ms);
    ASSERT_TRUE(c->feed(iq_block()));
    stop();
    EXPECT_TRUE(finish().ok());
    (void)events_->wait([](const std::vector<RadioEvent>&) { return false; }, 200ms);  // the rest, queued
  }

  static constexpr std::chrono::seconds kWindow{3};
  log::CaptureSink parked_{"tamrix_radio=debug"};
  types::RxState rx_;
  std::chrono::steady_clock::time_point window_ends_;
};

TEST_F(ParkedThroughALoss, ASetterDuringTheWaitOutlivesTheWaitingState) {
  // State 2 was composed before this setter and still carries the old noise reduction mode.
  // Applied as it stands it would undo the setter, so the setter must also reach the waiting
  // state, while the de-emphasis of state 2 has to survive.
  send(types::RadioCommand{cmd::SetNrMode{0, types::NrMode::Nr2}});
  reconnect_and_stop();
  const ev::RxState* late = find_echo(2);
  ASSERT_TRUE(late) << "the waiting state is applied after the reconnection";
  EXPECT_EQ(late->state.nr_mode, types::NrMode::Nr2);
  EXPECT_EQ(radio_->state.receivers[0].nr_mode, types::NrMode::Nr2);
  EXPECT_EQ(radio_->state.receivers[0].fm_deemphasis, types::Deemphasis::Us75);
}

TEST_F(ParkedThroughALoss, AWholeStateDuringTheWaitReplacesTheWaitingOne) {
  rx_.agc_target_db = -30.0f;
  send_state(3);
  // The echo comes during the wait, as nothing is deferred while disconnected. From then on state
  // 2 is outdated, and applying it later would bring back the target of -25.
  ASSERT_TRUE(echo_of(3));
  reconnect_and_stop();
  EXPECT_FALSE(find_echo(2)) << "the older state is never applied";
  EXPECT_EQ(radio_->state.receivers[0].agc_target_db, -30.0f);
}

TEST_F(RunFixture, LosingTheLinkWhileTransmittingTakesPttOffBeforeTheFirstRetry) {
  log::CaptureSink cap("tamrix_radio=warn");
  start();
  auto c = connection(0);
  ASSERT_TRUE(c && c->feed(iq_block()));
  send(types::RadioCommand{cmd::SetPtt{true}});
  ASSERT_TRUE(link_saw<Cmd::SetPtt>(0));
  const auto sent = c->sent();
  // The CW mode goes to the link ahead of the key-down, so the PTT command is the second entry.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Cmd::SetCwMode>(sent[0].v));
  EXPECT_TRUE(std::get<Cmd::SetPtt>(sent[1].v).on);
  answer_rediscovery(radio_->device);
  c->end();
  ASSERT_TRUE(connection(1));
  // The first Ptt event is the key-on from the command, the second the forced release.
  ASSERT_TRUE(events_->wait_count<ev::Ptt>(2));
  EXPECT_FALSE(events_->all[events_->index_of<ev::Ptt>(1)].get_if<ev::Ptt>()->on);
  EXPECT_FALSE(radio_->state.tx.ptt);
  EXPECT_TRUE(cap.contains("PTT forced OFF due to connection loss"));
  // The new connection is not keyed.
  EXPECT_EQ(count_of<Cmd::SetPtt>(connection(1)->sent()), 0u);
}

TEST_F(RunFixture, AHeadlessRadioKeepsTheSessionMicrophoneThroughALinkLoss) {
  make();
  auto [sink, sink_rx] = runtime::Channel<SampleBlock>::bounded(64);
  // A sink for received audio is what makes the radio headless; with it the microphone comes from
  // the session and not from a device.
  radio_->audio_out_tx = sink;
  auto [writer, source] = audio::HeadlessMicSource::create();
  radio_->set_mic_source(std::move(source));
  // Shared with the callback, which the run keeps for itself and calls from its own thread; hence
  // a shared atomic and not a reference to a local.
  auto mic_starts = std::make_shared<std::atomic<int>>(0);
  RunOptions o = fast_options();
  o.start_mic = [mic_starts](std::optional<std::string>) {
    ++*mic_starts;
    return no_microphone();
  };
  log::CaptureSink cap("tamrix_radio=debug");
  start(std::move(o));
  auto c = connection(0);
  ASSERT_TRUE(c && c->feed(iq_block()));
  answer_rediscovery(radio_->device);
  c->end();
  auto again = connection(1);
  ASSERT_TRUE(again && again->feed(iq_block()));
  send(types::RadioCommand{cmd::SetPtt{true}});
  // PTT is pressed on the second connection, after the loss, so the session's microphone must have
  // been carried over.
  ASSERT_TRUE(link_saw<Cmd::SetPtt>(1));
  for (int i = 0; i < 30'000 && !cap.contains("headless mic, pre-buffer kept"); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cap.contains("[TX] PTT ON — headless mic, pre-buffer kept"));
  // A start request here would mean the loop had dropped the session's source and turned to a
  // device.
  EXPECT_EQ(mic_starts->load(), 0);
  stop();
  EXPECT_TRUE(finish().ok());
}

TEST_F(RunFixture, VoxSavedOnOpensTheMicrophoneWithoutAPttAndSaysWhenItCannot) {
  make();
  radio_->state.tx.mode = types::Mode::USB;
  radio_->state.receivers[0].mode = types::Mode::USB;
  // Set before the run starts, as if loaded from saved settings. No command switches VOX on, so
  // the loop has to find it by itself.
  radio_->state.tx.vox_enabled = true;
  auto mic_starts = std::make_shared<std::atomic<int>>(0);
  RunOptions o = fast_options();
  o.start_mic = [mic_starts](std::optional<std::string>) {
    ++*mic_starts;
    return no_microphone();
  };
  start(std::move(o));
  auto c = connection(0);
  ASSERT_TRUE(c && c->feed(iq_block()));
  ASSERT_TRUE(events_->wait_count<ev::StatusText>(1));
  const std::size_t at = events_->index_of<ev::StatusText>(0);
  EXPECT_EQ(events_->all[at].get_if<ev::StatusText>()->text,
            "Microphone failed: no microphone in this test — VOX cannot key the transmitter");
  std::this_thread::sleep_for(300ms);  // three more state ticks: asked once, said once
  EXPECT_EQ(mic_starts->load(), 1);
  stop();
  EXPECT_TRUE(finish().ok());
  ASSERT_TRUE(events_->wait_count<ev::Disconnected>(1));
  EXPECT_EQ(events_->count<ev::StatusText>(), 1u);
}

TEST_F(RunFixture, StopUnkeysTheTransmitterBeforeTheLinkIsStopped) {
  start();
  auto c = connection(0);
  ASSERT_TRUE(c);
  send(types::RadioCommand{cmd::SetPtt{true}});
  // Both commands are queued back to back, so the transmitter is keyed or about to be when Stop is
  // read.
  stop();
  EXPECT_TRUE(finish().ok());
  const auto sent = c->sent();
  // At least four and not exactly: a further Stop can follow from the end of the loop.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_TRUE(std::get<Cmd::SetPtt>(sent[1].v).on);
  EXPECT_FALSE(std::get<Cmd::SetPtt>(sent[2].v).on);
  EXPECT_TRUE(std::holds_alternative<Cmd::Stop>(sent[3].v));
  EXPECT_FALSE(radio_->state.tx.ptt);
}

TEST_F(RunFixture, ACwOverEndsWithItsTrailCountedInReceivedBlocks) {
  make();
  radio_->state.tx.mode = types::Mode::CWU;
  radio_->state.receivers[0].mode = types::Mode::CWU;
  start();
  auto c = connection(0);
  ASSERT_TRUE(c);
  send(types::RadioCommand{cmd::SetPtt{true}});
  send(types::RadioCommand{cmd::SetPtt{false}});
  ASSERT_TRUE(events_->wait_count<ev::Ptt>(2));
  // The link hears the key-down after the window hears both edges; then nothing more until the
  // trail ends the over.
  ASSERT_TRUE(link_saw<Cmd::SetPtt>(0));
  // Releasing PTT does not unkey the link at once in CW. The trail advances with received blocks
  // and none has been fed yet, so the key-down is the one PTT command so far.
  ASSERT_EQ(count_of<Cmd::SetPtt>(c->sent()), 1u);
  // With the item after this loop, 17 items of 63 samples or about 22 ms at 48 kHz, which is
  // enough to run the trail out.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c->feed(iq_block()));
  ASSERT_TRUE(c->feed(iq_block()));
  ASSERT_TRUE(link_saw<Cmd::SetPtt>(0, 2));
  const auto sent = c->sent();
  EXPECT_TRUE(std::get<Cmd::SetCwMode>(sent[0].v).on);
  EXPECT_FALSE(std::get<Cmd::SetPtt>(sent[2].v).on);
  stop();
  EXPECT_TRUE(finish().ok());
}

TEST_F(RunFixture, TheKeyerKeysTheLinkFromThePaddleWhileTheLoopRuns) {
  make();
  radio_->state.tx.mode = types::Mode::CWU;
  radio_->state.receivers[0].mode = types::Mode::CWU;
  start();
  auto c = connection(0);
  ASSERT_TRUE(c);
  send(types::RadioCommand{cmd::SetKeyerEnabled{true}});
  send(types::RadioCommand{cmd::KeyerPaddleEvent{types::PaddleEvent::DitDown}});
  ASSERT_TRUE(events_->wait_count<ev::CwKey>(1));
  ASSERT_TRUE(link_saw<Cmd::SetPtt>(0));
  send(types::RadioCommand{cmd::KeyerPaddleEvent{types::PaddleEvent::DitUp}});
  // After the keyer's hang the trail, clocked by received blocks, ends the over.
  bool released = false;
  // The number of blocks needed depends on the keyer's timing, so blocks are fed about one per
  // millisecond until the second PTT command shows up.
  for (int i = 0; i < 30'000 && !released; ++i) {
    (void)c->feed(iq_block());
    std::this_thread::sleep_for(1ms);
    released = count_of<Cmd::SetPtt>(c->sent()) >= 2;
  }
  EXPECT_TRUE(released);
  const auto sent = c->sent();
  EXPECT_TRUE(std::get<Cmd::SetCwMode>(sent[0].v).on);
  stop();
  EXPECT_TRUE(finish().ok());
}

TEST_F(RunFixture, TheSafetyLaneReleasesPttAndStopsPastAFullCommandQueue) {
  make();
  // The queue is full before the loop reads it: a key-on first, then filler.
  send(types::RadioCommand{cmd::SetPtt{true}});
  // Fills the queue until it refuses. The loop is not running yet, so nothing is taken out
  // meanwhile.
  while (radio_->command_tx.try_send(types::RadioCommand{cmd::SetVolume{0.3}}).ok()) {
  }
  // Shows that an ordinary release cannot get in any more, which is the case the safety lane
  // exists for.
  EXPECT_FALSE(radio_->command_tx.try_send(types::RadioCommand{cmd::SetPtt{false}}).ok());
  radio_->safety->release_ptt();
  start();
  auto c = connection(0);
  ASSERT_TRUE(c);
  // Room in the queue: the loop is reading it.
  bool room = false;
  for (int i = 0; i < 30'000 && !room; ++i) {
    room = radio_->command_tx.try_send(types::RadioCommand{cmd::SetVolume{0.3}}).ok();
    if (!room) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(room);
  radio_->safety->request_stop();
  EXPECT_TRUE(finish().ok());
  ASSERT_TRUE(events_->wait_count<ev::Disconnected>(1));
  EXPECT_FALSE(radio_->state.tx.ptt);
  // Whichever came first, the last PTT the link heard is off.
  const auto sent = c->sent();
  // Stays empty if the link was never keyed, which is an acceptable outcome too: the order in
  // which key-on and release are served is left open.
  std::optional<bool> last;
  for (const auto& s : sent)
    if (auto* p = std::get_if<Cmd::SetPtt>(&s.v)) last = p->on;
  if (last) {
    EXPECT_FALSE(*last);
  }
  EXPECT_TRUE(std::holds_alternative<Cmd::Stop>(sent.back().v));
}

TEST_F(RunFixture, ARateChangeWhileConnectedReachesTheLinkAndTheWindow) {
  start();
  auto c = connection(0);
  ASSERT_TRUE(c && events_->wait_count<ev::VfoChanged>(1));
  send(types::RadioCommand{cmd::SetSampleRate{192'000}});
  ASSERT_TRUE(link_saw<Cmd::SetSampleRate>(0));
  // Nothing is sent after the rate change until the next command, so it is the last entry.
  EXPECT_EQ(std::get<Cmd::SetSampleRate>(c->sent().back().v).hz, 192'000u);
  ASSERT_TRUE(events_->wait_count<ev::Capabilities>(2));
  // The second Capabilities event, index 1. At 48 kHz the mask was 0xDFFF; at 192 kHz wide FM is
  // offered, so the window has to be told anew.
  EXPECT_EQ(events_->all[events_->index_of<ev::Capabilities>(1)].get_if<ev::Capabilities>()->caps.mode_mask, 0xFFFF);
  ASSERT_TRUE(events_->wait_count<ev::SampleRateChanged>(1));
  stop();
  EXPECT_TRUE(finish().ok());
}

TEST_F(RunFixture, ASecondRunIsRefusedAndItsAudioThreadEnds) {
  make();
  test::FakePlayback playback;
  RunOptions o = fast_options();
  // Playback starts successfully here, unlike in fast_options, so there is an audio thread that
  // the refused run has to end.
  o.start_playback = playback.starter();
  (void)radio_->take_command_rx();
  log::CaptureSink cap("tamrix_radio=debug");
  start(o);
  auto r = finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "command_receiver already taken — run() can only be called once");
  // The refusal comes after the audio start but before any connect, so the radio is not contacted.
  EXPECT_EQ(connect_calls(), 0u);
  EXPECT_TRUE(cap.contains("Audio output started (48kHz stereo)"));
  ASSERT_EQ(playback.starts(), 1u);
  EXPECT_TRUE(playback.stopped(0));
}

TEST_F(RunFixture, AHeadlessRadioStartsNoPlaybackAndTheTransmitModeSetsTheBlock) {
  make();
  auto [sink, sink_rx] = runtime::Channel<SampleBlock>::bounded(8);
  radio_->audio_out_tx = sink;
  // The callback may capture this local by reference because the run has ended, by finish, before
  // the test returns.
  bool asked = false;
  RunOptions o = fast_options();
  o.start_playback = [&](std::optional<std::string>, std::shared_ptr<audio::Sidetone>) -> runtime::Task<PlaybackStart> {
    asked = true;
    // The inner lambda gets the text as a parameter, which the coroutine frame keeps. A capture
    // would belong to the temporary lambda and be gone once that is destroyed.
    return [](std::string e) -> runtime::Task<PlaybackStart> { co_return PlaybackStart{std::move(e)}; }("no");
  };
  log::CaptureSink cap("tamrix_radio=debug");
  start(o);
  ASSERT_TRUE(connection(0));
  stop();
  EXPECT_TRUE(finish().ok());
  EXPECT_FALSE(asked);
  EXPECT_FALSE(cap.contains("Audio output started"));
  EXPECT_EQ(run_detail::block_size_for(types::Mode::CWU), 64u);
  EXPECT_EQ(run_detail::block_size_for(types::Mode::CWL), 64u);
  EXPECT_EQ(run_detail::block_size_for(types::Mode::USB), 1024u);
}

TEST_F(RunFixture, Protocol2IsRefusedWithoutTouchingTheRadio) {
  protocol::DiscoveredDevice d = device_of(protocol::HpsdrBoard::Saturn);
  d.protocol = protocol::HpsdrProtocol::Protocol2;
  // A local radio run through run_radio_actor directly. It has to outlive the task, which the join
  // below makes sure of.
  Radio radio = std::move(Radio::create(d)).value();
  radio.link = std::make_unique<FakeLink>(link_);
  auto r = rt_.handle().spawn(run_radio_actor(radio)).join_for(30s);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "Protocol 2 streaming not yet implemented");
  EXPECT_EQ(connect_calls(), 0u);
  // The command queue has not been taken, so the refusal leaves the record as it was.
  EXPECT_TRUE(radio.command_rx.has_value());
}

// Every floating-point value of the record's stored states, in walk order.
std::vector<double> stored_floats(Radio& r) {
  // Uses the walk to read: each value is copied and left unchanged. A float widens to double
  // without loss, so two collections can be compared exactly, and a NaN that had slipped in would
  // make them unequal.
  struct Collect final : json::FloatWalk {
    std::vector<double> v;
    bool on(double& d) override {
      v.push_back(d);
      return true;
    }
    bool on(float& f) override {
      v.push_back(f);
      return true;
    }
  } c;
  (void)json::walk_floats(c, r.state.tx);
  for (auto& rx : r.state.receivers) (void)json::walk_floats(c, rx);
  // These two lie outside the walked states and are added by hand.
  c.v.insert(c.v.end(), {r.volume, r.adc_gain_calibration});
  return std::move(c.v);
}

// While the radio waits to reconnect, every non-finite command is refused before the stored
// state (the whole-state merges included) or the rate limiter sees it, each logged once.
TEST_F(RunFixture, NonFiniteCommandsWhileReconnectingChangeNothing) {
  make();
  const std::vector<double> before = stored_floats(*radio_);
  start();
  auto first = connection(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->feed(iq_block()));
  ASSERT_TRUE(events_->wait_count<ev::VfoChanged>(1));
  answer_rediscovery(radio_->device);
  {
    std::lock_guard l(link_->m);
    // Enough failures to keep the loop disconnected throughout, so the commands meet the stored
    // state and not a running connection.
    link_->connect_script.insert(link_->connect_script.end(), 100'000, false);  // never back
  }
  first->end();
  ASSERT_TRUE(events_->wait_count<ev::Reconnecting>(1));
  // Started after the loss has been reported, so the warnings about it are not mixed with the
  // refusals.
  log::CaptureSink logs("tamrix_radio=warn");
  const auto cases = types::test::non_finite_cases();
  for (const auto& c : cases) {
    auto sent = radio_->command_tx.try_send(c.command);
    // There can be more cases than queue slots, so a full queue is retried while the loop drains
    // it. Any other error ends the retries and fails the test.
    for (int i = 0; !sent && sent.error().full() && i < 10'000; ++i) {
      std::this_thread::sleep_for(1ms);
      sent = radio_->command_tx.try_send(c.command);
    }
    ASSERT_TRUE(sent.ok()) << c.field;
  }
  stop();
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(stored_floats(*radio_), before);
  // These settings are not part of the collected floats and are compared with their defaults.
  EXPECT_TRUE(radio_->state.pipeline_only == PipelineOnlySettings{});
  std::vector<std::string> lines;
  for (const auto& e : logs.entries()) lines.push_back(e.message);
  EXPECT_EQ(types::test::refusal_log_faults(lines, cases), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrix::radio
