// A CAT radio on a pseudo-terminal, keyed, whose record goes without its teardown (the run
// aborted): the scripted radio hears PTT off and the window hears of it. And one whose cable is
// pulled while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

bool eventually(const std::function<bool()>& done) { return cat::testing::eventually(done, kLimit); }

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

runtime::Task<void> hold_until_aborted(TraditionalRadio radio, runtime::Receiver<int> never) {
  auto wait = never.recv();
  (void)co_await std::move(wait);
  (void)radio;
}

// Keyed over CAT, then the run goes without its teardown: aborted (the final unkey runs as a
// task), the runtime shut down (no task runs any more: the driver writes PTT off itself), or
// the record dropped by the program's end while every worker is held up (the task cannot start).
TEST(TraditionalOnAPty, AKeyedRecordGoneWithoutTeardownUnkeysTheRadioAndTellsTheWindow) {
  enum class Ending { Aborted, Shutdown, WorkersHeld };
  struct Case {
    devices::CatModel model;
    const char* key;
    const char* unkey;
    Ending ending;
  };
  const Case cases[] = {
      {devices::CatModel::Ft991a, "TX1", "TX0", Ending::Aborted},
      {devices::CatModel::Ft991a, "TX1", "TX0", Ending::Shutdown},
      {devices::CatModel::Ft991a, "TX1", "TX0", Ending::WorkersHeld},
      {devices::CatModel::Qmx, "TQ1", "TQ0", Ending::Aborted},
      {devices::CatModel::Qmx, "TQ1", "TQ0", Ending::Shutdown},
      {devices::CatModel::Qmx, "TQ1", "TQ0", Ending::WorkersHeld},
      {devices::CatModel::Fx4cr, "TX0", "RX", Ending::Aborted},
      {devices::CatModel::Fx4cr, "TX0", "RX", Ending::Shutdown},
      {devices::CatModel::Fx4cr, "TX0", "RX", Ending::WorkersHeld},
  };
  for (const Case& c : cases) {
    const bool written_by_driver = c.ending != Ending::Aborted;
    SCOPED_TRACE(std::string(devices::label(c.model)) + (c.ending == Ending::Aborted    ? ", aborted"
                                                         : c.ending == Ending::Shutdown ? ", runtime shut down"
                                                                                        : ", workers held up"));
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
    pty.clear_commands();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<runtime::TaskHandle<void>> blockers;
    if (c.ending == Ending::WorkersHeld) {
      std::atomic<int> held{0};
      for (std::size_t i = 0; i < runtime::Runtime::kWorkerThreads; ++i) {
        blockers.push_back(rt.handle().spawn([](std::shared_future<void> f, std::atomic<int>& n) -> runtime::Task<void> {
          ++n;
          f.wait();  // holds the worker: nothing else runs on it
          co_return;
        }(released, held)));
      }
      ASSERT_TRUE(eventually([&] { return held.load() == static_cast<int>(runtime::Runtime::kWorkerThreads); }));
      { TraditionalRadio gone = std::move(radio); }  // dropped on this plain thread
    } else {
      auto [keep, never] = runtime::Channel<int>::bounded(1);
      auto run = rt.handle().spawn(hold_until_aborted(std::move(radio), std::move(never)));
      if (c.ending == Ending::Shutdown) {
        rt.shutdown();
      } else {
        run.abort();
        EXPECT_FALSE(run.join_for(kLimit).ok());
      }
    }
    EXPECT_TRUE(eventually([&] { return has(pty.commands(), c.unkey); })) << "the radio was left keyed";
    release.set_value();
    for (auto& b : blockers) (void)b.join_for(kLimit);
    EXPECT_TRUE(cap.contains("TraditionalRadio: stopped without teardown"));
    if (written_by_driver) EXPECT_TRUE(cap.contains("PTT off written on the port"));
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

// The cable pulled while the console runs the radio, keyed: every driver's events close with its
// link, so the run ends, the window hears PTT off and its events close instead of showing a
// radio that is gone.
TEST(TraditionalOnAPty, APulledCableEndsTheRunAndClosesItsEvents) {
  for (const devices::CatModel model : {devices::CatModel::Ft991a, devices::CatModel::Qmx, devices::CatModel::Fx4cr,
                                        devices::CatModel::Ic7300}) {
    SCOPED_TRACE(std::string(devices::label(model)));
    auto rt = cat::testing::make_runtime();
    // Answers the frequency, takes the keying and refuses every other read at once.
    std::unique_ptr<cat::testing::PtyPeer> peer;
    if (model == devices::CatModel::Ic7300) {
      auto civ = std::make_unique<cat::testing::CivPtyRadio>(0x94);
      for (int c = 0; c < 0x100; ++c) civ->on_cmd(static_cast<std::uint8_t>(c), {civ->ng()});
      civ->on({0x03}, {civ->reply(0x03, {0x00, 0x40, 0x07, 0x14, 0x00})});
      civ->on({0x1C, 0x00, 0x01}, {civ->ok()});  // the keying is taken, as by the ASCII radios
      peer = std::move(civ);
    } else {
      auto ascii = std::make_unique<cat::testing::PtyRadio>();
      ascii->on_prefix("", {"?;"});
      // What the open and the keying send, taken in silence as the radios do.
      for (const char* set : {"AI0", "QB0", "SS0", "TX1", "TQ1", "TX0"}) ascii->on(set, {});
      ascii->on("FA", {model == devices::CatModel::Ft991a ? "FA014074000;" : "FA00014074000;"});
      ascii->on("FR", {"FR0;"});
      peer = std::move(ascii);
    }
    devices::CatRadioEntry entry;
    entry.id = "rig";
    entry.model = model;
    entry.port = peer->path();
    auto opened = cat::testing::await_on(rt.handle(), devices::open_cat_radio(rt.handle(), entry), kLimit);
    ASSERT_TRUE(opened.ok()) << opened.error().message();

    TraditionalRadio radio = TraditionalRadio::create(devices::cat_open_params(entry), std::move(opened).value());
    auto commands = radio.cmd_tx;
    auto events = std::move(*radio.events_rx);
    radio.events_rx.reset();
    auto [ready_tx, ready_rx] = runtime::oneshot<ReadyResult>();
    auto run = rt.handle().spawn(TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
    auto ready = ready_rx.recv_for(kLimit);
    ASSERT_TRUE(ready.ok() && ready.value().ok());
    ASSERT_TRUE(commands.try_send(types::cmd::SetPtt{true}).ok());
    std::optional<bool> ptt;
    while (ptt != true) {
      auto e = events.recv_for(kLimit);
      ASSERT_TRUE(e.ok()) << "never keyed";
      if (auto* p = e.value().get_if<ev::Ptt>()) ptt = p->on;
    }

    peer->close();
    EXPECT_TRUE(run.join_for(kLimit).ok()) << "the run goes on without its radio";
    bool closed = false;
    std::string told;
    for (;;) {
      auto e = events.recv_for(kLimit);
      if (!e.ok()) {
        closed = e.error() == runtime::RecvTimeoutError::Closed;
        break;
      }
      if (auto* p = e.value().get_if<ev::Ptt>()) ptt = p->on;
      if (auto* t = e.value().get_if<ev::StatusText>()) told = t->text;
    }
    EXPECT_TRUE(closed) << "the window still sees the radio";
    EXPECT_EQ(ptt, false) << "the window still shows the radio keyed";
    EXPECT_TRUE(told.starts_with("Lost the CAT link to ") && told.find(peer->path()) != std::string::npos)
        << "the window is not told why: " << told;
  }
}

}  // namespace
}  // namespace tamrix::radio
