// A CAT radio on a pseudo-terminal, keyed, whose record goes without its teardown (the run
// aborted): the scripted radio hears PTT off and the window hears of it.
#include <gtest/gtest.h>

#include <algorithm>

#include "cat_test_util.hpp"
#include "civ_radio.hpp"
#include "pty_radio.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/cat_open.hpp"
#include "tamrix/radio/traditional.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 60'000ms;  // a loaded machine; nothing here waits on purpose this long

bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

runtime::Task<void> hold_until_aborted(TraditionalRadio radio, runtime::Receiver<int> never) {
  auto wait = never.recv();
  (void)co_await std::move(wait);
  (void)radio;
}

// Keyed over CAT, then the run goes without its teardown: aborted (the final unkey runs as a
// task), or the runtime shut down (no task runs any more: the driver writes PTT off itself).
TEST(TraditionalOnAPty, AKeyedRecordGoneWithoutTeardownUnkeysTheRadioAndTellsTheWindow) {
  struct Case {
    devices::CatModel model;
    const char* key;
    const char* unkey;
    bool shutdown;
  };
  const Case cases[] = {
      {devices::CatModel::Ft991a, "TX1", "TX0", false}, {devices::CatModel::Ft991a, "TX1", "TX0", true},
      {devices::CatModel::Qmx, "TQ1", "TQ0", false},    {devices::CatModel::Qmx, "TQ1", "TQ0", true},
      {devices::CatModel::Fx4cr, "TX0", "RX", false},   {devices::CatModel::Fx4cr, "TX0", "RX", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(devices::label(c.model)) + (c.shutdown ? ", runtime shut down" : ", aborted"));
    auto rt = cat::testing::make_runtime();
    cat::testing::PtyRadio pty;
    devices::CatRadioEntry entry;
    entry.id = "rig";
    entry.model = c.model;
    entry.port = pty.path();
    auto opened = cat::testing::await_on(rt.handle(), devices::open_cat_radio(rt.handle(), entry), kLimit);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::shared_ptr<cat::Transceiver> transceiver = std::move(opened).value();
    ASSERT_TRUE(cat::testing::await_on(rt.handle(), transceiver->set_ptt(true), kLimit).ok());
    ASSERT_TRUE(eventually([&] { return has(pty.commands(), c.key); }));

    log::CaptureSink cap("tamrix_radio=debug");
    TraditionalRadio radio = TraditionalRadio::create({}, transceiver);
    radio.transmit_owner->runtime = rt.handle();
    radio.tx.ptt = true;
    auto events = std::move(*radio.events_rx);
    radio.events_rx.reset();
    transceiver.reset();
    auto [keep, never] = runtime::Channel<int>::bounded(1);
    auto run = rt.handle().spawn(hold_until_aborted(std::move(radio), std::move(never)));
    pty.clear_commands();
    if (c.shutdown) {
      rt.shutdown();
    } else {
      run.abort();
      EXPECT_FALSE(run.join_for(kLimit).ok());
    }
    EXPECT_TRUE(eventually([&] { return has(pty.commands(), c.unkey); })) << "the radio was left keyed";
    EXPECT_TRUE(cap.contains("TraditionalRadio: stopped without teardown"));
    if (c.shutdown) EXPECT_TRUE(cap.contains("PTT off written on the port"));
    bool told = false;
    while (auto e = events.recv_for(5s)) {
      if (auto* p = e->get_if<ev::Ptt>(); p && !p->on) told = true;
    }
    EXPECT_TRUE(told) << "the window was not told PTT off";
  }
}

bool unkey_frame(const cat::CivFrame& f) { return f.cmd == 0x1C && f.data == std::vector<std::uint8_t>{0x00, 0x00}; }

// The same for a CI-V radio (an IC-7300) on a pty.
TEST(TraditionalOnAPty, AKeyedCivRadioGoneWithoutTeardownIsUnkeyed) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "runtime shut down" : "aborted");
    auto rt = cat::testing::make_runtime();
    cat::testing::CivPtyRadio pty(0x94);
    pty.on({0x1C, 0x00, 0x01}, {pty.ok()});
    pty.on({0x1C, 0x00, 0x00}, {pty.ok()});
    devices::CatRadioEntry entry;
    entry.id = "rig";
    entry.model = devices::CatModel::Ic7300;
    entry.port = pty.path();
    auto opened = cat::testing::await_on(rt.handle(), devices::open_cat_radio(rt.handle(), entry), kLimit);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::shared_ptr<cat::Transceiver> transceiver = std::move(opened).value();
    ASSERT_TRUE(cat::testing::await_on(rt.handle(), transceiver->set_ptt(true), kLimit).ok());

    log::CaptureSink cap("tamrix_radio=debug");
    TraditionalRadio radio = TraditionalRadio::create({}, transceiver);
    radio.transmit_owner->runtime = rt.handle();
    radio.tx.ptt = true;
    transceiver.reset();
    auto [keep, never] = runtime::Channel<int>::bounded(1);
    auto run = rt.handle().spawn(hold_until_aborted(std::move(radio), std::move(never)));
    pty.clear();
    if (shutdown) {
      rt.shutdown();
    } else {
      run.abort();
      EXPECT_FALSE(run.join_for(kLimit).ok());
    }
    EXPECT_TRUE(eventually([&] {
      const auto frames = pty.frames();
      return std::any_of(frames.begin(), frames.end(), unkey_frame);
    })) << "the radio was left keyed";
    if (shutdown) EXPECT_TRUE(cap.contains("PTT off written on the port"));
  }
}

}  // namespace
}  // namespace tamrix::radio
