#pragma once
#include <memory>
#include <string>

#include "tamrix/base/result.hpp"
#include "tamrix/keyer/paddle.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::keyer::detail {

// The port at 9600 baud; only its modem lines are used.
Result<std::unique_ptr<PaddleInput>, std::string> open_serial_paddle(const std::string& port, types::KeyLine dit_pin,
                                                                     types::KeyLine dash_pin);

}  // namespace tamrix::keyer::detail
