/*
 * Turns a CatError into one line of text. The kind picks the wording, and only the fields that
 * kind needs are read.
 */
#include "tamrix/cat/error.hpp"

#include <fmt/format.h>

namespace tamrix::cat {

std::string CatError::message() const {
  switch (kind_) {
    case Kind::Unsupported: return fmt::format("operation not supported by this radio: {}", text_);
    case Kind::Nak: return "radio returned NAK (FA) for command";
    case Kind::Malformed: return fmt::format("malformed frame: {}", text_);
    case Kind::UnexpectedReply: return fmt::format("unexpected reply: cmd 0x{:02x} sub 0x{:02x}", cmd_, sub_);
    case Kind::Timeout: return "timed out waiting for reply";
    case Kind::Closed: return "transport closed";
    case Kind::OutOfRange: return fmt::format("argument out of range: {}", text_);
    case Kind::Io: return fmt::format("io error: {}", io_.message());
    case Kind::Serial: return fmt::format("serial error: {}", serial_.message);
  }
  // Reached only if kind_ holds a value with no case above. Without a default label the compiler
  // can still warn about a forgotten enumerator.
  return "unknown CAT error";
}

}  // namespace tamrix::cat
