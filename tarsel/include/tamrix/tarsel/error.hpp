#pragma once
// The errors of the USB layer: `Error` for opening, claiming and setting up; `TransferError`
// for the outcome of one transfer.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::usb {

enum class ErrorKind : std::uint8_t { Disconnected, Busy, PermissionDenied, NotFound, Other };

struct Error {
  // A fixed text chosen where the failure happened; never formatted.
  std::string_view message;
  // Positive OS error number, 0 when none applies.
  std::uint32_t os_error = 0;
  ErrorKind kind = ErrorKind::Other;

  // "message" or "message (errno N)".
  std::string to_string() const;
  bool operator==(const Error&) const = default;

  // Every error is logged once when it is made (target tarsel::error).
  static Error logged(std::string_view message, std::uint32_t os_error, ErrorKind kind);
  static Error logged_debug(std::string_view message, std::uint32_t os_error, ErrorKind kind);
  // For the few errors whose cause was already written as a warning.
  static Error unlogged(std::string_view message, std::uint32_t os_error, ErrorKind kind);
};

std::string_view error_kind_name(ErrorKind kind) noexcept;

struct TransferError {
  enum class Kind : std::uint8_t { Cancelled, Stall, Disconnected, Fault, InvalidArgument, Unknown };
  Kind kind = Kind::Unknown;
  // The OS error number carried by Unknown; 0 for the others.
  std::int32_t os_error = 0;

  static const TransferError Cancelled;
  static const TransferError Stall;
  static const TransferError Disconnected;
  static const TransferError Fault;
  static const TransferError InvalidArgument;
  static constexpr TransferError unknown(std::int32_t os_error) { return {Kind::Unknown, os_error}; }

  // "transfer was cancelled", …, "unknown (errno N)".
  std::string to_string() const;
  // The variant's name as code spells it: "Cancelled", …, "Unknown(5)".
  std::string variant_name() const;
  bool operator==(const TransferError&) const = default;
};

inline constexpr TransferError TransferError::Cancelled{TransferError::Kind::Cancelled};
inline constexpr TransferError TransferError::Stall{TransferError::Kind::Stall};
inline constexpr TransferError TransferError::Disconnected{TransferError::Kind::Disconnected};
inline constexpr TransferError TransferError::Fault{TransferError::Kind::Fault};
inline constexpr TransferError TransferError::InvalidArgument{TransferError::Kind::InvalidArgument};

// URB status (0 or a negative OS error number) to the transfer's outcome; nothing for success.
std::optional<TransferError> transfer_error_from_status(std::int32_t status) noexcept;

}  // namespace tamrix::usb

template <>
struct fmt::formatter<tamrix::usb::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::usb::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<tamrix::usb::TransferError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::usb::TransferError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
