#pragma once
// A traditional radio run against the fake transceiver, for the start-up, poll, command and
// loop tests: network audio by default (no thread), short waits where a test waits for a
// time-out, generous ones everywhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_transceiver.hpp"
#include "tamrix/radio/traditional.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio::testing {

using namespace std::chrono_literals;

inline constexpr auto kJoin = 60s;

inline runtime::Runtime make_runtime() {
  auto rt = runtime::Runtime::create();
  TAMRIX_CHECK(rt.ok(), "runtime");
  return std::move(rt).value();
}

// Polls until `done` holds or a generous limit passes; the work itself is not timed.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + kJoin;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The short name of an event, for order checks.
inline std::string event_name(const RadioEvent& e) {
  static const char* const kNames[] = {"Connected", "Disconnected", "Ptt", "Tune", "TunePower", "RfGain", "Squelch",
                                       "RxFrequency", "RxMode", "RxFilter", "RxMeter", "TxMeters", "DspLoad",
                                       "LinkStatus", "DspProfile", "SampleRateChanged", "VfoState", "RxState",
                                       "TxState", "Reconnecting", "Reconnected", "CwKey", "KeymapInput", "SwrTrip",
                                       "MicCaptured", "TxLoopStatus", "TxLoopRecorded", "IqCalibration",
                                       "RadioCapabilities", "FilterWidthTables", "ScopeSpans", "RxOnlyBands",
                                       "Status", "SessionValues"};
  return kNames[e.index()];
}

inline TraditionalTiming test_timing() {
  TraditionalTiming t;
  t.power_on_default = 300ms;
  t.power_on_probe_interval = 20ms;
  t.cat_probe_timeout = 20s;  // the fake answers at once unless a test makes it hang
  t.audio_retry_interval = 10ms;
  t.audio_retry_window = 100ms;
  t.poll_timeout = 20s;
  return t;
}

inline constexpr runtime::Duration kHang = std::chrono::hours(1);

struct RunHarness {
  explicit RunHarness(const cat::ModelInfo& model, devices::CatOpenParams params = {}, bool network_audio = true)
      : rt(make_runtime()), fake(std::make_shared<FakeTransceiver>(model)) {
    if (network_audio) {
      auto [net, ends] = cat::make_icom_net_audio();
      fake->network_audio = std::move(net);
      stream.emplace(std::move(ends));
    }
    radio.emplace(TraditionalRadio::create(std::move(params), fake));
    radio->timing = test_timing();
    events = std::move(*radio->events_rx);
    radio->events_rx.reset();
    spectrum = std::move(*radio->spectrum_rx);
    radio->spectrum_rx.reset();
    commands = radio->cmd_tx;
  }
  ~RunHarness() {
    if (handle.valid() && !handle.is_finished()) {
      (void)commands.try_send(types::cmd::Stop{});
      (void)handle.join_for(kJoin);
    }
    rt.shutdown();
  }

  void start() {
    auto [tx, rx] = runtime::oneshot<ReadyResult>();
    ready_rx.emplace(std::move(rx));
    handle = rt.handle().spawn(TraditionalRadio::run(std::move(*radio), std::move(tx)));
    radio.reset();
  }
  // The readiness report; nullopt when the run dropped it unsent.
  std::optional<ReadyResult> ready() {
    auto r = ready_rx->recv_for(kJoin);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
  RunResult finish() {
    auto joined = handle.join_for(kJoin);
    TAMRIX_CHECK(joined.ok(), "the run did not finish");
    return std::move(joined).value();
  }
  RunResult stop() {
    (void)commands.try_send(types::cmd::Stop{});
    return finish();
  }
  void send(types::RadioCommand c) { ASSERT_TRUE(commands.try_send(std::move(c)).ok()); }

  // Every event queued so far.
  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Waits for the first event of type E, keeping what came before it in `seen`.
  template <class E>
  std::optional<E> wait_for(std::vector<RadioEvent>* seen = nullptr) {
    const auto limit = std::chrono::steady_clock::now() + kJoin;
    while (std::chrono::steady_clock::now() < limit) {
      auto e = events.recv_for(50ms);
      if (!e.ok()) continue;
      if (const E* hit = e.value().get_if<E>()) return *hit;
      if (seen) seen->push_back(std::move(e).value());
    }
    return std::nullopt;
  }

  runtime::Runtime rt;
  std::shared_ptr<FakeTransceiver> fake;
  std::optional<cat::IcomNetAudioStreamEnds> stream;
  std::optional<TraditionalRadio> radio;
  runtime::Receiver<RadioEvent> events;
  runtime::Receiver<SpectrumFrame> spectrum;
  runtime::Sender<types::RadioCommand> commands;
  std::optional<ReadyReceiver> ready_rx;
  runtime::TaskHandle<RunResult> handle;
};

}  // namespace tamrix::radio::testing
