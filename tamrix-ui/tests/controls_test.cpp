/*
 * Drives the control bar's widgets without a display, by clicks, drags, typing and wheel turns,
 * and compares the view state and the commands caught by a recording sink with what is expected.
 * The fixture holds the view, the sink, the connection flag and the current body. A show call
 * stores the body and lays it out, and every later click or frame draws that same body again, so
 * it has to come before any input. Fills and many labels are read one frame after the input that
 * changes them. A few tests call the snapshot, passband and theme functions directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "headless_ui.hpp"
#include "recording_sink.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/link_limits.hpp"
#include "tamrix/ui/controls/control_bar.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/viewmodel/display_text.hpp"

namespace tamrix::ui::controls {
namespace {

using testing::HeadlessUi;
using types::FilterPreset;
using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;

// For the cases where adding a step or an offset would overflow 64 bits.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using testing::RecordingSink;

// One window with the widget under test; `body` draws into it.
struct BarTest : ::testing::Test {
  HeadlessUi ui;
  ViewState view;
  RecordingSink sink;
  bool connected = true;
  float width = 1200;
  std::function<void(const Layout&)> body;
  // Reads width, connected and body at each call, so a test may change a field and see it in the
  // next frame without another show call. An empty body would throw, so a show call comes first.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({width, 800});
    ImGui::Begin("bar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body(layout_for(ui.fonts(), is_narrow(width)));
    ImGui::End();
  };

  // Without this the transmit button reads "RX ONLY" and is greyed. A test that assigns a fresh
  // ViewState loses the setting and has to make it again if it transmits.
  BarTest() { view.band_tx_allowed = true; }

  // The body outlives this call, since later frames draw it again. Whatever it captures must
  // therefore live as long as the fixture, or be captured by value.
  void show(std::function<void(const Layout&)> f) {
    body = std::move(f);
    ui.layout(draw);
  }
  void show_vfo_bar() {
    show([this](const Layout& l) { vfo_bar(view, l, sink, connected); });
  }
  // `narrow` is captured by value because the body still runs after this function has returned. It
  // is independent of the layout's own narrow flag, which follows the fixture's width.
  void show_mode_row(bool narrow = true) {
    show([this, narrow](const Layout& l) { mode_row(view, l, sink, connected, narrow); });
  }
  void show_readout() {
    show([this](const Layout& l) { frequency_entry(view, l, sink, connected); });
  }
  // The enabled positions are worked out again in each frame, so switching a band off in the table
  // takes effect in the next one.
  void show_bands() {
    show([this](const Layout& l) { band_row(view, l, sink, connected, enabled_band_positions(view)); });
  }
  // True tells only that the item was there to be clicked, not that it acted: greyed buttons
  // return true as well. Tests of a greyed control therefore look at the sink and the view.
  bool click(std::string_view label) { return ui.click(label, draw); }
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
  void frame() { ui.frame(draw); }
  void key_press(int key) { ui.press_key(key, draw); }
  // Opens a drop-down and clicks one of its entries.
  bool choose(std::string_view combo, std::string_view entry) {
    if (!click(combo)) return false;
    frame();  // the list is placed once it has been measured
    return click(entry);
  }
  // Searches the full label, the part after "##" included, which is how whole groups such as
  // "##preset" or "##width" are collected. The results keep the order of the item list.
  std::vector<std::string> labels_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& it : ui.items())
      if (it.label.find(part) != std::string::npos) out.push_back(it.label);
    return out;
  }
  // Whether the item is filled with the colour: a vertex of this frame's drawing inside its
  // rectangle carries it.
  bool filled_with(std::string_view label, theme::Color c) const {
    const testing::ObservedItem* item = ui.find(label);
    // Belongs to the last finished frame. After a click that changes a fill, tests draw one more
    // frame before they ask.
    const ImDrawData* data = ImGui::GetDrawData();
    if (item == nullptr || data == nullptr) return false;
    const ImU32 want = IM_COL32(c.r, c.g, c.b, c.a);
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        // The colour has to match exactly, alpha included. One vertex on or inside the rectangle
        // is enough, so the shape may have rounded corners.
        if (v.col == want && v.pos.x >= item->min.x && v.pos.x <= item->max.x && v.pos.y >= item->min.y &&
            v.pos.y <= item->max.y)
          return true;
      }
    }
    return false;
  }
  // Drags the slider from its left end to `fraction` of its width over several frames.
  void drag_slider(std::string_view label, std::initializer_list<float> fractions) {
    const testing::ObservedItem* item = ui.find(label);
    ASSERT_NE(item, nullptr) << label;
    // The ends are taken in by 2 pixels to stay on the slider: for one from 0 to 100, fraction 0.5
    // lands on 50. They are read once, so the slider must not move during the drag.
    const float x0 = item->min.x + 2, x1 = item->max.x - 2, y = item->center().y;
    ui.mouse_move({x0, y});
    ui.mouse_button(0, true);
    // The press needs a frame of its own at the left end. That already sets the slider, so a drag
    // usually sends one command more than there are distinct fractions.
    frame();
    for (float f : fractions) {
      ui.mouse_move({x0 + (x1 - x0) * f, y});
      frame();
    }
    ui.mouse_button(0, false);
    frame();
  }
};

// Gives a braced list a type: EXPECT_EQ is a macro over templates and cannot deduce one from bare
// braces.
std::vector<RadioCommand> list(std::initializer_list<RadioCommand> cs) { return cs; }

// ---- VFO bar ----

TEST_F(BarTest, DisconnectedVfoBarIsGreyedAndSendsNothing) {
  connected = false;
  view.split = true;  // the split offsets are shown too
  view.rit_enabled = view.xit_enabled = true;
  show_vfo_bar();
  // Copied after the first layout, so that only what the clicks do can make a difference.
  const ViewState before = view;
  for (const char* label : {"VFO A", "A=B", "A↔B", "SPLIT", "+1", "+2", "+5", "=", "DW", "REV", "RIT", "XIT",
                            "##rit_offset", "##xit_offset"}) {
    const testing::ObservedItem* item = ui.find(label);
    ASSERT_NE(item, nullptr) << label;
    EXPECT_FALSE(item->enabled) << label;
    EXPECT_TRUE(click(label)) << label;
  }
  EXPECT_TRUE(sink.empty());
  EXPECT_EQ(view, before);
}

TEST_F(BarTest, CapabilityFlagsHideTheirControls) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop switch off a different capability in each case.
    bool ViewState::*flag;
    std::vector<const char*> hidden;
  };
  const Case cases[] = {
      {"no VFO B", &ViewState::vfo_select_supported, {"VFO A", "A=B", "A↔B", "REV"}},
      {"no split", &ViewState::split_supported, {"SPLIT"}},
      {"no dual watch", &ViewState::dual_watch_supported, {"DW"}},
      {"no RIT", &ViewState::rit_supported, {"RIT", "##rit_offset"}},
      {"no XIT", &ViewState::xit_supported, {"XIT", "##xit_offset"}},
  };
  const std::vector<const char*> all = {"VFO A", "A=B", "A↔B",          "SPLIT", "DW",
                                        "REV",   "RIT", "##rit_offset", "XIT",   "##xit_offset"};
  for (const Case& c : cases) {
    // Starts each case from the defaults, so exactly one capability is missing and the controls of
    // the others must still be there.
    view = ViewState{};
    view.*c.flag = false;
    show_vfo_bar();
    for (const char* label : all) {
      const bool hide = std::find(c.hidden.begin(), c.hidden.end(), std::string_view(label)) != c.hidden.end();
      EXPECT_EQ(shown(label), !hide) << c.name << ": " << label;
    }
  }
}

TEST_F(BarTest, SplitOffsetsFollowTheSwitchInTheSameFrame) {
  show_vfo_bar();
  EXPECT_FALSE(shown("+1"));
  ASSERT_TRUE(click("SPLIT"));
  // No frame is drawn between the click and this check: the offset buttons have to appear in the
  // very frame in which SPLIT changes.
  for (const char* label : {"+1", "+2", "+5", "="}) EXPECT_TRUE(shown(label)) << label;
  frame();
  EXPECT_TRUE(filled_with("SPLIT", theme::dark_palette().split_fill));
  ASSERT_TRUE(click("SPLIT"));
  for (const char* label : {"+1", "+2", "+5", "="}) EXPECT_FALSE(shown(label)) << label;
  EXPECT_EQ(sink.commands, list({cmd::ToggleSplit{true}, cmd::ToggleSplit{false}}));
}

TEST_F(BarTest, SplitOffsetButtons) {
  struct Case {
    const char* label;
    std::uint64_t vfo_a;
    std::uint64_t vfo_b;
    bool sent;  // beyond the links' range nothing leaves the bar
  };
  // VFO B becomes A plus the offset: 14 074 000 with "+5" gives 14 079 000. Near the 64-bit limit
  // the sum stops at the maximum instead of wrapping. One hertz above the links' limit the view
  // still moves but no command is sent, while a sum exactly on the limit is sent.
  const Case cases[] = {
      {"+1", 14074000, 14075000, true},
      {"+2", 14074000, 14076000, true},
      {"+5", 14074000, 14079000, true},
      {"=", 14074000, 14074000, true},
      {"+5", kMax64 - 3000, kMax64, false},
      {"+5", types::kMaxLinkFrequencyHz - 4999, types::kMaxLinkFrequencyHz + 1, false},
      {"+1", types::kMaxLinkFrequencyHz - 1000, types::kMaxLinkFrequencyHz, true},
  };
  for (const Case& c : cases) {
    view.split = true;
    view.frequency = c.vfo_a;
    // A value that no case expects, so a button that did nothing would be noticed.
    view.vfo_b_frequency = 1;
    sink.clear();
    show_vfo_bar();
    ASSERT_TRUE(click(c.label));
    EXPECT_EQ(view.vfo_b_frequency, c.vfo_b) << c.label << " at " << c.vfo_a;
    EXPECT_EQ(sink.commands, c.sent ? list({cmd::SetVfoBFrequency{c.vfo_b}}) : list({})) << c.label;
  }
  view.frequency = 14074000;
  show_vfo_bar();
  // Hovering, not clicking: the explanation is drawn as an item of its own while the pointer rests
  // on the button.
  ui.mouse_move(ui.find("+5")->center());
  frame();
  EXPECT_TRUE(shown("TX = RX + 5 kHz (split up)"));
  ui.mouse_move(ui.find("=")->center());
  frame();
  EXPECT_TRUE(shown("TX = RX (zero split)"));
}

TEST_F(BarTest, VfoButtonsChangeTheViewAndSendTheirCommand) {
  struct Case {
    const char* label;
    bool vfo_b_active;
    RadioCommand command;
    std::uint64_t vfo_a, vfo_b;  // after the click, from A = 7 074 000 and B = 7 000 000
  };
  // The first button names the active VFO and selects the other one. "A=B" copies from the active
  // VFO to the other: with B active, both end on 7 000 000. Selecting a VFO leaves both
  // frequencies alone.
  const Case cases[] = {
      {"VFO A", false, cmd::SetActiveVfo{types::Vfo::B}, 7074000, 7000000},
      {"VFO B", true, cmd::SetActiveVfo{types::Vfo::A}, 7074000, 7000000},
      {"A=B", false, cmd::VfoEqualize{}, 7074000, 7074000},
      {"A=B", true, cmd::VfoEqualize{}, 7000000, 7000000},  // the active VFO is copied
      {"A↔B", false, cmd::VfoSwap{}, 7000000, 7074000},
  };
  for (const Case& c : cases) {
    view.frequency = 7074000;
    view.vfo_b_frequency = 7000000;
    view.vfo_b_active = c.vfo_b_active;
    sink.clear();
    show_vfo_bar();
    ASSERT_TRUE(click(c.label)) << c.label;
    EXPECT_EQ(sink.commands, list({c.command})) << c.label;
    EXPECT_EQ(view.frequency, c.vfo_a) << c.label;
    EXPECT_EQ(view.vfo_b_frequency, c.vfo_b) << c.label;
  }
  view.vfo_b_active = false;
  show_vfo_bar();
  ASSERT_TRUE(click("VFO A"));
  frame();
  EXPECT_TRUE(shown("VFO B"));

  sink.clear();
  ASSERT_TRUE(click("DW"));
  EXPECT_TRUE(view.dual_watch);
  ASSERT_TRUE(click("RIT"));
  frame();
  EXPECT_TRUE(filled_with("DW", theme::dark_palette().ok_green));
  EXPECT_TRUE(filled_with("RIT", theme::dark_palette().vfo_b_marker));
  // The RIT command carries the switch and the offset together, so switching it on with nothing
  // set sends an offset of 0.
  EXPECT_EQ(sink.commands, list({cmd::SetDualWatch{true}, cmd::SetRit{true, 0}}));
}

TEST_F(BarTest, ReverseIsMomentary) {
  show_vfo_bar();
  ui.mouse_move(ui.find("REV")->center());
  ui.mouse_button(0, true);
  // Held over three frames, the button still sends a single command; the release sends the other
  // one. A command per frame would show up in the list below.
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(view.reverse);
  EXPECT_TRUE(filled_with("REV", theme::dark_palette().rev_fill));
  EXPECT_EQ(sink.commands, list({cmd::VfoReverse{true}}));
  ui.mouse_button(0, false);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(view.reverse);
  EXPECT_EQ(sink.commands, list({cmd::VfoReverse{true}, cmd::VfoReverse{false}}));
}

TEST_F(BarTest, TypedOffsetsAreClampedToTheirRange) {
  struct Case {
    const char* field;
    const char* typed;
    std::int32_t stored;
  };
  // The offsets are limited to 10 000 Hz either way: 12000 is stored as 10000, -99999 as -10000,
  // and -250 is kept.
  const Case cases[] = {
      {"##rit_offset", "12000", 10000}, {"##rit_offset", "-250", -250}, {"##xit_offset", "-99999", -10000}};
  for (const Case& c : cases) {
    view.rit_enabled = view.xit_enabled = true;
    sink.clear();
    show_vfo_bar();
    ui.io().KeyCtrl = true;  // ctrl+click turns the drag field into a text field
    ASSERT_TRUE(click(c.field));
    ui.io().KeyCtrl = false;
    frame();
    ui.type(c.typed);
    frame();
    key_press(GLFW_KEY_ENTER);
    const bool rit = std::string_view(c.field) == "##rit_offset";
    EXPECT_EQ(rit ? view.rit_offset_hz : view.xit_offset_hz, c.stored) << c.typed;
    ASSERT_FALSE(sink.commands.empty()) << c.typed;
    // Only the last command is compared, since the field may report intermediate values while the
    // text is being typed. It must carry the clamped offset, not the typed one.
    EXPECT_EQ(sink.commands.back(),
              rit ? RadioCommand(cmd::SetRit{true, c.stored}) : RadioCommand(cmd::SetXit{true, c.stored}));
  }
  view.rit_enabled = false;
  show_vfo_bar();
  EXPECT_FALSE(ui.find("##rit_offset")->enabled);  // the offset needs the switch on
  EXPECT_TRUE(ui.find("##xit_offset")->enabled);
}

TEST_F(BarTest, CwTabsFallBackOutsideCw) {
  struct Case {
    Mode mode;
    std::uint8_t tab;
    std::uint8_t shown_tab;
    bool cw_tabs;
  };
  // Tabs 5 and 6 exist only in the CW modes. If one of them is selected when the mode is another,
  // the selection falls back to tab 0; tab 4 exists in every mode and stays.
  const Case cases[] = {{Mode::CWU, 6, 6, true},
                        {Mode::USB, 6, 0, false},
                        {Mode::LSB, 5, 0, false},
                        {Mode::CWL, 5, 5, true},
                        {Mode::USB, 4, 4, false}};
  for (const Case& c : cases) {
    view.mode = c.mode;
    view.settings_tab = c.tab;
    show([this](const Layout& l) {
      settings_tab_bar(view.settings_tab, view.mode == Mode::CWL || view.mode == Mode::CWU, l);
    });
    EXPECT_EQ(view.settings_tab, c.shown_tab);
    // In the order of the tab indices, so that shown_tab picks the label which must be selected.
    const char* names[] = {"DSP-RX", "Filter", "TX-Audio", "Monitor/Rec", "Display", "Keyer", "CW Macros"};
    EXPECT_TRUE(ui.find(names[c.shown_tab])->selected);
    EXPECT_EQ(shown("Keyer"), c.cw_tabs);
    EXPECT_EQ(shown("CW Macros"), c.cw_tabs);
  }
  ASSERT_TRUE(click("Filter"));
  EXPECT_EQ(view.settings_tab, 1);
}

// ---- Readout and entry ----

TEST_F(BarTest, ReadoutShowsBothVfos) {
  struct Case {
    std::uint64_t a, b;
    bool b_active;
    const char* readout;
    const char* other;
  };
  // The large readout follows the active VFO, and the smaller one names the other by its letter.
  // The megahertz part is padded to four places, which is why 7.074 MHz starts with two spaces
  // while 1296.2 MHz has none.
  const Case cases[] = {
      {7074000, 14074000, false, "  7.074.000", "B:  14.074.000"},
      {7074000, 14074000, true, " 14.074.000", "A:   7.074.000"},
      {1296200000, 0, false, "1296.200.000", "B:   0.000.000"},
  };
  for (const Case& c : cases) {
    view.frequency = c.a;
    view.vfo_b_frequency = c.b;
    view.vfo_b_active = c.b_active;
    show_readout();
    EXPECT_TRUE(shown(c.readout)) << c.readout;
    EXPECT_TRUE(shown(c.other)) << c.other;
  }
}

TEST_F(BarTest, WheelStepsToTheNextMultiple) {
  struct Case {
    std::uint64_t hz;
    std::size_t step_idx;
    float wheel;
    bool vfo_b;
    std::uint64_t after;
    bool sent = true;  // not beyond the links' range
  };
  // Step index 4 is 1 kHz. From 7 074 123 one notch up gives 7 075 000 and one down 7 074 000;
  // from an exact multiple it moves a whole step. 500 down stops at 0, and a turn of 3.5 counts as
  // one notch. One step beyond the links' limit moves the view but sends nothing.
  const Case cases[] = {
      {7074123, 4, 1, false, 7075000},
      {7074123, 4, -1, false, 7074000},
      {7074000, 4, -1, false, 7073000},
      {500, 4, -1, false, 0},
      {7074000, 4, 3.5f, false, 7075000},
      {7074000, 0, 1, true, 7074001},
      {0, 7, -1, false, 0},
      {types::kMaxLinkFrequencyHz, 0, 1, false, types::kMaxLinkFrequencyHz + 1, false},
  };
  for (const Case& c : cases) {
    view.vfo_b_active = c.vfo_b;
    (c.vfo_b ? view.vfo_b_frequency : view.frequency) = c.hz;
    view.tune_step_idx = c.step_idx;
    sink.clear();
    show_readout();
    // The readout's label is the formatted frequency itself, so it is looked up from the case's
    // value. Only the active VFO appears without a letter in front.
    ui.mouse_move(ui.find(viewmodel::format_frequency(c.hz))->center());
    ui.wheel(c.wheel);
    frame();
    EXPECT_EQ(c.vfo_b ? view.vfo_b_frequency : view.frequency, c.after) << c.hz << " " << c.wheel;
    std::vector<RadioCommand> expected;
    if (c.sent)
      expected.push_back(c.vfo_b ? RadioCommand(cmd::SetVfoBFrequency{c.after})
                                 : RadioCommand(cmd::SetRxFrequency{0, c.after}));
    EXPECT_EQ(sink.commands, expected) << c.hz;
  }
  // The next multiple of 1000 above the largest 64-bit value does not fit, so the result is the
  // highest multiple that does.
  EXPECT_EQ(wheel_tune(kMax64, 1000, true), kMax64 - kMax64 % 1000);  // saturating

  connected = false;
  view = ViewState{};
  sink.clear();
  show_readout();
  ui.mouse_move(ui.find("  7.074.000")->center());
  ui.wheel(1);
  frame();
  EXPECT_EQ(view.frequency, 7074000u);
  EXPECT_TRUE(sink.empty());
}

TEST_F(BarTest, DirectEntry) {
  struct Case {
    const char* typed;
    bool vfo_b;
    bool connected;
    std::optional<std::uint64_t> hz;  // none: the VFO stays and the field stays open
    const char* refusal = "";
  };
  // Short numbers are read as kilohertz: "21074" is 21 074 000 Hz, and spaces are ignored.
  // 4294967295 is taken as hertz and is the largest value accepted; one more is refused. A
  // malformed grouping such as "14.74.000" is refused rather than guessed at.
  const Case cases[] = {
      {"14,074.000", false, true, 14074000},
      {" 7 074 ", true, true, 7074000},
      {"14.74.000", false, true, std::nullopt, "not a frequency"},
      {"abc", false, true, std::nullopt, "not a frequency"},
      {"4294967296", false, true, std::nullopt, "above 4.29 GHz"},  // beyond every link
      {"5000000000", true, true, std::nullopt, "above 4.29 GHz"},
      {"4294967295", false, true, 4294967295},
      {"21074", false, false, 21074000},  // without a radio: view only
  };
  // Both widths are tried because the refusal text has to end inside the window in the smaller one
  // too.
  for (const float w : {1200.0f, 800.0f}) {
    width = w;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.typed) + " at " + std::to_string(int(w)));
      view = ViewState{};
      view.vfo_b_active = c.vfo_b;
      connected = c.connected;
      sink.clear();
      show_readout();
      ASSERT_TRUE(click("  7.074.000"));
      EXPECT_TRUE(view.freq_edit_active);
      frame();  // the field takes the focus
      ui.type(c.typed);
      frame();
      key_press(GLFW_KEY_ENTER);
      // The default frequency of both VFOs in a fresh view, which a refused entry must leave in
      // place.
      const std::uint64_t before = 7074000;
      const std::uint64_t active = c.vfo_b ? view.vfo_b_frequency : view.frequency;
      EXPECT_EQ(active, c.hz.value_or(before));
      std::vector<RadioCommand> expected;
      // An entry without a radio changes the view and sends nothing, so a command is expected only
      // when the text is valid and the bar is connected.
      if (c.hz && c.connected)
        expected.push_back(c.vfo_b ? RadioCommand(cmd::SetVfoBFrequency{*c.hz})
                                   : RadioCommand(cmd::SetRxFrequency{0, *c.hz}));
      EXPECT_EQ(sink.commands, expected);
      if (c.hz) {
        EXPECT_FALSE(view.freq_edit_active);
        continue;
      }
      // Refused: the field stays open, takes the focus back and says why.
      frame();
      frame();
      EXPECT_TRUE(view.freq_edit_active);
      EXPECT_EQ(view.freq_edit_error, c.refusal);
      const testing::ObservedItem* why = ui.find(c.refusal);
      ASSERT_NE(why, nullptr);
      EXPECT_LE(why->max.x, w);
      // The mended text goes through; the reason goes with the field.
      ui.type("14074");  // the refused text is selected and replaced
      frame();
      key_press(GLFW_KEY_ENTER);
      frame();
      EXPECT_FALSE(view.freq_edit_active);
      EXPECT_EQ(c.vfo_b ? view.vfo_b_frequency : view.frequency, 14074000u);
      EXPECT_TRUE(view.freq_edit_error.empty());
      EXPECT_EQ(ui.find(c.refusal), nullptr);
    }
  }
}

TEST_F(BarTest, EntryEndsOnEscapeOrLostFocus) {
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  // The text typed before leaving would be a valid 14.074 MHz, so an unchanged frequency shows
  // that it was dropped and not merely refused.
  const Case cases[] = {
      {"escape", [this] { key_press(GLFW_KEY_ESCAPE); }},
      {"click elsewhere",
       [this] {
         // A point inside the window and well below the readout. Press and release get a frame
         // each, so that the field sees the focus go.
         ui.mouse_move({600, 700});
         ui.mouse_button(0, true);
         frame();
         ui.mouse_button(0, false);
         frame();
       }},
  };
  for (const Case& c : cases) {
    view = ViewState{};
    sink.clear();
    show_readout();
    ASSERT_TRUE(click("  7.074.000"));
    frame();
    ui.type("14074");
    frame();
    c.leave();
    EXPECT_FALSE(view.freq_edit_active) << c.name;
    EXPECT_EQ(view.frequency, 7074000u) << c.name;
    EXPECT_TRUE(sink.empty()) << c.name;
  }
}

// ---- Bands ----

struct BandTest : BarTest {
  // Runs after the BarTest constructor, so transmitting stays allowed. The start is 40 m in LSB
  // with both VFOs equal and no stored band memory; in LSB the filter edges are negative, from
  // -2800 to -100.
  BandTest() {
    view.current_band_id = "40m";
    view.frequency = view.vfo_b_frequency = 7074000;
    view.mode = Mode::LSB;
    view.filter_low = -2800;
    view.filter_high = -100;
    view.tx_filter_low = -2800;
    view.tx_filter_high = -100;
  }
};

TEST_F(BandTest, FirstVisitSendsTheBandDefaults) {
  // Split, a separate VFO B and a RIT offset are all set, so that the jump has something to reset
  // in each of them.
  view.split = true;
  view.vfo_b_frequency = 7076000;
  view.rit_enabled = true;
  view.rit_offset_hz = 300;
  show_bands();
  ASSERT_TRUE(click("20m"));
  // Five commands belong to the band change and six to the mode change that follows. The order
  // matters: the radio is on the new frequency with split, RIT and XIT cleared before the mode
  // changes.
  ASSERT_EQ(sink.commands.size(), 5u + 6u);  // and the mode change LSB -> USB
  EXPECT_EQ(std::vector<RadioCommand>(sink.commands.begin(), sink.commands.begin() + 6),
            list({cmd::SetRxFrequency{0, 14074000}, cmd::ToggleSplit{false}, cmd::SetVfoBFrequency{14074000},
                  cmd::SetRit{false, 0}, cmd::SetXit{false, 0}, cmd::SetRxMode{0, Mode::USB}}));
  EXPECT_EQ(sink.commands[6], RadioCommand(cmd::SetTxMode{Mode::USB}));
  EXPECT_EQ(sink.commands[7], RadioCommand(cmd::SetRxFilterCustom{0, 150, 2850}));  // edges follow the sideband
  EXPECT_EQ(view.frequency, 14074000u);
  EXPECT_EQ(view.vfo_b_frequency, 14074000u);
  EXPECT_FALSE(view.split);
  EXPECT_FALSE(view.rit_enabled);
  EXPECT_EQ(view.rit_offset_hz, 0);
  EXPECT_EQ(view.mode, Mode::USB);
  EXPECT_EQ(view.filter_low, 150);
  EXPECT_EQ(view.tx_filter_high, 2850);
  EXPECT_EQ(view.current_band_id, "20m");
  EXPECT_EQ(view.band_frequency_mark, 14074000u);
  // The old band is stored with split still on and VFO B at 7 076 000, so the saving has to come
  // before the reset for the new band.
  EXPECT_EQ(view.band_memories_v2.at("40m"), (types::BandMemory{7074000, 7076000, true, Mode::LSB}));
  frame();
  EXPECT_TRUE(ui.find("20m")->selected);
  EXPECT_FALSE(ui.find("40m")->selected);
}

TEST_F(BandTest, ReturningRestoresTheBandsMemory) {
  // A stored memory takes precedence over the band's defaults. Its mode equals the current one, so
  // no mode or filter command follows the five for the band.
  view.band_memories_v2["20m"] = types::BandMemory{14020000, 14025000, true, Mode::LSB};
  show_bands();
  ASSERT_TRUE(click("20m"));
  EXPECT_EQ(sink.commands, list({cmd::SetRxFrequency{0, 14020000}, cmd::ToggleSplit{true},
                                 cmd::SetVfoBFrequency{14025000}, cmd::SetRit{false, 0}, cmd::SetXit{false, 0}}));
  EXPECT_EQ(view.vfo_b_frequency, 14025000u);
  EXPECT_TRUE(view.split);
  EXPECT_EQ(view.filter_low, -2800);  // same mode: the edges stay

  sink.clear();
  ASSERT_TRUE(click("20m"));  // the current band again
  // Split is already on, so it is not switched again. VFO B is sent although it has not moved,
  // because with split on it is the transmit frequency.
  EXPECT_EQ(sink.commands, list({cmd::SetRxFrequency{0, 14020000}, cmd::SetVfoBFrequency{14025000},
                                 cmd::SetRit{false, 0}, cmd::SetXit{false, 0}}));
}

// The radio's VFO B follows the one the window shows even with split off, so that SPLIT pressed
// on the new band transmits there and not on the old band's VFO B.
TEST_F(BandTest, VfoBMovedWithSplitOffReachesTheRadio) {
  struct Case {
    const char* name;
    bool split_supported;
    std::vector<RadioCommand> expected;
  };
  const Case cases[] = {
      {"split", true,
       list({cmd::SetRxFrequency{0, 7150000}, cmd::SetVfoBFrequency{7150000}, cmd::SetRit{false, 0},
             cmd::SetXit{false, 0}})},
      {"no split", false, list({cmd::SetRxFrequency{0, 7150000}, cmd::SetRit{false, 0}, cmd::SetXit{false, 0}})},
  };
  for (const Case& c : cases) {
    view.current_band_id = "20m";
    // Set again for each case, since the previous one left the view on 40 m.
    view.frequency = view.vfo_b_frequency = 14074000;
    view.split_supported = c.split_supported;
    // VFO B has to move from 14 074 000 to 7 150 000 while split stays off, so no split command is
    // expected. On a radio without split the view's VFO B moves all the same, but its command is
    // left out.
    view.band_memories_v2["40m"] = types::BandMemory{7150000, 7150000, false, Mode::LSB};
    sink.clear();
    show_bands();
    ASSERT_TRUE(click("40m")) << c.name;
    EXPECT_EQ(sink.commands, c.expected) << c.name;
    EXPECT_EQ(view.vfo_b_frequency, 7150000u) << c.name;
    EXPECT_FALSE(view.split) << c.name;
  }
}

TEST_F(BandTest, CurrentBandWithoutSplitSendsThreeCommands) {
  show_bands();
  ASSERT_TRUE(click("40m"));
  // Split is off and VFO B already stands on the target, so neither of the two is sent. RIT and
  // XIT are switched off even when they were not on.
  EXPECT_EQ(sink.commands, list({cmd::SetRxFrequency{0, 7074000}, cmd::SetRit{false, 0}, cmd::SetXit{false, 0}}));
}

TEST_F(BandTest, NoCurrentBandSavesNothing) {
  // With no current band there is no key to store the old frequency under, so the memories stay
  // empty, yet the jump itself still works.
  view.current_band_id.reset();
  show_bands();
  ASSERT_TRUE(click("20m"));
  EXPECT_TRUE(view.band_memories_v2.empty());
  EXPECT_EQ(view.current_band_id, "20m");
}

TEST_F(BandTest, UnknownBandOnlyBecomesCurrent) {
  view.frequency = 7030000;
  ViewState expected = view;
  expected.current_band_id = "11m";
  expected.band_frequency_mark = 7030000;
  // Called directly, because a band that is not in the table has no button to click. The frequency
  // stays and becomes the new mark, nothing is stored for the band left behind, and no command
  // goes out.
  change_band(view, "11m", sink);
  EXPECT_EQ(view, expected);
  EXPECT_TRUE(sink.empty());
}

TEST_F(BandTest, DisabledBandsAndDisconnectedClicks) {
  // Relies on the order of the default table, where index 2 is the 60 m band.
  view.band_table.bands[2].enabled = false;  // 60m
  view.band_memories_v2["60m"] = types::BandMemory{5357000, 5357000, false, Mode::USB};
  show_bands();
  EXPECT_FALSE(shown("60m"));
  EXPECT_TRUE(shown("80m"));
  ASSERT_TRUE(click("80m"));
  // Hiding a band must not lose its memory, so the entry is still there after a change to another
  // band.
  EXPECT_EQ(view.band_memories_v2.count("60m"), 1u);

  connected = false;
  const ViewState before = view;
  sink.clear();
  // Without a radio a band button does nothing at all, whereas a typed frequency still changes the
  // view.
  ASSERT_TRUE(click("20m"));
  EXPECT_EQ(view, before);
  EXPECT_TRUE(sink.empty());
}

TEST(ControlSnapshot, CarriesTheFixedFrequencyAndConvertedLevels) {
  struct Case {
    double vox_db;
    double vox_linear;
    std::uint8_t squelch_pct;
    bool squelch_on;
  };
  // The VOX threshold is an amplitude, 10 to the power dB/20: -40 dB gives 0.01 and -200 dB gives
  // 1e-10, while 6 dB is held at 1.0. Squelch is on for any level above zero, and 30 percent
  // becomes 0.3.
  const Case cases[] = {{-40, 0.01, 0, false}, {0, 1.0, 30, true}, {6, 1.0, 100, true}, {-200, 1e-10, 1, true}};
  for (const Case& c : cases) {
    ViewState v;
    v.frequency = 14074000;
    v.vfo_b_frequency = 14075000;
    v.vox_threshold_db = c.vox_db;
    v.squelch_pct = c.squelch_pct;
    v.agc_fixed_gain_db = 12;
    v.vox_hang_ms = 700;
    v.tx_drive = 99;
    v.reverse = true;
    v.cw_pitch = 700;  // the connect's keyer record tunes the sidetone to it
    const ControlSnapshot s = control_snapshot(v);
    EXPECT_EQ(s.keyer.sidetone_freq, 700u);
    // The receive and transmit records carry a fixed 7 074 000 whatever the view shows. The real
    // frequencies, here 14 074 000 and 14 075 000, travel in the snapshot's own fields checked
    // further down.
    EXPECT_EQ(s.rx.frequency, 7074000u);
    EXPECT_EQ(s.tx.frequency, 7074000u);
    EXPECT_FALSE(s.rx.origin || s.tx.origin);
    EXPECT_NEAR(s.tx.vox_threshold, c.vox_linear, 1e-12) << c.vox_db;
    EXPECT_EQ(s.rx.squelch_enabled, c.squelch_on);
    EXPECT_DOUBLE_EQ(s.rx.squelch_level, c.squelch_pct / 100.0);
    EXPECT_EQ(s.rx.gain_db, 12);
    EXPECT_EQ(s.tx.vox_delay_ms, 700u);
    EXPECT_EQ(s.tx.drive, 99);
    // A snapshot must not key the radio or start a tune, so these flags are off and the optional
    // originals are empty.
    EXPECT_FALSE(s.tx.ptt || s.tx.tune_enabled || s.tx.original_mode || s.tx.original_drive);
    EXPECT_EQ(s.frequency, 14074000u);
    EXPECT_EQ(s.vfo_b_frequency, 14075000u);
    EXPECT_TRUE(s.vfo_reverse);
  }
}

// ---- Mode, filter and transmit row ----

TEST_F(BarTest, ModeListFollowsTheRadio) {
  struct Case {
    Mode mode;
    bool fm_listed;
  };
  for (const Case& c : {Case{Mode::USB, false}, Case{Mode::FM, true}}) {
    view.mode = c.mode;
    // Clears just the bit for FM. The mode is still listed while it is the current one, so the
    // list can always show its selection; DRM and SPEC stay out although this line does not clear
    // their bits.
    view.supported_modes = 0xFFFF & ~(1u << types::code(Mode::FM));
    show_mode_row();
    ASSERT_TRUE(click("##mode_select"));
    EXPECT_EQ(shown("FM"), c.fm_listed);
    EXPECT_TRUE(shown("LSB"));
    EXPECT_FALSE(shown("DRM") || shown("SPEC"));
    ASSERT_TRUE(shown(types::name(c.mode)));
    EXPECT_TRUE(ui.find(types::name(c.mode))->selected);
    ASSERT_TRUE(click(types::name(c.mode)));  // closes the list, mode unchanged
  }
}

TEST_F(BarTest, ModeChangeWithoutRadioKeepsTheEdges) {
  connected = false;
  view.mode = Mode::USB;
  view.filter_low = 100;
  view.filter_high = 3000;
  show_mode_row();
  ASSERT_TRUE(choose("##mode_select", "LSB"));
  EXPECT_EQ(view.mode, Mode::LSB);
  // The edges stay positive although LSB uses negative ones: without a radio only the mode
  // changes, and no filter is recomputed.
  EXPECT_EQ(view.filter_low, 100);
  EXPECT_EQ(view.filter_high, 3000);
  EXPECT_TRUE(sink.empty());
}

TEST_F(BarTest, ModeChangeSendsTheFilterEdgeCommands) {
  view.mode = Mode::USB;
  view.filter = FilterPreset::F2;
  view.filter_low = 100;
  view.filter_high = 4500;
  show_mode_row();
  // Taken before the mode change, as the expected snapshot below is built from the old view plus
  // the fields that the change sets.
  const ViewState before = view;
  ASSERT_TRUE(choose("##mode_select", "LSB"));
  ControlSnapshot s = control_snapshot(before);
  s.rx.mode = s.tx.mode = Mode::LSB;
  // The preset moves from F2 to F5, and the edges become -3000 to -100. Receive and transmit get
  // the same mode and edges, and the two complete state records go out last, after the single
  // commands.
  s.rx.filter = FilterPreset::F5;
  s.rx.filter_low = s.tx.filter_low = -3000;
  s.rx.filter_high = s.tx.filter_high = -100;
  EXPECT_EQ(sink.commands,
            list({cmd::SetRxMode{0, Mode::LSB}, cmd::SetTxMode{Mode::LSB}, cmd::SetRxFilterCustom{0, -3000, -100},
                  cmd::SetTxFilter{-3000, -100}, cmd::ApplyRxState{0, s.rx}, cmd::ApplyTxState{s.tx}}));
  EXPECT_EQ(view.filter, FilterPreset::F5);
  EXPECT_EQ(view.filter_low, -3000);
  EXPECT_EQ(view.tx_filter_high, -100);
}

TEST_F(BarTest, PresetButtons) {
  struct Case {
    Mode mode;
    const char* label;
    FilterPreset preset;
    std::int32_t low, high;
    std::optional<cmd::SetTxFilter> tx;
  };
  // FM and DRM spread the width around the carrier, so 20k gives -10 000 to 10 000. USB starts at
  // 100, so 3.8k ends at 3900. In FM the transmit filter starts at 50 instead of the negative
  // edge, and in DRM it is not sent.
  const Case cases[] = {
      {Mode::FM, "20k", FilterPreset::F3, -10000, 10000, cmd::SetTxFilter{50, 10000}},
      {Mode::USB, "3.8k", FilterPreset::F3, 100, 3900, cmd::SetTxFilter{100, 3900}},
      {Mode::DRM, "20k", FilterPreset::F1, -10000, 10000, std::nullopt},
  };
  for (const Case& c : cases) {
    view = ViewState{};
    view.band_tx_allowed = true;
    view.mode = c.mode;
    // Values that no preset produces, so that the DRM case can show that the transmit edges were
    // left alone.
    view.tx_filter_low = 1;
    view.tx_filter_high = 2;
    sink.clear();
    show_mode_row();
    // Counted by the hidden part of the label, since the visible widths change with the mode.
    EXPECT_EQ(labels_with("##preset").size(), 6u);
    ASSERT_TRUE(click(c.label)) << c.label;
    EXPECT_EQ(view.filter, c.preset);
    EXPECT_EQ(view.filter_low, c.low);
    EXPECT_EQ(view.filter_high, c.high);
    std::vector<RadioCommand> expected{cmd::SetRxFilterPreset{0, c.preset}};
    if (c.tx) expected.push_back(*c.tx);
    EXPECT_EQ(sink.commands, expected) << c.label;
    EXPECT_EQ(view.tx_filter_low, c.tx ? c.tx->low : 1);
    frame();
    EXPECT_TRUE(ui.find(c.label)->selected);
  }
}

TEST_F(BarTest, RadioWidthButtons) {
  view.mode = Mode::USB;
  // Nine widths come from the radio but only six get a button, 500 to 3600 here. When the radio
  // names its widths for the mode, these replace the presets.
  view.radio_filter_widths = {{Mode::USB, {500, 1800, 2400, 2700, 3000, 3600, 4000, 5000, 6000}}};
  view.filter_low = 100;
  view.filter_high = 2650;  // 2550 wide: 2400 and 2700 are as near, the smaller wins
  show_mode_row();
  const std::vector<std::string> buttons = labels_with("##width");
  ASSERT_EQ(buttons.size(), 6u);
  EXPECT_EQ(buttons.front(), "500##width0");
  EXPECT_EQ(buttons.back(), "3.6k##width5");
  // The lookup accepts the visible part of a label: this button's full name also has a "##width"
  // part.
  EXPECT_TRUE(ui.find("2.4k")->selected);
  EXPECT_FALSE(ui.find("2.7k")->selected);
  EXPECT_TRUE(labels_with("##preset").empty());
  ASSERT_TRUE(click("1.8k"));
  EXPECT_EQ(sink.commands, list({cmd::SetRxFilterCustom{0, 100, 1900}, cmd::SetTxFilter{100, 1900}}));
  // A width button sets custom edges, 100 to 1900 here, so no preset may stay marked as chosen.
  EXPECT_FALSE(view.filter.has_value());

  connected = false;
  sink.clear();
  ASSERT_TRUE(click("2.4k"));  // clickable, but without a radio nothing happens
  EXPECT_TRUE(sink.empty());
  EXPECT_EQ(view.filter_high, 1900);
}

TEST(SetModeWithPassband, EdgesPerMode) {
  struct Case {
    Mode mode;
    std::int32_t width;
    std::int32_t low, high;
    std::optional<cmd::SetTxFilter> tx;
  };
  // SSB starts 100 Hz from the carrier, on the side of the mode. The digital modes centre on the
  // click-tune offset: 500 wide around 1500 gives 1250 to 1750, mirrored for DIGL. FM and SPEC are
  // symmetric; FM's transmit filter starts at 50, and SPEC sends none.
  const Case cases[] = {
      {Mode::LSB, 2400, -2500, -100, cmd::SetTxFilter{-2500, -100}},
      {Mode::USB, 2400, 100, 2500, cmd::SetTxFilter{100, 2500}},
      {Mode::DIGU, 500, 1250, 1750, cmd::SetTxFilter{1250, 1750}},
      {Mode::DIGL, 500, -1750, -1250, cmd::SetTxFilter{-1750, -1250}},
      {Mode::FM, 12000, -6000, 6000, cmd::SetTxFilter{50, 6000}},
      {Mode::SPEC, 8000, -4000, 4000, std::nullopt},
  };
  for (const Case& c : cases) {
    ViewState v;
    v.mode = c.mode;
    v.click_tune_offset = 1500;
    RecordingSink sink;
    // The mode is already set in the view. The function works out the edges for it, stores them
    // and sends the filter commands.
    set_mode_with_passband(v, c.width, sink);
    std::vector<RadioCommand> expected{cmd::SetRxFilterCustom{0, c.low, c.high}};
    if (c.tx) expected.push_back(*c.tx);
    EXPECT_EQ(sink.commands, expected) << types::name(c.mode);
    EXPECT_EQ(v.filter_low, c.low);
    EXPECT_FALSE(v.filter);
  }
}

TEST_F(BarTest, TransmitButtonOnReceiveOnlyBands) {
  struct Case {
    bool tx_allowed, ptt;
    const char* label;
    bool tx_enabled, tune_enabled, hint;
  };
  const Case cases[] = {
      {true, false, "RX", true, true, false},
      {false, false, "RX ONLY", false, false, true},
      {false, true, "TX", true, false, false},  // a keyed transmitter can always be released
  };
  for (const Case& c : cases) {
    view.band_tx_allowed = c.tx_allowed;
    view.ptt = c.ptt;
    sink.clear();
    show_mode_row();
    const testing::ObservedItem* tx = ui.find(c.label);
    ASSERT_NE(tx, nullptr) << c.label;
    EXPECT_EQ(tx->enabled, c.tx_enabled) << c.label;
    EXPECT_EQ(ui.find("TUNE")->enabled, c.tune_enabled) << c.label;
    if (c.tx_enabled) {  // greyed otherwise
      EXPECT_TRUE(filled_with(c.label, c.ptt ? theme::dark_palette().tx_red : theme::dark_palette().rx_fill));
    }
    ui.mouse_move(tx->center());
    frame();
    EXPECT_EQ(shown("This band is receive-only on this radio"), c.hint) << c.label;
    ASSERT_TRUE(click(c.label));
    // Keying goes through the sink's own PTT call and not as a radio command, so it is recorded
    // apart. A greyed button records nothing.
    EXPECT_EQ(sink.ptt, c.tx_enabled ? std::vector<bool>{!c.ptt} : std::vector<bool>{}) << c.label;
    EXPECT_TRUE(sink.commands.empty());
    view.ptt = c.ptt;
  }
  view.band_tx_allowed = true;
  view.ptt = false;
  show_mode_row();
  // TUNE, unlike the transmit button, is sent as a radio command.
  ASSERT_TRUE(click("TUNE"));
  frame();
  EXPECT_TRUE(filled_with("TUNE", theme::dark_palette().tune_fill));
  EXPECT_EQ(sink.commands, list({cmd::SetTune{true}}));
}

TEST_F(BarTest, KeyAndMacrosOnlyInCw) {
  struct Case {
    Mode mode;
    bool keyer;
    std::vector<std::string> macros_shown;
  };
  // The KEY button depends on the mode alone, the macro buttons on the keyer being enabled as
  // well. Neither shows in USB.
  const Case cases[] = {
      {Mode::CWU, true, {"M1", "M3", "M8"}},
      {Mode::CWL, true, {"M1", "M3", "M8"}},
      {Mode::CWU, false, {}},
      {Mode::USB, true, {}},
  };
  for (const Case& c : cases) {
    view.mode = c.mode;
    view.keyer_enabled = c.keyer;
    // Only macros with text get a button, and each keeps the number of its slot: slots 1, 3 and 8
    // give M1, M3 and M8.
    view.keyer_config.macros = {"CQ", "", "TU", "", "", "", "", "73"};
    show_mode_row();
    EXPECT_EQ(shown("KEY"), c.mode == Mode::CWU || c.mode == Mode::CWL);
    std::vector<std::string> macros;
    for (const auto& it : ui.items())
      if (it.label.size() == 2 && it.label[0] == 'M') macros.push_back(it.label);
    EXPECT_EQ(macros, c.macros_shown);
  }
  view.mode = Mode::CWU;
  view.keyer_enabled = true;
  sink.clear();
  show_mode_row();
  EXPECT_TRUE(filled_with("KEY", theme::dark_palette().key_up_fill));
  ASSERT_TRUE(click("KEY"));
  frame();
  EXPECT_TRUE(filled_with("KEY", theme::dark_palette().key_down_fill));
  ASSERT_TRUE(click("M3"));
  // KEY latches: one click puts the key down and it stays down. Macro numbers count from zero in
  // the command, so M3 sends 2.
  EXPECT_EQ(sink.commands, list({cmd::SetCwKey{true}, cmd::SendCwMacro{2}}));
  // The over the latched KEY keeps on the air, ended with the TX button: KEY lets go too.
  view.ptt = true;
  frame();
  sink.clear();
  ASSERT_TRUE(click("TX"));
  frame();
  EXPECT_EQ(sink.commands, list({cmd::SetCwKey{false}}));
  EXPECT_EQ(sink.ptt, std::vector<bool>{false});
  EXPECT_TRUE(filled_with("KEY", theme::dark_palette().key_up_fill));
  connected = false;
  sink.clear();
  ASSERT_TRUE(click("M1"));
  // The macro button is not greyed without a radio; the click is simply not sent.
  EXPECT_TRUE(ui.find("M1")->enabled);
  EXPECT_TRUE(sink.empty());
}

// The macro buttons stay one group: beside KEY when all of them fit there, else together on the
// next line (wrapping there only when that line is too short), never one left behind.
TEST_F(BarTest, MacroButtonsWrapAsOneGroup) {
  struct Case {
    float width;
    bool beside_key;  // all of them on KEY's line
  };
  // 1200 has room for KEY and all eight macros on one line. At 800 the group moves to the next
  // line together, and at 260 that line is itself too short and wraps.
  const Case cases[] = {{1200, true}, {800, false}, {260, false}};
  view.mode = Mode::CWU;
  view.keyer_enabled = true;
  view.keyer_config.macros = {"CQ", "TU", "599", "AGN", "QRZ", "TEST", "5NN", "73"};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.width));
    width = c.width;
    show_mode_row(is_narrow(c.width));
    const auto* key = ui.find("KEY");
    ASSERT_TRUE(key);
    std::vector<const testing::ObservedItem*> m;
    for (int i = 1; i <= 8; ++i) m.push_back(ui.find("M" + std::to_string(i)));
    ASSERT_TRUE(std::all_of(m.begin(), m.end(), [](auto* p) { return p != nullptr; }));
    if (c.beside_key) {
      for (const auto* b : m) EXPECT_EQ(b->min.y, key->min.y);
      continue;
    }
    // The top of each macro button must lie at or below KEY's bottom edge, so not even one that
    // would have fitted may stay behind.
    for (const auto* b : m) EXPECT_GE(b->min.y, key->max.y) << "a macro button stayed beside KEY";
    for (const auto* b : m) EXPECT_LE(b->max.x, c.width);
    // Each line is full before the next begins.
    for (std::size_t i = 1; i < m.size(); ++i)
      if (m[i]->min.y > m[i - 1]->min.y) EXPECT_GT(m[i - 1]->max.x + 8 + (m[i]->max.x - m[i]->min.x), c.width - 8);
  }
}

// ---- Level row ----

TEST_F(BarTest, VolumeSliderOnlyWhileConnected) {
  for (bool on : {false, true}) {
    connected = on;
    view.volume = 0.5;
    sink.clear();
    show([this](const Layout& l) { rx_level_row(view, l, sink, connected, false); });
    // The repeated 0.2 leaves the pointer where it was and must send nothing, so the press and
    // three real moves make four commands.
    drag_slider("##volume", {0.1f, 0.2f, 0.2f, 0.9f});
    if (!on) {
      EXPECT_EQ(view.volume, 0.5);
      EXPECT_TRUE(sink.empty());
      continue;
    }
    ASSERT_EQ(sink.commands.size(), 4u);  // the press, then one per moving frame
    // The last command has to carry the value the view ended with, so that radio and slider agree
    // after the drag.
    EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetVolume{view.volume}));
    EXPECT_GT(view.volume, 0.8);
  }
}

TEST_F(BarTest, AttenuatorOnlyForRadiosWithOne) {
  struct Case {
    bool narrow, has_attenuator;
  };
  for (const Case& c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    view.attenuator_supported = c.has_attenuator;
    // 650 and 1200 lie on either side of the narrow limit, and the control bar picks its layout
    // from the width itself. The attenuator has to follow the radio in both layouts.
    width = c.narrow ? 650 : 1200;
    show([this](const Layout& l) { control_bar(view, l.fonts, sink, connected); });
    EXPECT_EQ(shown("Atten:"), c.has_attenuator) << c.narrow;
    EXPECT_EQ(shown("##attenuator"), c.has_attenuator) << c.narrow;
    EXPECT_TRUE(shown("##tune_step"));
    EXPECT_TRUE(shown("Vol:"));
  }
  view.attenuator_supported = true;
  view.rx_attenuation = 0;
  show([this](const Layout& l) { control_bar(view, l.fonts, sink, connected); });
  drag_slider("##attenuator", {1.0f});
  // The right end of the slider is the largest attenuation, 31, sent as a whole number.
  EXPECT_EQ(view.rx_attenuation, 31);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetRxAttenuation{31}));
}

TEST_F(BarTest, PttSwapsTheLevelRows) {
  show([this](const Layout& l) { control_bar(view, l.fonts, sink, connected); });
  EXPECT_TRUE(shown("Vol:"));
  EXPECT_FALSE(shown("Mic:"));
  // "RX" is the transmit button while receiving; clicking it keys the transmitter, and the frame
  // after that draws the transmit levels in place of the receive ones.
  ASSERT_TRUE(click("RX"));
  frame();
  EXPECT_TRUE(view.ptt);
  EXPECT_FALSE(shown("Vol:"));
  for (const char* label : {"Drive:", "Mic:", "AUTO", "##tune_step_tx", "Swipe: Fast · step"})
    EXPECT_TRUE(shown(label)) << label;
  ASSERT_TRUE(choose("##tune_step_tx", "10 kHz"));
  // The two rows have step lists with different ids but share one index, so a step chosen while
  // transmitting still applies on receive. 10 kHz is index 5 and 100 Hz is index 2.
  EXPECT_EQ(view.tune_step_idx, 5u);
  ASSERT_TRUE(click("TX"));
  frame();
  EXPECT_TRUE(shown("##tune_step"));
  ASSERT_TRUE(choose("##tune_step", "100 Hz"));
  EXPECT_EQ(view.tune_step_idx, 2u);
  EXPECT_EQ(sink.ptt, (std::vector<bool>{true, false}));
  EXPECT_TRUE(sink.commands.empty());  // choosing a step sends nothing
}

TEST_F(BarTest, AutoGainAndSwipeWithoutRadio) {
  for (bool on : {false, true}) {
    connected = on;
    view.ptt = true;
    view.mic_auto_gain = false;
    sink.clear();
    show([this](const Layout& l) { tx_level_row(view, l, sink, connected); });
    ASSERT_TRUE(click("AUTO"));
    // The switch changes in the view with or without a radio; only the command depends on the
    // connection.
    EXPECT_TRUE(view.mic_auto_gain);
    EXPECT_EQ(sink.commands, on ? list({cmd::SetMicAutoGain{true}}) : list({}));
  }
  connected = false;
  sink.clear();
  show([this](const Layout& l) { rx_level_row(view, l, sink, connected, false); });
  EXPECT_TRUE(filled_with("Swipe: Fast · step", theme::dark_palette().swipe_fast_fill));
  ASSERT_TRUE(click("Swipe: Fast · step"));
  // The label names the current setting, so it changes with the click and the button has to be
  // found by its new text from here on.
  frame();
  EXPECT_TRUE(view.swipe_slow);
  EXPECT_TRUE(shown("Swipe: Slow · 1 Hz"));
  EXPECT_TRUE(filled_with("Swipe: Slow · 1 Hz", theme::dark_palette().swipe_slow_fill));
  EXPECT_TRUE(sink.empty());
}

TEST_F(BarTest, NarrowLayoutPutsTheReadoutOnItsOwnRow) {
  for (float w : {650.0f, 1200.0f}) {
    width = w;
    show([this](const Layout& l) { control_bar(view, l.fonts, sink, connected); });
    const auto* readout = ui.find("  7.074.000");
    const auto* mode = ui.find("##mode_select");
    ASSERT_TRUE(readout && mode);
    // The readout has a row to itself when its bottom edge is not below the top of the mode list;
    // side by side, the two overlap in height.
    const bool own_row = readout->max.y <= mode->min.y;
    EXPECT_EQ(own_row, w < kNarrowBelowWidth) << w;
    // The narrow layout also shortens the volume slider, from 100 to 80.
    EXPECT_EQ(ui.find("##volume")->max.x - ui.find("##volume")->min.x, w < kNarrowBelowWidth ? 80.0f : 100.0f);
  }
}

// ---- Theme ----

TEST(Theme, PaletteIsPublishedPerContext) {
  ImGuiContext* ctx = ImGui::CreateContext();
  EXPECT_EQ(&theme::theme_palette(ctx), &theme::dark_palette());
  theme::apply_theme(ctx, types::UiTheme::Light, theme::DesktopTheme::Unknown);
  EXPECT_EQ(&theme::theme_palette(ctx), &theme::light_palette());
  // System follows the desktop, and when the desktop's theme is unknown the dark palette is used.
  // Light is applied just before this, so the change back is a real one.
  theme::apply_theme(ctx, types::UiTheme::System, theme::DesktopTheme::Unknown);
  EXPECT_EQ(&theme::theme_palette(ctx), &theme::dark_palette());
  theme::apply_theme(ctx, types::UiTheme::Light, theme::DesktopTheme::Unknown);
  ImGui::DestroyContext(ctx);
  // The new context can be given the address of the destroyed one, so a palette still remembered
  // for that address would show here as light.
  ImGuiContext* next = ImGui::CreateContext();
  EXPECT_EQ(&theme::theme_palette(next), &theme::dark_palette());  // nothing left from the old one
  ImGui::DestroyContext(next);
}

}  // namespace
}  // namespace tamrix::ui::controls
