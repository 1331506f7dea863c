#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "clip_check.hpp"
#include "headless_ui.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/strings.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui {
namespace {

using testing::ClipCheck;
using testing::ClipFault;
using testing::HeadlessUi;

// The button is drawn as "OK##main" but looked up as "OK": what follows ## serves the toolkit's
// identifier and is not part of the visible label.
TEST(UiHarness, ButtonFoundByLabelIsClicked) {
  HeadlessUi ui;
  // Counters instead of flags, so a click reported in two frames would show up as 2.
  int ok = 0, other = 0;
  auto draw = [&] {
    ImGui::Begin("Panel");
    if (button("OK##main")) ++ok;
    if (button("Other")) ++other;
    ImGui::End();
  };
  // Items can be found only after they have been drawn, so the layout precedes the first lookup.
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
    // The widget only reports the click; the draw code flips the flag itself.
    if (selectable("Choice", sel)) sel = !sel;
    ImGui::End();
  };
  ui.layout(draw);
  ASSERT_NE(ui.find("Transmit"), nullptr);
  EXPECT_FALSE(ui.find("Transmit")->enabled);
  // The result of click() tells that the item was found, not that it reacted: it is true here
  // while the counter stays at 0.
  EXPECT_TRUE(ui.click("Transmit", draw));
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(ui.click("Choice", draw));
  EXPECT_TRUE(sel);
  // The frame that receives the click draws the entry with the old value of sel and flips it
  // afterwards, so a further frame is needed to record the entry as selected.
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
  // Focus is requested during the layout only. From here on the field has to keep it by itself,
  // without a new request in each frame while text arrives.
  focus = false;
  ui.frame(draw);
  // The toolkit sets WantTextInput at the start of a frame from what the fields asked for in the
  // one before, hence the frame drawn in between.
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
    // The window gives up scrolling with the wheel, which leaves the movement for its own code to
    // read.
    ImGui::Begin("Spectrum", nullptr, ImGuiWindowFlags_NoScrollWithMouse);
    if (ImGui::IsWindowHovered()) wheel += ImGui::GetIO().MouseWheel;
    ImGui::End();
  };
  ui.layout(draw);
  // The wheel counts only while the window is hovered; this point is the middle of the 300 by 200
  // window.
  ui.mouse_move({150, 100});
  ui.wheel(2.0f);
  // The draw code adds up what it sees, so a movement still present in the second frame would make
  // the sum 4 instead of 2.
  ui.frame(draw);
  ui.frame(draw);  // consumed by the first frame only
  EXPECT_FLOAT_EQ(wheel, 2.0f);
}

// The clip check names what runs past a window, a grid column or a frame, and nothing else.
TEST(UiClipCheck, NamesTextPastItsWindowColumnOrFrame) {
  HeadlessUi ui;
  std::string wide(80, 'W');
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({300, 200});
    ImGui::Begin("small", nullptr, ImGuiWindowFlags_NoSavedSettings);
    text("fits");
    text(wide);
    // The explicit width of 60 points overrides the size the label would need, which is what cuts
    // it.
    button("A button far too narrow for its words", true, {60, 0});
    ImGui::SetNextItemWidth(90);
    if (begin_combo("##codec", "Opus 48 kHz lossless")) end_combo();
    ImGui::SetNextItemWidth(200);
    if (begin_combo("##short", "Opus")) end_combo();
    ImGui::End();
  };
  // Created before the layout, since it judges the frames drawn while it exists.
  ClipCheck clip;
  ui.layout(draw);
  std::vector<std::string> labels;
  for (const ClipFault& f : clip.faults()) labels.push_back(f.label);
  // Comparing whole lists also fixes order and count: three offenders in drawing order, each named
  // once, with "fits" and the 200-point "##short" absent.
  EXPECT_EQ(labels, (std::vector<std::string>{wide, "A button far too narrow for its words", "##codec"})) << clip.report();
}

// An open drop-down is measured in its own window, not in its list: the frame fits there whole,
// and so do the list's entries in the list. Open is reported while open.
TEST(UiClipCheck, OpenDropDownIsMeasuredInItsOwnWindow) {
  HeadlessUi ui;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({400, 300});
    ImGui::Begin("bar", nullptr, ImGuiWindowFlags_NoSavedSettings);
    text("Mode:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100);
    // The body runs only while the list is open, so the entries exist as items only then, and
    // end_combo() belongs inside the branch.
    if (begin_combo("##mode_select", "USB")) {
      // More entries than the list shows: it gets a scroll bar, and its inner rectangle is
      // narrower than the frame.
      for (const char* m : {"LSB", "USB", "AM", "FM", "CWU", "CWL", "DSB", "SAM", "DIGU", "DIGL", "SPEC", "DRM"})
        selectable(m, std::string_view(m) == "USB");
      end_combo();
    }
    ImGui::End();
  };
  ui.layout(draw);
  ASSERT_NE(ui.find("##mode_select"), nullptr);
  EXPECT_FALSE(ui.find("##mode_select")->selected);
  ASSERT_TRUE(ui.click("##mode_select", draw));
  // Created after the click, so that the frames with the closed list are not part of the verdict.
  ClipCheck clip;
  ui.layout(draw);
  // Without this check a list that stayed closed would pass, as there would be nothing in it to
  // cut.
  ASSERT_NE(ui.find("LSB"), nullptr) << "the list did not open";
  EXPECT_TRUE(ui.find("##mode_select")->selected);
  EXPECT_TRUE(clip.faults().empty()) << clip.report();
}

// A grid shown for the first time asks for the frames its columns need; once they fit, no more.
TEST(UiClipCheck, NewGridIsLaidOutInTheFramesTheHostDrawsAtOnce) {
  HeadlessUi ui;
  bool grid = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({500, 300});
    ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoSavedSettings);
    text("Radios");
    if (grid && ImGui::BeginTable("##grid", 2, ImGuiTableFlags_SizingFixedFit)) {
      ImGui::TableSetupColumn("##label", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("##control", ImGuiTableColumnFlags_WidthStretch);
      for (const char* l : {"Name:", "Model:", "CAT port:"}) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        text(l);
        ImGui::TableSetColumnIndex(1);
        // The rows share the visible text "Change"; the row's label after ## keeps their
        // identifiers apart.
        button(std::string("Change##") + l);
      }
      ImGui::EndTable();
    }
    ImGui::End();
  };
  // The window settles without the grid first, so that the later request for frames can come only
  // from the grid.
  for (int i = 0; i < 4; ++i) ui.frame(draw);
  EXPECT_FALSE(toolkit_needs_layout_frame()) << "a settled window asks for frames";
  grid = true;
  ClipCheck clip;
  // Column widths are fitted to contents measured in an earlier frame, and a new grid has none.
  // This frame must therefore both show cut text and ask for another one.
  ui.frame(draw);
  EXPECT_TRUE(toolkit_needs_layout_frame());
  EXPECT_FALSE(clip.faults().empty()) << "the first frame of a grid is expected to be cut";
  int extra = 0;
  // The bound turns a grid that never settles into a failed expectation instead of an endless
  // loop.
  while (toolkit_needs_layout_frame() && extra < 8) {
    // Faults of earlier, unsettled frames are dropped, so what remains after the loop belongs to
    // the last frame alone.
    clip.clear();
    ui.frame(draw);
    ++extra;
  }
  EXPECT_FALSE(toolkit_needs_layout_frame()) << "still laying out after " << extra << " frames";
  EXPECT_TRUE(clip.faults().empty()) << clip.report();
  ASSERT_NE(ui.find("CAT port:"), nullptr);
  // Settled has to last: further frames with unchanged contents must not bring the request back.
  for (int i = 0; i < 3; ++i) ui.frame(draw);
  EXPECT_FALSE(toolkit_needs_layout_frame());
}

TEST(UiFonts, EveryTableCodePointHasAGlyph) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.fonts().complete()) << "fonts-dejavu-core and fonts-symbola are needed";
  const auto points = ui_code_points();
  // An empty table would let the loops below pass without checking a single glyph.
  ASSERT_FALSE(points.empty());
  for (FontFamily fam : {FontFamily::Proportional, FontFamily::Monospace}) {
    for (float size : kFontSizes) {
      const ImFont* font = ui.fonts().get(fam, size);
      ASSERT_NE(font, nullptr);
      EXPECT_FLOAT_EQ(font->FontSize, size);
      for (char32_t c : points) {
        const unsigned short id = c > 0xffff ? stand_in_for(c) : static_cast<unsigned short>(c);
        ASSERT_NE(id, 0) << std::hex << static_cast<unsigned>(c);
        // The plain lookup would return the fallback glyph for a missing character and hide the
        // gap; this one returns null.
        const ImFontGlyph* g = font->FindGlyphNoFallback(id);
        ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(c) << " at size " << size;
        // The no-break space needs a glyph for its width but has nothing to draw.
        if (c != 0xa0) {
          EXPECT_TRUE(g->Visible) << "U+" << std::hex << static_cast<unsigned>(c);
        }
      }
    }
  }
}

// Sizes of the blocks the toolkit allocates while a font set is built.
std::vector<std::size_t>* g_toolkit_blocks = nullptr;
// Notes the size of a block, then forwards to malloc. A null g_toolkit_blocks turns the recording
// off while the function stays installed. The vector grows through operator new, not through the
// toolkit's allocator, so recording does not call back into this function.
void* recording_alloc(std::size_t size, void*) {
  if (g_toolkit_blocks) g_toolkit_blocks->push_back(size);
  return std::malloc(size);
}
void plain_free(void* p, void*) { std::free(p); }

// Works by size: a copy of a font file made by the atlas would appear as an allocated block of
// exactly the file's length, so no recorded block may have that length.
TEST(UiFonts, EachFontFileIsHeldOnceForEverySize) {
  // The atlas copies font data it is not told it owns: one copy per size would be 26 of Symbola.
  std::vector<std::size_t> blocks;
  ImGuiMemAllocFunc old_alloc = nullptr;
  ImGuiMemFreeFunc old_free = nullptr;
  void* old_user = nullptr;
  // The allocators are global to the toolkit; the old pair is kept so that later tests get it
  // back.
  ImGui::GetAllocatorFunctions(&old_alloc, &old_free, &old_user);
  ImFontAtlas atlas;
  g_toolkit_blocks = &blocks;
  ImGui::SetAllocatorFunctions(recording_alloc, plain_free);
  const auto set = FontSet::build(atlas);
  // Recording ends with the build, so the blocks measured are those of the build alone.
  g_toolkit_blocks = nullptr;
  ASSERT_TRUE(set->complete()) << "fonts-dejavu-core and fonts-symbola are needed";
  const FontFiles files;
  for (const auto& path : {files.sans, files.mono, files.symbols, files.bold}) {
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), size), 0) << path << " was copied by the atlas";
  }
  // Once built, the fonts draw without their files: the atlas keeps none of its input.
  EXPECT_TRUE(atlas.ConfigData.empty());
  EXPECT_TRUE(atlas.IsBuilt());
  for (FontFamily fam : {FontFamily::Proportional, FontFamily::Monospace, FontFamily::Bold}) {
    // U+2014 lies outside Latin-1, so finding it shows that the additional ranges were built as
    // well.
    const ImFontGlyph* g = set->get(fam, kDefaultFontSize)->FindGlyphNoFallback(0x2014);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->Visible);
  }
  // Must come before the old functions return: these blocks came from malloc and have to go back
  // through plain_free, while the atlas's destructor runs only at the end of the scope.
  atlas.Clear();
  ImGui::SetAllocatorFunctions(old_alloc, old_free, old_user);
}

TEST(UiFonts, TheBoldFaceIsItsOwnFontAtEverySize) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.fonts().complete());
  for (float size : kFontSizes) {
    ImFont* regular = ui.fonts().get(FontFamily::Proportional, size);
    ImFont* bold = ui.fonts().get(FontFamily::Bold, size);
    // Compares the pointers, because a lookup that quietly returned the regular face would still
    // have the right size.
    ASSERT_NE(bold, regular) << size;
    EXPECT_FLOAT_EQ(bold->FontSize, size);
    // Heavier strokes take more room for the same text.
    EXPECT_GT(bold->CalcTextSizeA(size, 1e6f, 0.0f, "Sidetone").x,
              regular->CalcTextSizeA(size, 1e6f, 0.0f, "Sidetone").x) << size;
    EXPECT_NE(bold->FindGlyphNoFallback(0x2014), nullptr) << size;  // the table's glyphs too
  }
}

// The code points the toolkit reads from a text.
std::vector<unsigned> toolkit_code_points(std::string_view text) {
  std::vector<unsigned> out;
  const char* p = text.data();
  const char* e = p + text.size();
  while (p < e) {
    unsigned c = 0;
    p += std::max(1, ImTextCharFromUtf8(&c, p, e));
    out.push_back(c);
  }
  return out;
}

TEST(UiFonts, LabelsBeyondSixteenBitsUseStandIns) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.fonts().complete());
  std::string scratch;
  EXPECT_EQ(display_text("plain Δ text", scratch), "plain Δ text");
  // Copied into a string of its own, so that a later use of scratch cannot change it.
  const std::string moon(display_text("🌙 Dark", scratch));
  const std::vector<unsigned> cps = toolkit_code_points(moon);
  ASSERT_EQ(cps.size(), 6u);  // one symbol, then " Dark"
  EXPECT_EQ(moon.substr(moon.size() - 5), " Dark");
  EXPECT_EQ(cps[0], stand_in_for(U'🌙'));
  // The symbol is drawn, not the fallback.
  for (FontFamily fam : {FontFamily::Proportional, FontFamily::Monospace, FontFamily::Bold}) {
    const ImFont* font = ui.fonts().get(fam, kDefaultFontSize);
    const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(cps[0]));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->Visible);
    EXPECT_NE(g, font->FallbackGlyph);
    EXPECT_GT(g->X1 - g->X0, 4.0f);
  }
  EXPECT_NE(stand_in_for(U'📻'), stand_in_for(U'🖥'));
  EXPECT_EQ(stand_in_for(U'😀'), 0);  // not in the table
}

TEST(UiFonts, NoOutsideTextDrawsAsASymbol) {
  // Stand-ins are C1 controls: a name from a peer or a file holding one shows U+FFFD.
  std::vector<std::string> inputs;
  for (unsigned c = 0x80; c < 0xa0; ++c) {
    std::string s = "name ";
    // Two-byte UTF-8 built by hand: 0x85 gives 0xc2 and then 0x85.
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
    inputs.push_back(s);
    inputs.push_back("🌙 " + s);                                 // beside a symbol of the table
    // The same value padded to three and four bytes, as in e0 82 85. Such forms are invalid UTF-8,
    // but a lenient decoder would still arrive at 0x85.
    inputs.push_back(std::string("\xe0\x82") + static_cast<char>(0x80 | (c & 0x3f)));  // longer forms
    inputs.push_back(std::string("\xf0\x80\x82") + static_cast<char>(0x80 | (c & 0x3f)));
  }
  inputs.push_back("\xc2");  // cut short
  std::string scratch;
  for (const std::string& in : inputs) {
    const std::string shown(display_text(in, scratch));
    for (unsigned c : toolkit_code_points(shown)) {
      if (c == stand_in_for(U'🌙') && in.starts_with("🌙")) continue;
      EXPECT_FALSE(c >= 0x80 && c < 0xa0) << "U+" << std::hex << c << " from " << ::testing::PrintToString(in);
    }
  }
  const std::string nel(display_text("a\u0085b", scratch));
  EXPECT_EQ(nel, "a\uFFFDb");
}

}  // namespace
}  // namespace tamrix::ui
