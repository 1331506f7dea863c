/*
 * Decodes a PNG held in memory into RGBA pixels with libpng's simplified API. decode_window_icon
 * returns the library's message on failure, and load_window_icon turns that into a logged warning
 * and an empty result.
 */
#include "tamrix/gui/icon.hpp"

#include <png.h>

#include "tamrix/base/log.hpp"

namespace tamrix::gui {

namespace detail {
extern const std::uint8_t kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;
}  // namespace detail

std::span<const std::uint8_t> window_icon_png() noexcept { return {detail::kWindowIconPng, detail::kWindowIconPngSize}; }

Result<WindowIcon, std::string> decode_window_icon(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return Err(std::string(image.message));
  // Set between the two read calls: libpng converts to this format, and PNG_IMAGE_SIZE below
  // depends on it for four bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  WindowIcon icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  // The zero stride asks for rows packed without padding, matching the buffer's size.
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    std::string error = image.message;
    png_image_free(&image);
    return Err(std::move(error));
  }
  return icon;
}

std::optional<WindowIcon> load_window_icon(std::span<const std::uint8_t> png) {
  auto icon = decode_window_icon(png);
  if (!icon) {
    TAMRIX_WARN("tamrix_gui", "could not decode the window icon, using the default: {}", icon.error());
    return std::nullopt;
  }
  return std::move(icon).value();
}

}  // namespace tamrix::gui
