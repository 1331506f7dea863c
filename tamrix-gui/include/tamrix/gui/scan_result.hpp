#pragma once
// What one discovery hands the window: its rows and, when a search behind them failed, why.
#include <optional>
#include <string>
#include <vector>

#include "tamrix/protocol/device.hpp"

namespace tamrix::gui {

using ScanRows = std::vector<protocol::GenericDevice>;

struct ScanResult {
  ScanRows rows;
  std::optional<std::string> failure;  // none: every search answered, perhaps with no radios
};

}  // namespace tamrix::gui
