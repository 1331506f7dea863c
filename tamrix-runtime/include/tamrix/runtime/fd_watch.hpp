#pragma once
// Readiness of a file descriptor (a serial port, a pipe, a socket the caller drives itself).
//
//   FdWatch watch(fd);                        // does not own fd; destroy it before closing fd
//   co_await watch.readable();                // input, end of file, hang-up or error
//   auto r = co_await select(fd_readable(watch), or_closed(queue), deadline);
//
// Readiness is only a hint: a read after a wake may still find nothing (EAGAIN), so callers
// read non-blocking and wait again. A descriptor the kernel cannot poll (a regular file) counts
// as always ready. One FdWatch per descriptor: the runtime's reactor takes each fd once.
#include <memory>
#include <mutex>

#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {

enum class FdDirection : unsigned char { Read, Write };

class FdWatch {
 public:
  explicit FdWatch(int fd);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  int fd() const noexcept { return fd_; }
  // Polls without waiting. Hang-up and error conditions count as ready in both directions.
  bool ready(FdDirection dir) const noexcept;

  Task<void> readable();
  Task<void> writable();

  detail::WaitSource& read_source() noexcept { return read_; }
  detail::WaitSource& write_source() noexcept { return write_; }

  struct Impl;

 private:
  struct Source final : detail::WaitSource {
    FdWatch* w = nullptr;
    FdDirection dir = FdDirection::Read;
    bool arm(const detail::Waker& waker) override;
    void disarm(const detail::Waker& waker) noexcept override;
  };
  Task<void> wait(FdDirection dir);

  int fd_;
  std::mutex m_;  // guards impl_ and the armed flags inside it
  std::unique_ptr<Impl> impl_;
  Source read_;
  Source write_;
};

// Select branches (select.hpp): ready with std::monostate once the descriptor is.
struct FdBranch {
  FdWatch* watch;
  FdDirection dir;
};
inline FdBranch fd_readable(FdWatch& w) noexcept { return {&w, FdDirection::Read}; }
inline FdBranch fd_writable(FdWatch& w) noexcept { return {&w, FdDirection::Write}; }

}  // namespace tamrix::runtime
