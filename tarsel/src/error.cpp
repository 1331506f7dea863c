/*
 * Builds, logs and prints the two error types of the USB layer, and turns kernel status numbers
 * into transfer outcomes. An Error is logged at creation by the factory chosen, so code that
 * passes it on need not log it again. A TransferError is a plain value with no logging; it comes
 * from a URB status through transfer_error_from_status.
 */
#include "tamrix/tarsel/error.hpp"

#include <cerrno>
#include <cstdint>

#include "tamrix/base/log.hpp"

namespace tamrix::usb {

std::string Error::to_string() const {
  // Zero means no OS error applies, so the suffix is dropped.
  if (os_error == 0) return std::string(message);
  return fmt::format("{} (errno {})", message, os_error);
}

// The Error keeps a view of message, not a copy, so the text must outlive it; a string literal
// does.
Error Error::logged(std::string_view message, std::uint32_t os_error, ErrorKind kind) {
  Error e{message, os_error, kind};
  TAMRIX_ERROR("tarsel::error", "{}", e);
  return e;
}

Error Error::logged_debug(std::string_view message, std::uint32_t os_error, ErrorKind kind) {
  Error e{message, os_error, kind};
  TAMRIX_DEBUG("tarsel::error", "{}", e);
  return e;
}

Error Error::unlogged(std::string_view message, std::uint32_t os_error, ErrorKind kind) {
  return Error{message, os_error, kind};
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Disconnected: return "Disconnected";
    case ErrorKind::Busy: return "Busy";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Other: break;
  }
  // Reached by Other and by a value outside the enumeration, so the function has a result for any
  // input.
  return "Other";
}

std::string TransferError::to_string() const {
  switch (kind) {
    case Kind::Cancelled: return "transfer was cancelled";
    case Kind::Stall: return "endpoint stalled";
    case Kind::Disconnected: return "device disconnected";
    case Kind::Fault: return "hardware fault or protocol violation";
    case Kind::InvalidArgument: return "invalid or unsupported argument";
    case Kind::Unknown: break;
  }
  return fmt::format("unknown (errno {})", os_error);
}

std::string TransferError::variant_name() const {
  switch (kind) {
    case Kind::Cancelled: return "Cancelled";
    case Kind::Stall: return "Stall";
    case Kind::Disconnected: return "Disconnected";
    case Kind::Fault: return "Fault";
    case Kind::InvalidArgument: return "InvalidArgument";
    case Kind::Unknown: break;
  }
  return fmt::format("Unknown({})", os_error);
}

// Works on the magnitude: a status of -32 becomes 32, EPIPE, and yields Stall.
std::optional<TransferError> transfer_error_from_status(std::int32_t status) noexcept {
  if (status == 0) return std::nullopt;
  // A positive value is what a rejected submission stores (EINVAL); treat both signs alike.
  const std::int64_t wide = status < 0 ? -static_cast<std::int64_t>(status) : status;
  // The negation is done in 64 bits because -INT32_MIN does not fit in 32; that one input is
  // clamped to INT32_MAX and ends as Unknown.
  const std::int32_t e = wide > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(wide);
  switch (e) {
    // An unlinked URB finishes with ENOENT or ECONNRESET, depending on how it was unlinked. A
    // time-out is reported the same way, so callers cannot tell it from an explicit cancel by the
    // result.
    case ENOENT:
    case ECONNRESET:
    case ETIMEDOUT: return TransferError::Cancelled;
    case EPIPE: return TransferError::Stall;
    case ENODEV:
    case ESHUTDOWN: return TransferError::Disconnected;
    case EPROTO:
    case EILSEQ:
    case ETIME:
    case ECOMM:
    case EOVERFLOW: return TransferError::Fault;
    case EINVAL: return TransferError::InvalidArgument;
    default: return TransferError::unknown(e);
  }
}

}  // namespace tamrix::usb
