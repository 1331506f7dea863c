/*
 * Moves bytes between two pipe ends through two bounded rings, one for each direction. An end
 * reads from one ring and writes to the other; a read wakes the task waiting for room, and a write
 * wakes the reader, whether a task or a thread blocked in read_for. Closing one side of a ring
 * wakes the other so that it sees the end.
 */
#include "tamrix/runtime/pipe.hpp"

#include <algorithm>

#include "tamrix/base/check.hpp"

namespace tamrix::runtime {
namespace detail {

ByteQueue::ByteQueue(std::size_t capacity) : ring_(capacity) {
  TAMRIX_CHECK(capacity > 0, "a pipe needs a capacity of at least 1");
  readable_.q = this;
  writable_.q = this;
}

std::size_t ByteQueue::take_locked(std::span<std::uint8_t> out) noexcept {
  const std::size_t n = std::min(out.size(), len_);
  // The modulo wraps the copy at the end of the ring: with size 4, head_ 3 and len_ 2, a read of 2
  // bytes takes slots 3 and 0 and leaves head_ at 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = ring_[(head_ + i) % ring_.size()];
  head_ = (head_ + n) % ring_.size();
  len_ -= n;
  return n;
}

Result<std::size_t, PipeError> ByteQueue::try_read(std::span<std::uint8_t> out) {
  std::unique_lock lock(m_);
  // Bytes left by a closed writer are still delivered; Closed is reported only once the ring is
  // empty.
  if (len_ == 0) return Err{writer_open_ ? PipeError::WouldBlock : PipeError::Closed};
  if (out.empty()) return std::size_t{0};
  const std::size_t n = take_locked(out);
  Waker w = std::exchange(writer_waker_, {});
  lock.unlock();
  w.wake();
  return n;
}

Result<std::size_t, PipeError> ByteQueue::read_for(std::span<std::uint8_t> out, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_until(lock, saturating_after(std::chrono::steady_clock::now(), timeout), [&] { return len_ > 0 || !writer_open_; })) return Err{PipeError::Timeout};
  if (len_ == 0) return Err{PipeError::Closed};
  const std::size_t n = take_locked(out);
  Waker w = std::exchange(writer_waker_, {});
  lock.unlock();
  w.wake();
  return n;
}

Result<std::size_t, PipeError> ByteQueue::try_write(std::span<const std::uint8_t> in) {
  std::unique_lock lock(m_);
  if (!reader_open_) return Err{PipeError::Closed};
  const std::size_t room = ring_.size() - len_;
  if (room == 0 && !in.empty()) return Err{PipeError::WouldBlock};
  const std::size_t n = std::min(room, in.size());
  // The first free slot follows the queued bytes: with size 4, head_ 3 and len_ 2, writing starts
  // at slot 1.
  for (std::size_t i = 0; i < n; ++i) ring_[(head_ + len_ + i) % ring_.size()] = in[i];
  len_ += n;
  Waker w = std::exchange(reader_waker_, {});
  lock.unlock();
  cv_.notify_all();
  w.wake();
  return n;
}

void ByteQueue::close_reader() noexcept {
  std::unique_lock lock(m_);
  reader_open_ = false;
  // Nobody will read these bytes any more; later writes fail with Closed.
  len_ = 0;
  Waker w = std::exchange(writer_waker_, {});
  lock.unlock();
  w.wake();
}

void ByteQueue::close_writer() noexcept {
  std::unique_lock lock(m_);
  writer_open_ = false;
  Waker w = std::exchange(reader_waker_, {});
  lock.unlock();
  cv_.notify_all();
  w.wake();
}

bool ByteQueue::Readable::arm(const Waker& w) {
  std::lock_guard lock(q->m_);
  // Checked under the lock that try_write takes to change len_, so no write can slip in between
  // the check and the storing of the waker.
  if (q->len_ > 0 || !q->writer_open_) return true;
  q->reader_waker_ = w;
  return false;
}

void ByteQueue::Readable::disarm(const Waker& w) noexcept {
  std::lock_guard lock(q->m_);
  if (q->reader_waker_.same_wait(w)) q->reader_waker_ = {};
}

bool ByteQueue::Writable::arm(const Waker& w) {
  std::lock_guard lock(q->m_);
  if (q->len_ < q->ring_.size() || !q->reader_open_) return true;
  q->writer_waker_ = w;
  return false;
}

void ByteQueue::Writable::disarm(const Waker& w) noexcept {
  std::lock_guard lock(q->m_);
  if (q->writer_waker_.same_wait(w)) q->writer_waker_ = {};
}

}  // namespace detail

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    // Closes the pipe held so far, so that its peer sees the end.
    release();
    s_ = std::move(o.s_);
    is_a_ = o.is_a_;
  }
  return *this;
}

detail::ByteQueue& PipeEnd::in() {
  TAMRIX_CHECK(s_, "use of an empty PipeEnd");
  return is_a_ ? s_->b_to_a : s_->a_to_b;
}

detail::ByteQueue& PipeEnd::out() {
  TAMRIX_CHECK(s_, "use of an empty PipeEnd");
  return is_a_ ? s_->a_to_b : s_->b_to_a;
}

void PipeEnd::release() noexcept {
  if (!s_) return;
  in().close_reader();
  out().close_writer();
  s_.reset();
}

Task<std::size_t> PipeEnd::read(std::span<std::uint8_t> buf) {
  co_await detail::Checkpoint{};
  for (;;) {
    auto r = try_read(buf);
    if (r) co_return *r;
    // The end of the stream reads as 0, and so does an empty buffer once bytes are queued.
    if (r.error() == PipeError::Closed) co_return 0;
    co_await detail::WaitOne(in().readable());
  }
}

Task<Result<void, PipeError>> PipeEnd::write(std::span<const std::uint8_t> data) {
  co_await detail::Checkpoint{};
  // Each pass may take only part: 10 bytes into an empty ring of 4 leave 6, which wait until the
  // reader makes room.
  while (!data.empty()) {
    auto r = try_write(data);
    if (r) {
      data = data.subspan(*r);
      continue;
    }
    if (r.error() == PipeError::Closed) co_return Err{PipeError::Closed};
    co_await detail::WaitOne(out().writable());
  }
  co_return Result<void, PipeError>{};
}

std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t capacity) {
  auto s = std::make_shared<detail::PipeShared>(capacity);
  return {PipeEnd(s, true), PipeEnd(s, false)};
}

}  // namespace tamrix::runtime
