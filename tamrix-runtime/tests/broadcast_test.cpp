/*
 * Checks the broadcast channel, where each receiver reads the sent sequence at its own pace from a
 * buffer of fixed size. The first tests drive it from one thread with try_recv to pin down
 * subscription, lag and close. The later ones receive from tasks, a plain thread and a select. A
 * channel closes when its last sender is gone, which the tests bring about by assigning an empty
 * sender or by letting the owning thread end.
 */
#include "tamrix/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

TEST(Broadcast, EveryReceiverSeesWhatCameAfterItSubscribed) {
  auto [tx, a] = Broadcast<int>::make(8);
  EXPECT_EQ(tx.send(1).value(), 1u);
  auto b = tx.subscribe();
  // The value of a successful send is the number of receivers, now two.
  EXPECT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(a.try_recv().value(), 1);
  EXPECT_EQ(a.try_recv().value(), 2);
  EXPECT_EQ(a.try_recv().error().kind, BroadcastError::Empty);
  EXPECT_EQ(b.try_recv().value(), 2);
  EXPECT_EQ(b.try_recv().error().kind, BroadcastError::Empty);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  auto [tx, rx] = Broadcast<int>::make(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).ok());
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.ok());
  EXPECT_EQ(lag.error().kind, BroadcastError::Lagged);
  // With room for 4 of the 10 items, 0 to 5 are overwritten, which makes 6 missed. The report
  // comes once, and reading then resumes at item 6.
  EXPECT_EQ(lag.error().missed, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv().value(), i);  // the oldest still held first
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::Empty);
}

TEST(Broadcast, SendWithoutReceiversHandsTheItemBackAndCloseDrains) {
  auto [tx, rx] = Broadcast<std::string>::make(4);
  ASSERT_TRUE(tx.send("kept").ok());
  {
    auto copy = tx;
    tx = BroadcastSender<std::string>();
    EXPECT_EQ(rx.try_recv().value(), "kept");
    EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::Empty);  // a sender is left
    ASSERT_TRUE(copy.send("last").ok());
  }
  EXPECT_EQ(rx.try_recv().value(), "last");
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::Closed);

  auto [tx2, rx2] = Broadcast<std::string>::make(4);
  // Assigning an empty receiver drops the real one, so the send below has nobody to reach and must
  // return the string as its error.
  rx2 = BroadcastReceiver<std::string>();
  EXPECT_EQ(tx2.receiver_count(), 0u);
  auto r = tx2.send("nobody");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nobody");
}

TEST(Broadcast, ASubscriberDoesNotKeepTheChannelOpen) {
  auto [tx, rx] = Broadcast<std::string>::make(4);
  const BroadcastSubscriber<std::string> subscriber = tx.subscriber();
  auto late = subscriber.subscribe();
  ASSERT_TRUE(tx.send("seen").ok());
  tx = BroadcastSender<std::string>();
  EXPECT_EQ(late.try_recv().value(), "seen");
  EXPECT_EQ(late.try_recv().error().kind, BroadcastError::Closed);
  // Subscribing after the close still works, but the new receiver sees Closed at once and not the
  // earlier item.
  EXPECT_EQ(subscriber.subscribe().try_recv().error().kind, BroadcastError::Closed);
}

TEST(Broadcast, TasksAndThreadsReceiveTheSameSequence) {
  auto rt = make_runtime();
  // Room for 1024 exceeds the 500 items sent, so no receiver can lag. With a smaller buffer the
  // loops below would skip the lag report and the final comparison would fail.
  auto [tx, first] = Broadcast<int>::make(1024);
  auto second = tx.subscribe();
  auto third = tx.subscribe();
  auto collect = [](BroadcastReceiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        if (r.error().kind == BroadcastError::Closed) co_return got;
        continue;
      }
      got.push_back(*r);
    }
  };
  auto h1 = rt.handle().spawn(collect(std::move(first)));
  auto h2 = rt.handle().spawn(collect(std::move(second)));
  std::thread plain_receiver;
  std::vector<int> plain;
  plain_receiver = std::thread([&plain, rx = std::move(third)]() mutable {
    for (;;) {
      auto r = rx.recv_for(5s);
      if (!r && r.error().kind == BroadcastError::Closed) return;
      if (r) plain.push_back(*r);
    }
  });
  // The closure owns the last sender. It is destroyed when the thread ends, and that close is what
  // lets all three receivers finish.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 500; ++i) (void)tx.send(i);
  });
  producer.join();
  plain_receiver.join();
  std::vector<int> want(500);
  for (int i = 0; i < 500; ++i) want[i] = i;
  EXPECT_EQ(h1.join_for(5s).value(), want);
  EXPECT_EQ(h2.join_for(5s).value(), want);
  EXPECT_EQ(plain, want);
}

TEST(Broadcast, SelectBranchAndBiasedOrder) {
  auto rt = make_runtime();
  auto [btx, brx] = Broadcast<int>::make(2);
  auto [ctx, crx] = Channel<int>::bounded(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(btx.send(i).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ctx.try_send(100 + i).ok());
  auto h = rt.handle().spawn([](BroadcastReceiver<int>* b, Receiver<int>* c) -> Task<std::vector<int>> {
    std::vector<int> seen;
    // Fixed order: the broadcast branch wins while it has something (a lag report first).
    for (int k = 0; k < 4; ++k) {
      auto r = co_await select(biased, *b, *c);
      if (r.index() == 0) {
        auto& item = r.get<0>();
        seen.push_back(item ? *item : -static_cast<int>(item.error().missed));
      } else {
        seen.push_back(r.get<1>());
      }
    }
    co_return seen;
  }(&brx, &crx));
  // A buffer of 2 keeps items 3 and 4 of the five sent, so the lag report of 3 missed is stored as
  // -3. Then come 3 and 4, and the channel's 100 gets its turn in the fourth round.
  EXPECT_EQ(h.join_for(5s).value(), (std::vector<int>{-3, 3, 4, 100}));
}

}  // namespace
}  // namespace tamrix::runtime
