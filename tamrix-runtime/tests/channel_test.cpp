/*
 * Checks the channels between tasks and threads, along with the one-shot channel, the stop token
 * and the fatal preconditions. Most tests use both ends of a channel directly, or put one end in a
 * task or thread and observe the other. Two rules run through them: a failed send hands its item
 * back, and a closed channel still delivers what it has buffered unless the receiver itself is
 * gone. Ends are dropped by assigning an empty object, which makes the moment of closing explicit.
 * The short sleeps give a task time to reach its wait before the event it waits for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/stop.hpp"
#include "tamrix/runtime/time.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

TEST(Channel, BoundedCapacityIsExact) {
  // Includes sizes that are not powers of two, so a capacity rounded up inside the channel would
  // show.
  for (std::size_t cap : {1u, 2u, 5u, 64u, 256u}) {
    SCOPED_TRACE(cap);
    auto [tx, rx] = Channel<int>::bounded(cap);
    EXPECT_EQ(tx.capacity(), cap);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(tx.try_send(static_cast<int>(i)).ok());
    auto full = tx.try_send(-1);
    ASSERT_FALSE(full.ok());
    EXPECT_TRUE(full.error().full());
    // A refused item travels back inside the error, so the caller can retry without keeping a
    // copy.
    EXPECT_EQ(full.error().item, -1);
    EXPECT_EQ(rx.size(), cap);
    // One out makes room for exactly one more.
    EXPECT_EQ(rx.try_recv().value(), 0);
    EXPECT_TRUE(tx.try_send(100).ok());
    EXPECT_TRUE(tx.try_send(101).error().full());
    for (std::size_t i = 1; i < cap; ++i) EXPECT_EQ(rx.try_recv().value(), static_cast<int>(i));
    EXPECT_EQ(rx.try_recv().value(), 100);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  }
}

TEST(Channel, ReplacingSendKeepsTheNewestItemsAndFailsOnlyWhenClosed) {
  auto [tx, rx] = Channel<std::unique_ptr<int>>::bounded(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send_replacing_oldest(std::make_unique<int>(i)).ok());
  EXPECT_EQ(rx.size(), 4u);
  // Sends 4 to 9 each push out the oldest item, so 0 to 5 are gone and 6 to 9 remain in order.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(*rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  rx.close();
  auto closed = tx.send_replacing_oldest(std::make_unique<int>(42));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().closed());
  // The item is move-only, so getting 42 back shows that a send refused by a close does not lose
  // ownership.
  EXPECT_EQ(*closed.error().item, 42);
}

TEST(Channel, UnboundedTakesEverything) {
  auto [tx, rx] = Channel<int>::unbounded();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i).ok());
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(Channel, LastSenderGoingClosesAfterTheBufferDrains) {
  auto [tx, rx] = Channel<std::string>::bounded(8);
  {
    Sender<std::string> second = tx;
    ASSERT_TRUE(second.try_send("a").ok());
    ASSERT_TRUE(tx.try_send("b").ok());
  }
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // one sender is left
  ASSERT_TRUE(tx.try_send("c").ok());
  // Assigning an empty Sender drops the last one. The buffered item must still come out before
  // Closed is reported.
  tx = Sender<std::string>();
  EXPECT_EQ(rx.try_recv().value(), "c");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvTimeoutError::Closed);
}

TEST(Channel, ReceiverGoingFailsSendersAtOnceAndDropsTheBuffer) {
  auto [tx, rx] = Channel<std::shared_ptr<int>>::bounded(4);
  auto buffered = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(buffered).ok());
  // One reference is held here and one by the buffer. The count falling back to 1 below shows that
  // the buffer is released with the receiver and does not wait for the senders.
  EXPECT_EQ(buffered.use_count(), 2);
  rx = Receiver<std::shared_ptr<int>>();
  EXPECT_EQ(buffered.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  auto item = std::make_shared<int>(2);
  auto r = tx.try_send(item);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().closed());
  EXPECT_EQ(r.error().item, item);  // handed back untouched
}

TEST(Channel, ReceiverCloseStopsSendsButKeepsTheBuffer) {
  auto [tx, rx] = Channel<int>::unbounded();
  ASSERT_TRUE(tx.try_send(1).ok());
  rx.close();
  EXPECT_TRUE(tx.try_send(2).error().closed());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, RecvForFromPlainThreads) {
  auto [tx, rx] = Channel<int>::bounded(2);
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvTimeoutError::Timeout);
  // The thread gets a copy of the sender, so its end does not close the channel; the outer sender
  // is still there for the second half.
  std::thread t([tx = tx] {
    std::this_thread::sleep_for(10ms);
    (void)tx.try_send(5);
  });
  auto r = rx.recv_for(5s);
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  // Moves the last sender into the thread, so the assignment inside closes the channel while
  // recv_for may be waiting.
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx = Sender<int>();
  });
  EXPECT_EQ(rx.recv_for(5s).error(), RecvTimeoutError::Closed);
  closer.join();
}

TEST(Channel, AwaitableRecvDeliversInOrderThenReportsClose) {
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::bounded(3);
  // The receiver is a parameter and not a capture: parameters are moved into the coroutine frame,
  // while the lambda is a temporary that is gone before the task finishes.
  auto h = rt.handle().spawn([](Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  // try_send does not wait, so the producer retries while the three slots are full. When the
  // thread ends, the last sender goes with it and the consumer's loop stops.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 200; ++i) {
      while (!tx.try_send(i).ok()) std::this_thread::sleep_for(100us);
    }
  });
  producer.join();
  auto r = h.join_for(5s);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*r)[i], i);
}

TEST(Channel, AwaitableSendWaitsForRoomAndFailsOnClose) {
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  std::atomic<bool> sent{false};
  auto h = rt.handle().spawn([](Sender<int> tx, std::atomic<bool>* sent) -> Task<bool> {
    auto r = co_await tx.send(2);
    sent->store(true);
    co_return r.ok();
  }(tx, &sent));
  std::this_thread::sleep_for(20ms);
  // The single slot is still taken by item 1, so the send has to be pending. Receiving that item
  // is what lets it finish.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv_for(5s).value(), 1);
  EXPECT_TRUE(h.join_for(5s).value());
  EXPECT_EQ(rx.recv_for(5s).value(), 2);

  ASSERT_TRUE(tx.try_send(3).ok());
  auto blocked = rt.handle().spawn([](Sender<int> tx) -> Task<int> {
    auto r = co_await tx.send(4);
    // Returns 0 for a send that succeeded, so 4 can only come from the item in the error.
    co_return r.ok() ? 0 : r.error().item;
  }(tx));
  std::this_thread::sleep_for(10ms);
  rx = Receiver<int>();
  EXPECT_EQ(blocked.join_for(5s).value(), 4);  // the item came back
}

TEST(Channel, WaitRoomReportsRoomWithoutSendingAndTheClose) {
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  std::atomic<bool> woke{false};
  auto h = rt.handle().spawn([](Sender<int> tx, std::atomic<bool>* woke) -> Task<bool> {
    // Gives true when there is room and false when the channel has closed. It reserves and stores
    // nothing, so the buffer stays empty after the wake-up.
    const bool room = co_await tx.wait_room();
    woke->store(true);
    co_return room;
  }(tx, &woke));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(rx.recv_for(5s).value(), 1);
  EXPECT_TRUE(h.join_for(5s).value());
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // waiting put nothing in

  ASSERT_TRUE(tx.try_send(2).ok());
  auto closed = rt.handle().spawn([](Sender<int> tx) -> Task<bool> { co_return co_await tx.wait_room(); }(tx));
  std::this_thread::sleep_for(10ms);
  rx = Receiver<int>();
  EXPECT_FALSE(closed.join_for(5s).value());
}

TEST(OneShot, DeliversOnceOrReportsTheOtherEndGone) {
  auto rt = make_runtime();
  {
    auto [tx, rx] = oneshot<std::string>();
    auto h = rt.handle().spawn([](OneShotReceiver<std::string> rx) -> Task<std::string> {
      auto v = co_await rx.recv();
      co_return v.value_or("none");
    }(std::move(rx)));
    // Sending needs an rvalue sender, which marks it as used up by the one send.
    EXPECT_TRUE(std::move(tx).send("reply").ok());
    EXPECT_EQ(h.join_for(5s).value(), "reply");
  }
  {
    auto [tx, rx] = oneshot<int>();
    tx = OneShotSender<int>();
    // Returns Closed well before the second is over, because the sender is already gone.
    EXPECT_EQ(rx.recv_for(1s).error(), RecvTimeoutError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx = OneShotReceiver<int>();
    EXPECT_TRUE(tx.is_closed());
    auto r = std::move(tx).send(9);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), 9);
  }
}

TEST(Stop, ReachesEveryWaiter) {
  auto rt = make_runtime();
  StopSource stop;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(rt.handle().spawn([](StopToken t) -> Task<void> { co_await t.wait(); }(stop.token())));
  }
  auto token = stop.token();
  // Before the request a timed wait has to run out and return false.
  EXPECT_FALSE(token.wait_for(5ms));
  // Adds a plain thread to the four waiting tasks, so one request has to reach both kinds of
  // waiter.
  std::thread t([&] { EXPECT_TRUE(token.wait_for(5s)); });
  stop.request_stop();
  t.join();
  for (auto& h : tasks) EXPECT_TRUE(h.join_for(5s).ok());
  EXPECT_TRUE(token.stop_requested());
}


// A plain thread's timed wait with the longest timeout waits for its event instead of
// reporting a timeout at once.
TEST(Channel, TimedWaitsWithTheLongestTimeoutWaitForTheEvent) {
  // Adding this to the current time overflows the clock's range, so a deadline computed as a plain
  // sum could land in the past.
  constexpr auto forever = std::chrono::steady_clock::duration::max();
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::unbounded();
  StopSource stop;
  std::thread later([tx = tx, &stop] {
    std::this_thread::sleep_for(20ms);
    (void)tx.try_send(7);
    stop.request_stop();
  });
  // The item arrives after about 20 ms, so a wait that returns without one has given up early.
  auto r = rx.recv_for(forever);
  const bool stopped = stop.token().wait_for(forever);
  later.join();
  ASSERT_TRUE(r.ok()) << "recv_for gave up at once";
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(stopped);

  auto h = rt.handle().spawn([]() -> Task<int> {
    co_await sleep_for(20ms);
    co_return 3;
  }());
  auto j = h.join_for(forever);
  ASSERT_TRUE(j.ok()) << "join_for gave up at once";
  EXPECT_EQ(*j, 3);
}

}  // namespace
}  // namespace tamrix::runtime

namespace tamrix::runtime {
namespace {

TEST(RuntimeDeathTest, PreconditionsAreFatalWithTheirText) {
  // Each statement runs in a child process that must die with the given text in its error output,
  // so changing a check's message means changing it here too.
  EXPECT_DEATH(Channel<int>::bounded(0), "a bounded channel needs a capacity of at least 1");
  EXPECT_DEATH((void)Interval(Duration::zero()), "an interval needs a positive period");
  EXPECT_DEATH((void)Sender<int>().try_send(1), "send on an empty Sender");
}

}  // namespace
}  // namespace tamrix::runtime
