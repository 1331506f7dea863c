#pragma once
// A bulk or interrupt IN endpoint as a blocking byte stream with a read time-out, keeping
// several transfers in flight.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tamrix/base/result.hpp"
#include "tamrix/tarsel/transfer.hpp"

namespace tamrix::usb {

enum class IoErrorKind : std::uint8_t { Interrupted, ConnectionReset, ConnectionAborted, InvalidInput, TimedOut, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<TransferError> cause;  // absent for the time-out

  // The cause's text, or "timeout waiting for read".
  std::string to_string() const;
  static IoError from(TransferError cause);
};

class EndpointRead {
 public:
  // The size is rounded up to whole packets, at least one. Nothing is submitted yet.
  EndpointRead(Endpoint endpoint, std::size_t transfer_size);
  ~EndpointRead();
  EndpointRead(EndpointRead&&) noexcept = default;
  EndpointRead& operator=(EndpointRead&&) noexcept = default;

  // Keeps n transfers queued; submits until n - 1 are pending now, the last is left for the
  // first read.
  void set_num_transfers(std::size_t n);
  void set_read_timeout(std::chrono::nanoseconds timeout) { read_timeout_ = timeout; }

  // The unread bytes of the current completion, refilling first when there are none; empty at
  // the end of the stream.
  Result<std::span<const std::uint8_t>, IoError> fill();
  // Marks n of the bytes `fill` returned as read (more is fatal).
  void consume(std::size_t n);

  std::size_t transfer_size() const { return transfer_size_; }
  std::size_t num_transfers() const { return num_transfers_; }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  void submit_fresh();

  Endpoint endpoint_;
  std::size_t transfer_size_;
  std::size_t num_transfers_ = 1;
  std::chrono::nanoseconds read_timeout_ = std::chrono::seconds(1);
  std::optional<Completion> current_;
  std::size_t position_ = 0;
};

}  // namespace tamrix::usb

template <>
struct fmt::formatter<tamrix::usb::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::usb::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
