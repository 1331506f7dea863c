#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <set>

#include "headless_ui.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/strings.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui {
namespace {

using testing::HeadlessUi;

TEST(UiHarness, ButtonFoundByLabelIsClicked) {
  HeadlessUi ui;
  int ok = 0, other = 0;
  auto draw = [&] {
    ImGui::Begin("Panel");
    if (button("OK##main")) ++ok;
    if (button("Other")) ++other;
    ImGui::End();
  };
  ui.layout(draw);
  const auto* item = ui.find("OK");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->enabled);
  EXPECT_GT(item->max.x, item->min.x);
  EXPECT_TRUE(ui.click("OK", draw));
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(other, 0);
  EXPECT_FALSE(ui.click("Missing", draw));
}

TEST(UiHarness, DisabledButtonReportsItAndIgnoresTheClick) {
  HeadlessUi ui;
  int clicks = 0;
  bool sel = false;
  auto draw = [&] {
    ImGui::Begin("Panel");
    if (button("Transmit", false)) ++clicks;
    if (selectable("Choice", sel)) sel = !sel;
    ImGui::End();
  };
  ui.layout(draw);
  ASSERT_NE(ui.find("Transmit"), nullptr);
  EXPECT_FALSE(ui.find("Transmit")->enabled);
  EXPECT_TRUE(ui.click("Transmit", draw));
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(ui.click("Choice", draw));
  EXPECT_TRUE(sel);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Choice")->selected);
}

TEST(UiHarness, TypedTextAndKeysReachAField) {
  HeadlessUi ui;
  char buf[32] = "";
  bool focus = true;
  auto draw = [&] {
    ImGui::Begin("Panel");
    if (focus) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##entry", buf, sizeof buf);
    ImGui::End();
  };
  ui.layout(draw);
  focus = false;
  ui.frame(draw);
  EXPECT_TRUE(ui.io().WantTextInput);
  ui.type("14.0745");
  ui.frame(draw);
  EXPECT_STREQ(buf, "14.0745");
  // Backspace held for one frame removes one character.
  ui.key(GLFW_KEY_BACKSPACE, true);
  ui.frame(draw);
  ui.key(GLFW_KEY_BACKSPACE, false);
  ui.frame(draw);
  EXPECT_STREQ(buf, "14.074");
}

TEST(UiHarness, WheelReachesTheHoveredWindow) {
  HeadlessUi ui;
  float wheel = 0;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({300, 200});
    ImGui::Begin("Spectrum", nullptr, ImGuiWindowFlags_NoScrollWithMouse);
    if (ImGui::IsWindowHovered()) wheel += ImGui::GetIO().MouseWheel;
    ImGui::End();
  };
  ui.layout(draw);
  ui.mouse_move({150, 100});
  ui.wheel(2.0f);
  ui.frame(draw);
  ui.frame(draw);  // consumed by the first frame only
  EXPECT_FLOAT_EQ(wheel, 2.0f);
}

TEST(UiFonts, EveryTableCodePointHasAGlyph) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.fonts().complete()) << "fonts-dejavu-core and fonts-symbola are needed";
  const auto points = ui_code_points();
  ASSERT_FALSE(points.empty());
  for (FontFamily fam : {FontFamily::Proportional, FontFamily::Monospace}) {
    for (float size : kFontSizes) {
      const ImFont* font = ui.fonts().get(fam, size);
      ASSERT_NE(font, nullptr);
      EXPECT_FLOAT_EQ(font->FontSize, size);
      for (char32_t c : points) {
        const unsigned short id = c > 0xffff ? stand_in_for(c) : static_cast<unsigned short>(c);
        ASSERT_NE(id, 0) << std::hex << static_cast<unsigned>(c);
        const ImFontGlyph* g = font->FindGlyphNoFallback(id);
        ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(c) << " at size " << size;
        if (c != 0xa0) {
          EXPECT_TRUE(g->Visible) << "U+" << std::hex << static_cast<unsigned>(c);
        }
      }
    }
  }
}

TEST(UiFonts, EachFontFileIsHeldOnceForEverySize) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.fonts().complete()) << "fonts-dejavu-core and fonts-symbola are needed";
  std::set<const void*> data;
  for (const ImFontConfig& cfg : ui.io().Fonts->ConfigData) {
    data.insert(cfg.FontData);
    EXPECT_FALSE(cfg.FontDataOwnedByAtlas);  // the font set frees it, once
  }
  EXPECT_EQ(data.size(), 4u);  // sans, mono, symbols, bold
}

TEST(UiFonts, TheBoldFaceIsItsOwnFontAtEverySize) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.fonts().complete());
  for (float size : kFontSizes) {
    ImFont* regular = ui.fonts().get(FontFamily::Proportional, size);
    ImFont* bold = ui.fonts().get(FontFamily::Bold, size);
    ASSERT_NE(bold, regular) << size;
    EXPECT_FLOAT_EQ(bold->FontSize, size);
    // Heavier strokes take more room for the same text.
    EXPECT_GT(bold->CalcTextSizeA(size, 1e6f, 0.0f, "Sidetone").x,
              regular->CalcTextSizeA(size, 1e6f, 0.0f, "Sidetone").x) << size;
    EXPECT_NE(bold->FindGlyphNoFallback(0x2014), nullptr) << size;  // the table's glyphs too
  }
}

TEST(UiFonts, LabelsBeyondSixteenBitsUseStandIns) {
  std::string scratch;
  EXPECT_EQ(display_text("plain Δ text", scratch), "plain Δ text");
  const std::string_view moon = display_text("🌙 Dark", scratch);
  ASSERT_EQ(moon.size(), 3 + 5u);  // one 3-byte private-use character, then " Dark"
  EXPECT_EQ(static_cast<unsigned char>(moon[0]), 0xee);
  EXPECT_EQ(moon.substr(3), " Dark");
  EXPECT_NE(stand_in_for(U'📻'), stand_in_for(U'🖥'));
  EXPECT_EQ(stand_in_for(U'😀'), 0);  // not in the table
}

}  // namespace
}  // namespace tamrix::ui
