/*
 * Opens a serial device in raw, non-blocking mode and moves bytes and modem-line states through
 * it. SerialPort owns the descriptor and closes it on destruction; its reads and writes return at
 * once, so waiting on EAGAIN is left to the caller. LastResortWriter keeps a duplicate descriptor
 * and does its own waiting, up to a time limit. Failures come back as values that carry the errno
 * code.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tamrix/cat/serial.hpp"

namespace tamrix::cat::serial {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

SerialError os_error(std::string what, int e) {
  return SerialError{fmt::format("{}: {}", what, std::strerror(e)), errno_code(e)};
}

}  // namespace

Result<SerialPort, SerialError> SerialPort::open(std::string_view path_view, const SerialOptions& options) {
  std::string path(path_view);
  if (options.baud == 0) return Err{SerialError{fmt::format("{}: baud rate 0 is not valid", path), {}}};
  int fd;
  do {
    // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier. O_CLOEXEC stops child programs from inheriting the
    // port.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{os_error(fmt::format("could not open {}", path), errno)};
  // port owns fd from here on, so each early return below closes it.
  SerialPort port(fd, path);
  if (!::isatty(fd)) return Err{SerialError{fmt::format("{} is not a serial port", path), errno_code(ENOTTY)}};
  if (options.exclusive) {
    // flock only stops programs that also take the lock, while TIOCEXCL below makes later opens by
    // ordinary users fail.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) {
        return Err{SerialError{fmt::format("{} is in use by another program", path), errno_code(EBUSY)}};
      }
      return Err{os_error(fmt::format("could not lock {}", path), e)};
    }
    if (::ioctl(fd, TIOCEXCL) != 0) return Err{os_error(fmt::format("could not make {} exclusive", path), errno)};
  }
  // Done after the exclusive steps, so a port that another program has locked is refused before
  // its settings are changed.
  if (const int e = detail::configure_raw(fd, options.baud); e != 0) {
    return Err{os_error(fmt::format("could not set {} to {} baud 8N1", path, options.baud), e)};
  }
  return port;
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
SerialPort::SerialPort(SerialPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

SerialPort& SerialPort::operator=(SerialPort&& o) noexcept {
  // Without this test a self-move would close the port's own descriptor.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() noexcept {
  if (fd_ < 0) return;
  // The lock and TIOCEXCL go with the descriptor.
  ::close(fd_);
  fd_ = -1;
}

Result<std::size_t, std::error_code> SerialPort::read_some(std::span<std::uint8_t> out) {
  if (fd_ < 0) return Err{errno_code(EBADF)};
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    // Zero is passed on as success. It does not mean that no data has arrived yet, which is
    // reported as EAGAIN.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Err{errno_code(errno == EWOULDBLOCK ? EAGAIN : errno)};
  }
}

// The kernel may take only part of the data: if 4 of 10 bytes are accepted, 4 is returned and the
// caller must offer the other 6 again.
Result<std::size_t, std::error_code> SerialPort::write_some(std::span<const std::uint8_t> in) {
  if (fd_ < 0) return Err{errno_code(EBADF)};
  for (;;) {
    const ssize_t n = ::write(fd_, in.data(), in.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Err{errno_code(errno == EWOULDBLOCK ? EAGAIN : errno)};
  }
}

// Counts bytes already accepted by write_some that the driver has not yet sent.
Result<std::size_t, std::error_code> SerialPort::output_pending() const {
  if (fd_ < 0) return Err{errno_code(EBADF)};
  int n = 0;
  if (::ioctl(fd_, TIOCOUTQ, &n) != 0) return Err{errno_code(errno)};
  return static_cast<std::size_t>(n < 0 ? 0 : n);
}

Result<void, SerialError> SerialPort::set_line(int bit, bool on, const char* name) {
  if (fd_ < 0) return Err{SerialError{fmt::format("set {}: the port is closed", name), errno_code(EBADF)}};
  // These requests set or clear only the given bit, so changing DTR leaves RTS as it was.
  if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    return Err{os_error(fmt::format("set {} {} on {}", name, on ? "on" : "off", path_), errno)};
  }
  return {};
}

Result<void, SerialError> SerialPort::set_dtr(bool on) { return set_line(TIOCM_DTR, on, "DTR"); }
Result<void, SerialError> SerialPort::set_rts(bool on) { return set_line(TIOCM_RTS, on, "RTS"); }

Result<ModemStatus, SerialError> SerialPort::read_status() {
  if (fd_ < 0) return Err{SerialError{"read modem status: the port is closed", errno_code(EBADF)}};
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return Err{os_error(fmt::format("read modem status of {}", path_), errno)};
  return ModemStatus{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_CD) != 0, (bits & TIOCM_RI) != 0};
}

// The duplicate shares the port's open file description, so it still works after the port object
// closes its own descriptor, and the flock lasts until both are closed. If duplication fails, fd_
// is -1 and write returns false.
LastResortWriter::LastResortWriter(int port_fd) noexcept
    : fd_(port_fd >= 0 ? ::fcntl(port_fd, F_DUPFD_CLOEXEC, 0) : -1) {}

LastResortWriter::~LastResortWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// True means the kernel took every byte, not that they have left the wire. The limit covers the
// whole call, however many partial writes it takes.
bool LastResortWriter::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) const noexcept {
  if (fd_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // Worked out afresh on each pass: with a limit of 200 ms and 150 ms gone, poll waits at most
    // 50 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace tamrix::cat::serial
