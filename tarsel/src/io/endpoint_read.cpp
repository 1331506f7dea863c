/*
 * Turns a queue of IN transfers into a byte stream. fill keeps the queue topped up, waits for the
 * oldest completion and hands out its bytes; consume moves the read position within that
 * completion. Once a buffer is read to its end, the next fill sends it round again, so steady
 * reading needs no new allocations.
 */
#include "tamrix/tarsel/endpoint_read.hpp"

#include "tamrix/base/check.hpp"

namespace tamrix::usb {

std::string IoError::to_string() const {
  if (cause) return cause->to_string();
  return "timeout waiting for read";
}

IoError IoError::from(TransferError cause) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (cause.kind) {
    case TransferError::Kind::Cancelled: kind = IoErrorKind::Interrupted; break;
    case TransferError::Kind::Stall: kind = IoErrorKind::ConnectionReset; break;
    case TransferError::Kind::Disconnected: kind = IoErrorKind::ConnectionAborted; break;
    case TransferError::Kind::InvalidArgument: kind = IoErrorKind::InvalidInput; break;
    case TransferError::Kind::Fault:
    case TransferError::Kind::Unknown: kind = IoErrorKind::Other; break;
  }
  return IoError{kind, cause};
}

EndpointRead::EndpointRead(Endpoint endpoint, std::size_t transfer_size) : endpoint_(std::move(endpoint)) {
  // Whole packets keep a full last packet from overflowing the buffer: 1000 bytes at 512 per
  // packet become 2 packets, 1024 bytes. A packet size of 0 counts as 1 to avoid dividing by zero.
  const std::size_t mps = endpoint_.max_packet_size() == 0 ? 1 : endpoint_.max_packet_size();
  const std::size_t packets = transfer_size == 0 ? 1 : (transfer_size + mps - 1) / mps;
  transfer_size_ = packets * mps;
}

// Dropping the endpoint cancels and abandons what is in flight; the current buffer is ours.
EndpointRead::~EndpointRead() = default;

void EndpointRead::submit_fresh() { endpoint_.submit(endpoint_.allocate(transfer_size_)); }

void EndpointRead::set_num_transfers(std::size_t n) {
  // Lowering the number cancels nothing; the surplus transfers drain as fill reads them.
  num_transfers_ = n;
  while (n > 0 && endpoint_.pending() < n - 1) submit_fresh();
}

Result<std::span<const std::uint8_t>, IoError> EndpointRead::fill() {
  for (;;) {
    if (current_) {
      const auto bytes = current_->buffer.bytes();
      // Received bytes go out before the status is looked at, so data that arrived ahead of an
      // error is not lost.
      if (position_ < bytes.size()) return bytes.subspan(position_);
      // The failed completion stays current, so later calls report the same error. A cancelled
      // transfer is not an error here, and reading goes on.
      if (current_->status && *current_->status != TransferError::Cancelled) return Err{IoError::from(*current_->status)};
      if (endpoint_.pending() < num_transfers_) {
        TransferBuffer again = std::move(current_->buffer);
        current_.reset();
        endpoint_.submit(std::move(again));
      }
    }
    while (endpoint_.pending() < num_transfers_) submit_fresh();
    // Reached when num_transfers_ is 0 and the queue has drained: the end of the stream.
    if (endpoint_.pending() == 0) return std::span<const std::uint8_t>{};
    auto next = endpoint_.wait_next_complete(read_timeout_);
    // The transfers stay queued after a time-out, so a later call can still deliver their data.
    if (!next) return Err{IoError{IoErrorKind::TimedOut, std::nullopt}};
    current_ = std::move(next);
    position_ = 0;
  }
}

void EndpointRead::consume(std::size_t n) {
  const std::size_t available = current_ ? current_->buffer.bytes().size() - position_ : 0;
  TAMRIX_CHECK(n <= available, "consumed more than available");
  position_ += n;
}

}  // namespace tamrix::usb
