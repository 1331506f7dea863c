#pragma once
// The window icon: a 256 x 256 RGBA PNG carried inside the binary.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"

namespace tamrix::gui {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, 8 bits per channel
};

// The embedded PNG.
std::span<const std::uint8_t> window_icon_png() noexcept;

// Decodes a PNG into 8-bit RGBA rows; the error is the decoder's text.
Result<WindowIcon, std::string> decode_window_icon(std::span<const std::uint8_t> png);

// The icon to give the window, or none (after a warning) when the bytes do not decode.
std::optional<WindowIcon> load_window_icon(std::span<const std::uint8_t> png = window_icon_png());

}  // namespace tamrix::gui
