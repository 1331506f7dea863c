// A ';'-command rig on a pseudo-terminal with state of its own, worked by the traditional radio
// as the window works it: tuned while a frequency poll waits for a slow answer, and asked for a
// frequency it cannot take.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cat_test_util.hpp"
#include "newcat_rig.hpp"
#include "tamrix/devices/cat_open.hpp"
#include "tamrix/radio/traditional.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 60'000ms;  // a loaded machine; nothing here waits on purpose this long

using Ft991aRig = cat::testing::NewcatRig;

bool eventually(const std::function<bool()>& done) { return cat::testing::eventually(done, kLimit); }

// The traditional radio run on the rig, as the window holds it.
struct Console {
  explicit Console(Ft991aRig& rig) {
    devices::CatRadioEntry entry;
    entry.id = "rig";
    entry.model = devices::CatModel::Ft991a;
    entry.port = rig.path();
    auto opened = cat::testing::await_on(rt.handle(), devices::open_cat_radio(rt.handle(), entry), kLimit);
    TAMRIX_CHECK(opened.ok(), "the rig opens");
    TraditionalRadio radio = TraditionalRadio::create(devices::cat_open_params(entry), std::move(opened).value());
    commands = radio.cmd_tx;
    events = std::move(*radio.events_rx);
    radio.events_rx.reset();
    auto [ready_tx, ready_rx] = runtime::oneshot<ReadyResult>();
    run = rt.handle().spawn(TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
    auto ready = ready_rx.recv_for(kLimit);
    TAMRIX_CHECK(ready.ok() && ready.value().ok(), "the radio runs");
  }
  ~Console() {
    (void)commands.try_send(types::cmd::Stop{});
    EXPECT_TRUE(run.join_for(kLimit).ok());
  }
  void send(types::RadioCommand c) { ASSERT_TRUE(commands.try_send(std::move(c)).ok()); }
  void forget_events() {
    while (events.try_recv()) {
    }
  }
  // The frequencies shown over the next `span`.
  std::vector<std::uint64_t> shown_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    std::vector<std::uint64_t> shown;
    while (std::chrono::steady_clock::now() < until) {
      auto e = events.recv_for(20ms);
      if (!e.ok()) continue;
      if (auto* f = e.value().get_if<ev::RxFrequency>()) shown.push_back(f->hz);
    }
    return shown;
  }

  runtime::Runtime rt = cat::testing::make_runtime();
  runtime::Sender<types::RadioCommand> commands;
  runtime::Receiver<RadioEvent> events;
  runtime::TaskHandle<RunResult> run;
};

// The operator tunes while a frequency poll waits for the rig's slow answer. That answer was
// asked for before the new frequency went out, so it is the old one, whether it comes while
// the poll still waits or after it gave up: the window must not jump back to it.
TEST(TraditionalOnAPtyRig, TuningWhileAFrequencyPollIsAnsweredSlowlyDoesNotJumpBack) {
  for (const int late_ms : {300, 800}) {
    SCOPED_TRACE(late_ms);
    Ft991aRig rig;
    Console console(rig);
    const std::uint64_t hz = 14'074'500;
    const int slow = rig.slow_answers();
    rig.slow_next_ms = late_ms;
    ASSERT_TRUE(eventually([&] { return rig.slow_answers() > slow; })) << "no frequency poll";
    console.forget_events();
    console.send(types::cmd::SetRxFrequency{0, hz});
    // Long enough for the slow answer and the polls after it.
    const auto shown = console.shown_for(std::chrono::milliseconds(late_ms + 900));
    EXPECT_EQ(shown, std::vector<std::uint64_t>{hz}) << "the window showed an answer older than the tuning";
    EXPECT_EQ(rig.state().freq_a, hz);
  }
}

// A frequency the rig's CAT field cannot carry is never sent: the window must not show it as
// tuned, but say so and stay where the rig is, on either VFO.
TEST(TraditionalOnAPtyRig, AFrequencyTheRigCannotTakeIsNotShownAsTuned) {
  struct Case {
    const char* name;
    types::RadioCommand command;
    const char* told;
    std::uint64_t a_hz, b_hz;
  };
  const Case cases[] = {
      {"active VFO", types::cmd::SetRxFrequency{0, 1'296'000'000},
       "The radio refused 1296.000000 MHz; it stays on 14.074000 MHz", 14'074'000, 7'074'000},
      {"VFO B", types::cmd::SetVfoBFrequency{1'296'000'000},
       "The radio refused 1296.000000 MHz for VFO B; it stays on 7.074000 MHz", 14'074'000, 7'074'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ft991aRig rig;
    Console console(rig);
    console.forget_events();
    console.send(c.command);
    std::vector<std::string> told;
    std::optional<VfoState> vfo;
    const auto until = std::chrono::steady_clock::now() + 1000ms;  // the polls after it too
    while (std::chrono::steady_clock::now() < until) {
      auto e = console.events.recv_for(20ms);
      if (!e.ok()) continue;
      if (const auto* t = e.value().get_if<ev::StatusText>()) told.push_back(t->text);
      if (const auto* v = e.value().get_if<ev::VfoChanged>()) vfo = v->vfo;
    }
    EXPECT_EQ(told, std::vector<std::string>{c.told});
    ASSERT_TRUE(vfo);
    EXPECT_EQ(vfo->vfo_a_hz, c.a_hz);
    EXPECT_EQ(vfo->vfo_b_hz, c.b_hz);
  }
}

}  // namespace
}  // namespace tamrix::radio
