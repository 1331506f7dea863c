#pragma once
// An in-memory duplex byte pipe: what one end writes the other end reads, in order, through a
// bounded buffer per direction. It stands in for a serial line or socket between two tasks.
//
//   auto [a, b] = duplex_pipe(16384);
//   co_await a.write(bytes);               // waits for room; fails once b is gone
//   std::size_t n = co_await b.read(buf);   // at least one byte; 0 once a is gone and drained
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {

enum class PipeError : std::uint8_t {
  WouldBlock,  // try_read: nothing buffered; try_write: no room
  Closed,      // the other end is gone (reads: and everything was read)
  Timeout,     // read_for only
};

namespace detail {

// One direction: bytes from a writer end to a reader end.
class ByteQueue {
 public:
  explicit ByteQueue(std::size_t capacity);
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  Result<std::size_t, PipeError> try_read(std::span<std::uint8_t> out);
  Result<std::size_t, PipeError> try_write(std::span<const std::uint8_t> in);
  Result<std::size_t, PipeError> read_for(std::span<std::uint8_t> out, std::chrono::steady_clock::duration timeout);
  void close_reader() noexcept;
  void close_writer() noexcept;

  WaitSource& readable() noexcept { return readable_; }
  WaitSource& writable() noexcept { return writable_; }

 private:
  struct Readable final : WaitSource {
    ByteQueue* q;
    bool arm(const Waker& w) override;
    void disarm(const Waker& w) noexcept override;
  };
  struct Writable final : WaitSource {
    ByteQueue* q;
    bool arm(const Waker& w) override;
    void disarm(const Waker& w) noexcept override;
  };
  std::size_t take_locked(std::span<std::uint8_t> out) noexcept;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> ring_;  // [size: capacity]
  std::size_t head_ = 0;            // next byte to read
  std::size_t len_ = 0;
  bool reader_open_ = true;
  bool writer_open_ = true;
  Waker reader_waker_;
  Waker writer_waker_;
  Readable readable_;
  Writable writable_;
};

struct PipeShared {
  explicit PipeShared(std::size_t capacity) : a_to_b(capacity), b_to_a(capacity) {}
  ByteQueue a_to_b;
  ByteQueue b_to_a;
};

}  // namespace detail

class PipeEnd {
 public:
  PipeEnd() = default;
  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { release(); }

  bool valid() const noexcept { return s_ != nullptr; }

  // Awaitable: reads what is buffered (at least one byte, at most out.size()); 0 once the
  // other end is gone and everything was read. The end must stay in place meanwhile.
  Task<std::size_t> read(std::span<std::uint8_t> out);
  // Awaitable: writes all of `in`, waiting for room. Closed when the other end is gone.
  Task<Result<void, PipeError>> write(std::span<const std::uint8_t> in);

  Result<std::size_t, PipeError> try_read(std::span<std::uint8_t> out) { return in().try_read(out); }
  Result<std::size_t, PipeError> try_write(std::span<const std::uint8_t> data) { return out().try_write(data); }
  // For plain threads.
  Result<std::size_t, PipeError> read_for(std::span<std::uint8_t> out, std::chrono::steady_clock::duration timeout) {
    return in().read_for(out, timeout);
  }

  detail::WaitSource& readable() { return in().readable(); }
  detail::WaitSource& writable() { return out().writable(); }

 private:
  friend std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t);
  PipeEnd(std::shared_ptr<detail::PipeShared> s, bool is_a) noexcept : s_(std::move(s)), is_a_(is_a) {}
  detail::ByteQueue& in();
  detail::ByteQueue& out();
  void release() noexcept;

  std::shared_ptr<detail::PipeShared> s_;
  bool is_a_ = true;
};

// Two connected ends; each direction buffers up to `capacity` bytes.
std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t capacity);

}  // namespace tamrix::runtime
