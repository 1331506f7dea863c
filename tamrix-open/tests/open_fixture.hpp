#pragma once
// What the opening tests share: a runtime, a registry of their own, log capture, a dongle that
// delivers nothing unless asked, and helpers that run a task and wait for threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fake_rtl_source.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/open/open.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::open::testing {

using namespace devices;  // the records radios are opened from

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return cond();
}

// Sets a flag when the frame that holds it goes (a task ended, by return or abort).
struct EndFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit EndFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  EndFlag(EndFlag&& o) noexcept : flag(std::move(o.flag)) {}
  ~EndFlag() {
    if (flag) flag->store(true);
  }
};

class OpenFixture : public ::testing::Test {
 protected:
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  DeviceRegistry registry;
  log::CaptureSink logs{"info,tamrix_devices::open=debug"};
  std::shared_ptr<radio::testing::FakeRtlState> dongle = paced_dongle();
  OpenContext context = make_context();

  static std::shared_ptr<radio::testing::FakeRtlState> paced_dongle() {
    auto s = std::make_shared<radio::testing::FakeRtlState>();
    s->paced = true;  // reads return nothing unless granted: no CPU spent on samples
    return s;
  }

  OpenContext make_context() {
    OpenContext c;
    c.registry = &registry;
    c.open_rtl = fake_rtl_opener(dongle, 2'400'000);
    // Nothing here may broadcast, and a member that loses its link must not search for it.
    c.hpsdr.lan = no_radios;
    c.radio_run.timing.backoff_unit = std::chrono::hours(1);
    return c;
  }

  static runtime::Task<std::vector<protocol::DiscoveredDevice>> no_radios(runtime::Duration) {
    co_return std::vector<protocol::DiscoveredDevice>{};
  }

  static RtlOpener fake_rtl_opener(std::shared_ptr<radio::testing::FakeRtlState> state, std::uint32_t rate) {
    return [state, rate](const RtlRadioEntry&) -> Result<std::unique_ptr<radio::RtlSource>, devices::RtlError> {
      return std::unique_ptr<radio::RtlSource>(
          std::make_unique<radio::testing::FakeRtlSource>(rate, radio::testing::FakeSignal{}, state));
    };
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto h = rt.handle().spawn(std::move(task));
    auto r = h.join();
    TAMRIX_CHECK(r.ok(), "test task did not finish");
    return std::move(r).value();
  }

  OpenResult open(OpenRequest req) { return run(open_configured_radio(std::move(req), context)); }

  static RtlRadioEntry rtl_entry(std::string id, std::optional<std::string> name = std::nullopt) {
    RtlRadioEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.frequency = 145'500'000;
    e.rx_only_bands = {{144'000'000, 146'000'000}};
    return e;
  }

  static std::vector<AudioTap> two_taps() {
    std::vector<AudioTap> taps;
    for (std::uint8_t kind : {0, 1}) {
      auto ch = runtime::Channel<radio::SampleBlock>::bounded(kAudioTapQueue);
      taps.push_back(AudioTap{std::move(ch.first), std::make_shared<std::atomic<bool>>(false), kind == 1});
    }
    return taps;
  }

  // Stops an opened radio and waits for its task.
  static void stop(OpenedRadio& r) {
    ASSERT_TRUE(r.command_tx.try_send(types::RadioCommand{types::cmd::Stop{}}).ok());
    auto joined = r.task_handle.join_for(60s);
    ASSERT_TRUE(joined.ok());
  }
};

}  // namespace tamrix::open::testing
