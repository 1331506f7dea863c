#pragma once
// Serial ports: our termios wrapper, shared by the CAT links and the serial-line paddles.
//
//   auto port = serial::SerialPort::open("/dev/ttyUSB0", {.baud = 38400});
//   if (!port) log(port.error().message);
//   port->set_dtr(true);                          // modem lines through LineControl
//   auto n = port->read_some(buf);                // non-blocking: would_block when empty
//
// A port is opened O_NOCTTY|O_NONBLOCK|O_CLOEXEC, raw 8N1 with CLOCAL|CREAD and no flow control,
// at any baud rate the driver accepts. Exclusive ports are marked TIOCEXCL and flock()ed, so a
// second opener fails even when it runs as root (root bypasses TIOCEXCL). Readiness for the
// runtime's select comes from runtime::FdWatch on fd().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tamrix/base/result.hpp"

namespace tamrix::cat::serial {

// The serial layer's error: a text for people, plus the OS error where there was one.
struct SerialError {
  std::string message;
  std::error_code code;
  bool operator==(const SerialError& o) const { return message == o.message; }
};

// The modem-status inputs.
struct ModemStatus {
  bool cts = false;
  bool dsr = false;
  bool dcd = false;
  bool ri = false;
  bool operator==(const ModemStatus&) const = default;
};

// The modem-control lines of a port. Tests substitute fakes: a pty has no modem lines.
class LineControl {
 public:
  virtual ~LineControl() = default;
  virtual Result<void, SerialError> set_dtr(bool on) = 0;
  virtual Result<void, SerialError> set_rts(bool on) = 0;
  virtual Result<ModemStatus, SerialError> read_status() = 0;
};

struct SerialOptions {
  std::uint32_t baud = 9600;
  bool exclusive = true;
};

class SerialPort final : public LineControl {
 public:
  static Result<SerialPort, SerialError> open(std::string_view path, const SerialOptions& options = {});

  SerialPort(SerialPort&& o) noexcept;
  SerialPort& operator=(SerialPort&& o) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort() override;

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  void close() noexcept;

  // Non-blocking I/O; interrupted calls are retried. An empty input or a full output gives
  // std::errc::resource_unavailable_try_again. A read of 0 bytes is end of file.
  Result<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out);
  Result<std::size_t, std::error_code> write_some(std::span<const std::uint8_t> in);
  // Bytes written but not yet sent by the driver (TIOCOUTQ).
  Result<std::size_t, std::error_code> output_pending() const;

  Result<void, SerialError> set_dtr(bool on) override;
  Result<void, SerialError> set_rts(bool on) override;
  Result<ModemStatus, SerialError> read_status() override;

 private:
  SerialPort(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
  Result<void, SerialError> set_line(int bit, bool on, const char* name);

  int fd_ = -1;
  std::string path_;
};

// A duplicate of a port's descriptor for one purpose: writing PTT off at once, past the task
// that owns the port, when the program ends while the radio transmits and no task runs any
// more. The bytes may land between two halves of something the task was writing.
class LastResortWriter {
 public:
  explicit LastResortWriter(int port_fd) noexcept;
  LastResortWriter(const LastResortWriter&) = delete;
  LastResortWriter& operator=(const LastResortWriter&) = delete;
  ~LastResortWriter();
  // Waits at most `limit` for room; false when not everything could be written.
  bool write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) const noexcept;

 private:
  int fd_ = -1;
};

namespace detail {
// Raw 8N1, CLOCAL|CREAD, no flow control, any baud (termios2). Returns 0 or an errno value.
int configure_raw(int fd, std::uint32_t baud) noexcept;
// The output baud rate the driver reports, or 0.
std::uint32_t read_baud(int fd) noexcept;
}  // namespace detail

}  // namespace tamrix::cat::serial
