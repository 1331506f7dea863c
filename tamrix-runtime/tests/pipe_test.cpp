/*
 * Checks the in-memory duplex pipe, which has one bounded byte buffer per direction. The first
 * test uses both ends from one thread, where full and empty buffers show up as WouldBlock. The
 * others run tasks whose writes exceed the buffer and must wait for the reader. Assigning an empty
 * PipeEnd closes an end.
 */
#include "tamrix/runtime/pipe.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

TEST(Pipe, CapacityIsBoundedPerDirectionAndClosingIsSeen) {
  auto [a, b] = duplex_pipe(4);
  const std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(a.try_write(six).value(), 4u);  // partial: the buffer holds 4
  EXPECT_EQ(a.try_write(six).error(), PipeError::WouldBlock);
  EXPECT_EQ(b.try_write(six).value(), 4u);  // the other direction has its own buffer
  std::uint8_t buf[8] = {};
  EXPECT_EQ(b.try_read(buf).value(), 4u);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(b.try_read(buf).error(), PipeError::WouldBlock);
  // Writes the remaining bytes 5 and 6, which is why buf[0] is 5 after the close.
  EXPECT_EQ(a.try_write(std::span(six).subspan(4)).value(), 2u);
  a = PipeEnd();  // gone: b still reads what was written, then sees the close
  EXPECT_EQ(b.try_read(buf).value(), 2u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(b.try_read(buf).error(), PipeError::Closed);
  EXPECT_EQ(b.try_write(six).error(), PipeError::Closed);
}

TEST(Pipe, TasksStreamMoreThanTheBufferInOrder) {
  auto rt = make_runtime();
  auto [a, b] = duplex_pipe(16384);
  std::vector<std::uint8_t> data(100000);
  // The bytes wrap after 255, so the pattern repeats every 256 and lost or reordered data shows in
  // the comparison.
  std::iota(data.begin(), data.end(), 0);
  auto writer = rt.handle().spawn([](PipeEnd end, const std::vector<std::uint8_t>* data) -> Task<bool> {
    auto r = co_await end.write(*data);
    co_return r.ok();
  }(std::move(a), &data));
  auto reader = rt.handle().spawn([](PipeEnd end) -> Task<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> got;
    // Reads of 3000 do not divide the 16384-byte buffer evenly, so they end at varying positions
    // in it.
    std::uint8_t buf[3000];
    while (std::size_t n = co_await end.read(buf)) got.insert(got.end(), buf, buf + n);
    co_return got;
  }(std::move(b)));
  EXPECT_TRUE(writer.join_for(10s).value());
  EXPECT_EQ(reader.join_for(10s).value(), data);  // 0 once the writer's end is gone
}

TEST(Pipe, WriterWaitingForRoomFailsWhenTheReaderGoes) {
  auto rt = make_runtime();
  auto [a, b] = duplex_pipe(8);
  std::vector<std::uint8_t> big(64, 7);
  auto writer = rt.handle().spawn([](PipeEnd* end, const std::vector<std::uint8_t>* data) -> Task<bool> {
    auto r = co_await end->write(*data);
    co_return !r.ok() && r.error() == PipeError::Closed;
  }(&a, &big));
  std::uint8_t buf[8];
  EXPECT_EQ(b.read_for(buf, 5s).value(), 8u);  // the writer is blocked on the rest
  // At least 48 of the 64 bytes cannot have been written yet, so the write has to fail with Closed
  // instead of waiting forever.
  b = PipeEnd();
  EXPECT_TRUE(writer.join_for(5s).value());
}

}  // namespace
}  // namespace tamrix::runtime
