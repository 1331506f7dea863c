/*
 * Checks waiting for file descriptors to become readable or writable, using pipes, a socket pair
 * and a regular file. Each test starts a task that waits on an FdWatch, then changes the
 * descriptor's state from the test thread and joins the task. The descriptors are non-blocking
 * where they are filled or drained, so those loops end when a call would block.
 */
#include "tamrix/runtime/fd_watch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include "tamrix/runtime/select.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;

// Owns both ends of a non-blocking pipe. An end set to -1 counts as closed and is skipped by the
// destructor.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    TAMRIX_CHECK(::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0, "pipe2");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

TEST(FdWatch, WakesASelectWhenDataArrivesAndLetsTheDeadlineWinOtherwise) {
  auto rt = make_runtime();
  Pipe p;
  FdWatch watch(p.r);
  // Nothing written: the deadline fires.
  auto first = rt.handle().spawn([](FdWatch* w) -> Task<std::size_t> {
    Deadline d = Deadline::after(30ms);
    auto r = co_await select(fd_readable(*w), d);
    co_return r.index();
  }(&watch));
  // Index 1 is the deadline, the second argument of the select; index 0 below is the descriptor.
  EXPECT_EQ(first.join_for(5s).value(), 1u);

  auto second = rt.handle().spawn([](FdWatch* w) -> Task<std::size_t> {
    Deadline d = Deadline::after(10s);
    auto r = co_await select(fd_readable(*w), d);
    co_return r.index();
  }(&watch));
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  EXPECT_EQ(second.join_for(5s).value(), 0u);
}

TEST(FdWatch, HangUpCountsAsReadable) {
  auto rt = make_runtime();
  Pipe p;
  FdWatch watch(p.r);
  auto h = rt.handle().spawn([](FdWatch* w) -> Task<void> { co_await w->readable(); }(&watch));
  std::this_thread::sleep_for(20ms);
  ::close(p.w);
  // Stops the destructor from closing the same number again, which might by then belong to another
  // descriptor.
  p.w = -1;
  EXPECT_TRUE(h.join_for(5s).ok());
}

TEST(FdWatch, WritableWaitsForRoomInAFullPipe) {
  auto rt = make_runtime();
  Pipe p;
  std::array<char, 4096> chunk{};
  // Fills the pipe until write returns -1 because nothing more fits.
  while (::write(p.w, chunk.data(), chunk.size()) > 0) {
  }
  FdWatch watch(p.w);
  EXPECT_FALSE(watch.ready(FdDirection::Write));
  auto h = rt.handle().spawn([](FdWatch* w) -> Task<void> { co_await w->writable(); }(&watch));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  while (::read(p.r, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_TRUE(h.join_for(5s).ok());
}

TEST(FdWatch, ARegularFileIsAlwaysReady) {
  auto rt = make_runtime();
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // epoll refuses to register regular files, so readiness for them has to be reported some other
  // way.
  FdWatch watch(::fileno(f));
  auto h = rt.handle().spawn([](FdWatch* w) -> Task<void> {
    co_await w->readable();
    co_await w->writable();
  }(&watch));
  EXPECT_TRUE(h.join_for(5s).ok());
  std::fclose(f);
}

TEST(FdWatch, ReadAndWriteWaitsOnOneDescriptorFromTwoTasks) {
  auto rt = make_runtime();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::array<char, 4096> chunk{};
  while (::write(sv[0], chunk.data(), chunk.size()) > 0) {
  }
  // sv[0] is full for writing and has nothing to read: both waits pend on one watch.
  FdWatch watch(sv[0]);
  auto reader = rt.handle().spawn([](FdWatch* w) -> Task<void> { co_await w->readable(); }(&watch));
  auto writer = rt.handle().spawn([](FdWatch* w) -> Task<void> { co_await w->writable(); }(&watch));
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_TRUE(reader.join_for(5s).ok());
  // The byte from the peer makes sv[0] readable, but its send side is still full, so waking the
  // reader must not finish the writer.
  EXPECT_FALSE(writer.is_finished());
  while (::read(sv[1], chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_TRUE(writer.join_for(5s).ok());
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace tamrix::runtime
