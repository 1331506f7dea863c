/*
 * Checks select over channels, timers and stop tokens. Each select delivers the result of one
 * branch, named by its index in argument order, and must leave the other branches' items where
 * they are. The tests cover that rule, the spread of the starting branch, closed branches and
 * aborts, and end with a stress run that counts every item. Receivers are mostly passed to the
 * tasks by pointer, so the test can look at what is left in them after joining.
 */
#include "tamrix/runtime/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tamrix/runtime/runtime.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

// Both channels are ready, so either may win; the test accepts both outcomes and checks the
// loser's item.
TEST(Select, DeliversOneItemAndLeavesTheOthers) {
  auto rt = make_runtime();
  auto [ta, ra] = Channel<int>::bounded(4);
  auto [tb, rb] = Channel<std::string>::bounded(4);
  ASSERT_TRUE(ta.try_send(1).ok());
  ASSERT_TRUE(tb.try_send("b").ok());
  auto h = rt.handle().spawn([](Receiver<int>* ra, Receiver<std::string>* rb) -> Task<std::size_t> {
    auto r = co_await select(*ra, *rb);
    co_return r.index();
  }(&ra, &rb));
  const std::size_t got = h.join_for(5s).value();
  ASSERT_LT(got, 2u);
  // The branch that was not delivered still holds its item.
  if (got == 0) {
    EXPECT_EQ(ra.try_recv().error(), TryRecvError::Empty);
    EXPECT_EQ(rb.try_recv().value(), "b");
  } else {
    EXPECT_EQ(ra.try_recv().value(), 1);
    EXPECT_EQ(rb.try_recv().error(), TryRecvError::Empty);
  }
}

TEST(Select, StartingBranchIsSpreadOverAllBranches) {
  auto rt = make_runtime();
  constexpr int kRounds = 400;
  std::array<Receiver<int>, 4> rx;
  std::array<Sender<int>, 4> tx;
  for (int i = 0; i < 4; ++i) {
    // Each channel holds as many items as there are rounds, so none could run empty even if it won
    // every time.
    std::tie(tx[i], rx[i]) = Channel<int>::bounded(kRounds);
    for (int k = 0; k < kRounds; ++k) ASSERT_TRUE(tx[i].try_send(k).ok());
  }
  auto h = rt.handle().spawn([](std::array<Receiver<int>, 4>* rx) -> Task<std::array<int, 4>> {
    std::array<int, 4> count{};
    for (int k = 0; k < kRounds; ++k) {
      auto r = co_await select((*rx)[0], (*rx)[1], (*rx)[2], (*rx)[3]);
      ++count[r.index()];
    }
    co_return count;
  }(&rx));
  auto counts = h.join_for(10s).value();
  // Every branch is always ready: only the random start decides (expected 100 each).
  for (int c : counts) EXPECT_GT(c, 40);

  // A caller's generator makes the order reproducible.
  auto seeded = [&](std::uint32_t seed) {
    return rt.handle()
        .spawn([](std::array<Receiver<int>, 4>* rx, std::uint32_t seed) -> Task<std::vector<std::size_t>> {
          // Both calls start from the same seed. They take 40 items together, and the channels
          // were filled generously enough to stay ready, so the generator alone decides the order.
          std::mt19937 gen(seed);
          std::vector<std::size_t> order;
          for (int k = 0; k < 20; ++k) order.push_back((co_await select(gen, (*rx)[0], (*rx)[1], (*rx)[2], (*rx)[3])).index());
          co_return order;
        }(&rx, seed))
        .join_for(10s)
        .value();
  };
  EXPECT_EQ(seeded(7), seeded(7));
}

TEST(Select, ClosedAndEmptyBranchesAreDisabled) {
  auto rt = make_runtime();
  auto [ta, ra] = Channel<int>::bounded(2);
  auto [tb, rb] = Channel<int>::bounded(2);
  ASSERT_TRUE(ta.try_send(5).ok());
  // Drops the last sender while item 5 is still buffered, so the first select must deliver it
  // before the branch counts as closed.
  ta = Sender<int>();  // closed, one item left
  auto h = rt.handle().spawn([](Receiver<int>* ra, Receiver<int>* rb, Sender<int>* tb) -> Task<std::vector<int>> {
    std::vector<int> seen;
    auto first = co_await select(*ra, *rb);  // only a's item is there
    seen.push_back(static_cast<int>(first.index()));
    // a is closed and empty now: the select waits on b alone instead of spinning on a.
    *tb = Sender<int>();
    // With both channels closed and empty no branch can become ready, so the select returns
    // all_closed, recorded as -1, instead of waiting forever.
    auto second = co_await select(*ra, *rb);
    seen.push_back(second.all_closed() ? -1 : static_cast<int>(second.index()));
    // or_closed turns the close itself into a result: branch 0 wins with an empty optional, which
    // gives the last two zeros.
    auto third = co_await select(or_closed(*ra), *rb);
    seen.push_back(static_cast<int>(third.index()));
    seen.push_back(third.get<0>().has_value() ? 1 : 0);
    co_return seen;
  }(&ra, &rb, &tb));
  auto seen = h.join_for(5s).value();
  EXPECT_EQ(seen, (std::vector<int>{0, -1, 0, 0}));
}

TEST(Select, WaitsForTimersAndStop) {
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::bounded(1);
  StopSource stop;
  std::atomic<bool> at_last{false};
  auto h = rt.handle().spawn([](Receiver<int> rx, StopToken stop, std::atomic<bool>* at_last) -> Task<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    // After the first tick is taken, the next is due 2 ms later. It beats the one-hour timeout and
    // gives index 1.
    Interval tick(2ms, MissedTick::Skip);
    (void)tick.poll_tick();  // the immediate first tick
    Deadline timeout = Deadline::after(1h);
    auto a = co_await select(rx, tick, timeout, stop);
    seen.push_back(a.index());
    // Moves the same deadline close, while the new interval has an hour to go, so the timeout wins
    // with index 2.
    timeout.reset(Clock::now() + 1ms);
    Interval slow(1h);
    (void)slow.poll_tick();
    auto b = co_await select(rx, slow, timeout, stop);
    seen.push_back(b.index());
    timeout.reset(Clock::now() + 1h);
    // Set before the last select, where the stop request is the only event expected within the
    // hour. The test waits for it so that the stop cannot end an earlier select.
    at_last->store(true);
    auto c = co_await select(rx, slow, timeout, stop);
    seen.push_back(c.index());
    co_return seen;
  }(std::move(rx), stop.token(), &at_last));
  ASSERT_TRUE(eventually([&] { return at_last.load(); }));
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  EXPECT_EQ(h.join_for(5s).value(), (std::vector<std::size_t>{1, 2, 3}));
}

TEST(Select, AbortedSelectLosesNothing) {
  auto rt = make_runtime();
  auto [ta, ra] = Channel<int>::bounded(4);
  auto [tb, rb] = Channel<int>::bounded(4);
  auto h = rt.handle().spawn([](Receiver<int>* ra, Receiver<int>* rb) -> Task<void> {
    Deadline never = Deadline::after(1h);
    // The loop has no exit of its own, so the task ends through the abort.
    for (;;) (void)co_await select(*ra, *rb, never);
  }(&ra, &rb));
  std::this_thread::sleep_for(10ms);
  h.abort();
  EXPECT_EQ(h.join_for(5s).error(), JoinError::Aborted);
  // Sent after the task has ended: had the aborted select left a claim on either channel, an item
  // would be missing below.
  ASSERT_TRUE(ta.try_send(1).ok());
  ASSERT_TRUE(tb.try_send(2).ok());
  EXPECT_EQ(ra.try_recv().value(), 1);
  EXPECT_EQ(rb.try_recv().value(), 2);
}

// Plain threads try_send into bounded channels while tasks select over them with short
// timeouts and are aborted now and then. Every accepted item arrives exactly once.
TEST(Select, StressEveryAcceptedItemArrivesExactlyOnce) {
  constexpr int kProducers = 3;
  constexpr int kChannels = 3;
  constexpr std::uint32_t kPerProducer = 20000;
  auto rt = make_runtime();
  std::array<Sender<std::uint64_t>, kChannels> tx;
  std::array<Receiver<std::uint64_t>, kChannels> rx;
  // Eight slots fill quickly, so the run covers refused sends as well as accepted ones.
  for (int c = 0; c < kChannels; ++c) std::tie(tx[c], rx[c]) = Channel<std::uint64_t>::bounded(8);

  // Outlives each consumer, so items received before an abort stay counted.
  struct Shared {
    std::mutex m;
    std::vector<std::uint64_t> got;
    std::array<std::atomic<int>, kChannels> per_branch{};
    std::atomic<int> timeouts{0};
  } shared;

  auto consumer = [](std::array<Receiver<std::uint64_t>, kChannels>* rx, Shared* sh) -> Task<void> {
    for (;;) {
      Deadline timeout = Deadline::after(200us);
      auto r = co_await select((*rx)[0], (*rx)[1], (*rx)[2], timeout);
      switch (r.index()) {
        case 0: case 1: case 2: {
          std::uint64_t v = r.index() == 0 ? r.get<0>() : r.index() == 1 ? r.get<1>() : r.get<2>();
          sh->per_branch[r.index()].fetch_add(1);
          std::lock_guard lock(sh->m);
          sh->got.push_back(v);
          break;
        }
        case 3: {
          // A timer branch is never disabled: finish once every channel is closed and drained.
          sh->timeouts.fetch_add(1);
          bool all_closed = true;
          for (auto& one : *rx) {
            // This check really removes an item if one has arrived since the timeout, so it has to
            // be recorded like any other.
            auto item = one.try_recv();
            if (item) {
              std::lock_guard lock(sh->m);
              sh->got.push_back(*item);
            }
            // Empty means that a sender is left. Finding an item also calls for another round, as
            // more may follow it.
            if (item || item.error() == TryRecvError::Empty) all_closed = false;
          }
          if (all_closed) co_return;
          break;
        }
        default: co_return;
      }
    }
  };

  // Each producer writes to its own vector, and the test reads them after joining the threads, so
  // no lock is needed.
  std::array<std::vector<char>, kProducers> accepted;
  std::vector<std::thread> producers;
  std::atomic<int> running{kProducers};
  for (int p = 0; p < kProducers; ++p) {
    accepted[p].assign(kPerProducer, 0);
    producers.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kPerProducer; ++i) {
        // Puts the producer in the upper 32 bits and the item number in the lower: producer 2,
        // item 5 becomes 0x200000005. The count at the end splits it the same way.
        const std::uint64_t item = (static_cast<std::uint64_t>(p) << 32) | i;
        // Rotates through the channels, so producer 1 sends item 4 to (1 + 4) % 3, channel 2.
        auto r = tx[(p + i) % kChannels].try_send(item);
        if (r.ok()) {
          accepted[p][i] = 1;
        } else {
          EXPECT_EQ(r.error().item, item);
          std::this_thread::yield();
        }
        if (i % 256 == 0) std::this_thread::sleep_for(1ms);  // let the timeouts fire too
      }
      running.fetch_sub(1);
    });
  }

  int aborts = 0;
  // Runs one consumer at a time and joins it before starting the next, so the receivers are never
  // shared. The senders are still alive here, so a consumer cannot finish by itself and the join
  // must report Aborted.
  while (running.load() > 0) {
    auto h = rt.handle().spawn(consumer(&rx, &shared));
    std::this_thread::sleep_for(3ms);
    h.abort();
    ASSERT_EQ(h.join_for(10s).error(), JoinError::Aborted);
    ++aborts;
  }
  for (auto& t : producers) t.join();
  // Must follow the joins, since the producers use these senders until they end.
  tx = {};  // close every channel: the last consumer drains and sees all closed
  auto last = rt.handle().spawn(consumer(&rx, &shared));
  ASSERT_TRUE(last.join_for(10s).ok());

  std::array<std::vector<int>, kProducers> seen;
  for (auto& s : seen) s.assign(kPerProducer, 0);
  // Every consumer has been joined by now, so the vector is read without the lock.
  for (auto v : shared.got) ++seen[v >> 32][v & 0xffffffffu];
  std::size_t total = 0;
  for (int p = 0; p < kProducers; ++p) {
    for (std::uint32_t i = 0; i < kPerProducer; ++i) {
      // An accepted item must be seen once and a refused one not at all: 0 against 1 is a loss, 2
      // against 1 a duplicate.
      ASSERT_EQ(seen[p][i], accepted[p][i]) << "producer " << p << " item " << i;
      total += accepted[p][i];
    }
  }
  EXPECT_EQ(shared.got.size(), total);
  EXPECT_GT(aborts, 0);
  for (auto& b : shared.per_branch) EXPECT_GT(b.load(), 0);
}

}  // namespace
}  // namespace tamrix::runtime
