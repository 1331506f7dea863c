/*
 * Tests what a radio driver inherits from Transceiver when it implements only the required
 * operations. One fake driver records its calls in memory, to check the order of steps and the
 * choice of error when a frequency is set on a given VFO. A second driver sends its frequency
 * query over a real KenwoodTransport to a PtyRadio, which shows what reaches the wire and how
 * concurrent callers are served. The last test covers the event channel, whose bounded queue drops
 * the oldest events for a slow receiver.
 */
#include "tamrix/cat/transceiver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cat_test_util.hpp"
#include "pty_radio.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/kenwood.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using runtime::Task;

// Implements only the operations without a default; records what it was asked.
class FakeDriver final : public Transceiver {
 public:
  Vfo active = Vfo::A;
  std::optional<CatError> read_vfo_error;
  std::optional<CatError> set_frequency_error;
  // Fails the n-th set_vfo call (1-based).
  int fail_set_vfo_call = 0;
  std::optional<CatError> set_vfo_error;

  // Holds set_frequency, read_vfo and set_vfo calls in order. Each is logged before its error is
  // returned, so failed attempts appear too.
  std::vector<std::string> calls;

  const ModelInfo& model_info() const override { return models::ft991a; }
  CatTask<std::uint64_t> read_frequency() override { co_return std::uint64_t{0}; }
  CatTask<void> set_frequency(std::uint64_t hz) override {
    calls.push_back(fmt::format("freq {}", hz));
    if (set_frequency_error) co_return Err{*set_frequency_error};
    co_return CatResult<void>{};
  }
  CatTask<ModeAndData> read_mode() override { co_return ModeAndData{}; }
  CatTask<void> set_mode(CatMode, bool) override { co_return CatResult<void>{}; }
  CatTask<Vfo> read_vfo() override {
    calls.push_back("read_vfo");
    if (read_vfo_error) co_return Err{*read_vfo_error};
    co_return active;
  }
  CatTask<void> set_vfo(Vfo vfo) override {
    calls.push_back(fmt::format("vfo {}", to_string(vfo)));
    // The counter starts at 0 and is raised before the comparison, so a fail_set_vfo_call of 0
    // never matches. A non-zero value needs set_vfo_error filled in, as it is dereferenced here.
    // On failure the active VFO stays as it was.
    if (++set_vfo_calls_ == fail_set_vfo_call) co_return Err{*set_vfo_error};
    active = vfo;
    co_return CatResult<void>{};
  }
  CatTask<bool> read_split() override { co_return false; }
  CatTask<void> set_split(bool) override { co_return CatResult<void>{}; }
  CatTask<void> set_ptt(bool) override { co_return CatResult<void>{}; }
  CatTask<float> read_meter(CatMeter) override { co_return 0.0f; }
  CatTask<float> read_smeter() override { co_return -73.0f; }
  CatTask<float> read_level(CatLevel) override { co_return 0.0f; }
  CatTask<void> set_level(CatLevel, float) override { co_return CatResult<void>{}; }
  runtime::BroadcastReceiver<CatEvent> subscribe() override { return events_.subscribe(); }

  CatEventChannel events_;

 private:
  int set_vfo_calls_ = 0;
};

// Checks the inherited set_vfo_frequency(): read the active VFO, select the target if it differs,
// set the frequency, then select the first VFO again. For target B with A active, the calls are
// read_vfo, "vfo B", "freq 7074000", "vfo A". The restore is tried even when setting the frequency
// failed, and that frequency error is the one returned if both fail. An error from read_vfo or
// from the first select ends the sequence at once.
TEST(SetVfoFrequency, DefaultSequence) {
  auto rt = make_runtime();
  const CatError timeout = CatError::timeout();
  const CatError nak = CatError::nak();
  const struct {
    const char* name;
    Vfo active;
    Vfo target;
    std::optional<CatError> read_vfo_error;
    // Within one sequence, call 1 selects the target and call 2 restores the old VFO, so 1 and 2
    // pick which step fails.
    int fail_set_vfo_call;
    std::optional<CatError> set_vfo_error;
    std::optional<CatError> set_frequency_error;
    std::vector<std::string> calls;
    std::optional<CatError> result;
    // After a failed restore the radio is left on the target, so those rows expect B although A
    // was active at the start.
    Vfo active_after;
    bool warns;
  } cases[] = {
      {"already active", Vfo::A, Vfo::A, {}, 0, {}, {}, {"read_vfo", "freq 7074000"}, {}, Vfo::A, false},
      {"B while A is active", Vfo::A, Vfo::B, {}, 0, {}, {}, {"read_vfo", "vfo B", "freq 7074000", "vfo A"}, {}, Vfo::A, false},
      {"A while B is active", Vfo::B, Vfo::A, {}, 0, {}, {}, {"read_vfo", "vfo A", "freq 7074000", "vfo B"}, {}, Vfo::B, false},
      {"active frequency fails", Vfo::A, Vfo::A, {}, 0, {}, nak, {"read_vfo", "freq 7074000"}, nak, Vfo::A, false},
      {"read_vfo fails", Vfo::A, Vfo::B, timeout, 0, {}, {}, {"read_vfo"}, timeout, Vfo::A, false},
      {"select fails", Vfo::A, Vfo::B, {}, 1, nak, {}, {"read_vfo", "vfo B"}, nak, Vfo::A, false},
      {"restore fails", Vfo::A, Vfo::B, {}, 2, timeout, {}, {"read_vfo", "vfo B", "freq 7074000", "vfo A"}, timeout, Vfo::B, true},
      {"frequency fails, restore runs", Vfo::A, Vfo::B, {}, 0, {}, nak, {"read_vfo", "vfo B", "freq 7074000", "vfo A"}, nak, Vfo::A, false},
      {"both fail: the frequency error wins", Vfo::A, Vfo::B, {}, 2, timeout, nak, {"read_vfo", "vfo B", "freq 7074000", "vfo A"}, nak, Vfo::B, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink and driver for every row keep warnings and call counts from carrying over into
    // the next one.
    log::CaptureSink logs("tamrix_cat::transceiver=warn");
    FakeDriver d;
    d.active = c.active;
    d.read_vfo_error = c.read_vfo_error;
    d.fail_set_vfo_call = c.fail_set_vfo_call;
    d.set_vfo_error = c.set_vfo_error;
    d.set_frequency_error = c.set_frequency_error;
    auto r = await_on(rt.handle(), d.set_vfo_frequency(c.target, 7074000));
    EXPECT_EQ(d.calls, c.calls);
    if (c.result) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.result);
    } else {
      EXPECT_TRUE(r.ok());
    }
    EXPECT_EQ(d.active, c.active_after);
    // The text names the VFO that should have been restored, not the target. It can end in the
    // timeout message for all rows because both rows that warn use a timeout as the restore error.
    // In the last row this also shows that the restore error is logged while the NAK is returned.
    const std::string warning = fmt::format("set_vfo_frequency: could not restore active VFO {}: timed out waiting for reply",
                                            to_string(c.active));
    EXPECT_EQ(logs.contains(warning), c.warns) << warning;
  }
}

// A driver whose own operations go to a radio over the ASCII link, keeping every default.
class LinkDriver final : public Transceiver {
 public:
  explicit LinkDriver(KenwoodTransport link) : link_(std::move(link)) {}
  const ModelInfo& model_info() const override { return models::ft991a; }
  CatTask<std::uint64_t> read_frequency() override {
    auto r = co_await link_.request("FA", "FA");
    if (!r) co_return Err{r.error()};
    // Skips the two-character "FA" prefix, so "FA000014074000" gives 14074000.
    co_return kenwood::frame::parse_u64(std::string_view(*r).substr(2));
  }
  CatTask<void> set_frequency(std::uint64_t) override { co_return CatResult<void>{}; }
  CatTask<ModeAndData> read_mode() override { co_return ModeAndData{}; }
  CatTask<void> set_mode(CatMode, bool) override { co_return CatResult<void>{}; }
  CatTask<Vfo> read_vfo() override { co_return Vfo::A; }
  CatTask<void> set_vfo(Vfo) override { co_return CatResult<void>{}; }
  CatTask<bool> read_split() override { co_return false; }
  CatTask<void> set_split(bool) override { co_return CatResult<void>{}; }
  CatTask<void> set_ptt(bool) override { co_return CatResult<void>{}; }
  CatTask<float> read_meter(CatMeter) override { co_return 0.0f; }
  CatTask<float> read_smeter() override { co_return 0.0f; }
  CatTask<float> read_level(CatLevel) override { co_return 0.0f; }
  CatTask<void> set_level(CatLevel, float) override { co_return CatResult<void>{}; }
  runtime::BroadcastReceiver<CatEvent> subscribe() override { return events_.subscribe(); }

 private:
  KenwoodTransport link_;
  CatEventChannel events_;
};

// Reduces a task of any result type to its error, or nullopt on success, so that operations
// returning different types fit in one table.
template <class T>
Task<std::optional<CatError>> error_of(CatTask<T> t) {
  auto r = co_await std::move(t);
  if (r) co_return std::nullopt;
  co_return r.error();
}

// Runs each optional operation through the base class and expects an Unsupported error carrying
// the operation's own name. The radio's raw log then proves that none of them wrote to the port.
TEST(TransceiverDefaults, EachReturnsUnsupportedNamingItselfAndSendsNothing) {
  auto rt = make_runtime();
  PtyRadio radio;
  radio.on("FA", {"FA000014074000;"});
  auto link = KenwoodTransport::open(rt.handle(), radio.path(), 38400);
  ASSERT_TRUE(link.ok()) << link.error().message();
  auto driver = std::make_shared<LinkDriver>(*link);
  Transceiver& t = *driver;

  // Each entry is a callable, so its task is created only when the loop below reaches it. The
  // string must match the name in the error message exactly.
  const std::vector<std::pair<const char*, std::function<Task<std::optional<CatError>>()>>> ops = {
      {"read_vfo_frequency", [&] { return error_of(t.read_vfo_frequency(Vfo::B)); }},
      {"vfo_swap", [&] { return error_of(t.vfo_swap()); }},
      {"set_power", [&] { return error_of(t.set_power(true)); }},
      {"read_ptt", [&] { return error_of(t.read_ptt()); }},
      {"read_function", [&] { return error_of(t.read_function(CatFunction::Vox)); }},
      {"set_function", [&] { return error_of(t.set_function(CatFunction::Preamp, 1)); }},
      {"read_filter_bw_hz", [&] { return error_of(t.read_filter_bw_hz()); }},
      {"send_cw_text", [&] { return error_of(t.send_cw_text("CQ")); }},
      {"set_cw_key", [&] { return error_of(t.set_cw_key(CwKeyLine::Dtr, true)); }},
      {"set_iq_mode", [&] { return error_of(t.set_iq_mode(true)); }},
      {"set_cw_pitch_hz", [&] { return error_of(t.set_cw_pitch_hz(600)); }},
      {"set_filter_bw_hz", [&] { return error_of(t.set_filter_bw_hz(CatMode::Usb, false, 2400)); }},
      {"read_iq_mode", [&] { return error_of(t.read_iq_mode()); }},
      {"set_scope", [&] { return error_of(t.set_scope(true)); }},
      {"set_scope_span", [&] { return error_of(t.set_scope_span(50000)); }},
  };
  for (const auto& [name, op] : ops) {
    auto e = await_on(rt.handle(), op());
    ASSERT_TRUE(e.has_value()) << name;
    EXPECT_EQ(e->kind(), CatError::Kind::Unsupported) << name;
    EXPECT_EQ(e->message(), std::string("operation not supported by this radio: ") + name);
  }
  EXPECT_TRUE(t.filter_bw_table(CatMode::Usb, false).empty());
  EXPECT_FALSE(t.take_network_audio().has_value());
  // Asked twice, since a repeated take must also come back empty.
  EXPECT_FALSE(t.take_network_audio().has_value());

  // The first bytes the radio sees are those of a real operation.
  auto f = await_on(rt.handle(), t.read_frequency());
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(*f, 14074000u);
  // received() covers everything since the pty was opened, so a byte sent by open() or by any
  // operation above would show up before "FA;".
  EXPECT_EQ(radio.received(), "FA;");
}

TEST(TransceiverDefaults, SharedDriverServesSeveralTasksAtOnce) {
  auto rt = make_runtime();
  PtyRadio radio;
  // The 5 ms delay keeps a request open long enough for the other tasks to queue up behind it.
  radio.on("FA", {"FA000007074000;"}, 5ms);
  auto link = KenwoodTransport::open(rt.handle(), radio.path(), 38400);
  ASSERT_TRUE(link.ok());
  std::shared_ptr<Transceiver> driver = std::make_shared<LinkDriver>(*link);
  std::vector<runtime::TaskHandle<CatResult<std::uint64_t>>> tasks;
  for (int i = 0; i < 6; ++i) {
    // The driver is passed as an argument rather than captured. A coroutine keeps its parameters
    // in its own frame, but the lambda object is a temporary that is gone after this statement,
    // and captures would go with it.
    tasks.push_back(rt.handle().spawn([](std::shared_ptr<Transceiver> d) -> CatTask<std::uint64_t> {
      co_return co_await d->read_frequency();
    }(driver)));
  }
  for (auto& h : tasks) {
    // Two results are nested here: the outer one tells whether the task finished within five
    // seconds, the inner one whether the radio query succeeded. Hence the double dereference
    // below.
    auto r = h.join_for(std::chrono::seconds(5));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ok()) << r->error().message();
    EXPECT_EQ(**r, 7074000u);
  }
  // Six callers cause six queries, so concurrent reads are not merged into one.
  EXPECT_EQ(radio.commands().size(), 6u);
}

// Sending 70 events into 64 places loses the oldest six, frequencies 0 to 5. The first receive
// reports that loss instead of a value, and the next one continues with the oldest event still
// held, frequency 6. The event sent before subscribe() is not part of the count, or it would be 7.
TEST(CatEventChannel, HoldsSixtyFourAndCountsWhatALaggingReceiverMissed) {
  CatEventChannel events;
  events.send(CatEvent{CatEvent::Ptt{true}});  // nobody listens: dropped
  auto rx = events.subscribe();
  for (std::uint64_t i = 0; i < 70; ++i) events.send(CatEvent{CatEvent::Frequency{i}});
  auto first = rx.try_recv();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, runtime::BroadcastError::Lagged);
  EXPECT_EQ(first.error().missed, 6u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, (CatEvent{CatEvent::Frequency{6}}));
}

}  // namespace
}  // namespace tamrix::cat
