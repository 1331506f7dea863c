#include "tamrix/runtime/fd_watch.hpp"

#include <poll.h>

#include <asio/posix/stream_descriptor.hpp>

#include "runtime_shared.hpp"

namespace tamrix::runtime {

struct FdWatch::Impl {
  Impl(std::shared_ptr<detail::RuntimeShared> r, int fd) : rt(std::move(r)), desc(rt->io()) {
    std::error_code ec;
    desc.assign(fd, ec);
    pollable = !ec;
  }
  ~Impl() {
    if (!pollable) return;
    std::error_code ec;
    desc.cancel(ec);
    (void)desc.release();  // the caller owns the descriptor
  }
  std::shared_ptr<detail::RuntimeShared> rt;  // keeps the io_context alive
  asio::posix::stream_descriptor desc;
  bool pollable = false;
  bool armed = false;
};

FdWatch::FdWatch(int fd) : fd_(fd) {
  read_.w = this;
  read_.dir = FdDirection::Read;
  write_.w = this;
  write_.dir = FdDirection::Write;
}

FdWatch::~FdWatch() {
  std::lock_guard lock(m_);
  impl_.reset();
}

bool FdWatch::ready(FdDirection dir) const noexcept {
  pollfd p{fd_, static_cast<short>(dir == FdDirection::Read ? POLLIN : POLLOUT), 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A failing poll reports ready so the caller's own read or write shows the error.
  return n != 0;
}

bool FdWatch::Source::arm(const detail::Waker& waker) {
  if (w->ready(dir)) return true;
  std::lock_guard lock(w->m_);
  if (!w->impl_ || w->impl_->rt != waker.core->runtime_ptr()) {
    w->impl_.reset();
    w->impl_ = std::make_unique<Impl>(waker.core->runtime_ptr(), w->fd_);
  }
  if (!w->impl_->pollable) return true;
  // Woken on cancellation too: another direction's disarm cancels every wait on the
  // descriptor, and a spurious wake only makes the waiter poll again.
  w->impl_->desc.async_wait(dir == FdDirection::Read ? asio::posix::descriptor_base::wait_read
                                                     : asio::posix::descriptor_base::wait_write,
                            [waker](const std::error_code&) { waker.wake(); });
  w->impl_->armed = true;
  return false;
}

void FdWatch::Source::disarm(const detail::Waker&) noexcept {
  std::lock_guard lock(w->m_);
  if (w->impl_ && w->impl_->armed) {
    std::error_code ec;
    w->impl_->desc.cancel(ec);
    w->impl_->armed = false;
  }
}

Task<void> FdWatch::wait(FdDirection dir) {
  co_await detail::Checkpoint{};
  while (!ready(dir)) co_await detail::WaitOne(dir == FdDirection::Read ? read_ : write_);
}

Task<void> FdWatch::readable() { return wait(FdDirection::Read); }
Task<void> FdWatch::writable() { return wait(FdDirection::Write); }

}  // namespace tamrix::runtime
