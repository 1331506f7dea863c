// Keyer to wire: from a paddle change on the paddle queue to the CW edge taken by the reader of
// the session's CW queue, through the local keyer's 1 ms task on the runtime. Goal: p99 <= 2 ms.
// The key-down row keys with PTT already up (the engine keys on its next tick); the first-press
// row starts from PTT down, where the engine raises PTT one tick before the key goes down.
// The anchor row is the bare runtime doing the same hand-over: a task that takes the press and
// puts an edge on the CW queue at its next 1 ms timer tick. On a loaded machine the tails of
// both rows grow together: they are the scheduler's, not the keyer's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <thread>

#include "keyer_rig.hpp"
#include "tamrix/proxy_client/remote_keyer.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/runtime/time.hpp"

namespace {

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct KeyerUnderTest : testing::KeyerRig {
  static KeyerConfig straight(std::uint32_t hang_ms) {
    KeyerConfig c;
    c.mode = types::KeyerMode::Straight;
    c.hang_time_ms = hang_ms;
    return c;
  }
  explicit KeyerUnderTest(std::uint32_t hang_ms) : KeyerRig(straight(hang_ms)) {
    (void)keyer_commands.first.try_send(local_keyer_command::SetCwMode{true});
    (void)keyer_commands.first.try_send(local_keyer_command::SetEnabled{true});
    std::this_thread::sleep_for(50ms);  // the commands are served before the first press
  }
  ~KeyerUnderTest() {
    keyer_commands.first = {};
    (void)task.join_for(5s);
  }

  // Waits for the next edge in the given direction; PTT commands and run ends pass by.
  void wait_edge(bool down) {
    for (;;) {
      auto r = cw.second.recv_for(5s);
      TAMRIX_CHECK(r.ok(), "a CW edge");
      if (auto* e = std::get_if<cw_event::Edge>(&*r); e && e->down == down) return;
    }
  }
  void drain_commands() {
    while (commands.second.try_recv()) {
    }
  }
};

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
  state.counters["p50_ms"] = pct(0.50) / 1000.0;
  state.counters["p99_ms"] = pct(0.99) / 1000.0;
  state.counters["max_ms"] = us.back() / 1000.0;
  state.counters["samples"] = static_cast<double>(us.size());
}

// Presses at random phases of the keyer's millisecond; each press is held until its edge came
// and released until the straight key's 20 ms release has gone out.
void run_presses(benchmark::State& state, std::uint32_t hang_ms, bool from_ptt_off) {
  KeyerUnderTest k(hang_ms);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase_us(0, 999);
  std::vector<double> us;
  const int presses = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!from_ptt_off) {  // PTT up once, held for the whole run by the long hang
      (void)k.paddles.first.try_send(PaddleEvent::DitDown);
      k.wait_edge(true);
      (void)k.paddles.first.try_send(PaddleEvent::DitUp);
      k.wait_edge(false);
    }
    for (int i = 0; i < presses; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
      const auto t0 = Clock::now();
      (void)k.paddles.first.try_send(PaddleEvent::DitDown);
      k.wait_edge(true);
      const auto t1 = Clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      (void)k.paddles.first.try_send(PaddleEvent::DitUp);
      k.wait_edge(false);
      if (from_ptt_off) std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms + 3));
      k.drain_commands();
    }
  }
  report(state, us);
}

// The anchor: the press is turned into an edge at the next tick of a 1 ms interval.
runtime::Task<void> next_tick_forwarder(runtime::Receiver<PaddleEvent> paddles, runtime::Sender<CwEvent> cw) {
  runtime::Interval timer(std::chrono::milliseconds(1), runtime::MissedTick::Skip);
  std::optional<bool> pending;
  for (;;) {
    auto wait = runtime::select(runtime::or_closed(paddles), timer);
    auto r = co_await std::move(wait);
    if (r.index() == 0) {
      if (!r.get<0>()) break;
      pending = *r.get<0>() == PaddleEvent::DitDown;
    } else if (r.index() == 1 && pending) {
      auto send = cw.send(CwEvent(cw_event::Edge{*pending, 0}));
      (void)co_await std::move(send);
      pending.reset();
    }
  }
}

void BM_AnchorRuntimeNextTick(benchmark::State& state) {
  auto rt = runtime::Runtime::create();
  TAMRIX_CHECK(rt.ok(), "runtime");
  auto [ptx, prx] = runtime::Channel<PaddleEvent>::unbounded();
  auto [ctx, crx] = runtime::Channel<CwEvent>::bounded(kCwCapacity);
  auto task = rt->handle().spawn(next_tick_forwarder(std::move(prx), ctx));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase_us(0, 999);
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
      const auto t0 = Clock::now();
      (void)ptx.try_send(PaddleEvent::DitDown);
      TAMRIX_CHECK(crx.recv_for(5s).ok(), "an edge");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(20ms);  // as long as a straight key's release
    }
  }
  ptx = {};
  (void)task.join_for(5s);
  report(state, us);
}

void BM_KeyDownToCwQueue(benchmark::State& state) { run_presses(state, 60'000, false); }
void BM_FirstPressToCwQueue(benchmark::State& state) { run_presses(state, 2, true); }

BENCHMARK(BM_AnchorRuntimeNextTick)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyDownToCwQueue)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstPressToCwQueue)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
