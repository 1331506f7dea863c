/*
 * Checks how a starting child task is awaited, aborted and logged, and how the CAT deadline is
 * worked out. Scripted children act out each outcome on the sending half of a oneshot channel
 * while wait_child_ready gets the receiving half and the task handle; an EndFlag in the child's
 * frame reveals whether the task is really gone. The later task-body test runs real radios that
 * fail at once and reads the outcome from the captured log.
 */
#include "open_fixture.hpp"

namespace tamrix::open::testing {
namespace {

enum class Child : std::uint8_t { ReportsOk, ReportsError, EndsAtOnce, StaysSilent };

// The sender lives in this coroutine's frame. EndsAtOnce destroys it unsent, which the waiter
// notices immediately; StaysSilent keeps it alive through the sleep, so only the timeout can end
// that wait.
runtime::Task<void> scripted_child(Child script, ReadySender ready, EndFlag ended) {
  (void)ended;
  switch (script) {
    case Child::ReportsOk: (void)std::move(ready).send(ReadyResult{}); break;
    case Child::ReportsError:
      (void)std::move(ready).send(ReadyResult{Err{radio::StartError::failed("audio device unavailable: x")}});
      break;
    case Child::EndsAtOnce: co_return;
    case Child::StaysSilent: break;
  }
  // An hour outlasts every wait in these tests, so a child that gets here ends only by being
  // aborted.
  co_await runtime::sleep_for(std::chrono::hours(1));
}

class Readiness : public OpenFixture {};

TEST_F(Readiness, OutcomesAndTheTaskIsJoinedBeforeAnError) {
  struct Case {
    Child child;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {Child::ReportsOk, nullptr},
      {Child::ReportsError, "Rig is not ready — audio device unavailable: x"},
      {Child::EndsAtOnce, "Rig stopped before it reported being ready"},
      {Child::StaysSilent, "Rig did not come up within 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.child));
    // Each case starts with an empty log and its own flag and channel, otherwise the count of
    // exactly one below could include an earlier case.
    logs.clear();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto ready = runtime::oneshot<ReadyResult>();
    auto task = rt.handle().spawn(scripted_child(c.child, std::move(ready.first), EndFlag(ended)));
    auto waited = run(wait_child_ready("Rig", std::move(task), std::move(ready.second), 200ms));
    if (!c.error) {
      // On success the running task's handle is handed back to the caller. The child would sleep
      // for an hour, so the test aborts and joins it itself.
      ASSERT_TRUE(waited.ok());
      EXPECT_FALSE(ended->load());
      EXPECT_FALSE(waited->is_finished());
      waited->abort();
      (void)waited->join_for(60s);
      continue;
    }
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().message(), c.error);
    EXPECT_TRUE(ended->load()) << "the task must have ended before the error returns";
    EXPECT_EQ(logs.count(c.error), 1u);
  }
}

TEST_F(Readiness, TheSixSecondDeadlineIsShownAsSixSeconds) {
  // A dropped sender is seen at once, long before the 6 s.
  auto ready = runtime::oneshot<ReadyResult>();
  auto task = rt.handle().spawn(scripted_child(Child::EndsAtOnce, std::move(ready.first), EndFlag(nullptr)));
  const auto t0 = std::chrono::steady_clock::now();
  // No timeout is passed, so the default applies, and the elapsed time shows that the wait did not
  // run to the deadline.
  auto waited = run(wait_child_ready("Rig", std::move(task), std::move(ready.second)));
  ASSERT_FALSE(waited.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kReadyDeadline);
  EXPECT_EQ(compact_duration(kReadyDeadline), "6s");
}

TEST_F(Readiness, AbortAndJoinChildren) {
  run(abort_and_join_children({}));  // an empty list returns at once

  auto a = std::make_shared<std::atomic<bool>>(false), b = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::TaskHandle<void>> tasks;
  auto r1 = runtime::oneshot<ReadyResult>();
  auto r2 = runtime::oneshot<ReadyResult>();
  tasks.push_back(rt.handle().spawn(scripted_child(Child::EndsAtOnce, std::move(r1.first), EndFlag(a))));
  tasks.push_back(rt.handle().spawn(scripted_child(Child::StaysSilent, std::move(r2.first), EndFlag(b))));
  // Waiting here makes sure the list mixes a finished task with a sleeping one, so both kinds go
  // through the abort.
  ASSERT_TRUE(eventually([&] { return a->load(); }));  // one has already ended
  run(abort_and_join_children(std::move(tasks)));
  // Checked without eventually: the call has to join the aborted task, not merely request its end.
  EXPECT_TRUE(b->load());
}

TEST_F(Readiness, TaskBodiesLogTheirRunsErrorEnd) {
  // Builds a new radio on each call, because each task body takes ownership of the one it runs.
  auto low_rate = [this] {
    return radio::RtlSdrRadio::create(
        std::make_unique<radio::testing::FakeRtlSource>(24'000, radio::testing::FakeSignal{}, dongle),
        radio::RtlRadioParams{});
  };
  const std::string rate = "RTL-SDR native rate 24000 Hz is below the 48000 Hz the receiver needs";

  auto r1 = runtime::oneshot<ReadyResult>();
  run(run_rtl_task(low_rate(), std::move(r1.first)));
  EXPECT_EQ(logs.count("RTL-SDR run exited: " + rate), 1u);
  EXPECT_TRUE(logs.contains("RTL-SDR task finished"));

  auto r2 = runtime::oneshot<ReadyResult>();
  run(run_composite_rtl_child(low_rate(), "Dongle", std::move(r2.first)));
  EXPECT_EQ(logs.count("composite: RTL-SDR child 'Dongle' run exited: " + rate), 1u);

  // A member that speaks only protocol 2 is refused by the actor at once.
  protocol::DiscoveredDevice p2;
  p2.addr = protocol::SocketAddr::v4(127, 0, 57, 30, protocol::kDiscoveryPort);
  p2.board = protocol::HpsdrBoard::Hermes;
  p2.receivers = 1;
  p2.protocol = protocol::HpsdrProtocol::Protocol2;
  // Creation accepts the protocol 2 record; the refusal comes only from the run, which is why it
  // is looked for in the log.
  auto created = radio::Radio::create(p2);
  ASSERT_TRUE(created.ok());
  run(run_composite_hermes_child(std::move(created).value(), "Hermes", context.radio_run));
  EXPECT_EQ(logs.count("composite: Hermes child 'Hermes' run exited: Protocol 2 streaming not yet implemented"), 1u);
}

// Without power-on the timeout is ignored, so 60 s still gives 6 s. With it, the wait and a margin
// are added: 6 + 5 + 10 = 21, and zero selects the default wait. Huge timeouts saturate at
// Duration::max() instead of wrapping; half the maximum survives the addition in seconds but not
// the conversion to finer ticks.
TEST(CatReadyDeadline, PowerOnWidensIt) {
  using std::chrono::seconds;
  struct Case {
    bool power_on;
    seconds timeout;
    runtime::Duration want;
  };
  const Case cases[] = {
      {false, seconds(0), 6s},
      {false, seconds(60), 6s},
      {true, seconds(0), 36s},  // 6 + 20 (the default power-on wait) + 10
      {true, seconds(5), 21s},
      {true, seconds::max(), runtime::Duration::max()},
      {true, seconds(std::numeric_limits<std::int64_t>::max() / 2), runtime::Duration::max()},
  };
  for (const Case& c : cases) {
    CatOpenParams p;
    p.power_on_connect = c.power_on;
    p.power_on_timeout = c.timeout;
    EXPECT_EQ(cat_ready_deadline(p), c.want) << c.power_on << " " << c.timeout.count();
  }
}

}  // namespace
}  // namespace tamrix::open::testing
