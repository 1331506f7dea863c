/*
 * Exercises the band editor without a display: clicks and types at its widgets by label, then
 * checks the band table and how many frames reported a committed edit. The fixture owns the table
 * and the draw callback that each simulated input replays, so a test fills the table, lays the
 * editor out once and only then acts. Separate tests cover the id and frequency helpers, the
 * characters drawn, and whether the real window fits its screen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "clip_check.hpp"
#include "headless_ui.hpp"
#include "tamrix/ui/band_editor_panel.hpp"
#include "tamrix/ui/strings.hpp"
#include "../src/host/utf8.hpp"

namespace tamrix::ui::band_editor {
namespace {

using testing::HeadlessUi;
using types::BandDef;
using types::BandTable;

BandDef band(std::string id) {
  BandDef b;
  b.id = std::move(id);
  b.name = b.id;
  return b;
}

struct BandEditorTest : ::testing::Test {
  HeadlessUi ui{{1200, 1000}};
  BandTable table;
  int changes = 0;  // frames that reported a committed edit
  // Reads the table anew at each call, so an edit made in one frame is what the next one draws.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1200, 1000});
    ImGui::Begin("bands", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    if (band_editor_body(table, &ui.fonts())) ++changes;
    ImGui::End();
  };
  void frame() { ui.frame(draw); }
  // Draws one frame more after the click, so that a list it opened, or a row it added, is laid out
  // for the next step.
  void click(std::string_view label) {
    ASSERT_TRUE(ui.click(label, draw)) << label;
    frame();
  }
  void type_into(std::string_view field, std::string_view typed) {
    ASSERT_TRUE(ui.type_into(field, typed, draw)) << field;
  }
};

// Numbering starts at the band count plus one: four bands try 5, which is taken, and get 6; two
// bands get 3. A negative frequency becomes 0 instead of wrapping round.
TEST(BandEditorIds, CustomIdsSkipTakenNumbers) {
  BandTable t;
  t.bands = {band("160m"), band("custom-3"), band("80m"), band("custom-5")};
  EXPECT_EQ(next_custom_id(t), "custom-6");
  t.bands = {band("160m"), band("80m")};
  EXPECT_EQ(next_custom_id(t), "custom-3");
  EXPECT_EQ(hz_from_mhz(7.0745), 7074500u);
  EXPECT_EQ(hz_from_mhz(7000.5), 6000000000u);
  EXPECT_EQ(hz_from_mhz(-1.0), 0u);
}

TEST_F(BandEditorTest, EditsCommitAndSave) {
  table.bands = {band("a"), band("b"), band("c")};
  ui.layout(draw);
  EXPECT_FALSE(ui.find("↑##up0")->enabled);
  EXPECT_TRUE(ui.find("↓##down0")->enabled);
  EXPECT_FALSE(ui.find("↓##down2")->enabled);

  type_into("##band_low0", "7.0745");
  EXPECT_EQ(table.bands[0].freq_low, 7074500u);
  type_into("##band_high0", "7000.5");
  EXPECT_EQ(table.bands[0].freq_high, 6000000000u);
  EXPECT_GE(changes, 2);

  changes = 0;
  click("↓##down0");
  EXPECT_EQ(table.bands[1].id, "a");
  EXPECT_EQ(changes, 1);

  changes = 0;
  // The first click opens the row's mode list, and the second picks the entry from it. Only the
  // pick counts as a change.
  click("##band_mode2");
  click("LSB");
  EXPECT_EQ(table.bands[2].default_mode, types::Mode::LSB);
  EXPECT_EQ(changes, 1);

  // A name edit counts once the field lets go of the keyboard.
  changes = 0;
  ASSERT_TRUE(ui.click("##band_name0", draw));
  ui.type("x");
  frame();
  EXPECT_EQ(changes, 0);
  ui.press_key(GLFW_KEY_ENTER, draw);
  frame();
  EXPECT_EQ(changes, 1);
  EXPECT_NE(table.bands[0].name.find('x'), std::string::npos);

  changes = 0;
  click("➕ Add band");
  ASSERT_EQ(table.bands.size(), 4u);
  EXPECT_EQ(table.bands[3].id, "custom-4");
  EXPECT_EQ(table.bands[3].name, "New band");
  EXPECT_EQ(table.bands[3].default_mode, types::Mode::USB);
  EXPECT_TRUE(table.bands[3].enabled);
  EXPECT_EQ(changes, 1);
}

TEST_F(BandEditorTest, RemovingABandTakesItsTwinToo) {
  // Rows 1 and 3 share an id. Removing row 1 drops both, leaving "a" and "b", and still reports a
  // single change.
  table.bands = {band("a"), band("twin"), band("b"), band("twin")};
  ui.layout(draw);
  click("🗑##remove1");
  ASSERT_EQ(table.bands.size(), 2u);
  EXPECT_EQ(table.bands[0].id, "a");
  EXPECT_EQ(table.bands[1].id, "b");
  EXPECT_EQ(changes, 1);
}

TEST_F(BandEditorTest, EveryDrawnGlyphIsInTheStringsTable) {
  table = BandTable::default_table();
  ui.layout(draw);
  const std::vector<char32_t> baked = ui_code_points();
  std::size_t checked = 0;
  auto check = [&](std::string_view label) {
    // What follows "##" only tells widgets apart and is not drawn, so it is cut off first; a label
    // without it is checked whole. The binary search needs the code points in ascending order.
    for_each_code_point(label.substr(0, label.find("##")), [&](char32_t c) {
      if (c >= 0x20 && c <= 0x7e) return;
      ++checked;
      EXPECT_TRUE(std::binary_search(baked.begin(), baked.end(), c)) << "U+" << std::hex << static_cast<unsigned>(c);
    });
  };
  for (const auto& it : ui.items()) check(it.label);
  check(kBandEditorTitle);
  // Keeps the test from passing because no character outside ASCII was met.
  EXPECT_GT(checked, 3u);
}

// The window at its default size on the window's default and smallest screens, with the
// standard bands: every column, the remove buttons included, is inside the window, and the
// window is opaque.
TEST(BandEditorWindow, WholeGridAtTheDefaultSize) {
  for (const ImVec2 screen : {ImVec2{1200, 800}, ImVec2{800, 600}}) {
    HeadlessUi ui{screen};
    BandTable table = BandTable::default_table();
    bool open = true;
    auto draw = [&] { band_editor_window(open, screen, table, &ui.fonts()); };
    testing::ClipCheck clip;
    // Four frames let the window settle. Their faults are then cleared, so only the fifth frame is
    // judged.
    for (int i = 0; i < 4; ++i) ui.frame(draw);
    clip.clear();
    ui.frame(draw);
    const testing::ObservedItem* remove = ui.find("🗑##remove0");
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(clip.faults().empty()) << screen.x << "x" << screen.y << clip.report();
    std::string scratch;
    EXPECT_EQ(testing::window_background_alpha(std::string(display_text(kBandEditorTitle, scratch)).c_str()), 255);
  }
}

}  // namespace
}  // namespace tamrix::ui::band_editor
