/*
 * Opens a serial port as a CW key and drives the chosen line, DTR or RTS, high for key down. A
 * KeyPort owns its port and lifts the key before it closes, is reassigned or is destroyed, so the
 * line is not left keyed.
 */
#include "tamrix/cat/keying.hpp"

#include "tamrix/base/log.hpp"

namespace tamrix::cat {

Result<KeyPort, CatError> KeyPort::open(std::string_view path, CwKeyLine line, const serial::SerialOptions& options) {
  auto port = serial::SerialPort::open(path, options);
  if (!port) return Err{CatError::serial(std::move(port).error())};
  return KeyPort(std::make_unique<serial::SerialPort>(std::move(port).value()), line);
}

KeyPort& KeyPort::operator=(KeyPort&& o) noexcept {
  // Without this test a self-move would release and close the port it is meant to keep.
  if (this != &o) {
    release();
    port_ = std::move(o.port_);
    line_ = o.line_;
  }
  return *this;
}

KeyPort::~KeyPort() { release(); }

void KeyPort::release() noexcept {
  // A moved-from or released KeyPort has no port; set_key_line would fail its check on one.
  if (!port_) return;
  (void)keying::set_key_line(*this, false);
  port_.reset();
}

namespace keying {

Result<void, serial::SerialError> set_key_line(KeyPort& port, bool down) {
  TAMRIX_CHECK(port.port() != nullptr, "set_key_line on a closed KeyPort");
  auto r = port.line() == CwKeyLine::Dtr ? port.port()->set_dtr(down) : port.port()->set_rts(down);
  if (!r) TAMRIX_WARN("tamrix_cat::keying", "CW key line toggle ({}) failed: {}", to_string(port.line()), r.error().message);
  return r;
}

}  // namespace keying
}  // namespace tamrix::cat
