/*
 * Checks the status row at three levels: the pure functions that turn radio state into pill texts,
 * grades and dot colours, the whole row drawn in headless frames, and the popups drawn alone. The
 * drawn tests share one pattern: change the state, run a frame, find an item by its label, click
 * it, then read both the changed state and the commands caught by the recording sink. Items found
 * come from the latest frame, so a state change needs a new frame before it can be looked up. Time
 * and window focus are plain inputs, which keeps animation and repaint checks independent of the
 * real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui_internal.h>

#include "headless_ui.hpp"
#include "recording_sink.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/overlay_hud.hpp"
#include "tamrix/ui/theme.hpp"

namespace tamrix::ui::hud {
namespace {

using testing::HeadlessUi;
using types::RadioCommand;
namespace cmd = types::cmd;
using std::chrono::milliseconds;

using testing::RecordingSink;

// The first number of a leg is its age class: 0 reads OK, 1 slow / quiet, and 2 as well as the
// larger 7 read down.
TEST(LinkTooltip, OneLinePerLegInOrder) {
  HeadlessUi ui;
  std::vector<LinkLeg> legs{{0, "client \u2194 proxy"}, {1, "proxy \u2194 radio"}, {2, "x"}, {7, "y"}};
  std::vector<std::string> drawn;
  auto draw = [&] {
    ImGui::Begin("t");
    link_status_tooltip(legs);
    ImGui::End();
  };
  ui.frame(draw);
  for (const auto& it : ui.items()) drawn.push_back(it.label);
  EXPECT_EQ(drawn, (std::vector<std::string>{"client \u2194 proxy: OK", "proxy \u2194 radio: slow / quiet", "x: down",
                                             "y: down"}));
  // With no legs the tooltip draws nothing at all, not even a heading.
  legs.clear();
  ui.frame(draw);
  EXPECT_TRUE(ui.items().empty());
}

const ThemePalette& dark() { return theme::dark_palette(); }

std::vector<std::string> texts(const std::vector<PillSpec>& pills) {
  std::vector<std::string> out;
  for (const PillSpec& p : pills) out.push_back(p.text);
  return out;
}

// Compares the whole text and returns the first match, or null when the row has no such pill,
// which is how the tests prove that a pill is hidden.
const PillSpec* pill_named(const std::vector<PillSpec>& pills, std::string_view text) {
  for (const PillSpec& p : pills) {
    if (p.text == text) return &p;
  }
  return nullptr;
}

// The row's inputs over a live state, without drawing.
struct RowData {
  viewmodel::ViewState view;
  RecordingSink sink;
  std::optional<Clock::time_point> anim;
  HudInputs inputs() { return hud_inputs(view, sink, dark(), anim); }
};

TEST(HudPills, NoiseReductionPillIsGreyOnlyWhenOff) {
  RowData d;
  const struct {
    NrMode mode;
    const char* text;
  } cases[] = {{NrMode::Off, "NR·Off"}, {NrMode::Nr1, "NR1"},        {NrMode::Nr2, "NR·R"},
               {NrMode::Nr3, "NR·H"},   {NrMode::Nr4, "NR·D"},       {NrMode::Nr5, "NR·D-S"},
               {NrMode::Nr6, "NR·SSB"}, {NrMode::MultibandExpander, "NR·MB"}, {NrMode::OmLsa, "NR"}};
  for (const auto& c : cases) {
    d.view.nr_mode = c.mode;
    const auto pills = hud_pills(d.inputs());
    // The noise reduction pill is second in the row, right after "NB", and the checks below index
    // it directly.
    ASSERT_GE(pills.size(), 2u);
    EXPECT_EQ(pills[1].text, c.text);
    EXPECT_EQ(pills[1].state, c.mode == NrMode::Off ? PillState::Neutral : PillState::Ok) << c.text;
    EXPECT_EQ(pills[1].tooltip, nr_pill_face(c.mode).tooltip);
  }
  EXPECT_EQ(nr_pill_face(NrMode::OmLsa).tooltip, "Model-based NR (not selectable in this build)");
}

// Five pills are there in the first, plain state. The others appear only when their condition
// holds, and they slot in between "AGC" and "CPU" or, for the latency, after it.
TEST(HudPills, OrderConditionsAndStates) {
  RowData d;
  d.view.mode = types::Mode::USB;
  d.view.agc_mode = types::AgcMode::Slow;
  EXPECT_EQ(texts(hud_pills(d.inputs())), (std::vector<std::string>{"NB", "NR·Off", "ANF", "AGC·Slw", "CPU 0%"}));

  d.view.mode = types::Mode::CWL;
  d.view.nb_enabled = true;
  d.view.split = d.view.rit_enabled = d.view.xit_enabled = true;
  // The speed pill stays visible with the keyer off and only turns neutral. The CW mode decides
  // whether it shows, the keyer whether it is green.
  d.view.keyer_enabled = false;
  d.view.keyer_config.speed_wpm = 22;
  d.view.cw_pitch = 650;
  d.view.agc_mode = types::AgcMode::Fixed;
  HudInputs in = d.inputs();
  in.codec_label = "PCM 16 · 48 kHz · 770 kbps";
  in.latency_ms = 120;
  const auto pills = hud_pills(in);
  EXPECT_EQ(texts(pills), (std::vector<std::string>{"NB", "NR·Off", "ANF", "AGC·Fix", "Split", "RIT", "XIT", "650 Hz",
                                                    "22 WPM", "PCM 16 · 48 kHz · 770 kbps", "CPU 0%", "120 ms"}));
  EXPECT_EQ(pill_named(pills, "NB")->state, PillState::Ok);
  EXPECT_EQ(pill_named(pills, "ANF")->state, PillState::Neutral);
  EXPECT_EQ(pill_named(pills, "AGC·Fix")->state, PillState::Warn);
  EXPECT_EQ(pill_named(pills, "650 Hz")->state, PillState::Accent);
  EXPECT_EQ(pill_named(pills, "22 WPM")->state, PillState::Neutral);
  EXPECT_EQ(pill_named(pills, "PCM 16 · 48 kHz · 770 kbps")->state, PillState::Neutral);
  EXPECT_EQ(pill_named(pills, "120 ms")->state, PillState::Warn);

  // An empty codec label hides its pill; the AGC texts follow the mode.
  in.codec_label = "";
  EXPECT_EQ(pill_named(hud_pills(in), ""), nullptr);
  // The cast below needs the AgcMode values 0 to 4 to run in the order of this array.
  const char* agc[] = {"AGC·Fix", "AGC·Lng", "AGC·Slw", "AGC·Med", "AGC·Fst"};
  for (int m = 0; m < 5; ++m) EXPECT_EQ(agc_pill_text(static_cast<AgcMode>(m)), agc[m]);
}

TEST(HudPills, CwPillsOnlyInCwModes) {
  RowData d;
  // Walks the enum by number, so it covers the modes only while WFM is the last value and there
  // are no gaps. "600 Hz" and "18 WPM" are the texts a fresh view gives.
  for (int m = 0; m <= static_cast<int>(types::Mode::WFM); ++m) {
    d.view.mode = static_cast<types::Mode>(m);
    const bool cw = d.view.mode == types::Mode::CWL || d.view.mode == types::Mode::CWU;
    const auto pills = hud_pills(d.inputs());
    EXPECT_EQ(pill_named(pills, "600 Hz") != nullptr, cw) << m;
    const PillSpec* wpm = pill_named(pills, "18 WPM");
    EXPECT_EQ(wpm != nullptr, cw) << m;
    if (wpm) {
      EXPECT_EQ(wpm->state, PillState::Ok);  // keyer on by default
    }
  }
}

// The percentage rounds halves away from zero: 0.125 is 12.5 and gives 13, −0.125 gives −13. The
// grade comes from the load itself and not from the rounded number, so 0.7001 still reads 70 but
// already warns. The limits 0.7 and 0.9 belong to the lower grade. NaN counts as no load, and 1e30
// stops at the largest 32-bit value instead of overflowing the conversion.
TEST(HudPills, LoadPercentAndGrades) {
  const struct {
    float load;
    std::int32_t percent;
    PillState state;
  } cases[] = {
      {0.0f, 0, PillState::Info},    {0.7f, 70, PillState::Info},   {0.7001f, 70, PillState::Warn},
      {0.9f, 90, PillState::Warn},   {0.95f, 95, PillState::Alert}, {0.125f, 13, PillState::Info},
      {-0.125f, -13, PillState::Info}, {std::nanf(""), 0, PillState::Info},
      {1e30f, std::numeric_limits<std::int32_t>::max(), PillState::Alert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_percent(c.load), c.percent) << c.load;
    EXPECT_EQ(load_grade(c.load).state, c.state) << c.load;
  }
  RowData d;
  HudInputs in = d.inputs();
  in.dsp_load = 0.95f;
  const PillSpec* cpu = pill_named(hud_pills(in), "CPU 95%");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->state, PillState::Alert);
  EXPECT_EQ(cpu->tooltip, "DSP overloaded — audio may glitch");
}

// Unlike the load limits, 80 and 200 ms already belong to the higher grade: 79 is Info and 80
// Warn, 199 is Warn and 200 Alert.
TEST(HudPills, LatencyGradesAndHiddenAtZero) {
  RowData d;
  HudInputs in = d.inputs();
  const struct {
    std::uint32_t ms;
    PillState state;
  } cases[] = {{1, PillState::Info}, {79, PillState::Info}, {80, PillState::Warn}, {199, PillState::Warn},
               {200, PillState::Alert}};
  for (const auto& c : cases) {
    in.latency_ms = c.ms;
    const PillSpec* p = pill_named(hud_pills(in), std::to_string(c.ms) + " ms");
    ASSERT_NE(p, nullptr) << c.ms;
    EXPECT_EQ(p->state, c.state) << c.ms;
  }
  // A latency of zero and an unset one both drop the pill, which leaves the CPU pill last in the
  // row.
  in.latency_ms = 0;
  EXPECT_EQ(hud_pills(in).back().text, "CPU 0%");
  in.latency_ms.reset();
  EXPECT_EQ(hud_pills(in).back().text, "CPU 0%");
}

// The values fit a sine of period 1.6 s around 0.5: its peak at a quarter, 0.4 s, and its low at
// three quarters, 1.2 s. Carried on to −3.0 s, that sine would give about 0.85, so the expected
// 0.5 shows that negative time counts as zero.
TEST(LinkDots, PulseAndAlpha) {
  EXPECT_DOUBLE_EQ(link_pulse(0.0), 0.5);
  EXPECT_NEAR(link_pulse(0.4), 1.0, 1e-12);
  EXPECT_NEAR(link_pulse(1.2), 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(link_pulse(-3.0), 0.5);
  EXPECT_EQ(link_dot_color(dark(), LinkHealth::Ok, 1.0).a, 255);
  EXPECT_EQ(link_dot_color(dark(), LinkHealth::Ok, 0.0).a, 140);        // 0.55 · 255 truncated
  EXPECT_EQ(link_dot_color(dark(), LinkHealth::SlowQuiet, 0.0).a, 114);  // 0.45 · 255
  for (double p : {0.0, 0.3, 1.0}) EXPECT_EQ(link_dot_color(dark(), LinkHealth::Down, p).a, 140);  // no pulse
  const theme::Color ok = link_dot_color(dark(), LinkHealth::Ok, 0.5);
  // With alpha set back to 255 the colour equals the palette's, so the pulse changes the alpha and
  // leaves the hue alone.
  EXPECT_EQ((theme::Color{ok.r, ok.g, ok.b, 255}), dark().link_ok);
  EXPECT_EQ(link_health_text(LinkHealth::SlowQuiet), "slow / quiet");
  EXPECT_EQ(link_health_of_age_class(0), LinkHealth::Ok);
  EXPECT_EQ(link_health_of_age_class(1), LinkHealth::SlowQuiet);
  EXPECT_EQ(link_health_of_age_class(2), LinkHealth::Down);
}

// ---- Headless frames of the row ----

struct RowTest : ::testing::Test {
  HeadlessUi ui;
  RowData d;
  std::array<std::optional<LinkHealth>, 2> links{LinkHealth::Ok, std::nullopt};
  std::optional<std::string_view> codec;
  bool focused = false;
  std::vector<Clock::duration> repaints;
  // Moved by hand only. A test that needs time to pass adds to it before the next frame.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1200, 40});
    ImGui::Begin("status", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    HudInputs in = d.inputs();
    in.fonts = &ui.fonts();
    in.links = links;
    in.codec_label = codec;
    in.now = now;
    in.window_focused = focused;
    // Repaint requests are collected here and not acted on, so a test can check both that one was
    // made and its delay.
    in.repaint_after = [this](Clock::duration delay) { repaints.push_back(delay); };
    overlay_hud(in);
    ImGui::End();
  };

  // The members are initialised before this body runs, so `draw` is ready. Frames have already
  // been drawn when a test starts, which is why the animation start is set by then.
  RowTest() { ui.layout(draw); }
  bool shows(std::string_view label) const { return ui.find(label) != nullptr; }
  // Press and release each get a frame of their own: ImGui reacts to the change from up to down,
  // and a key left down would not count as a new press the next time.
  void press_escape() {
    ui.key(GLFW_KEY_ESCAPE, true);
    ui.frame(draw);
    ui.key(GLFW_KEY_ESCAPE, false);
    ui.frame(draw);
  }
  // Opens a pill's popup and lets its area take its size.
  void open(std::string_view pill) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(ui.click(pill, draw));
    ui.frame(draw);
  }
};

// Titles show which popup is open, "Fix" being a button inside the AGC one. Going from NB to AGC
// and back checks that opening either popup closes the other, whichever of the two pills comes
// first in the row.
TEST_F(RowTest, PopupsToggleOnePopupAtATimeAndEscapeCloses) {
  EXPECT_FALSE(shows("Noise Blanker"));
  open("NB");
  EXPECT_TRUE(shows("Noise Blanker"));
  ASSERT_TRUE(ui.click("NB", draw));
  EXPECT_FALSE(shows("Noise Blanker"));

  open("NB");
  open("AGC·Med");
  EXPECT_TRUE(shows("AGC"));
  EXPECT_FALSE(shows("Noise Blanker"));
  open("NB");  // and back the other way
  EXPECT_TRUE(shows("Noise Blanker"));
  EXPECT_FALSE(shows("Fix"));

  press_escape();
  EXPECT_FALSE(shows("Noise Blanker"));
  open("NR·Off");
  EXPECT_TRUE(shows("Noise Reduction"));
  press_escape();
  EXPECT_FALSE(shows("Noise Reduction"));
  // Opening and closing popups is purely local: the radio is told nothing.
  EXPECT_TRUE(d.sink.commands.empty());
}

TEST_F(RowTest, ClickInsideKeepsThePopupOpenAndClickOutsideClosesIt) {
  open("NB");
  ASSERT_TRUE(ui.click("Noise Blanker", draw));  // its title, inside the area
  EXPECT_TRUE(shows("Noise Blanker"));
  ASSERT_TRUE(ui.click("Threshold:", draw));
  EXPECT_TRUE(shows("Noise Blanker"));

  ui.mouse_move({600, 300});  // nothing there
  ui.mouse_button(0, true);
  ui.frame(draw);
  ui.mouse_button(0, false);
  ui.frame(draw);
  // One more frame after the release, so the items looked up below come from a frame drawn once
  // the close has taken effect.
  ui.frame(draw);
  EXPECT_FALSE(shows("Noise Blanker"));
}

// The list of a drop-down reaches beyond the popup that holds it, so a click on a low entry falls
// outside the popup's own area. Such a click has to count as inside, or choosing a mode would
// close the popup under the operator.
TEST_F(RowTest, ChoosingFromTheDropDownKeepsItsPopupOpen) {
  open("NR·Off");
  ASSERT_TRUE(ui.click("##nr_mode_pop", draw));
  ui.frame(draw);
  // The last entry lies below the popup's own area.
  ASSERT_NE(ui.find("OM-LSA"), nullptr);
  // Makes sure that the click really lands outside, by a margin of 20 pixels. If the list fitted
  // inside the popup, the test would pass without testing anything.
  ASSERT_GT(ui.find("OM-LSA")->min.y, ui.find("##nr_reduction")->max.y + 20);
  ASSERT_TRUE(ui.click("OM-LSA", draw));
  ui.frame(draw);
  EXPECT_EQ(d.view.nr_mode, NrMode::OmLsa);
  EXPECT_TRUE(shows("Noise Reduction"));
  // The pill has taken the short text of the chosen mode.
  EXPECT_TRUE(shows("NR"));
}

// The popup's left edge follows the pill; the 30 pixels leave room for the padding between that
// edge and the title.
TEST_F(RowTest, PopupSitsBelowItsPill) {
  open("NB");
  const auto* pill = ui.find("NB");
  const auto* title = ui.find("Noise Blanker");
  ASSERT_NE(pill, nullptr);
  ASSERT_NE(title, nullptr);
  EXPECT_GE(title->min.y, pill->max.y);
  EXPECT_GE(title->min.x, pill->min.x);
  EXPECT_LT(title->min.x, pill->min.x + 30);
}

// Two clicks, on and off again. Each command carries the state after its own click, and the view
// changes at once without waiting for an answer from the radio.
TEST_F(RowTest, AnfPillTogglesAndSends) {
  ASSERT_TRUE(ui.click("ANF", draw));
  ASSERT_TRUE(ui.click("ANF", draw));
  ASSERT_EQ(d.sink.commands.size(), 2u);
  EXPECT_EQ(d.sink.commands[0], RadioCommand(cmd::SetAnfEnabled{0, true}));
  EXPECT_EQ(d.sink.commands[1], RadioCommand(cmd::SetAnfEnabled{0, false}));
  EXPECT_FALSE(d.view.anf_enabled);
}

TEST_F(RowTest, AgcFixSendsOnceAndThePillFollows) {
  open("AGC·Med");
  ASSERT_TRUE(ui.click("Fix", draw));
  // A further frame with the button now selected: had the popup sent its state on each frame,
  // there would be a second command.
  ui.frame(draw);
  ASSERT_EQ(d.sink.commands.size(), 1u);
  EXPECT_EQ(d.sink.commands[0], RadioCommand(cmd::SetAgc{0, AgcMode::Fixed}));
  EXPECT_TRUE(shows("AGC·Fix"));
  EXPECT_EQ(pill_named(hud_pills(d.inputs()), "AGC·Fix")->state, PillState::Warn);
}

// The radio retunes its sidetone to the keyer record's pitch: the speed buttons of the pill's
// popup send the CW pitch the operator set there.
TEST_F(RowTest, KeyerPopupSendsTheCwPitchForTheSidetone) {
  d.view.mode = types::Mode::CWU;
  d.view.cw_pitch = 700;
  // The speed pill exists only in a CW mode and the fixture's first layout ran before the mode was
  // set, so the row has to be laid out again before the pill can be clicked.
  ui.layout(draw);
  open("18 WPM");
  ASSERT_TRUE(ui.click("+1", draw));
  ASSERT_EQ(d.sink.commands.size(), 1u);
  const auto* sent = d.sink.commands[0].get_if<cmd::SetKeyerConfig>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->value.speed_wpm, 19);
  EXPECT_EQ(sent->value.sidetone_freq, 700u);
}

// One known leg is labelled "client ↔ radio"; once the second is known the labels become "client ↔
// proxy" and "proxy ↔ radio". The animation start is stamped on the first frame and then left
// alone, as a new stamp on each frame would hold the pulse at its start. Repaints are asked for
// only in a focused window with at least one dot.
TEST_F(RowTest, LinkDotsLabelsAnimationStartAndRepaint) {
  EXPECT_TRUE(shows("client ↔ radio: OK"));
  ASSERT_TRUE(d.anim.has_value());
  EXPECT_EQ(*d.anim, now);
  EXPECT_TRUE(repaints.empty());  // not focused

  links = {LinkHealth::Ok, LinkHealth::SlowQuiet};
  focused = true;
  now += std::chrono::seconds(1);
  ui.frame(draw);
  EXPECT_FALSE(shows("client ↔ radio: OK"));
  EXPECT_TRUE(shows("client ↔ proxy: OK"));
  EXPECT_TRUE(shows("proxy ↔ radio: slow / quiet"));
  EXPECT_EQ(*d.anim, now - std::chrono::seconds(1));  // kept from the first frame
  ASSERT_FALSE(repaints.empty());
  EXPECT_EQ(repaints.back(), milliseconds(100));

  links = {std::nullopt, std::nullopt};
  // Emptied first, so that requests from the focused frame before are not taken for new ones.
  repaints.clear();
  ui.frame(draw);
  EXPECT_FALSE(shows("client ↔ proxy: OK"));
  EXPECT_TRUE(repaints.empty());
}

// The codec label comes from outside the row. Passed as a printf format, "%s" would read arguments
// that are not there and "%n" would write through one, so it has to reach the screen unchanged.
TEST_F(RowTest, OutsideTextIsNeverAFormat) {
  codec = "%s%n%s %d";
  ui.frame(draw);
  EXPECT_TRUE(shows("%s%n%s %d"));
}

// ---- Popups on their own ----

struct PopupTest : ::testing::Test {
  HeadlessUi ui;
  viewmodel::ViewState view;
  RecordingSink sink;
  std::function<void(const PopupFrame&)> body;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    // Auto-resize lets the window follow its contents, which the width test measures.
    ImGui::Begin("popup", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_AlwaysAutoResize);
    body(PopupFrame{sink, dark(), &ui.fonts(), 0.0f});
    ImGui::End();
  };
  void show(std::function<void(const PopupFrame&)> f) {
    body = std::move(f);
    ui.layout(draw);
  }
  void show_pitch() {
    // The view is read on every frame through `this`, so a test can change the pitch later without
    // another call to show().
    show([this](const PopupFrame& f) { cw_pitch_popup(view.cw_pitch, f); });
  }
  void show_keyer() {
    show([this](const PopupFrame& f) { cw_keyer_popup(view.keyer_enabled, view.keyer_config, f); });
  }
  void show_nr() {
    show([this](const PopupFrame& f) {
      nr_mode_popup(view, f);
    });
  }
};

// The step is limited to 200 to 1200 Hz: 220 − 50 would be 170 and stops at 200, 1180 + 50 stops
// at 1200. At a limit the click still sends the unchanged value. From 1500, "+50" must stay at
// 1500, where a plain clamp would jump down to 1200, while "−50" gives 1450; from 150 it is the
// reverse, with "+50" reaching 200.
TEST_F(PopupTest, PitchButtonsStopAtTheLimitsAndStillSend) {
  const struct {
    std::uint32_t from;
    const char* button;
    std::uint32_t to;
  } cases[] = {{220, "−50", 200}, {1180, "+50", 1200}, {200, "−50", 200}, {1200, "+50", 1200}, {600, "+50", 650},
               // outside the popup's range, from the settings window: never a step the wrong way
               {1500, "+50", 1500}, {1500, "−50", 1450}, {150, "−50", 150}, {150, "+50", 200}};
  show_pitch();
  for (const auto& c : cases) {
    view.cw_pitch = c.from;
    sink.commands.clear();
    ui.frame(draw);
    // The minus in the labels is the sign U+2212 and not a hyphen. Items are found by their label,
    // so the tests have to spell it the same way.
    ASSERT_TRUE(ui.click(c.button, draw));
    EXPECT_EQ(view.cw_pitch, c.to) << c.from << c.button;
    ASSERT_EQ(sink.commands.size(), 1u);
    EXPECT_EQ(sink.commands[0], RadioCommand(cmd::SetCwPitch{c.to}));
  }
  EXPECT_NE(ui.find("Common: 500 / 600 / 700 / 800 Hz"), nullptr);
}

// The command carries the whole keyer record, not just the speed. The popup's buttons stop at 5
// and 50 WPM, and a click at a limit still sends.
TEST_F(PopupTest, KeyerSpeedButtonsSendTheWholeConfig) {
  show_keyer();
  view.keyer_config.speed_wpm = 50;
  ASSERT_TRUE(ui.click("+1", draw));
  ASSERT_EQ(sink.commands.size(), 1u);
  EXPECT_EQ(sink.commands[0], RadioCommand(cmd::SetKeyerConfig{view.keyer_config}));
  EXPECT_EQ(view.keyer_config.speed_wpm, 50);

  view.keyer_config.speed_wpm = 5;
  // A field the popup does not show: it has to survive the speed click, or the radio would lose
  // the operator's call.
  view.keyer_config.my_call = "N0CALL";
  sink.commands.clear();
  ASSERT_TRUE(ui.click("−1", draw));
  EXPECT_EQ(view.keyer_config.speed_wpm, 5);
  ASSERT_EQ(sink.commands.size(), 1u);
  const auto* sent = sink.commands[0].get_if<cmd::SetKeyerConfig>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->value.my_call, "N0CALL");

  // 55 WPM, set in the Keyer tab (up to 60): "+1" does not take it down to 50.
  view.keyer_config.speed_wpm = 55;
  sink.commands.clear();
  ASSERT_TRUE(ui.click("+1", draw));
  EXPECT_EQ(view.keyer_config.speed_wpm, 55);
  ASSERT_TRUE(ui.click("−1", draw));
  EXPECT_EQ(view.keyer_config.speed_wpm, 54);

  sink.commands.clear();
  // The keyer is on in a fresh view, so the first click turns it off. This sends its own small
  // command and not the configuration.
  ASSERT_TRUE(ui.click("Enable keyer", draw));
  EXPECT_FALSE(view.keyer_enabled);
  ASSERT_EQ(sink.commands.size(), 1u);
  EXPECT_EQ(sink.commands[0], RadioCommand(cmd::SetKeyerEnabled{false}));
}

// "Release:" stands for the three rows that only the multiband expander has. They come and go with
// the mode, and choosing the entry that is already selected sends nothing.
TEST_F(PopupTest, NoiseReductionListSendsOnlyAChangeAndShowsExpanderRowsAtOnce) {
  show_nr();
  EXPECT_EQ(ui.find("Release:"), nullptr);
  ASSERT_TRUE(ui.click("##nr_mode_pop", draw));
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Off", draw));  // the entry already selected
  EXPECT_TRUE(sink.commands.empty());

  ASSERT_TRUE(ui.click("##nr_mode_pop", draw));
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Multiband expander", draw));
  EXPECT_EQ(view.nr_mode, NrMode::MultibandExpander);
  ASSERT_EQ(sink.commands.size(), 1u);
  EXPECT_EQ(sink.commands[0], RadioCommand(cmd::SetNrMode{0, NrMode::MultibandExpander}));
  // The frame that took the choice already has the three rows.
  EXPECT_NE(ui.find("Release:"), nullptr);
  EXPECT_NE(ui.find("Threshold Δ:"), nullptr);
  EXPECT_NE(ui.find("Knee W:"), nullptr);

  ASSERT_TRUE(ui.click("##nr_mode_pop", draw));
  ui.frame(draw);
  ASSERT_TRUE(ui.click("NR2", draw));
  // Leaving the expander takes its rows away just as promptly, in the frame that took the click.
  EXPECT_EQ(ui.find("Release:"), nullptr);
  EXPECT_EQ(sink.commands.back(), RadioCommand(cmd::SetNrMode{0, NrMode::Nr2}));
}

// Five frames of hovering must neither send nor touch the value. The exact 0.3 also shows that the
// slider does not write a rounded value back while it is merely drawn.
TEST_F(PopupTest, SliderSendsOnlyWhenMoved) {
  show([this](const PopupFrame& f) { nb_popup(view, f); });
  const auto* slider = ui.find("##nb_threshold");
  ASSERT_NE(slider, nullptr);
  ui.mouse_move(slider->center());
  for (int i = 0; i < 5; ++i) ui.frame(draw);
  EXPECT_TRUE(sink.commands.empty());
  EXPECT_DOUBLE_EQ(view.nb_threshold, 0.3);

  // A click at the far right moves it to the top of the range.
  ui.mouse_move({slider->max.x - 1, slider->center().y});
  ui.mouse_button(0, true);
  ui.frame(draw);
  ui.mouse_button(0, false);
  ui.frame(draw);
  ASSERT_EQ(sink.commands.size(), 1u);
  EXPECT_GT(view.nb_threshold, 0.9);
  // Compared with the view's value after the click, so what was sent and what is shown cannot
  // differ.
  EXPECT_EQ(sink.commands[0], RadioCommand(cmd::SetNbThreshold{0, view.nb_threshold}));
}

// ContentSize leaves out the window's padding, so the minimum is measured on the contents
// themselves. A caller may ask for more: with min_width at 300 the pitch popup widens to that.
TEST_F(PopupTest, EveryPopupIsAtLeast220Wide) {
  show([this](const PopupFrame& f) { agc_popup(view, f); });
  EXPECT_GE(ImGui::FindWindowByName("popup")->ContentSize.x, kPopupMinWidth);
  show([this](const PopupFrame& f) {
    PopupFrame wide = f;
    wide.min_width = 300;
    cw_pitch_popup(view.cw_pitch, wide);
  });
  EXPECT_GE(ImGui::FindWindowByName("popup")->ContentSize.x, 300.0f);
}

// ---- Small widgets ----

TEST(VfoTag, Texts) {
  EXPECT_EQ(vfo_tag_text(false, false, false), "VFO A");
  EXPECT_EQ(vfo_tag_text(true, false, false), "A/B");
  EXPECT_EQ(vfo_tag_text(true, true, true), "A/B RIT XIT");
  EXPECT_EQ(vfo_tag_text(false, false, true), "VFO A XIT");
}

// 400 letters are far wider than the 300 pixel window. The line has to end within the window and
// stay less than 30 pixels high, so it may neither run past the edge nor wrap. The item's label
// still holds the full text with its prefix, which is how it is found.
TEST(StatusWidgets, CwReaderLineStaysOnOneLineWithinTheRow) {
  HeadlessUi ui;
  const std::string text(400, 'E');
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({300, 200});
    ImGui::Begin("bar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    cw_reader_line("CW 20 WPM @600 Hz ▏ ", text, dark());
    cw_reader_idle_line(dark());
    status_dot(true, "Connected", dark());
    vfo_tag_row(120, "RX", true, true, false);
    ImGui::End();
  };
  ui.layout(draw);
  const auto* line = ui.find("CW 20 WPM @600 Hz ▏ " + text);
  ASSERT_NE(line, nullptr);
  EXPECT_LE(line->max.x, 300.0f);
  EXPECT_LT(line->max.y - line->min.y, 30.0f);
  EXPECT_NE(ui.find("CW reader ▏ listening…"), nullptr);
  EXPECT_NE(ui.find("Connected"), nullptr);
  EXPECT_NE(ui.find("A/B RIT"), nullptr);
}

}  // namespace
}  // namespace tamrix::ui::hud
