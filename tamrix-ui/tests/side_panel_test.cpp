/*
 * The tests run the side settings panel without a real window: a harness lays out a frame, records
 * the items drawn by label, and feeds mouse and keyboard input back in. A fixture holds the view,
 * the command sink, the host state and a draw closure that builds a fresh panel context from them.
 * A test usually sets the view, lays the tab out, acts on an item by its label, then compares the
 * view and what reached the sink. The toolkit is immediate mode, so a changed view shows in the
 * recorded items only after another frame. The rules behind the controls are also tested directly
 * as plain functions, with no panel drawn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "headless_ui.hpp"
#include "recording_sink.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/side_panel/keyer_field_controls.hpp"
#include "tamrix/ui/side_panel.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/tune_mic.hpp"

namespace tamrix::ui::side_panel {
namespace {

using testing::HeadlessUi;
using testing::RecordingSink;
using types::AgcMode;
using types::Mode;
using types::NrMode;
using types::RadioCommand;
namespace cmd = types::cmd;

// Wrapping the braces in a call keeps their commas inside parentheses; the preprocessor would
// otherwise split a bare braced list into several arguments of EXPECT_EQ.
std::vector<RadioCommand> list(std::initializer_list<RadioCommand> cs) { return cs; }

// The panel alone in a full-screen window of the given screen width.
struct SidePanelTest : ::testing::Test {
  // The default width keeps the fixture default-constructible, which TEST_F needs. The harness
  // display and the window drawn in it share this width, so the layout's breakpoints see the same
  // number.
  explicit SidePanelTest(float width = 1200) : ui({width, 800}), screen_width(width) {}
  HeadlessUi ui;
  float screen_width;
  ViewState view;
  RecordingSink sink;
  // Read again whenever draw runs, so a test can flip it between two frames without rebuilding the
  // fixture.
  bool connected = true;
  double agc_gain_db = 0.0;
  tune_mic::TuneMicState tune;
  SidePanelHostState host;
  // The closure reads the members through this at call time. It is handed to the harness for
  // layouts, frames and clicks, so all of them draw the same panel.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({screen_width, 800});
    // NoSavedSettings keeps the toolkit from restoring a position or size from an ini file, which
    // would shift the items that the tests measure.
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    SettingsPanelContext ctx{view, sink, connected, agc_gain_db, &tune, {}, &host, &ui.fonts()};
    draw_settings_panel(ctx);
    ImGui::End();
  };

  // Lays the tab out afresh. Call it after changing the view directly, because lookups answer from
  // the last recorded frame.
  void show(SidePanelTab tab) {
    view.settings_tab = static_cast<std::uint8_t>(tab);
    ui.layout(draw);
  }
  void frame() { ui.frame(draw); }
  bool click(std::string_view label) { return ui.click(label, draw); }
  // True only for what the last frame drew, so a row that has just been switched on needs a frame
  // before it is found.
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
  // The whole label of the item whose "##id" part is `id`.
  std::string with_id(std::string_view id) const {
    // The size test comes first because the subtraction is unsigned and would wrap for a label
    // shorter than the id. The first label with that ending wins.
    for (const auto& it : ui.items())
      if (it.label.size() >= id.size() && it.label.compare(it.label.size() - id.size(), id.size(), id) == 0)
        return it.label;
    // With no match the id itself goes back, so a later click or lookup on it fails and names the
    // id that was sought.
    return std::string(id);
  }
  // The entries exist only while the popup is open, so a frame is drawn after the combo is clicked
  // and before the entry is looked for. False means that either click failed.
  bool choose(std::string_view combo, std::string_view entry) {
    if (!click(combo)) return false;
    frame();
    return click(entry);
  }
  // Ctrl+click turns a number field into a text field; the typed value is taken with Enter.
  void type_into(std::string_view field, std::string_view typed) {
    // Ctrl is held for the click alone; if it stayed down, the characters typed later would be
    // read as shortcuts. A failed assertion here leaves only this helper, not the calling test.
    ui.io().KeyCtrl = true;
    ASSERT_TRUE(click(field)) << field;
    ui.io().KeyCtrl = false;
    frame();
    // A and Ctrl are both down for one frame, since the toolkit reads the shortcut while it draws
    // the field. The typed text then replaces the whole selection.
    ui.key(GLFW_KEY_A, true);  // select what the field holds
    ui.io().KeyCtrl = true;
    frame();
    ui.key(GLFW_KEY_A, false);
    ui.io().KeyCtrl = false;
    ui.type(typed);
    // The field takes in the characters in this frame, before Enter arrives. The frame after Enter
    // draws the panel with the value that was accepted.
    frame();
    ui.press_key(GLFW_KEY_ENTER, draw);
    frame();
  }
  // Presses at the left end, moves to the fraction and releases, with a frame after each step so
  // the slider sees it. The slider may pass through its minimum on the way, so callers check the
  // last command rather than the whole list.
  void drag_slider(std::string_view label, float fraction) {
    const testing::ObservedItem* item = ui.find(label);
    ASSERT_NE(item, nullptr) << label;
    // The two-point inset keeps the pointer within the item at both ends. For an item from 100 to
    // 300, x0 is 102 and x1 is 298, so a fraction of 0.5 lands on 200, and 1.0 gives the slider's
    // maximum.
    const float x0 = item->min.x + 2, x1 = item->max.x - 2, y = item->center().y;
    ui.mouse_move({x0, y});
    ui.mouse_button(0, true);
    frame();
    ui.mouse_move({x0 + (x1 - x0) * fraction, y});
    frame();
    ui.mouse_button(0, false);
    frame();
  }
  // Finds a fill without reading pixels: it searches the last frame's vertices for one of exactly
  // this opaque colour inside the item's box. A missing item also gives false, so a negative check
  // means something only when the item is known to be there.
  bool filled_with(std::string_view label, theme::Color c) const {
    const testing::ObservedItem* item = ui.find(label);
    const ImDrawData* data = ImGui::GetDrawData();
    // There is no draw data until a first frame has been rendered, so that case answers false as
    // well.
    if (item == nullptr || data == nullptr) return false;
    const ImU32 want = IM_COL32(c.r, c.g, c.b, 255);
    for (int l = 0; l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
        if (v.col == want && v.pos.x >= item->min.x && v.pos.x <= item->max.x && v.pos.y >= item->min.y &&
            v.pos.y <= item->max.y)
          return true;
    return false;
  }
};

// Tied to the dark palette's selected fill by the theme test below; the two must change together.
constexpr theme::Color kSelectedFill{34, 102, 170};

// ---- frame ----

struct SidePanelNarrow : SidePanelTest {
  // One point under the width at which the columns move side by side. The width goes in through
  // the constructor because the harness is created with it.
  SidePanelNarrow() : SidePanelTest(727) {}
};
// Exactly at that width. Together with the 727 fixture it pins the comparison, so an off-by-one in
// the breakpoint fails one of the two tests.
struct SidePanelWide : SidePanelTest {
  SidePanelWide() : SidePanelTest(728) {}
};

TEST_F(SidePanelWide, At728TheColumnsStandSideBySide) {
  show(SidePanelTab::DspRx);
  const auto* left = ui.find("Noise reduction & filters");
  const auto* right = ui.find("AGC");
  ASSERT_TRUE(left && right);
  // The second heading starts one column width plus one gap to the right of the first, at the same
  // height.
  EXPECT_FLOAT_EQ(right->min.x - left->min.x, kColumnWidth + kColumnGap);
  EXPECT_FLOAT_EQ(right->min.y, left->min.y);
}

TEST_F(SidePanelNarrow, At727TheColumnsAreStacked) {
  show(SidePanelTab::TxAudio);
  const auto* top = ui.find("Level & peaks");
  const auto* below = ui.find("Voice shaping");
  ASSERT_TRUE(top && below);
  EXPECT_FLOAT_EQ(below->min.x, top->min.x);
  // The heading must clear a row of the first column, not just the first heading; a second column
  // that began halfway down would otherwise pass.
  EXPECT_GT(below->min.y, ui.find("##compressor_mode")->max.y);
}

TEST_F(SidePanelTest, RfGainAndSquelchRowsFollowTheRadiosControls) {
  struct Case {
    bool rf, squelch, in_data;
    Mode mode;
    bool rf_row, squelch_row;
  };
  // The squelch row needs the radio's support and a mode that allows it. DIGU hides the row unless
  // the radio also reports squelch in data modes, as the last case shows; TUNE hides it, while USB
  // and WFM show it.
  const Case cases[] = {
      {false, false, false, Mode::USB, false, false},  // nothing reported
      {true, false, false, Mode::USB, true, false},
      {false, true, false, Mode::DIGU, false, false},
      {false, true, false, Mode::USB, false, true},
      {false, true, false, Mode::TUNE, false, false},
      {false, true, false, Mode::WFM, false, true},
      {false, true, true, Mode::DIGU, false, true},
  };
  // One view serves all the cases, so each sets all four fields and nothing carries over from the
  // case before.
  for (const Case& c : cases) {
    view.rf_gain_supported = c.rf;
    view.squelch_supported = c.squelch;
    view.squelch_in_data_modes = c.in_data;
    view.mode = c.mode;
    show(SidePanelTab::DspRx);
    EXPECT_EQ(shown("RF Gain:"), c.rf_row) << types::name(c.mode);
    EXPECT_EQ(shown("Squelch:"), c.squelch_row) << types::name(c.mode);
  }
}

// ---- filter ----

TEST_F(SidePanelTest, RadioWidthButtonsSelectTheNearestWidthTiesToTheSmaller) {
  // The edges 100 and 2200 make a width of 2100, which is 300 away from both 1800 and 2400. The
  // tie goes to the smaller, so 1.8k is the filled button.
  view.mode = Mode::USB;
  view.radio_filter_widths = {{Mode::USB, {500, 1800, 2400, 3000}}};
  view.filter_low = 100;
  view.filter_high = 2200;
  show(SidePanelTab::Filter);
  for (const char* l : {"500", "1.8k", "2.4k", "3.0k"}) EXPECT_TRUE(shown(l)) << l;
  EXPECT_TRUE(filled_with("1.8k", kSelectedFill));
  EXPECT_FALSE(filled_with("2.4k", kSelectedFill));
  EXPECT_TRUE(shown("Set by the radio's IF filter \u2014 Low/High below are snapped to the nearest width it supports."));

  // Nearest has no distance limit: the edges 100 and 9000 are 8900 apart, yet the single width of
  // 2400 is still marked as selected.
  view.radio_filter_widths = {{Mode::USB, {2400}}};
  view.filter_high = 9000;
  show(SidePanelTab::Filter);
  EXPECT_TRUE(filled_with("2.4k", kSelectedFill));
}

// WCAG relative luminance and contrast of two opaque colours.
double luminance(theme::Color c) {
  // Undoes the sRGB curve for one channel. The curve is a straight line near black: a value of 10
  // gives 0.0392 and is just divided by 12.92, while 11 already takes the power branch.
  auto ch = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
}
// The lighter colour goes on top whichever order the arguments come in. The result runs from 1 for
// equal colours to 21 for white on black, which is 1.05 / 0.05.
double contrast(theme::Color a, theme::Color b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The preset buttons take their fills from the theme, and their text stays readable on them in
// both themes (at least 4.5:1, the usual floor for small text).
TEST_F(SidePanelTest, PresetButtonsFollowTheThemeAndStayReadable) {
  view.mode = Mode::CWU;
  view.filter = types::FilterPreset{1};
  // The button labels come from the same table for the mode, so the test keeps working when a
  // preset is renamed. Entry 1 is the selected preset, and entry 2 stands for the others.
  const auto table = types::filter_presets_for_mode(view.mode, view.click_tune_offset);
  ASSERT_TRUE(table);
  const std::string selected(table->entries[1].label), other(table->entries[2].label);
  for (const types::UiTheme t : {types::UiTheme::Dark, types::UiTheme::Light}) {
    // The theme has to be applied before the layout, because the buttons take their colours at the
    // moment they are drawn.
    theme::apply_theme(ui.context(), t);
    const theme::ThemePalette& pal = t == types::UiTheme::Dark ? theme::dark_palette() : theme::light_palette();
    show(SidePanelTab::Filter);
    EXPECT_TRUE(filled_with(selected, pal.button_selected_fill)) << static_cast<int>(t);
    EXPECT_TRUE(filled_with(other, pal.button_fill)) << static_cast<int>(t);
    // Contrast is worked out from palette entries alone. It assumes that a selected button pairs
    // text with button_selected_fill and that the others pair text_dim with button_fill.
    EXPECT_GE(contrast(pal.text, pal.button_selected_fill), 4.5) << static_cast<int>(t);
    EXPECT_GE(contrast(pal.text_dim, pal.button_fill), 4.5) << static_cast<int>(t);
  }
  EXPECT_EQ(theme::dark_palette().button_fill, (theme::Color{50, 50, 80}));
  EXPECT_EQ(theme::dark_palette().button_selected_fill, kSelectedFill);
}

TEST_F(SidePanelTest, WidthButtonCommandsByMode) {
  struct Case {
    Mode mode;
    std::vector<RadioCommand> sent;
  };
  // A click on 2400 is split by mode. FM and DRM centre it on zero, giving -1200 to 1200; USB
  // starts at 100 and ends at 2500. FM transmits from 50 to the half width, USB transmits the same
  // edges as it receives, and DRM sends no transmit filter.
  const Case cases[] = {
      {Mode::FM, list({cmd::SetRxFilterCustom{0, -1200, 1200}, cmd::SetTxFilter{50, 1200}})},
      {Mode::USB, list({cmd::SetRxFilterCustom{0, 100, 2500}, cmd::SetTxFilter{100, 2500}})},
      {Mode::DRM, list({cmd::SetRxFilterCustom{0, -1200, 1200}})},
  };
  for (const Case& c : cases) {
    sink.clear();
    view.mode = c.mode;
    view.radio_filter_widths = {{c.mode, {2400}}};
    show(SidePanelTab::Filter);
    ASSERT_TRUE(click("2.4k"));
    EXPECT_EQ(sink.commands, c.sent) << types::name(c.mode);
    // A width chosen here is a custom filter, so no preset may stay marked in the view.
    EXPECT_FALSE(view.filter.has_value());
  }
}

TEST_F(SidePanelTest, PresetsWhenTheRadioListsNoWidthsNothingInWfm) {
  view.mode = Mode::LSB;
  show(SidePanelTab::Filter);
  EXPECT_TRUE(shown("Filter:"));
  // The id is used because the visible text in front of it belongs to the preset table. Preset ids
  // count from zero, so number 2 is F3.
  ASSERT_TRUE(click(with_id("##side_preset2")));
  ASSERT_EQ(sink.commands.size(), 2u);
  EXPECT_EQ(sink.commands[0], RadioCommand(cmd::SetRxFilterPreset{0, types::FilterPreset::F3}));
  // The transmit filter must equal the edges the click has just written to the view, so the view
  // is read after the click.
  EXPECT_EQ(sink.commands[1], RadioCommand(cmd::SetTxFilter{view.filter_low, view.filter_high}));
  EXPECT_EQ(view.filter, types::FilterPreset::F3);

  view.mode = Mode::WFM;
  show(SidePanelTab::Filter);
  EXPECT_FALSE(shown("Filter:"));
  // Guards the front() call below, which is undefined on an empty list.
  ASSERT_FALSE(ui.items().empty());
  // The edge fields being the first item shows that no preset or width button was drawn ahead of
  // them.
  EXPECT_EQ(ui.items().front().label, "Low:");
}

TEST_F(SidePanelTest, TypedFilterFieldsAreSnappedOrLimited) {
  view.mode = Mode::CWU;
  show(SidePanelTab::Filter);
  // 437 is lowered to 400, and both the view and the command carry the adjusted number rather than
  // the typed one.
  type_into("##side_cw_pitch", "437");
  EXPECT_EQ(view.cw_pitch, 400u);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetCwPitch{400}));
  type_into("##side_rise_time", "0");
  EXPECT_EQ(view.cw_rise_time_ms, 1u);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetCwRiseTimeMs{1}));

  sink.clear();
  view.mode = Mode::USB;
  show(SidePanelTab::Filter);
  EXPECT_FALSE(shown("CW Pitch:"));
  type_into("##side_filter_low", "300");
  EXPECT_EQ(view.filter_low, 300);
  EXPECT_FALSE(view.filter.has_value());
  // In USB an edit of the receive edge takes the transmit filter along, so two commands go out.
  EXPECT_EQ(sink.commands, list({cmd::SetRxFilterCustom{0, 300, 3000}, cmd::SetTxFilter{300, 3000}}));
  sink.clear();
  type_into("##side_tx_high", "2700");
  // An edit of a transmit edge moves only that filter. Its low edge is still the 300 left by the
  // receive edit before it.
  EXPECT_EQ(sink.commands, list({cmd::SetTxFilter{300, 2700}}));
}

// The two ways of refusing an edit differ: preset buttons are greyed, while the edge fields can
// still be typed into but keep their old value of 100.
TEST_F(SidePanelTest, DisconnectedFilterEditsSpringBackAndButtonsAreDisabled) {
  connected = false;
  view.mode = Mode::USB;
  show(SidePanelTab::Filter);
  EXPECT_FALSE(ui.find(with_id("##side_preset0"))->enabled);
  type_into("##side_filter_low", "300");
  type_into("##side_tx_low", "300");
  EXPECT_EQ(view.filter_low, 100);
  EXPECT_EQ(view.tx_filter_low, 100);
  EXPECT_TRUE(sink.empty());
}

// The function changes the edge in place and returns whether anything moved, so a caller can tell
// an edit that needs sending from one that does not.
TEST(SideFilterRules, AnEdgeSetPastTheOtherStopsAtIt) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int32_t low, high;
    FilterEdge edge;
    std::int32_t value, want_low, want_high;
    bool changed;
  };
  // Low set to 3200 against a high of 3000 stops at 3000, which leaves a width of zero and counts
  // as a change; doing it again changes nothing and gives false. Zero is no barrier, so a high of
  // -50 may move to 10. The extreme integers must stop at the other edge without overflowing.
  for (const Case& c : std::initializer_list<Case>{{100, 3000, FilterEdge::Low, 300, 300, 3000, true},
                                                   {100, 3000, FilterEdge::Low, 3200, 3000, 3000, true},
                                                   {3000, 3000, FilterEdge::Low, 3200, 3000, 3000, false},
                                                   {100, 3000, FilterEdge::High, -50, 100, 100, true},
                                                   {-2800, -50, FilterEdge::High, 10, -2800, 10, true},
                                                   {100, 3000, FilterEdge::Low, kMax, 3000, 3000, true},
                                                   {100, 3000, FilterEdge::High, kMin, 100, 100, true},
                                                   // Edges stored crossed stay where they are until one moves.
                                                   {3000, 100, FilterEdge::High, 2000, 3000, 3000, true},
                                                   {100, 3000, FilterEdge::High, 3000, 100, 3000, false}}) {
    // Working copies, because the call writes to both edges while the messages still need the
    // starting values.
    std::int32_t low = c.low, high = c.high;
    EXPECT_EQ(set_filter_edge(low, high, c.edge, c.value), c.changed) << c.low << ".." << c.high << " " << c.value;
    EXPECT_EQ(low, c.want_low) << c.low << ".." << c.high << " " << c.value;
    EXPECT_EQ(high, c.want_high) << c.low << ".." << c.high << " " << c.value;
  }
}

TEST_F(SidePanelTest, EdgesTypedPastEachOtherStopAtTheOther) {
  struct Case {
    Mode mode;
    const char* field;
    const char* typed;
    std::vector<RadioCommand> sent;
  };
  // The same stopping rule, now through the fields. FM again transmits from 50 up to the upper
  // receive edge, and the transmit fields stop at each other without touching the receive filter.
  const std::vector<Case> cases = {
      {Mode::USB, "##side_filter_low", "3200", list({cmd::SetRxFilterCustom{0, 3000, 3000}, cmd::SetTxFilter{3000, 3000}})},
      {Mode::USB, "##side_filter_high", "-50", list({cmd::SetRxFilterCustom{0, 100, 100}, cmd::SetTxFilter{100, 100}})},
      {Mode::FM, "##side_filter_low", "3200", list({cmd::SetRxFilterCustom{0, 3000, 3000}, cmd::SetTxFilter{50, 3000}})},
      {Mode::USB, "##side_tx_low", "3500", list({cmd::SetTxFilter{2900, 2900}})},
      {Mode::USB, "##side_tx_high", "20", list({cmd::SetTxFilter{100, 100}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.typed);
    // A fresh view gives each case the same starting edges: 100 to 3000 for receive and 100 to
    // 2900 for transmit. Without it, the zero width left by one case would limit the next.
    view = ViewState{};
    view.mode = c.mode;
    show(SidePanelTab::Filter);
    sink.clear();
    type_into(c.field, c.typed);
    EXPECT_EQ(sink.commands, c.sent);
  }
}

TEST(SideFilterRules, PitchSnapsDownRiseTimeIsLimited) {
  // Pitch goes down rather than to the nearest step, and 50 is raised to the lowest pitch of 100.
  // Rise time is held within 1 to 15.
  EXPECT_EQ(snap_cw_pitch(437), 400u);
  EXPECT_EQ(snap_cw_pitch(50), 100u);
  EXPECT_EQ(snap_cw_pitch(2049), 2000u);
  EXPECT_EQ(clamp_rise_time(0), 1u);
  EXPECT_EQ(clamp_rise_time(99), 15u);
}

// ---- DSP-RX ----

TEST(SideDspRxRules, RfGainMapsTheRadiosDbRange) {
  // Half of a range from -20 to 10 is -20 + 0.5 * 30 = -5. Going back, 4 dB lies 24 of 30 up,
  // which is 80 percent; gains outside the range end at 0 or 100.
  EXPECT_DOUBLE_EQ(rf_gain_db_of_pct(50, -20, 10), -5.0);
  EXPECT_EQ(rf_gain_pct_of_db(4.0, -20, 10), 80);
  EXPECT_EQ(rf_gain_pct_of_db(-30.0, -20, 10), 0);
  EXPECT_EQ(rf_gain_pct_of_db(11.0, -20, 10), 100);
  EXPECT_EQ(pct_of_slider(49.5f), 50);
  EXPECT_EQ(pct_of_slider(120.0f), 100);
  // The seed is rounded to half a decibel and held within -20 to 80. 37.26 doubled is 74.52, which
  // rounds to 75 and gives 37.5; 37.24 rounds down to 37.0.
  EXPECT_DOUBLE_EQ(fixed_gain_seed(37.26), 37.5);
  EXPECT_DOUBLE_EQ(fixed_gain_seed(37.24), 37.0);
  EXPECT_DOUBLE_EQ(fixed_gain_seed(95.0), 80.0);
  EXPECT_DOUBLE_EQ(fixed_gain_seed(-40.0), -20.0);
}

TEST_F(SidePanelTest, RfGainSliderInDbOrPercent) {
  view.rf_gain_supported = true;
  view.rf_gain_min_db = -20;
  view.rf_gain_max_db = 10;
  show(SidePanelTab::DspRx);
  EXPECT_TRUE(shown("##side_rf_gain"));
  drag_slider("##side_rf_gain", 1.0f);
  EXPECT_EQ(view.rf_gain_pct, 100);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetRfGain{100}));

  // With both ends equal there is no decibel span to map, so the row falls back to a percent
  // slider under an id of its own.
  view.rf_gain_max_db = -20;
  show(SidePanelTab::DspRx);
  EXPECT_TRUE(shown("##side_rf_gain_pct"));
  EXPECT_FALSE(shown("##side_rf_gain"));
}

TEST_F(SidePanelTest, AgcModeChangesSendAndSeedTheFixedGain) {
  struct Case {
    AgcMode from, to;
    bool connected;
    std::vector<RadioCommand> sent;
    double fixed_after;
  };
  // Entering Fixed while connected sends the mode first, then a gain seeded from the measured
  // 37.26, rounded to 37.5. Leaving Fixed sends the mode alone. While disconnected the view still
  // takes the mode, but the stored gain of 3.0 is not reseeded.
  const Case cases[] = {
      {AgcMode::Slow, AgcMode::Fixed, true, list({cmd::SetAgc{0, AgcMode::Fixed}, cmd::SetAgcFixedGain{0, 37.5}}), 37.5},
      {AgcMode::Fixed, AgcMode::Fast, true, list({cmd::SetAgc{0, AgcMode::Fast}}), 3.0},
      {AgcMode::Slow, AgcMode::Fixed, false, {}, 3.0},
  };
  // Indexed by the mode's code, so the order here must be the order of the codes.
  const std::string_view labels[] = {"Fixed", "Long", "Slow", "Medium", "Fast"};
  for (const Case& c : cases) {
    sink.clear();
    view.agc_mode = c.from;
    view.agc_fixed_gain_db = 3.0;
    agc_gain_db = 37.26;
    connected = c.connected;
    show(SidePanelTab::DspRx);
    ASSERT_TRUE(choose("##agc_mode", labels[types::code(c.to)]));
    EXPECT_EQ(view.agc_mode, c.to);
    EXPECT_EQ(sink.commands, c.sent);
    EXPECT_DOUBLE_EQ(view.agc_fixed_gain_db, c.fixed_after);
  }
}

TEST_F(SidePanelTest, AgcTargetSendsOnlyAboveATenthOfADb) {
  view.agc_target_db = -12.0f;
  show(SidePanelTab::DspRx);
  // A step of 0.05 dB from -12 is kept in the view but not sent; the later move to -11.75 is large
  // enough.
  type_into("##side_agc_target_field", "-11.95");
  EXPECT_NEAR(view.agc_target_db, -11.95f, 1e-4);
  EXPECT_TRUE(sink.commands.empty());
  type_into("##side_agc_target_field", "-11.75");
  // The expected value is read from the view, so it is the same float the panel stored and no
  // rounding of the literal can upset the comparison.
  EXPECT_EQ(sink.commands, list({cmd::SetAgcTarget{0, view.agc_target_db}}));
}

// Results of the clicks are not asserted, because a greyed block is expected to ignore them; the
// view and the sink afterwards are what count.
TEST_F(SidePanelTest, LiteProfilesGreyTheFullOnlyBlocks) {
  view.dsp_profile = types::DspProfile::lite_f32(64);
  show(SidePanelTab::DspRx);
  click("NR1");
  click("ANF##side_anf");
  click("Superhet##side_superhet");
  EXPECT_EQ(view.nr_mode, NrMode::Off);
  EXPECT_FALSE(view.anf_enabled);
  EXPECT_FALSE(view.superhet_enabled);
  EXPECT_TRUE(sink.commands.empty());
  click("NB##side_nb");
  click("OoP##side_oop");
  EXPECT_TRUE(view.nb_enabled);
  EXPECT_TRUE(view.out_of_phase);
  EXPECT_EQ(sink.commands, list({cmd::SetNbEnabled{0, true}}));  // the host sends SetOutOfPhase

  // Only the full chain looks ahead; the fixed-point receiver has no de-emphasis.
  view.mode = Mode::FM;
  // A missing item counts as not enabled, which also keeps the lookup from being dereferenced when
  // the row is absent.
  const auto enabled = [&](std::string_view label) { return ui.find(label) && ui.find(label)->enabled; };
  const std::pair<const char*, types::DspProfile> profiles[] = {{"Full", types::DspProfile::full()},
                                                                {"LiteF32", types::DspProfile::lite_f32(64)},
                                                                {"LiteQ15", types::DspProfile::lite_q15(64)},
                                                                {"LiteUsdx", types::DspProfile::lite_usdx()}};
  for (const auto& [name, p] : profiles) {
    SCOPED_TRACE(name);
    view.dsp_profile = p;
    show(SidePanelTab::DspRx);
    // Look-ahead is open to the full profile alone and de-emphasis to all four but LiteQ15, while
    // AGC decay and target stay usable in each of them.
    EXPECT_EQ(enabled("##side_lookahead_slider"), p == types::DspProfile::full());
    EXPECT_EQ(enabled("50 \u00b5s"), p != types::DspProfile::lite_q15(64));
    EXPECT_TRUE(enabled("##side_agc_decay_slider"));
    EXPECT_TRUE(enabled("##side_agc_target_slider"));
  }
  // The fixed gain row needs more than the Fixed mode: the floating-point lite profile shows it
  // and the Q15 one does not.
  view.dsp_profile = types::DspProfile::lite_f32(64);
  view.agc_mode = AgcMode::Fixed;
  show(SidePanelTab::DspRx);
  EXPECT_TRUE(shown("Fixed gain:"));
  view.dsp_profile = types::DspProfile::lite_q15(64);
  show(SidePanelTab::DspRx);
  EXPECT_FALSE(shown("Fixed gain:"));
}

TEST_F(SidePanelTest, NrButtonsAndTheirSliders) {
  show(SidePanelTab::DspRx);
  ASSERT_TRUE(click("Multiband"));
  EXPECT_EQ(sink.commands, list({cmd::SetNrMode{0, NrMode::MultibandExpander}}));
  for (const char* l : {"Release:", "Threshold \u0394:", "Knee:"}) EXPECT_TRUE(shown(l)) << l;
  // A mode with no button of its own must leave the whole row unselected, and the multiband
  // sliders must go with it.
  view.nr_mode = NrMode::Nr4;  // set elsewhere: no button is selected
  show(SidePanelTab::DspRx);
  for (const char* l : {"Off", "NR1", "RNN Orig", "RNN Ham", "SSB RNN", "Multiband", "OM-LSA"})
    EXPECT_FALSE(ui.find(l)->selected) << l;
  EXPECT_FALSE(shown("Knee:"));
}

// FM and WFM de-emphasis are separate fields in the view. Choosing 75 µs in WFM must leave the FM
// field alone, and in neither step does the panel send a command itself.
TEST_F(SidePanelTest, DeemphasisEditsTheWfmChoiceOnlyInWfm) {
  view.mode = Mode::USB;
  show(SidePanelTab::DspRx);
  click("75 \u00b5s");
  EXPECT_EQ(view.fm_deemphasis, types::Deemphasis::Off);
  view.mode = Mode::WFM;
  show(SidePanelTab::DspRx);
  click("75 \u00b5s");
  EXPECT_EQ(view.wfm_deemphasis, types::Deemphasis::Us75);
  EXPECT_EQ(view.fm_deemphasis, types::Deemphasis::Off);
  EXPECT_TRUE(sink.commands.empty());
}

// ---- TX-Audio ----

TEST_F(SidePanelTest, TuneMicIsOfferedWhenIdleOrAfterAnError) {
  struct Case {
    tune_mic::TuneUiState state;
    bool connected, enabled;
  };
  // The button needs both a connection and a tuner that is idle or has failed; while capturing or
  // done it stays greyed.
  Case cases[] = {
      {tune_mic::Idle{}, false, false},
      {tune_mic::Idle{}, true, true},
      {tune_mic::Capturing{}, true, false},
      {tune_mic::Done{}, true, false},
      {tune_mic::Error{"no mic"}, true, true},
  };
  // Taken by non-const reference because the state is moved out of the table into the fixture.
  for (Case& c : cases) {
    tune.state = std::move(c.state);
    connected = c.connected;
    show(SidePanelTab::TxAudio);
    EXPECT_EQ(ui.find("Tune mic")->enabled, c.enabled);
  }
  // Relies on the last case of the loop, a connected Error state, which leaves the button enabled.
  // The click starts a new capture from there.
  ASSERT_TRUE(click("Tune mic"));
  EXPECT_TRUE(std::holds_alternative<tune_mic::Capturing>(tune.state));
  EXPECT_TRUE(tune.capture_requested);
}

// Mic gain and leveler target ignore a drag without a connection, but the EQ sliders do not: Low
// still goes to 12 in the view. The AUTO switch also works, and none of it reaches the sink.
TEST_F(SidePanelTest, DisconnectedTxAudioKeepsSwitchesNotSliders) {
  connected = false;
  view.eq_enabled = true;
  show(SidePanelTab::TxAudio);
  drag_slider("##side_mic_gain", 1.0f);
  EXPECT_DOUBLE_EQ(view.mic_gain_db, 0.0);
  click("AUTO##side_mic_auto");
  EXPECT_TRUE(view.mic_auto_gain);
  drag_slider("##side_eq_Low:", 1.0f);
  EXPECT_DOUBLE_EQ(view.eq_low_db, 12.0);
  drag_slider("##side_leveler_target", 1.0f);
  EXPECT_DOUBLE_EQ(view.leveler_target_db, -18.0);
  EXPECT_FALSE(shown("TX audio:"));
  EXPECT_TRUE(sink.empty());
}

TEST_F(SidePanelTest, TxAudioCommandsWhileConnected) {
  view.tx_audio_gain_supported = true;
  view.eq_enabled = true;
  show(SidePanelTab::TxAudio);
  drag_slider("##side_mic_gain", 1.0f);
  // The drag ends at the right edge, so this also pins the slider's maximum; the transmit audio
  // drag below pins its minimum in the same way.
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetMicGain{40.0}));
  drag_slider("##side_tx_audio_gain", 0.0f);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetTxAudioGain{-40.0}));
  drag_slider("##side_eq_High:", 1.0f);
  // One command carries all three bands, so moving High sends the untouched Low and Mid values
  // along with it.
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetEqGains{0.0, 0.0, 12.0}));
  sink.clear();
  click("VOX##side_vox");
  click("CESSB##side_cessb");
  EXPECT_EQ(sink.commands, list({cmd::SetVoxEnabled{true}, cmd::SetCessb{false}}));
}

TEST_F(SidePanelTest, SpectralCompressorRowsAndPresets) {
  view.compressor_enabled = true;
  // A value that no preset should overwrite. It is checked again once a preset has been chosen.
  view.spectral_compressor.pre_gain_db = 7.0f;
  show(SidePanelTab::TxAudio);
  EXPECT_TRUE(shown("Thr:"));
  ASSERT_TRUE(choose("##compressor_mode", "Spectral (STFT)"));
  EXPECT_EQ(sink.commands, list({cmd::SetCompressorMode{types::CompressorMode::Spectral}}));
  EXPECT_FALSE(shown("Thr:"));
  EXPECT_TRUE(shown("    Profile:") && shown("Pre:") && shown("Post:"));

  sink.clear();
  ASSERT_TRUE(choose("##spectral_preset", "Mid emphasis"));
  const auto& s = view.spectral_compressor;
  EXPECT_EQ(s.anchor_count, 5);
  EXPECT_EQ(s.anchors[2], (types::SpectralAnchor{1500, 9, 0}));
  EXPECT_FLOAT_EQ(s.pre_gain_db, 7.0f);
  // The whole settings record is sent, not just the anchors. Choosing the same preset a second
  // time changes nothing and must therefore send nothing.
  EXPECT_EQ(sink.commands, list({cmd::SetSpectralCompressorSettings{s}}));
  sink.clear();
  ASSERT_TRUE(choose("##spectral_preset", "Mid emphasis"));
  EXPECT_TRUE(sink.commands.empty());
}

TEST_F(SidePanelTest, VoxSlidersAreInertWhileVoxIsOff) {
  show(SidePanelTab::TxAudio);
  drag_slider("Thr##side_vox_threshold", 1.0f);
  EXPECT_DOUBLE_EQ(view.vox_threshold_db, -40.0);
  EXPECT_TRUE(sink.commands.empty());
}

// ---- Monitor/Rec ----

TEST(SideMonitorRules, TxLoopButtonsAndBar) {
  SidePanelHostState s;
  // The shortest playable loop lies between these two lengths, so a stray blip does not count as a
  // recording.
  s.tx_loop_secs = 0.04f;
  EXPECT_FALSE(tx_loop_play_enabled(s, true));
  s.tx_loop_secs = 0.06f;
  EXPECT_TRUE(tx_loop_play_enabled(s, true));
  EXPECT_FALSE(tx_loop_play_enabled(s, false));
  s.tx_loop_playing = true;
  EXPECT_FALSE(tx_loop_record_enabled(s, true));
  // While the loop plays, the same button stops it and must stay enabled, whereas recording is
  // locked. With recording under way the roles are swapped.
  EXPECT_TRUE(tx_loop_play_enabled(s, true));  // "Stop play"
  s.tx_loop_playing = false;
  s.tx_loop_recording = true;
  EXPECT_FALSE(tx_loop_play_enabled(s, true));
  EXPECT_TRUE(tx_loop_record_enabled(s, true));  // "Stop rec"

  // A capacity of zero means none is known and counts as 10 seconds: 3.14 / 10 gives a bar of
  // 0.314. With 2.5 seconds the bar would be 1.256 and is held at 1, though the text still shows
  // the true length.
  s.tx_loop_capacity_secs = 0.0f;
  s.tx_loop_secs = 3.14f;
  EXPECT_FLOAT_EQ(tx_loop_fraction(s), 0.314f);
  EXPECT_EQ(tx_loop_text(s), "3.1s / 10.0s");
  s.tx_loop_capacity_secs = 2.5f;
  EXPECT_FLOAT_EQ(tx_loop_fraction(s), 1.0f);
  EXPECT_EQ(tx_loop_text(s), "3.1s / 2.5s");
  // A capacity the radio measured reads with one decimal, as the length does.
  s.tx_loop_secs = 6.0f;
  s.tx_loop_capacity_secs = 5.97f;
  EXPECT_EQ(tx_loop_text(s), "6.0s / 6.0s");
}

TEST(SideMonitorRules, RecordingCounterReadsTenthsOfASecond) {
  EXPECT_EQ(rx_recording_text(5.2266665f), "REC 5.2s");
  EXPECT_EQ(rx_recording_text(0.0f), "REC 0.0s");
  // Tenths are rounded, not cut off, and the count stays in seconds past a minute.
  EXPECT_EQ(rx_recording_text(61.96f), "REC 62.0s");
}

TEST(SideMonitorRules, VoiceSlotStateMatrix) {
  SidePanelHostState s;
  // Slots count from zero while the labels count from M1, so the empty slot 2 here is M3.
  s.voice_msg_saved = {true, true, false, true};
  struct Case {
    std::optional<std::uint8_t> recording, sending;
    bool rx_only, connected;
    std::uint8_t slot;
    VoiceSlotButtons want;
  };
  // The wanted values stand in the order record, play, send, delete. A recording or a sending
  // locks the other slots and leaves one button alive on its own slot, the one that shows what is
  // going on. A receive-only band takes send away even from the slot that is sending, as the last
  // case shows.
  const Case cases[] = {
      {{}, {}, false, true, 0, {true, true, true, true}},
      {{}, {}, false, true, 2, {true, false, false, false}},     // empty slot
      {{}, {}, false, false, 0, {false, false, false, true}},    // Delete needs no radio
      {2, {}, false, true, 2, {true, false, false, false}},      // Stop M3
      {2, {}, false, true, 0, {false, false, false, false}},     // another slot records
      {{}, 1, false, true, 1, {false, false, true, false}},      // "Sending…" stays enabled
      {{}, 1, false, true, 0, {false, false, false, false}},
      {{}, {}, true, true, 0, {true, true, false, true}},        // receive-only band
      {{}, 1, true, true, 1, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    s.voice_msg_recording = c.recording;
    s.voice_msg_sending = c.sending;
    s.rx_only_band = c.rx_only;
    const VoiceSlotButtons b = voice_slot_buttons(s, c.slot, c.connected);
    EXPECT_EQ(b.record, c.want.record) << int(c.slot);
    EXPECT_EQ(b.play, c.want.play) << int(c.slot);
    EXPECT_EQ(b.send, c.want.send) << int(c.slot);
    EXPECT_EQ(b.del, c.want.del) << int(c.slot);
  }
}

// Which sink requests a click made, by name.
struct NamedSink final : viewmodel::CommandSink {
  // One list for radio commands and direct sink calls alike, so a test can check their order
  // across both kinds.
  std::vector<std::string> log;
  void route_radio_command(RadioCommand c) override {
    // Visits the variant that the command is built on and logs the name of the alternative it
    // holds, without its values.
    log.push_back(std::string(std::visit([](const auto& x) { return std::decay_t<decltype(x)>::kName; }, c.base())));
  }
  void set_ptt(bool on) override { log.push_back(on ? "ptt on" : "ptt off"); }
  void start_rx_recording() override { log.push_back("start rx"); }
  void stop_rx_recording() override { log.push_back("stop rx"); }
  void start_voice_message_capture(std::uint64_t s) override { log.push_back("record " + std::to_string(s)); }
  void stop_voice_message_capture() override { log.push_back("stop record"); }
  void preview_voice_message(std::uint64_t s) override { log.push_back("preview " + std::to_string(s)); }
  void transmit_voice_message(std::uint64_t s, bool r) override {
    log.push_back("send " + std::to_string(s) + (r ? " repeat" : ""));
  }
  void stop_voice_message_playback() override { log.push_back("stop voice"); }
  void delete_voice_message(std::uint64_t s) override { log.push_back("delete " + std::to_string(s)); }
};

// Much like the panel fixture above, but with the naming sink and no tuner state: the tab shown
// here is drawn with a null tuner pointer.
struct SideMonitorTab : ::testing::Test {
  HeadlessUi ui;
  ViewState view;
  NamedSink sink;
  bool connected = true;
  SidePanelHostState host;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1200, 800});
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    SettingsPanelContext ctx{view, sink, connected, 0.0, nullptr, {}, &host, &ui.fonts()};
    draw_settings_panel(ctx);
    ImGui::End();
  };
  // The tab is fixed once here, so tests only need to lay out. M1 and M3 hold messages, while M2
  // and M4 are empty.
  SideMonitorTab() {
    view.settings_tab = static_cast<std::uint8_t>(SidePanelTab::MonitorRec);
    host.voice_msg_saved = {true, false, true, false};
  }
  bool click(std::string_view l) { return ui.click(l, draw); }
  const testing::ObservedItem* item(std::string_view l) { return ui.find(l); }
};

TEST_F(SideMonitorTab, ClicksAskTheSinkAndLabelsFollowTheState) {
  host.tx_loop_secs = 1.0f;
  ui.layout(draw);
  EXPECT_TRUE(ui.find("M1 (saved)##side_voice0") && ui.find("M2##side_voice1"));
  EXPECT_TRUE(ui.find("1.0s / 10.0s"));
  // Eight clicks make seven entries: Repeat only sets a flag, which shows up in the send that
  // follows. The sink changes no state, so the loop's Play stays enabled even after Record was
  // clicked.
  for (const char* l : {"Record##side_loop_rec", "Play##side_loop_play", "Record RX##side_rx_rec",
                        "Repeat##side_voice_repeat", "Send##side_voice0", "Play##side_voice0", "Delete##side_voice2",
                        "M2##side_voice1"})
    ASSERT_TRUE(click(l)) << l;
  const std::vector<std::string> want{"TxLoopRecordStart", "TxLoopPlayStart", "start rx", "send 0 repeat",
                                      "preview 0",         "delete 2",        "record 1"};
  EXPECT_EQ(sink.log, want);

  // The state is set by hand, as the host would report it. Repeat is still on from the first half,
  // which is why the last send also says repeat.
  sink.log.clear();
  host.tx_loop_playing = true;
  host.rx_recording = true;
  host.rx_recording_secs = 2.5f;
  host.voice_msg_sending = 2;
  ui.layout(draw);
  EXPECT_TRUE(ui.find("REC 2.5s"));
  EXPECT_FALSE(item("Record##side_loop_rec")->enabled);
  for (const char* l : {"Stop play##side_loop_play", "Stop RX rec##side_rx_rec", "Sending…##side_voice2",
                        "Stop##side_voice_stop"})
    ASSERT_TRUE(click(l)) << l;
  EXPECT_EQ(sink.log, (std::vector<std::string>{"TxLoopPlayStop", "stop rx", "send 2 repeat", "stop voice"}));
}

TEST_F(SideMonitorTab, DisconnectedOnlyDeleteAndTheLocalSwitchesWork) {
  connected = false;
  host.last_rx_recording_path = "/tmp/rx-1.wav";
  ui.layout(draw);
  EXPECT_TRUE(ui.find("/tmp/rx-1.wav"));
  EXPECT_TRUE(ui.find("(no recording)"));
  for (const char* l : {"Record##side_loop_rec", "Play##side_loop_play", "Record RX##side_rx_rec", "M1 (saved)##side_voice0",
                        "Send##side_voice0", "Stop##side_voice_stop"})
    EXPECT_FALSE(item(l)->enabled) << l;
  ASSERT_TRUE(click("Delete##side_voice0"));
  ASSERT_TRUE(click("Monitor##side_monitor"));
  ASSERT_TRUE(click("Audio spectrum"));
  // Monitor and Audio spectrum change the view alone, so the deletion is the single request in the
  // log.
  EXPECT_EQ(sink.log, (std::vector<std::string>{"delete 0"}));
  EXPECT_TRUE(view.monitor_enabled);
  EXPECT_TRUE(view.monitor_show_spectrum_window);
}

// The hover text says where the recording goes, and names no version of the console but this one.
TEST_F(SideMonitorTab, RecordRxSaysWhereTheRecordingGoes) {
  ui.layout(draw);
  ui.mouse_move(item("Record RX##side_rx_rec")->center());
  // Two frames, because the toolkit measures a new tooltip window in its first frame before
  // showing it.
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Record the received audio you're hearing to a WAV file in the recordings folder."));
  for (const testing::ObservedItem& it : ui.items()) EXPECT_EQ(it.label.find("web"), std::string::npos) << it.label;
}

TEST_F(SideMonitorTab, AReceiveOnlyBandExplainsTheDisabledSend) {
  host.rx_only_band = true;
  ui.layout(draw);
  EXPECT_FALSE(item("Send##side_voice0")->enabled);
  // The toolkit reports a disabled item as not hovered unless asked otherwise, so this fails if
  // the panel stops asking and the greyed button loses its explanation.
  ui.mouse_move(item("Send##side_voice0")->center());
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("This band is receive-only on this radio"));
}

// ---- Display ----

TEST_F(SidePanelTest, DisplayTabCommandsAndDisconnectedRules) {
  // Without a connection the palette and the slow swipe gain still change in the view, while gamma
  // holds at 1.0. With one, gamma runs up to 3.0 and smoothing up to 0.95.
  connected = false;
  show(SidePanelTab::Display);
  ASSERT_TRUE(choose("##display_tab_palette", "Volcano"));
  EXPECT_EQ(view.waterfall_palette, types::WaterfallPalette::Volcano);
  drag_slider("##side_gamma", 1.0f);
  EXPECT_FLOAT_EQ(view.spectrum_gamma, 1.0f);
  drag_slider("##side_swipe_slow", 1.0f);
  EXPECT_DOUBLE_EQ(view.spectrum_swipe_slow_gain, 0.2);
  EXPECT_TRUE(sink.empty());

  connected = true;
  show(SidePanelTab::Display);
  ASSERT_TRUE(choose("##display_tab_palette", "Viridis"));
  EXPECT_EQ(sink.commands, list({cmd::SetWaterfallPalette{types::WaterfallPalette::Viridis}}));
  drag_slider("##side_gamma", 1.0f);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetSpectrumGamma{3.0f}));
  drag_slider("##side_smoothing", 1.0f);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetSpectrumSmoothing{0.95f}));
}

}  // namespace
}  // namespace tamrix::ui::side_panel

namespace tamrix::ui::side_panel {
namespace {

using testing::HeadlessUi;
using testing::RecordingSink;
using types::RadioCommand;
namespace cmd = types::cmd;

// The two CW tabs at a given screen width.
struct SideKeyerTabs : ::testing::Test {
  // Must stay above ui, whose initialiser reads it; members are initialised in the order they are
  // declared.
  float width = 1200;
  std::unique_ptr<HeadlessUi> ui = std::make_unique<HeadlessUi>(ImVec2{width, 800});
  ViewState view;
  RecordingSink sink;
  bool connected = true;
  SidePanelHostState host;
  // Reads width and ui when called, so the closure remains valid after at_width has replaced the
  // harness.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({width, 800});
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    SettingsPanelContext ctx{view, sink, connected, 0.0, nullptr, {}, &host, &ui->fonts()};
    draw_settings_panel(ctx);
    ImGui::End();
  };
  void at_width(float w) {
    width = w;
    // A plain assignment would create the new harness first and then destroy the old one, which
    // would remove the observer just installed. Item pointers from before this call must not be
    // used after it.
    ui.reset();  // the old harness takes its item observer with it
    ui = std::make_unique<HeadlessUi>(ImVec2{w, 800});
  }
  void show(SidePanelTab tab) {
    view.settings_tab = static_cast<std::uint8_t>(tab);
    ui->layout(draw);
  }
  void frame() { ui->frame(draw); }
  bool click(std::string_view l) { return ui->click(l, draw); }
  const testing::ObservedItem* item(std::string_view l) { return ui->find(l); }
  // Text fields pass on their content as it is typed, so unlike a number field no Enter is needed.
  // Nothing is selected first, so the text is added to what the field already holds.
  void type_in(std::string_view field, std::string_view typed) {
    ASSERT_TRUE(click(field)) << field;
    ui->type(typed);
    frame();
  }
  std::size_t count_config_sends() const {
    return std::count_if(sink.commands.begin(), sink.commands.end(),
                         [](const RadioCommand& c) { return std::holds_alternative<cmd::SetKeyerConfig>(c.base()); });
  }
};

// The CW reader switch changes the view without a command, which leaves two commands for three
// clicks. Turning the keyer off keeps practice mode set but greys it, so the next click cannot
// clear it.
TEST_F(SideKeyerTabs, KeyerSwitchesAndTheirCommands) {
  show(SidePanelTab::Keyer);
  ASSERT_TRUE(click("Practice (no TX)##side_keyer_practice"));
  ASSERT_TRUE(click("CW reader##side_cw_reader"));
  EXPECT_TRUE(view.cw_reader_enabled);
  ASSERT_TRUE(click("Enable CW keyer##side_keyer_enabled"));
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetKeyerPractice{true}, cmd::SetKeyerEnabled{false}}));
  sink.clear();
  click("Practice (no TX)##side_keyer_practice");  // greyed with the keyer off
  click("Reverse paddles##side_keyer_reverse");
  EXPECT_TRUE(view.keyer_practice);
  EXPECT_FALSE(view.keyer_config.keys_reversed);
  EXPECT_TRUE(sink.commands.empty());
}

TEST_F(SideKeyerTabs, KeyerFieldsSendTheWholeConfigAndBugHidesTheTiming) {
  show(SidePanelTab::Keyer);
  EXPECT_TRUE(item("Iambic-B:"));
  ASSERT_TRUE(click("##keyer_tab_mode"));
  frame();
  ASSERT_TRUE(click("Bug"));
  EXPECT_EQ(view.keyer_config.mode, types::KeyerMode::Bug);
  // Bug mode has no use for the Iambic-B timing, so that row must be gone in the frame after the
  // choice.
  EXPECT_FALSE(item("Iambic-B:"));
  ASSERT_EQ(sink.commands.size(), 1u);
  EXPECT_EQ(sink.commands[0], RadioCommand(cmd::SetKeyerConfig{view.keyer_config}));
  click("Auto letter spacing##side_keyer_spacing");
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetKeyerConfig{view.keyer_config}));

  // Being offline differs from having the keyer off: the switch still edits the stored
  // configuration, and just the sending is left out.
  connected = false;
  sink.clear();
  click("Reverse paddles##side_keyer_reverse");
  EXPECT_TRUE(view.keyer_config.keys_reversed);  // still edited, nothing sent
  EXPECT_TRUE(sink.commands.empty());
}

// The radio tunes its sidetone to the keyer record's pitch: every record sent carries the CW
// pitch the operator set, not the 600 Hz no control edits.
TEST_F(SideKeyerTabs, KeyerConfigSentCarriesTheCwPitchForTheSidetone) {
  // Changes one setting in each tab, as both send the record. A single letter is typed because the
  // count below expects exactly one record from the switch and one from the text.
  view.cw_pitch = 750;
  show(SidePanelTab::Keyer);
  ASSERT_TRUE(click("Auto letter spacing##side_keyer_spacing"));
  show(SidePanelTab::CwMacros);
  type_in("##side_macro0", "x");
  ASSERT_EQ(count_config_sends(), 2u);
  for (const RadioCommand& c : sink.commands)
    if (const auto* sent = c.get_if<cmd::SetKeyerConfig>()) EXPECT_EQ(sent->value.sidetone_freq, 750u);
}

TEST_F(SideKeyerTabs, ColumnsFromA648PointScreen) {
  // This pair sits on both sides of the CW tabs' breakpoint, which is lower than the 728 of the
  // tabs tested above.
  for (float w : {647.0f, 648.0f}) {
    at_width(w);
    show(SidePanelTab::Keyer);
    const auto* keying = item("Keying");
    const auto* sidetone = item("Sidetone");
    ASSERT_TRUE(keying && sidetone);
    if (w < 648) {
      EXPECT_FLOAT_EQ(sidetone->min.x, keying->min.x) << w;
      EXPECT_GT(sidetone->min.y, item("Reverse paddles##side_keyer_reverse")->max.y) << w;
    } else {
      EXPECT_FLOAT_EQ(sidetone->min.x - keying->min.x, kKeyerColumnWidth + kColumnGap) << w;
    }
    show(SidePanelTab::CwMacros);
    const auto* m1 = item("M1##side_macro_send");
    const auto* m5 = item("M5##side_macro_send");
    ASSERT_TRUE(m1 && m5);
    // With two columns, M5 heads the second one beside M1; stacked, it falls below the first four.
    EXPECT_EQ(m5->min.y == m1->min.y, w >= 648) << w;
  }
}

// The width of a text item in a face, rounded as the toolkit rounds text boxes.
float width_in(const ImFont* font, const char* s) {
  // Rounds up to whole points, so 12.3 becomes 13 and 12.0 stays 12. The huge maximum width and
  // the zero wrap width keep the text on one line and uncut.
  return std::floor(font->CalcTextSizeA(kDefaultFontSize, 1e6f, 0.0f, s).x + 0.99999f);
}

// Headings are drawn in the bold face: the text's box is as wide as the bold face makes it.
TEST_F(SideKeyerTabs, HeadingsAreDrawnInTheBoldFace) {
  view.mode = types::Mode::CWU;
  const ImFont* regular = ui->fonts().get(FontFamily::Proportional, kDefaultFontSize);
  const ImFont* bold = ui->fonts().get(FontFamily::Bold, kDefaultFontSize);
  struct Case {
    SidePanelTab tab;
    const char* heading;
  };
  for (const Case& c : std::initializer_list<Case>{{SidePanelTab::DspRx, "Noise reduction & filters"},
                                                   {SidePanelTab::DspRx, "AGC"},
                                                   {SidePanelTab::TxAudio, "Level & peaks"},
                                                   {SidePanelTab::TxAudio, "Voice shaping"},
                                                   {SidePanelTab::MonitorRec, "Recording"},
                                                   {SidePanelTab::Keyer, "Keying"},
                                                   {SidePanelTab::Keyer, "Sidetone"}}) {
    show(c.tab);
    const auto* item = ui->find(c.heading);
    ASSERT_NE(item, nullptr) << c.heading;
    const float drawn = item->max.x - item->min.x;
    EXPECT_FLOAT_EQ(drawn, width_in(bold, c.heading)) << c.heading;
    // Proves that the two faces measure differently for this text; if they were equally wide, the
    // check above could pass with the regular face.
    EXPECT_GT(drawn, width_in(regular, c.heading)) << c.heading;
  }
  // Labels that are not headings keep the regular face.
  const auto* label = ui->find("QSK hang:");
  // The last case of the loop left the Keyer tab on display, and this label is looked up there.
  ASSERT_NE(label, nullptr);
  EXPECT_FLOAT_EQ(label->max.x - label->min.x, width_in(regular, "QSK hang:"));
}

// The toolkit window whose name holds `id` (a child area is named after its parent and its id).
const ImGuiWindow* window_named(std::string_view id) {
  // Windows stay in the toolkit's list after they stop being drawn, so the child area of the tab
  // shown earlier has to be skipped by its Active flag.
  for (const ImGuiWindow* w : GImGui->Windows)
    if (w->Active && std::string_view(w->Name).find(id) != std::string_view::npos) return w;
  return nullptr;
}

bool inside(const ImGuiWindow& w, const testing::ObservedItem& it) {
  return it.min.x >= w.Pos.x && it.min.y >= w.Pos.y && it.max.x <= w.Pos.x + w.Size.x && it.max.y <= w.Pos.y + w.Size.y;
}

TEST_F(SideKeyerTabs, KeyerSettingsAndTheMacroEditorHaveChildAreasOfTheirOwn) {
  // One width with stacked columns and one with columns side by side, since the area must fit its
  // content in both layouts.
  for (float w : {647.0f, 1200.0f}) {
    SCOPED_TRACE(w);
    at_width(w);
    show(SidePanelTab::Keyer);
    const ImGuiWindow* keyer = window_named("side_keyer_settings");
    ASSERT_NE(keyer, nullptr);
    EXPECT_TRUE(keyer->Flags & ImGuiWindowFlags_ChildWindow);
    // The header row stays above the area; the two columns are in it.
    EXPECT_LE(item("Enable CW keyer##side_keyer_enabled")->max.y, keyer->Pos.y);
    // Gathers the lowest edge of the listed items, which include the last row of either column, so
    // it holds whichever column is the longer.
    float bottom = 0;
    for (const char* l : {"Keying", "##side_keyer_speed", "Reverse paddles##side_keyer_reverse", "Sidetone",
                          "##side_keyer_delay"}) {
      ASSERT_NE(item(l), nullptr) << l;
      EXPECT_TRUE(inside(*keyer, *item(l))) << l;
      bottom = std::max(bottom, item(l)->max.y);
    }
    // As tall as what it holds (the columns' closing spacing at most), not the rest of the window.
    EXPECT_GE(keyer->Pos.y + keyer->Size.y, bottom);
    EXPECT_LE(keyer->Pos.y + keyer->Size.y, bottom + ImGui::GetStyle().ItemSpacing.y);

    show(SidePanelTab::CwMacros);
    const ImGuiWindow* macros = window_named("side_cw_macros");
    ASSERT_NE(macros, nullptr);
    for (const char* l : {"##side_macro_speed", "##side_cw_message", "##side_my_call", "M1##side_macro_send",
                          "##side_macro7"})
      EXPECT_TRUE(inside(*macros, *item(l))) << l;
    // The display is 800 high, so an area that simply filled the window would come out above this
    // limit.
    EXPECT_LT(macros->Size.y, 800.0f - 100.0f);
  }
}

TEST(SideCwText, TrimmedThenExpanded) {
  types::KeyerConfig c;
  c.my_call = "DL1ABC";
  // The other station's call is empty here, so <CALL> turns into nothing and the blank after it
  // remains in front. Trimming after the expansion would have removed it.
  EXPECT_EQ(cw_text_to_send("  <CALL> TU <MYCALL>  ", c), " TU DL1ABC");
  EXPECT_EQ(cw_text_to_send(" \t ", c), "");
  c.their_call = "K1XYZ";
  EXPECT_EQ(cw_text_to_send("<CALL> 5NN", c), "K1XYZ 5NN");
}

TEST_F(SideKeyerTabs, EnterSendsTheMessageAndKeepsTheField) {
  show(SidePanelTab::CwMacros);
  EXPECT_FALSE(item("Send##side_cw_send")->enabled);
  // The bytes are é in UTF-8. It is dropped rather than turned into E, and the rest is put in
  // capitals.
  type_in("##side_cw_message", "cq t\xc3\xa9st");
  EXPECT_EQ(host.cw_message, "CQ TST");
  EXPECT_TRUE(item("Send##side_cw_send")->enabled);
  ui->press_key(GLFW_KEY_ENTER, draw);
  frame();
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SendCwText{"CQ TST"}}));
  // Sending empties the field and keeps the keyboard there, so the next text can be typed without
  // a click.
  EXPECT_TRUE(host.cw_message.empty());
  sink.clear();
  ui->type("   ");  // the field has the keyboard again
  frame();
  ui->press_key(GLFW_KEY_ENTER, draw);
  EXPECT_TRUE(sink.commands.empty());  // blanks only: kept, never sent
  EXPECT_EQ(host.cw_message, "   ");
}

TEST_F(SideKeyerTabs, MacroSlotsCallsAndConfigSends) {
  // Macro slots count from zero, so this empties M8, and the click on M2 sends macro 1.
  view.keyer_config.macros[7].clear();
  show(SidePanelTab::CwMacros);
  EXPECT_FALSE(item("M8##side_macro_send")->enabled);
  ASSERT_TRUE(click("M2##side_macro_send"));
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SendCwMacro{1}}));
  sink.clear();
  type_in("##side_macro7", "tu");
  EXPECT_EQ(view.keyer_config.macros[7], "TU");
  // The send button takes its state from the text at the time it is drawn, so another frame is
  // needed before it reads as enabled.
  frame();
  EXPECT_TRUE(item("M8##side_macro_send")->enabled);
  type_in("##side_their_call", "k1xyz");
  EXPECT_EQ(view.keyer_config.their_call, "K1XYZ");
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetKeyerConfig{view.keyer_config}));
  // A lower limit only: two fields were edited and each edit must send the record at least once,
  // however many keystrokes share a frame.
  EXPECT_GE(count_config_sends(), 2u);

  connected = false;
  sink.clear();
  frame();
  EXPECT_FALSE(item("M2##side_macro_send")->enabled);
  type_in("##side_my_call", "dl1abc");
  EXPECT_EQ(view.keyer_config.my_call, "DL1ABC");
  EXPECT_TRUE(sink.commands.empty());
}

// Stored settings can hold out-of-range values, so the limits are checked on their own, apart from
// the fields.
TEST(SideKeyerRules, ClampedWhereUsed) {
  namespace kf = keyer_fields;
  EXPECT_EQ(kf::clamp_speed_wpm(2), 5);
  EXPECT_EQ(kf::clamp_speed_wpm(99), 60);
  EXPECT_EQ(kf::clamp_weight(10), 25);
  EXPECT_EQ(kf::clamp_iambic_timing(101), 100);
  EXPECT_EQ(kf::clamp_hang_time_ms(10), 50u);
  // Not-a-number compares false with both limits and would slip through a plain clamp, so it has
  // to be turned into silence explicitly.
  EXPECT_FLOAT_EQ(kf::clamp_sidetone_volume(std::nanf("")), 0.0f);
  EXPECT_EQ(kf::clamp_sidetone_delay_ms(-30), -20);
  EXPECT_EQ(kf::mode_name(types::KeyerMode::SinglePaddle), "SinglePaddle");
}

}  // namespace
}  // namespace tamrix::ui::side_panel

#include "tamrix/ui/strings.hpp"

namespace tamrix::ui::side_panel {
namespace {

// Decodes text that is taken to be valid UTF-8, so that the drawn characters can be compared with
// the font table one by one.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and the shifted mask keeps its payload: 0x1F for two bytes,
    // 0x0F for three, 0x07 for four. For Δ, the bytes CE 94 give 0x0E, then (0x0E << 6) | 0x14 =
    // 0x394.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    // The bound on i + k stops a sequence that is cut off at the end of the text from being read
    // past it.
    for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Every text the tabs draw (labels, and hover texts once hovered) is drawn from the baked font.
TEST(SidePanelGlyphs, EveryDrawnTextHasItsGlyphs) {
  HeadlessUi ui({1200, 800});
  // Without the full set of fonts the glyph lookups below would fail for reasons that have nothing
  // to do with the panel's text.
  ASSERT_TRUE(ui.fonts().complete()) << "fonts-dejavu-core and fonts-symbola are needed";
  const std::vector<char32_t> table = ui_code_points();
  // The view and host state are chosen to bring out optional rows and the changed labels, such as
  // the one for a message being sent, so that their characters are tested too.
  ViewState view;
  view.mode = types::Mode::CWU;
  view.rf_gain_supported = view.tx_audio_gain_supported = true;
  view.nr_mode = types::NrMode::MultibandExpander;
  view.eq_enabled = view.compressor_enabled = view.vox_enabled = true;
  testing::RecordingSink sink;
  tune_mic::TuneMicState tune;
  SidePanelHostState host;
  host.voice_msg_sending = 1;
  host.voice_msg_saved = {true, true, false, false};
  host.tx_loop_secs = 2.0f;
  std::set<std::string> texts;
  for (std::uint8_t tab = 0; tab < std::size(kTabLabels); ++tab) {
    texts.insert(std::string(kTabLabels[tab]));
    view.settings_tab = tab;
    auto draw = [&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({1200, 800});
      ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      SettingsPanelContext ctx{view, sink, true, 0.0, &tune, {}, &host};
      draw_settings_panel(ctx);
      ImGui::End();
    };
    ui.layout(draw);
    // A copy, because the frames drawn inside the loop make the harness record its items anew
    // while this list is still being walked.
    std::vector<testing::ObservedItem> items = ui.items();
    for (const auto& it : items) {
      // The part from ## on is an id and is not drawn. A label without one gives npos, which keeps
      // it whole; a label that is all id gives an empty text, which adds nothing to check.
      texts.insert(it.label.substr(0, it.label.find("##")));
      ui.mouse_move(it.center());  // shows its hover text, if it has one
      ui.frame(draw);
      ui.frame(draw);
      for (const auto& shown : ui.items()) texts.insert(shown.label.substr(0, shown.label.find("##")));
    }
  }
  // Guards against passing on nothing: if the harness recorded few or no labels, the loop below
  // would find no fault.
  EXPECT_GT(texts.size(), 100u);
  const ImFont* font = ui.fonts().get(FontFamily::Proportional, kDefaultFontSize);
  for (const std::string& t : texts) {
    for (char32_t c : code_points(t)) {
      if (c >= 0x20 && c < 0x7F) continue;
      // The binary search needs the table in ascending order, so this also depends on
      // ui_code_points returning it sorted.
      EXPECT_TRUE(std::binary_search(table.begin(), table.end(), c))
          << "U+" << std::hex << static_cast<unsigned>(c) << " in \"" << t << "\" is not in the text table";
      // The toolkit's character type is 16 bits wide by default and a larger code point would be
      // cut to another character, so those are checked against the table alone. The lookup without
      // fallback gives null for a missing glyph instead of the replacement one.
      if (c <= 0xFFFF) EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << t;
    }
  }
}

}  // namespace
}  // namespace tamrix::ui::side_panel
