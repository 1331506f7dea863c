#pragma once
// CatError: the error of every CAT operation, with its fixed display texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "tamrix/base/result.hpp"
#include "tamrix/cat/serial.hpp"

namespace tamrix::cat {

class CatError {
 public:
  // In this order; only Io and Serial own storage.
  enum class Kind : std::uint8_t { Unsupported, Nak, Malformed, UnexpectedReply, Timeout, Closed, OutOfRange, Io, Serial };

  // `what` must be static text (a literal): it is kept, not copied.
  static CatError unsupported(std::string_view what) noexcept { return CatError(Kind::Unsupported, what); }
  static CatError nak() noexcept { return CatError(Kind::Nak, {}); }
  static CatError malformed(std::string_view what) noexcept { return CatError(Kind::Malformed, what); }
  static CatError unexpected_reply(std::uint8_t cmd, std::uint8_t sub) noexcept {
    CatError e(Kind::UnexpectedReply, {});
    e.cmd_ = cmd;
    e.sub_ = sub;
    return e;
  }
  static CatError timeout() noexcept { return CatError(Kind::Timeout, {}); }
  static CatError closed() noexcept { return CatError(Kind::Closed, {}); }
  static CatError out_of_range(std::string_view what) noexcept { return CatError(Kind::OutOfRange, what); }
  static CatError io(std::error_code ec) {
    CatError e(Kind::Io, {});
    e.io_ = ec;
    return e;
  }
  static CatError serial(serial::SerialError err) {
    CatError e(Kind::Serial, {});
    e.serial_ = std::move(err);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // Unsupported, Malformed, OutOfRange: the static text.
  std::string_view text() const noexcept { return text_; }
  std::uint8_t cmd() const noexcept { return cmd_; }
  std::uint8_t sub() const noexcept { return sub_; }
  const std::error_code& io_error() const noexcept { return io_; }
  const serial::SerialError& serial_error() const noexcept { return serial_; }

  // The display text, e.g. "operation not supported by this radio: set_power".
  std::string message() const;

  bool operator==(const CatError& o) const noexcept {
    return kind_ == o.kind_ && text_ == o.text_ && cmd_ == o.cmd_ && sub_ == o.sub_ && io_ == o.io_ &&
           serial_.message == o.serial_.message;
  }

 private:
  CatError(Kind k, std::string_view t) noexcept : kind_(k), text_(t) {}
  Kind kind_;
  std::uint8_t cmd_ = 0;
  std::uint8_t sub_ = 0;
  std::string_view text_;
  std::error_code io_;
  serial::SerialError serial_;
};

template <class T>
using CatResult = Result<T, CatError>;

}  // namespace tamrix::cat
