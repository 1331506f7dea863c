/*
 * Checks the palette stop tables, the colours interpolated from them and the byte block they are
 * written into. Stops come from palette_stops and go through palette_interp, whose channels are
 * compared within 1e-6. Values copied straight from a table are compared exactly, since no
 * arithmetic touches them. The block test writes two palettes into one buffer, so the order of its
 * writes matters.
 */
#include "tamrix/spectrum/palette.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tamrix::spectrum {
namespace {

// The order is shared with counts in the first test, which pairs entry i here with counts[i]; the
// two lists and the loop bound of 7 change together.
constexpr WaterfallPalette kAll[] = {WaterfallPalette::Classic,   WaterfallPalette::Sunrise, WaterfallPalette::CoolBlue,
                                     WaterfallPalette::Grayscale, WaterfallPalette::Viridis, WaterfallPalette::Volcano,
                                     WaterfallPalette::BlueOrange};

void expect_color(PaletteColor c, float r, float g, float b) {
  EXPECT_NEAR(c.r, r, 1e-6);
  EXPECT_NEAR(c.g, g, 1e-6);
  EXPECT_NEAR(c.b, b, 1e-6);
}

TEST(Palette, TablesHaveTheirStopCountsAndSpanTheAxis) {
  const std::size_t counts[] = {9, 7, 6, 2, 5, 9, 8};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto s = palette_stops(kAll[i]);
    ASSERT_EQ(s.size(), counts[i]) << i;
    EXPECT_EQ(s.front().pos, 0.0f);
    EXPECT_EQ(s.back().pos, 1.0f);
    for (std::size_t k = 1; k < s.size(); ++k) EXPECT_LT(s[k - 1].pos, s[k].pos);
  }
  EXPECT_EQ(palette_stops(WaterfallPalette::Viridis)[1], (PaletteStop{0.25f, 0.193f, 0.408f, 0.557f}));
  EXPECT_EQ(palette_stops(WaterfallPalette::BlueOrange).back(), (PaletteStop{1.0f, 1.0f, 0.4f, 0.0f}));
}

TEST(Palette, InterpolatesAtStopsAndBetween) {
  const auto gray = palette_stops(WaterfallPalette::Grayscale);
  // Halfway between the two gray stops: 0.2 + 0.5 * (1.0 - 0.2) = 0.6.
  expect_color(palette_interp(gray, 0.5f), 0.6f, 0.6f, 0.6f);
  expect_color(palette_interp(gray, 0.0f), 0.2f, 0.2f, 0.2f);
  expect_color(palette_interp(gray, -3.0f), 0.2f, 0.2f, 0.2f);   // clamped
  expect_color(palette_interp(gray, 7.0f), 1.0f, 1.0f, 1.0f);
  expect_color(palette_interp(gray, NAN), 0.2f, 0.2f, 0.2f);     // NaN reads as the bottom

  const auto classic = palette_stops(WaterfallPalette::Classic);
  expect_color(palette_interp(classic, 1.0f), 1.0f, 0.784f, 1.0f);
  // On an interior stop the lower segment closes with f = 1: exactly that stop's colour.
  expect_color(palette_interp(classic, 0.15f), 0.0f, 0.235f, 0.588f);
  // Halfway from position 0 to the stop at 0.15, so each channel is the mean of the two stops:
  // green (0.1 + 0.235) / 2 = 0.1675.
  expect_color(palette_interp(classic, 0.075f), 0.05f, 0.1675f, 0.469f);
  expect_color(palette_interp(classic, 0.96f), 1.0f, 0.4705f, 0.5785f);
}

TEST(Palette, FewerThanTwoStopsIsBlack) {
  // The lone stop is white, so a black result shows that it was not used.
  const PaletteStop one[] = {{0.0f, 1.0f, 1.0f, 1.0f}};
  expect_color(palette_interp(one, 0.5f), 0, 0, 0);
  expect_color(palette_interp({}, 0.5f), 0, 0, 0);
}

TEST(Palette, UniformBlockHoldsStopsThenZeros) {
  std::array<std::byte, kPaletteUniformBytes> block;
  // A non-zero fill, so the zeros expected after the last stop must have been written by the call.
  block.fill(std::byte{0xAB});
  EXPECT_EQ(write_palette_uniform(WaterfallPalette::Classic, block), 9u);
  // Slot 1 is (0.15, 0, 0.235, 0.588) as little-endian floats.
  float slot1[4];
  std::memcpy(slot1, block.data() + 16, 16);
  EXPECT_EQ(slot1[0], 0.15f);
  EXPECT_EQ(slot1[3], 0.588f);
  // A byte comparison: it holds only while PaletteStop is four floats with no padding, 16 bytes a
  // slot.
  EXPECT_EQ(std::memcmp(block.data(), palette_stops(WaterfallPalette::Classic).data(), 9 * 16), 0);
  for (std::size_t i = 9 * 16; i < block.size(); ++i) ASSERT_EQ(block[i], std::byte{0}) << i;

  // Switching to a shorter palette clears the slots the longer one used.
  EXPECT_EQ(write_palette_uniform(WaterfallPalette::Grayscale, block), 2u);
  for (std::size_t i = 2 * 16; i < block.size(); ++i) ASSERT_EQ(block[i], std::byte{0}) << i;
  std::memcpy(slot1, block.data() + 16, 16);
  // Slot 1 now holds Grayscale's last stop at position 1, no longer Classic's 0.15.
  EXPECT_EQ(slot1[0], 1.0f);
}

}  // namespace
}  // namespace tamrix::spectrum
