// What a radio loop pays per item: try_send/try_recv on one thread, a hand-off to a waiting
// task, and a select over six sources (the radio loop's shape) with one ready.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"

namespace {

using namespace tamrix::runtime;
using namespace std::chrono_literals;

void BM_TrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = Channel<int>::bounded(256);
  for (auto _ : state) {
    (void)tx.try_send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_TrySendTryRecv);

// A plain thread sends, a task waiting in recv() takes each item: one wake and resume per item
// when the task keeps up.
void BM_HandOffToTask(benchmark::State& state) {
  auto rt = Runtime::create();
  auto [tx, rx] = Channel<int>::bounded(64);
  auto h = rt.value().handle().spawn([](Receiver<int> rx) -> Task<long> {
    long n = 0;
    while (auto v = co_await rx.recv()) n += *v;
    co_return n;
  }(std::move(rx)));
  for (auto _ : state) {
    while (!tx.try_send(1).ok()) std::this_thread::yield();
  }
  tx = Sender<int>();
  benchmark::DoNotOptimize(h.join());
}
BENCHMARK(BM_HandOffToTask)->UseRealTime();

// Six sources like the radio loop: three queues and three intervals; one queue always ready.
// The benchmark loop itself runs inside the task.
void BM_SelectSixSources(benchmark::State& state) {
  auto rt = Runtime::create();
  auto h = rt.value().handle().spawn([](benchmark::State* state) -> Task<long> {
    auto [atx, arx] = Channel<int>::bounded(256);
    auto [btx, brx] = Channel<int>::bounded(256);
    auto [ctx, crx] = Channel<int>::bounded(256);
    Interval slow(2s), mid(100ms), fast(1h);
    (void)slow.poll_tick();
    (void)mid.poll_tick();
    (void)fast.poll_tick();
    long got = 0;
    for (auto _ : *state) {
      (void)atx.try_send(1);
      auto r = co_await select(arx, brx, crx, slow, mid, fast);
      got += static_cast<long>(r.index() == 0);
    }
    co_return got;
  }(&state));
  benchmark::DoNotOptimize(h.join());
}
BENCHMARK(BM_SelectSixSources)->UseRealTime();

}  // namespace
