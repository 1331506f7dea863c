/*
 * Exercises the ring's bulk calls, first on one thread with counts worked out by hand, then with a
 * producer and a consumer running at once. Partial transfers are normal results, so callers
 * advance by the returned count.
 */
#include "tamrix/base/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace tamrix {
namespace {

TEST(SpscRing, BulkOperationsReturnCountsAndWrap) {
  SpscRing<int> ring(5);
  std::array<int, 4> in{1, 2, 3, 4};
  EXPECT_EQ(ring.push_bulk(in), 4u);
  EXPECT_EQ(ring.push_bulk(in), 1u);  // only one slot left
  EXPECT_EQ(ring.free_space(), 0u);
  std::array<int, 3> out{};
  EXPECT_EQ(ring.pop_bulk(out), 3u);
  EXPECT_EQ(out, (std::array<int, 3>{1, 2, 3}));
  // The ring holds 4 and 1 after the pop, so three of the four inputs fit in its five slots.
  EXPECT_EQ(ring.push_bulk(in), 3u);  // wraps around the end
  std::vector<int> rest(10);
  EXPECT_EQ(ring.pop_bulk(rest), 5u);
  EXPECT_EQ(std::vector<int>(rest.begin(), rest.begin() + 5), (std::vector<int>{4, 1, 1, 2, 3}));
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.pop_bulk(rest), 0u);
  ring.push_bulk(in);
  EXPECT_EQ(ring.discard(10), 4u);
}

TEST(SpscRing, TwoThreadsKeepOrderAndLoseNothing) {
  SpscRing<std::uint32_t> ring(64);
  constexpr std::uint32_t kCount = 200000;
  std::thread producer([&] {
    std::uint32_t next = 0;
    std::array<std::uint32_t, 7> chunk{};
    while (next < kCount) {
      std::size_t n = 0;
      // The chunk is rebuilt from next on each pass, so numbers that found no room are offered
      // again; the last chunk stops at kCount.
      for (; n < chunk.size() && next + n < kCount; ++n) chunk[n] = next + static_cast<std::uint32_t>(n);
      std::size_t pushed = ring.push_bulk(std::span<const std::uint32_t>(chunk.data(), n));
      next += static_cast<std::uint32_t>(pushed);
      if (pushed == 0) std::this_thread::yield();
    }
  });
  std::uint32_t expect = 0;
  std::array<std::uint32_t, 11> buf{};
  while (expect < kCount) {
    std::size_t n = ring.pop_bulk(buf);
    // The consumer counts along, so a lost, repeated or reordered number fails at once.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], expect++);
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
}

}  // namespace
}  // namespace tamrix
