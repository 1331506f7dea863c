#pragma once
// CW keying on a serial port's DTR or RTS line.
#include <memory>
#include <string_view>

#include "tamrix/base/result.hpp"
#include "tamrix/cat/error.hpp"
#include "tamrix/cat/serial.hpp"
#include "tamrix/cat/types.hpp"

namespace tamrix::cat {

// An open port and the line that keys CW on it. Dropping it releases the key, then closes the
// port. The caller serialises its use.
class KeyPort {
 public:
  KeyPort(std::unique_ptr<serial::LineControl> port, CwKeyLine line) noexcept : port_(std::move(port)), line_(line) {}
  // Opens `path` (exclusive, raw 8N1) for keying on `line`.
  static Result<KeyPort, CatError> open(std::string_view path, CwKeyLine line, const serial::SerialOptions& options = {});

  KeyPort(KeyPort&&) noexcept = default;
  KeyPort& operator=(KeyPort&& o) noexcept;
  KeyPort(const KeyPort&) = delete;
  KeyPort& operator=(const KeyPort&) = delete;
  ~KeyPort();

  CwKeyLine line() const noexcept { return line_; }
  serial::LineControl* port() const noexcept { return port_.get(); }

 private:
  void release() noexcept;
  std::unique_ptr<serial::LineControl> port_;
  CwKeyLine line_;
};

namespace keying {
// Sets the key line (true: key down). A failure is logged as a warning under tamrix_cat::keying
// and also returned, so a caller can report a key that may be stuck down.
Result<void, serial::SerialError> set_key_line(KeyPort& port, bool down);
}  // namespace keying

}  // namespace tamrix::cat
