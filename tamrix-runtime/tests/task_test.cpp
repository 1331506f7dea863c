/*
 * Runs single tasks and whole runtimes from a plain test thread. The usual pattern is to spawn a
 * coroutine, wait on an atomic until it has reached a known point, then release, abort or tear it
 * down, and read the value or JoinError from its handle. Drop guards in the coroutine frames show
 * whether a frame was really destroyed. The runtime tests at the end count the process's threads
 * by name instead, comparing with a count taken beforehand.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "tamrix/base/log.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/owner_thread.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

Task<int> add_one(int v) {
  co_await sleep_for(1ms);
  co_return v + 1;
}

// Each await takes the child's value before the next child is created, so 40 becomes 41 and then
// 42.
Task<int> nested(int v) {
  int a = co_await add_one(v);
  int b = co_await add_one(a);
  co_return b;
}

TEST(Task, SpawnAwaitAndJoin) {
  auto rt = make_runtime();
  auto h = rt.handle().spawn(nested(40));
  auto r = h.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);

  std::atomic<bool> ran{false};
  auto v = rt.handle().spawn([](std::atomic<bool>* f) -> Task<void> {
    co_await sleep_for(1ms);
    f->store(true);
  }(&ran));
  EXPECT_TRUE(v.join().ok());
  EXPECT_TRUE(ran.load());
}

Task<int> throws_after_wait() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(Task, ExceptionsTravelToTheAwaiterAndFailTheJoin) {
  // Declared before the runtime, so the sink is in place before any task runs and is destroyed
  // only after the runtime.
  log::CaptureSink cap("trace");
  auto rt = make_runtime();
  auto caught = rt.handle().spawn([]() -> Task<std::string> {
    try {
      co_await throws_after_wait();
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("not thrown");
  }());
  auto c = caught.join();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "boom");

  // No coroutine catches this one, so the exception ends the task itself. The join result carries
  // only Failed; the message has to be found in the captured log.
  auto failed = rt.handle().spawn(throws_after_wait());
  auto r = failed.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JoinError::Failed);
  EXPECT_TRUE(cap.contains("boom"));
}

TEST(Task, AbortEndsTheTaskAtItsSuspensionPoint) {
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::bounded(4);
  std::atomic<bool> dropped{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> after{false};
  // The receiver is moved into a parameter, so the coroutine frame owns it and destroying the
  // frame destroys it too. The guard is a local of the same frame and reports that moment through
  // its flag.
  auto h = rt.handle().spawn([](Receiver<int> rx, std::atomic<bool>* dropped, std::atomic<bool>* waiting,
                                std::atomic<bool>* after) -> Task<int> {
    DropFlag guard(dropped);
    waiting->store(true);
    auto v = co_await rx.recv();  // nothing is ever sent
    after->store(true);
    co_return v.value_or(-1);
  }(std::move(rx), &dropped, &waiting, &after));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(5ms);  // let it reach the wait (either way it must end)
  h.abort();
  // The limit turns a lost abort into a TimedOut failure instead of a test that hangs.
  auto r = h.join_for(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JoinError::Aborted);
  EXPECT_TRUE(dropped.load());
  EXPECT_FALSE(after.load());
  // The frame is gone, and with it the receiver: the channel is closed for senders.
  auto s = tx.try_send(7);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().closed());
  // A refused send hands the item back, so the caller still has the 7.
  EXPECT_EQ(s.error().item, 7);
}

TEST(Task, AbortWhileRunningTakesEffectAtTheNextSuspension) {
  auto rt = make_runtime();
  std::atomic<bool> go{false};
  std::atomic<bool> running{false};
  std::atomic<int> steps{0};
  auto h = rt.handle().spawn([](std::atomic<bool>* go, std::atomic<bool>* running, std::atomic<int>* steps) -> Task<void> {
    running->store(true);
    while (!go->load()) std::this_thread::yield();  // busy on purpose: no suspension point
    steps->fetch_add(1);
    co_await sleep_for(0ms);  // the abort lands here
    steps->fetch_add(1);
  }(&go, &running, &steps));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  // The abort is requested before go is set, so the task is certainly still in its busy loop. It
  // must then finish the first increment and stop at the sleep, which leaves steps at 1; a 2 would
  // mean that the suspension point ignored the request.
  h.abort();
  go.store(true);
  auto r = h.join_for(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JoinError::Aborted);
  EXPECT_EQ(steps.load(), 1);
}

TEST(Task, JoinForTimesOutAndTheHandleStaysUsable) {
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::bounded(1);
  auto h = rt.handle().spawn([](Receiver<int> rx) -> Task<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1) * 2;
  }(std::move(rx)));
  // Nothing has been sent yet, so this wait must run out. A timeout neither consumes the handle
  // nor ends the task: the later send of 21 still wakes it, and the second join gets 21 * 2 = 42.
  auto first = h.join_for(30ms);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), JoinError::TimedOut);
  EXPECT_FALSE(h.is_finished());
  ASSERT_TRUE(tx.try_send(21).ok());
  auto second = h.join_for(5s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 42);
}

TEST(Task, TasksJoinTasksAndBlockingWork) {
  auto rt = make_runtime();
  auto h = rt.handle().spawn([]() -> Task<std::string> {
    // The handle is looked up from inside the task, so child and blocking job go to the same
    // runtime without it being passed in.
    auto here = RuntimeHandle::current();
    TAMRIX_CHECK(here.has_value(), "runs on the runtime");
    auto child = here->spawn(add_one(1));
    auto a = co_await std::move(child).join_async();
    auto blocking = here->spawn_blocking([] {
      std::this_thread::sleep_for(5ms);  // blocking on purpose
      return this_thread_name();
    });
    auto b = co_await std::move(blocking).join_async();
    co_return std::to_string(a.value()) + " " + b.value() + " " + this_thread_name();
  }());
  auto r = h.join();
  ASSERT_TRUE(r.ok());
  // The 2 is add_one(1). The first name was read on the blocking job's thread, the second on the
  // thread that resumed this task, so both kinds of thread carry the same name.
  EXPECT_EQ(*r, "2 radio-worker radio-worker");

  auto plain = rt.handle().spawn_blocking([] { return 5; });
  auto p = plain.join();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, 5);
}

TEST(Task, AbortedBlockingJobThatHasNotStartedNeverRuns) {
  auto rt = make_runtime();
  // Occupy the pool's thread choice is not controllable; instead abort before the pool can
  // start: a job aborted at once either never runs or reports its value.
  std::atomic<int> runs{0};
  auto h = rt.handle().spawn_blocking([&runs] { runs.fetch_add(1); });
  h.abort();
  auto r = h.join();
  // Either outcome is valid, depending on who wins the race, but result and side effect must
  // agree. Aborted with runs at 1 would mean that a job ran and its value was lost.
  if (r.ok()) {
    EXPECT_EQ(runs.load(), 1);
  } else {
    EXPECT_EQ(r.error(), JoinError::Aborted);
    EXPECT_EQ(runs.load(), 0);
  }
}

TEST(Task, ShutdownTearsDownWaitingTasks) {
  std::atomic<bool> dropped{false};
  // Handle, flag and sender are declared outside the block so that they outlive the runtime and
  // can be examined after it is gone.
  TaskHandle<void> h;
  auto [tx, rx] = Channel<int>::bounded(1);
  {
    auto rt = make_runtime();
    std::atomic<bool> waiting{false};
    h = rt.handle().spawn([](Receiver<int> rx, std::atomic<bool>* dropped, std::atomic<bool>* waiting) -> Task<void> {
      DropFlag guard(dropped);
      waiting->store(true);
      (void)co_await rx.recv();
    }(std::move(rx), &dropped, &waiting));
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  }
  // Read without polling: the frame must already be destroyed when the runtime's destructor
  // returns.
  EXPECT_TRUE(dropped.load());
  auto r = h.join_for(1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JoinError::Aborted);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, HasExactlyTwoWorkersNamedRadioWorker) {
  // Other runtimes in this process may have workers of the same name, so only the difference
  // counts. The second count is taken without polling, which requires both workers to exist and
  // bear their name by the time the runtime is handed over.
  const int before = count_threads_named("radio-worker");
  auto rt = make_runtime();
  EXPECT_EQ(count_threads_named("radio-worker") - before, 2);
  auto name = rt.handle().spawn([]() -> Task<std::string> {
    co_await sleep_for(1ms);
    co_return this_thread_name();
  }());
  EXPECT_EQ(name.join().value(), "radio-worker");
}

TEST(Runtime, OwnerThreadHandsBackAWorkingHandle) {
  const int owners = count_threads_named(kRuntimeOwnerThreadName);
  const int workers = count_threads_named("radio-worker");
  RuntimeHandle rt = start_runtime_thread();
  ASSERT_TRUE(rt.valid());
  EXPECT_EQ(count_threads_named(kRuntimeOwnerThreadName) - owners, 1);
  EXPECT_EQ(count_threads_named("radio-worker") - workers, 2);
  // Shows that the handle really runs work: nested adds one twice, so 1 gives 3.
  auto h = rt.spawn(nested(1));
  EXPECT_EQ(h.join().value(), 3);
}

TEST(Runtime, OwnerThreadKeepsRunningWhenNobodyWaitsForTheHandle) {
  // Static because the detached thread keeps a reference to it and may outlive this test's stack
  // frame.
  static std::atomic<bool> returned{false};
  const int workers = count_threads_named("radio-worker");
  {
    auto [tx, rx] = Channel<RuntimeHandle>::unbounded();
    rx = Receiver<RuntimeHandle>();  // the receiving end is gone before the send
    std::thread([tx = std::move(tx)]() mutable {
      // A name of its own keeps this thread apart from owner threads started by other tests.
      pthread_setname_np(pthread_self(), "owner-test");
      run_runtime_thread(std::move(tx));
      returned.store(true);  // never reached
    }).detach();
  }
  // The runtime was still built: its workers appear, and the owner thread stays.
  ASSERT_TRUE(eventually([&] { return count_threads_named("radio-worker") - workers == 2; }));
  // Gives the thread time to exit if the failed handover made it return; the two checks below
  // would then notice.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_threads_named("owner-test"), 1);
  EXPECT_FALSE(returned.load());
}

}  // namespace
}  // namespace tamrix::runtime
