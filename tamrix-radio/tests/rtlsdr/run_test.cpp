// The RTL-SDR radio's run on the runtime with a fake dongle: start-up, the loop and the stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_rtl_source.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/rtlsdr.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using testing::FakeRead;
using testing::FakeRtlState;
using types::Mode;
namespace cmd = types::cmd;

constexpr auto kLong = 120s;  // generous: the machine is loaded

// Polls until `pred` is true or the limit has passed, and tries it at least once. The predicate
// may do work of its own on each round, as the last test's does. The steady clock keeps the limit
// unaffected by changes to the system time.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = kLong) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts this process's threads by the name the Linux kernel lists for them. Such names hold at
// most 15 characters, so a longer one would be cut and never match; "rtlsdr-capture" has 14. A
// thread that ends during the walk leaves an empty line and is not counted.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  return n;
}

// Runs the whole radio as a task and keeps the outside ends of its channels. `start` must come
// first; `expect_ready` and `next_event` then follow the run, and `finish` waits for its result.
// `state` is shared with the fake dongle, which the capture thread uses, so tests lock it while
// that thread may be running.
struct RunFixture {
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  std::shared_ptr<FakeRtlState> state = std::make_shared<FakeRtlState>();
  runtime::Receiver<RadioEvent> events;
  runtime::Receiver<spectrum::SpectrumFrame> frames;
  runtime::Receiver<SampleBlock> audio;
  runtime::Sender<types::RadioCommand> commands;
  runtime::OneShotReceiver<ReadyResult> ready;
  runtime::TaskHandle<RunResult> task;

  RtlSdrRadio make(std::uint32_t rate, RtlRadioParams params = {}, testing::FakeSignal signal = {}) {
    return RtlSdrRadio::create(testing::fake_source(rate, state, signal), params);
  }
  void start(RtlSdrRadio radio) {
    // The receivers must be taken out before the radio is moved into its run, since the test
    // cannot reach it after that. The command sender is copied, so both sides have one.
    events = std::move(*radio.event_rx);
    frames = std::move(*radio.spectrum_rx);
    commands = radio.command_tx;
    auto [atx, arx] = runtime::Channel<SampleBlock>::bounded(256);
    radio.audio_tx.emplace(std::move(atx));
    audio = std::move(arx);
    auto [rtx, rrx] = runtime::oneshot<ReadyResult>();
    ready = std::move(rrx);
    task = rt.handle().spawn(RtlSdrRadio::run(std::move(radio), std::move(rtx)));
  }
  void expect_ready() {
    // Two results are nested here: the outer one says that an answer arrived in time, the inner
    // one whether the start succeeded.
    auto r = ready.recv_for(kLong);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok());
  }
  RadioEvent next_event() {
    auto e = events.recv_for(kLong);
    EXPECT_TRUE(e.ok());
    // On a timeout or a closed queue the caller gets a status text "none" in place of an event.
    // The test has then already failed, but a loop that reads events can use the text to stop.
    return e.ok() ? std::move(*e) : RadioEvent{ev::StatusText{"none"}};
  }
  RunResult finish() {
    auto r = task.join_for(kLong);
    EXPECT_TRUE(r.ok());
    // Makes up an error result when the task does not end in time, so that the caller's own check
    // on the result fails as well.
    return r.ok() ? std::move(*r) : RunResult(Err{RunError{.start = StartError::failed("join failed")}});
  }
  // Every event left; the queue closes with the run.
  std::vector<RadioEvent> rest() {
    std::vector<RadioEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  void stop() { ASSERT_TRUE(commands.try_send(cmd::Stop{}).ok()); }
};

TEST(RtlSdrRun, StartUpEventsInOrderThenLinkLostLast) {
  // Once with a manual gain and once without. The RfGain event belongs to the first run only; the
  // rest of the sequence is the same.
  for (const std::optional<std::int32_t> gain : {std::optional<std::int32_t>(600), std::optional<std::int32_t>()}) {
    RunFixture f;
    // No read credit is granted in this test, so no meter event can come between the start-up
    // events or after them. The exact sequence and the single event left at the end both rely on
    // that.
    f.state->paced = true;
    RtlRadioParams p;
    p.frequency = 145'000'000;
    p.mode = 6;  // AM
    p.manual_gain = gain;
    f.start(f.make(2'400'000, p));
    f.expect_ready();

    const RadioEvent caps = f.next_event();
    ASSERT_TRUE(caps.is<ev::Capabilities>());
    const Capabilities& c = caps.get_if<ev::Capabilities>()->caps;
    // The ten lowest bits apart from bit 2.
    EXPECT_EQ(c.mode_mask, 0x03FB);
    EXPECT_EQ(c.lna_gain_min_db, 0);
    EXPECT_EQ(c.lna_gain_max_db, 49);
    // Compared by position, so a flag added to the record or moved within it has to be added or
    // moved here too.
    const std::array<bool, 12> flags{false, false, false, false, false, false, true, false, true, true, true, false};
    EXPECT_EQ(c.flags.in_record_order(), flags);
    const RadioEvent rates = f.next_event();
    ASSERT_TRUE(rates.is<ev::SampleRates>());
    EXPECT_EQ(rates.get_if<ev::SampleRates>()->rates, std::vector<std::uint32_t>{2'400'000});
    if (gain) {
      const RadioEvent rf = f.next_event();
      ASSERT_TRUE(rf.is<ev::RfGain>());
      EXPECT_EQ(rf.get_if<ev::RfGain>()->percent, 100);  // 600 is clamped to 496
    }
    const RadioEvent sq = f.next_event();
    ASSERT_TRUE(sq.is<ev::SquelchLevel>());
    EXPECT_EQ(sq.get_if<ev::SquelchLevel>()->percent, 0);
    const RadioEvent vfo = f.next_event();
    ASSERT_TRUE(vfo.is<ev::VfoChanged>());
    EXPECT_EQ(vfo.get_if<ev::VfoChanged>()->vfo.vfo_a_hz, 145'000'000u);
    const RadioEvent rxs = f.next_event();
    ASSERT_TRUE(rxs.is<ev::RxState>());
    EXPECT_EQ(rxs.get_if<ev::RxState>()->state.mode, Mode::AM);
    const RadioEvent freq = f.next_event();
    ASSERT_TRUE(freq.is<ev::RxFrequency>());
    EXPECT_EQ(freq.get_if<ev::RxFrequency>()->hz, 145'000'000u);
    const RadioEvent mode = f.next_event();
    ASSERT_TRUE(mode.is<ev::RxMode>());
    EXPECT_EQ(mode.get_if<ev::RxMode>()->mode, Mode::AM);

    // The dongle was tuned before anything else.
    ASSERT_TRUE(f.state->wait([](const FakeRtlState& s) { return !s.calls.empty(); }));
    {
      std::lock_guard lock(f.state->m);
      // Holds in the run with a manual gain too: the retune comes before the gain setting.
      EXPECT_EQ(f.state->calls.front(), CaptureControl{CaptureControl::Retune{145'000'000}});
    }

    f.stop();
    EXPECT_TRUE(f.finish().ok());
    const auto rest = f.rest();
    // Everything from the start-up has been read by now, so stopping adds one event only, and it
    // is the last.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(rest.back().is<ev::Disconnected>());
    EXPECT_TRUE(f.state->released);
  }
}

TEST(RtlSdrRun, ACaptureThreadThatCannotStartEndsTheRun) {
  log::CaptureSink logs("error");
  RunFixture f;
  RtlSdrRadio radio = f.make(2'400'000);
  // Stands in for a system that refuses a new thread. The function it is given is never called, so
  // the capture code does not run at all.
  radio.spawn_capture = [](std::function<void()>) -> Result<std::thread, CaptureSpawnError> {
    return Err{CaptureSpawnError{"Resource temporarily unavailable"}};
  };
  f.start(std::move(radio));
  const auto r = f.finish();
  ASSERT_FALSE(r.ok());
  // The same text must be returned by the run and logged once, so it is neither lost nor reported
  // twice.
  EXPECT_EQ(r.error().message(), "failed to spawn RTL-SDR capture thread: Resource temporarily unavailable");
  EXPECT_EQ(logs.count("failed to spawn RTL-SDR capture thread: Resource temporarily unavailable"), 1u);
  // `ready` went unsent, no event was sent, and the dongle is released.
  EXPECT_EQ(f.ready.recv_for(kLong).error(), runtime::RecvTimeoutError::Closed);
  EXPECT_TRUE(f.rest().empty());
  EXPECT_TRUE(f.state->released);
  EXPECT_EQ(f.state->reads, 0u);
}

TEST(RtlSdrRun, RatesBelow48kHzAreRefused) {
  // 47,999 is the nearest rate below the limit. The rate tests elsewhere run at exactly 48,000,
  // which is accepted.
  for (const std::uint32_t rate : {0u, 32'000u, 47'999u}) {
    RunFixture f;
    f.start(f.make(rate));
    auto ready = f.ready.recv_for(kLong);
    ASSERT_TRUE(ready.ok());
    // Unlike a failed thread start, this refusal is sent through `ready`, and the run then ends
    // with the same message.
    ASSERT_FALSE(ready->ok());
    const std::string expected = fmt::format("RTL-SDR native rate {} Hz is below the 48000 Hz the receiver needs", rate);
    EXPECT_EQ(ready->error().message(), expected);
    const auto r = f.finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), expected);
    // Refused before the first start-up event, so there is no Disconnected event either.
    EXPECT_TRUE(f.rest().empty());
    EXPECT_EQ(f.state->reads, 0u);
    EXPECT_TRUE(f.state->released);
  }
}

TEST(RtlSdrRun, StopDuringASlowReadJoinsTheThreadFirst) {
  log::CaptureSink logs("debug");
  RunFixture f;
  // Must be closed before the start, so that the very first read is held up.
  f.state->gate_closed = true;
  f.start(f.make(2'400'000));
  f.expect_ready();
  // Stopping before the thread is inside a read would not test the slow case, so the test waits
  // for that state first.
  ASSERT_TRUE(f.state->wait([](const FakeRtlState& s) { return s.in_read; }));
  EXPECT_EQ(threads_named("rtlsdr-capture"), 1);
  f.stop();
  // This line is logged before the join. Once it appears the stop has been accepted and the run is
  // waiting for the thread, so the checks that follow look at that moment.
  ASSERT_TRUE(eventually([&] { return logs.contains("RTL-SDR: stopping — joining capture thread to release the dongle"); }));
  // The run waits for the read: it has not finished, the dongle is held and no link-lost yet.
  EXPECT_FALSE(f.task.is_finished());
  {
    std::lock_guard lock(f.state->m);
    EXPECT_FALSE(f.state->released);
  }
  // Takes the start-up events off the queue as well, so what is read after the finish came later.
  for (const auto& e : f.rest()) EXPECT_FALSE(e.is<ev::Disconnected>());
  // Lets the held read return, which allows the thread to end. The checks for "not finished" and
  // "not released" have to come before this.
  f.state->open_gate();
  EXPECT_TRUE(f.finish().ok());
  EXPECT_TRUE(f.state->released);
  // A joined thread can stay listed in /proc for a moment after join returns.
  EXPECT_TRUE(eventually([] { return threads_named("rtlsdr-capture") == 0; }));
  EXPECT_TRUE(logs.contains("RTL-SDR: capture thread joined; device released"));
  const auto rest = f.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(rest.back().is<ev::Disconnected>());
}

TEST(RtlSdrRun, TheEndOfTheStreamStopsTheRadio) {
  log::CaptureSink logs("warn");
  RunFixture f;
  // Two good blocks and then a failed read, which ends the stream from the dongle's side with no
  // Stop sent.
  f.state->script = {FakeRead::Data, FakeRead::Data, FakeRead::Error};
  f.start(f.make(2'400'000));
  // A stream that ends counts as a normal end of the run. The failure reaches the operator through
  // the log and the status line, not through the result.
  EXPECT_TRUE(f.finish().ok());
  EXPECT_TRUE(logs.contains("RTL-SDR read failed: read: device gone"));
  EXPECT_TRUE(logs.contains("RTL-SDR: capture stream ended"));
  const auto rest = f.rest();
  // Also protects the index below: with fewer than two events `size() - 2` would wrap round to a
  // huge number.
  ASSERT_GE(rest.size(), 2u);
  const auto* status = rest[rest.size() - 2].get_if<ev::StatusText>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text, "RTL-SDR stream ended");
  EXPECT_TRUE(rest.back().is<ev::Disconnected>());
}

// The window shows the new frequency or gain at once; a dongle that refuses it stays where it
// was, and the operator is told so in the status line.
TEST(RtlSdrRun, ARetuneOrGainTheDongleRefusesIsShown) {
  RunFixture f;
  f.state->paced = true;
  f.start(f.make(2'400'000));
  f.expect_ready();
  // The start-up tune reaches the dongle on the capture thread, after ready: refused too, it
  // would add a status line of its own.
  ASSERT_TRUE(f.state->wait([](const FakeRtlState& s) { return !s.calls.empty(); }));
  {
    // The capture thread may be using the state, so both errors are set under its lock.
    std::lock_guard lock(f.state->m);
    f.state->retune_error = "retune to 7074000 Hz: tuner PLL error: no valid VCO divider";
    f.state->gain_error = "set tuner gain 248: USB control transfer failed: endpoint stalled";
  }
  ASSERT_TRUE(f.commands.try_send(cmd::SetRxFrequency{0, 7'074'000}).ok());
  ASSERT_TRUE(f.commands.try_send(cmd::SetRfGain{50}).ok());
  std::vector<std::string> texts;
  // Other events may come in between and are skipped. Only status texts count, and they must
  // arrive in the order of the two commands.
  while (texts.size() < 2) {
    const RadioEvent e = f.next_event();
    const auto* t = e.get_if<ev::StatusText>();
    if (t && t->text == "none") break;  // nothing came
    if (t) texts.push_back(t->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "RTL-SDR could not tune: retune to 7074000 Hz: tuner PLL error: no valid VCO divider",
                       "RTL-SDR gain not changed: set tuner gain 248: USB control transfer failed: endpoint stalled"}));
  f.stop();
  // A refused setting is reported and no more: the run goes on and still ends normally on Stop.
  EXPECT_TRUE(f.finish().ok());
}

TEST(RtlSdrRun, EveryRateOfTheTablePlaysMetersAndDrawsThenStops) {
  for (const std::uint32_t rate : {2'400'000u, 2'048'000u, 1'024'000u, 250'000u, 48'000u, 72'000u}) {
    RunFixture f;
    f.state->paced = true;
    testing::FakeSignal s;
    s.block_samples = 16'384;
    RtlRadioParams p;
    p.frequency = 14'074'000;
    f.start(f.make(rate, p, s));
    f.expect_ready();

    std::size_t granted = 0, audio_blocks = 0, meters = 0, frames = 0;
    // The predicate also drives the test: each round may grant one read, then drains the three
    // queues and adds to the counts.
    const bool flowed = eventually([&] {
      {
        std::lock_guard lock(f.state->m);
        // Grants a read only when the last one has been used up. At first all three numbers are 0,
        // so one credit is given and `granted` becomes 1; the next waits until `data_reads` is 1
        // and the credit is gone. The dongle thus stays at most one read ahead of the test, and a
        // slow machine does not overrun the queues.
        if (f.state->data_reads == granted && f.state->credits == 0) {
          ++f.state->credits;
          ++granted;
          // Wakes a capture thread that is waiting for a credit.
          f.state->cv.notify_all();
        }
      }
      while (auto a = f.audio.try_recv()) {
        EXPECT_EQ(a->size(), 2048u);
        ++audio_blocks;
      }
      while (auto e = f.events.try_recv()) meters += e->is<ev::RxMeter>();
      while (auto fr = f.frames.try_recv()) {
        EXPECT_EQ(fr->center_hz, 14'074'000u);
        EXPECT_EQ(fr->span_hz, rate);
        ++frames;
      }
      // At 2,400,000 Hz an audio block takes 51,200 native samples, so 25 of them need 79 reads of
      // 16,384. Two meters need 20 audio blocks and so fit within that.
      return audio_blocks >= 25 && meters >= 2 && frames >= 2;
    });
    // The counts in the message show which of the three outputs stayed away.
    EXPECT_TRUE(flowed) << rate << ": " << audio_blocks << " audio, " << meters << " meters, " << frames << " frames";
    f.stop();
    EXPECT_TRUE(f.finish().ok()) << rate;
    const auto rest = f.rest();
    ASSERT_FALSE(rest.empty()) << rate;
    EXPECT_TRUE(rest.back().is<ev::Disconnected>()) << rate;
  }
}

}  // namespace
}  // namespace tamrix::radio
