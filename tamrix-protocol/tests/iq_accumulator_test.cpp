/*
 * Feeds numbered samples into the accumulator in uneven pieces and takes them out in fixed-size
 * blocks, so a lost, repeated or reordered sample shows up as a wrong number. The tests also cover
 * the storage limit, where the oldest samples give way, and refused pops, which must change
 * neither the buffer nor the output.
 */
#include "tamrix/protocol/iq_accumulator.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"

namespace tamrix::protocol {
namespace {

using S = IqAccumulator::Sample;

std::vector<S> ramp(std::size_t from, std::size_t n) {
  std::vector<S> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = S(double(from + i), -double(from + i));
  return v;
}

TEST(IqAccumulator, BlocksFromPiecesInOrderAcrossWraps) {
  IqAccumulator acc(64);
  std::vector<S> out(64);
  std::size_t pushed = 0, popped = 0;
  // Odd piece sizes force wrap-arounds and growth.
  const std::size_t pieces[] = {63, 1, 130, 7, 200, 63, 63, 500, 3};
  for (int round = 0; round < 20; ++round) {
    for (std::size_t n : pieces) {
      acc.push(ramp(pushed, n));
      pushed += n;
      while (acc.pop_block(out)) {
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(out[i], S(double(popped + i), -double(popped + i)));
        popped += 64;
      }
    }
  }
  // Each round pushes 1030 samples, so 20 rounds make 20600: 321 full blocks and 56 samples left
  // over.
  EXPECT_EQ(pushed - popped, acc.size());
  EXPECT_LT(acc.size(), 64u);
}

TEST(IqAccumulator, ThreeBlocksFromFourMinusOne) {
  IqAccumulator acc(100);
  acc.push(ramp(0, 399));
  std::vector<S> out(100);
  int blocks = 0;
  while (acc.pop_block(out)) ++blocks;
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(acc.size(), 99u);
}

TEST(IqAccumulator, OverflowKeepsNewestAndWarnsOnce) {
  log::CaptureSink cap("warn");
  IqAccumulator acc(10);
  acc.push(ramp(0, 5));
  acc.push(ramp(5, 195));  // 200 samples = 20 blocks
  // The limit is 16 blocks, here 160 samples. Of 200 buffered, 0 to 39 are dropped, so the next
  // block starts at 40.
  EXPECT_EQ(acc.size(), 160u);
  EXPECT_EQ(cap.count("IqAccumulator overflow: 200 samples buffered (cap 160), draining 40 excess"), 1u);
  EXPECT_EQ(cap.entries().size(), 1u);
  std::vector<S> out(10);
  ASSERT_TRUE(acc.pop_block(out));
  EXPECT_EQ(out[0], S(40, -40));
  // One push larger than the limit on its own.
  acc.push(ramp(1000, 400));
  ASSERT_TRUE(acc.pop_block(out));
  // The pop left 150 samples and 400 more arrive. Only the newest 160 stay, 1240 to 1399, so
  // nothing from the first ramp survives.
  EXPECT_EQ(out[0], S(1240, -1240));
}

TEST(IqAccumulator, EmptyOrShortBufferIsRefusedUntouched) {
  IqAccumulator acc(8);
  std::vector<S> out(8, S(7, 7));
  EXPECT_FALSE(acc.pop_block(out));
  for (auto s : out) EXPECT_EQ(s, S(7, 7));
  acc.push(ramp(0, 8));
  std::vector<S> short_out(7, S(7, 7));
  // A full block is waiting, but the output holds only 7 samples. The pop is refused rather than
  // cut short, and the block stays available for the correctly sized buffer below.
  EXPECT_FALSE(acc.pop_block(short_out));
  for (auto s : short_out) EXPECT_EQ(s, S(7, 7));
  EXPECT_EQ(acc.size(), 8u);
  EXPECT_TRUE(acc.pop_block(out));
}

}  // namespace
}  // namespace tamrix::protocol
