/*
 * Turns two modem status lines of a serial port into dit and dah contacts by polling. poll() takes
 * one fresh reading and leaves the stored state alone, while wait_for_change() repeats it until
 * the contacts differ from state_, the last state it returned. open_serial_paddle() opens the port
 * and hands it to a new SerialPaddleInput, which owns it from then on.
 */
#include <fmt/format.h>

#include <thread>

#include "paddle/serial_open.hpp"
#include "tamrix/keyer/serial_paddle.hpp"

namespace tamrix::keyer {

namespace {

bool line_of(const cat::serial::ModemStatus& s, KeyLine line) {
  switch (line) {
    case KeyLine::CTS: return s.cts;
    case KeyLine::DSR: return s.dsr;
    case KeyLine::DCD: return s.dcd;
    case KeyLine::RI: return s.ri;
  }
  return false;
}

}  // namespace

SerialPaddleInput::SerialPaddleInput(std::unique_ptr<cat::serial::LineControl> lines, std::string port, KeyLine dit_pin,
                                     KeyLine dash_pin, NowFn now)
    : lines_(std::move(lines)), port_(std::move(port)), dit_pin_(dit_pin), dash_pin_(dash_pin), now_(std::move(now)) {
  state_.changed_at = now_();
}

PaddleState SerialPaddleInput::poll() {
  const auto status = lines_->read_status();  // a failed read counts as nothing asserted
  const cat::serial::ModemStatus s = status ? *status : cat::serial::ModemStatus{};
  return {now_(), line_of(s, dit_pin_), line_of(s, dash_pin_)};
}

PaddleState SerialPaddleInput::wait_for_change(std::optional<Duration> timeout) {
  const Instant start = now_();
  for (;;) {
    const PaddleState p = poll();
    // Only the contacts are compared, since each poll carries a new time. Testing them before the
    // timeout lets a change seen right at the deadline still be reported.
    if (!p.same_contacts(state_)) {
      state_ = p;
      return state_;
    }
    // A zero timeout polls once and returns without sleeping; state_ then still carries the time
    // of the last change.
    if (timeout && p.changed_at - start >= *timeout) return state_;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string SerialPaddleInput::name() const {
  return fmt::format("Serial paddle on {} (dit={}, dash={})", port_, types::name(dit_pin_), types::name(dash_pin_));
}

namespace detail {

Result<std::unique_ptr<PaddleInput>, std::string> open_serial_paddle(const std::string& port, types::KeyLine dit_pin,
                                                                     types::KeyLine dash_pin) {
  auto opened = cat::serial::SerialPort::open(port, {.baud = 9600});
  if (!opened) return Err{opened.error().message};
  auto lines = std::make_unique<cat::serial::SerialPort>(std::move(*opened));
  return std::unique_ptr<PaddleInput>(std::make_unique<SerialPaddleInput>(std::move(lines), port, dit_pin, dash_pin));
}

}  // namespace detail

}  // namespace tamrix::keyer
