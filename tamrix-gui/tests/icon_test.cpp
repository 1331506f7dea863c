/*
 * Checks that the built-in window icon decodes to a 256 by 256 RGBA image, and that cut or
 * meaningless bytes give no icon and one warning per attempt.
 */
#include "tamrix/gui/icon.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"

namespace tamrix::gui {
namespace {

TEST(WindowIcon, EmbeddedImageDecodesToRgba256) {
  const auto png = window_icon_png();
  // A PNG signature alone takes 8 bytes, so an image must be longer.
  ASSERT_GT(png.size(), 8u);
  auto icon = decode_window_icon(png);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon.value().width, 256);
  EXPECT_EQ(icon.value().height, 256);
  ASSERT_EQ(icon.value().rgba.size(), 256u * 256u * 4u);
  // Transparent corners, an opaque tile.
  EXPECT_EQ(icon.value().rgba[3], 0);
  // Row 128, column 128, four bytes a pixel: offset 131584, with alpha three bytes further on.
  const std::size_t centre = (128u * 256u + 128u) * 4u;
  EXPECT_EQ(icon.value().rgba[centre + 3], 255);
}

TEST(WindowIcon, CorruptBytesWarnAndGiveNoIcon) {
  log::CaptureSink cap("warn");
  std::vector<std::uint8_t> bytes(window_icon_png().begin(), window_icon_png().end());
  bytes.resize(bytes.size() / 2);  // cut in the middle of the image data
  EXPECT_FALSE(load_window_icon(bytes));
  const std::uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(load_window_icon(junk));
  ASSERT_EQ(cap.count("could not decode the window icon, using the default: "), 2u);
  for (const auto& e : cap.entries()) EXPECT_EQ(e.target, "tamrix_gui");
  EXPECT_TRUE(load_window_icon());
}

}  // namespace
}  // namespace tamrix::gui
