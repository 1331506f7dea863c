#pragma once
// A paddle on two modem-status lines of a serial port, polled every millisecond.
#include <memory>
#include <string>

#include "tamrix/cat/serial.hpp"
#include "tamrix/keyer/paddle.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::keyer {

using types::KeyLine;

class SerialPaddleInput final : public PaddleInput {
 public:
  static constexpr auto kPoll = std::chrono::milliseconds(1);

  // `lines` is the opened port (or a fake in tests); `port` its name for the label.
  SerialPaddleInput(std::unique_ptr<cat::serial::LineControl> lines, std::string port, KeyLine dit_pin, KeyLine dash_pin,
                    NowFn now = steady_now);

  PaddleState wait_for_change(std::optional<Duration> timeout) override;
  PaddleState state() override { return state_; }
  std::string name() const override;

 private:
  PaddleState poll();

  std::unique_ptr<cat::serial::LineControl> lines_;
  std::string port_;
  KeyLine dit_pin_, dash_pin_;
  NowFn now_;
  PaddleState state_;
};

}  // namespace tamrix::keyer
