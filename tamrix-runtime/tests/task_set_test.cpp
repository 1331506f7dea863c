/*
 * Checks a task set through its three ways of ending tasks: normal completion, abort_all and
 * destruction of the set. The tasks wait on a one-shot receive or an hour-long sleep, so the test
 * thread decides when each one ends. A collector task drains the set with join_next until it
 * yields nothing, and reports through a channel or its own return value.
 */
#include "tamrix/runtime/task_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/time.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

Task<int> wait_for_release(OneShotReceiver<int> go, int id) {
  (void)co_await go.recv();
  co_return id;
}

TEST(TaskSet, ResultsComeInTheOrderTasksFinish) {
  auto rt = make_runtime();
  std::array<OneShotSender<int>, 3> go;
  TaskSet<int> set(rt.handle());
  for (int id = 0; id < 3; ++id) {
    auto [tx, rx] = oneshot<int>();
    go[id] = std::move(tx);
    set.spawn(wait_for_release(std::move(rx), id));
  }
  EXPECT_EQ(set.size(), 3u);
  auto [done_tx, done_rx] = Channel<int>::unbounded();
  // Pointer and sender are parameters, not captures: parameters live in the coroutine frame, while
  // captures would die with the temporary closure.
  auto collector = rt.handle().spawn([](TaskSet<int>* set, Sender<int> done) -> Task<int> {
    int n = 0;
    while (auto r = co_await set->join_next()) {
      (void)done.try_send(r->value());
      ++n;
    }
    co_return n;
  }(&set, std::move(done_tx)));
  // Waiting for each id before the next release fixes the finish order as 1, 2, 0. Joining in
  // spawn order would stall on task 0.
  for (int id : {1, 2, 0}) {
    ASSERT_TRUE(std::move(go[id]).send(0).ok());
    EXPECT_EQ(done_rx.recv_for(5s).value(), id);
  }
  EXPECT_EQ(collector.join_for(5s).value(), 3);
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, AbortAllAndDropEndTheTasks) {
  auto rt = make_runtime();
  std::array<std::atomic<bool>, 4> dropped{};
  std::atomic<int> started{0};
  auto forever = [](std::atomic<bool>* flag, std::atomic<int>* started) -> Task<int> {
    DropFlag guard(flag);
    started->fetch_add(1);
    co_await sleep_for(1h);
    co_return 0;
  };
  {
    TaskSet<int> set(rt.handle());
    set.spawn(forever(&dropped[0], &started));
    set.spawn(forever(&dropped[1], &started));
    // The count rises only after the guard exists; a task aborted before that point would never
    // set its flag.
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    set.abort_all();
    auto h = rt.handle().spawn([](TaskSet<int>* set) -> Task<int> {
      int aborted = 0;
      while (auto r = co_await set->join_next()) aborted += (!r->ok() && r->error() == JoinError::Aborted);
      co_return aborted;
    }(&set));
    EXPECT_EQ(h.join_for(5s).value(), 2);
  }
  {
    TaskSet<int> set(rt.handle());
    set.spawn(forever(&dropped[2], &started));
    set.spawn(forever(&dropped[3], &started));
    // The counter carries on from the first block, hence 4.
    ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  }
  EXPECT_TRUE(eventually([&] { return dropped[2].load() && dropped[3].load(); }));
  EXPECT_TRUE(dropped[0].load() && dropped[1].load());
}

}  // namespace
}  // namespace tamrix::runtime
