/*
 * Drives the key and MIDI binding editor in headless ImGui frames: a test clicks an item by its
 * label, then checks the window state, the keymap and the labels drawn. A click changes the state
 * or the keymap, and a further ui.frame(draw) is needed before the new labels can be looked up.
 * Cell labels end in an ID, "##p" for the primary trigger, "##a" for the alternative and "##px"
 * for the clear button, followed by the action's slot number. Key presses and MIDI messages are
 * not simulated; apply_captured_binding is called directly with the finished trigger.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "clip_check.hpp"
#include "headless_ui.hpp"
#include "tamrix/ui/keybindings_window.hpp"

namespace tamrix::ui {
namespace {

using testing::HeadlessUi;
using types::Action;
using types::ActionKind;
using types::EncoderMode;
using types::KeyCode;
using types::Keymap;
using types::Trigger;
using types::TriggerSlot;

// Slot numbers in Action::all order.
constexpr int kFreqUp = 0;
// These numbers are pasted into widget IDs, so kVolume gives "—##p41". An action inserted earlier
// in Action::all shifts them, and with them the literal IDs in the tests, such as "##p38" and
// "##p67".
constexpr int kFrequencyTune = 6;
constexpr int kVolume = 41;

// Holds the state and keymap that outlive the frames. The draw lambda reads them through this, so
// a test can change either one between two frames and see the effect in the next.
struct WindowFixture : ::testing::Test {
  HeadlessUi ui;
  KeybindingsWindowState state;
  Keymap keymap = Keymap::default_keymap();
  int refreshes = 0;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    // Set without a condition, so position and size hold in every frame and clicks land in the
    // same layout from run to run.
    ImGui::SetNextWindowSize({1200, 800});
    ImGui::Begin("bindings");
    // The refresh callback counts its calls and returns two fixed names; the MIDI interface test
    // relies on both.
    keybindings_window_body(state, keymap, [this] {
      ++refreshes;
      return std::vector<std::string>{"Launch Control XL", "nanoKONTROL2"};
    });
    ImGui::End();
  };

  bool shown(const std::string& label) const { return ui.find(label) != nullptr; }
  // rfind with start 0 can match at position 0 alone, which makes it a starts-with test. It lets a
  // test rule out the capture prompt whatever action the prompt names.
  bool has_text_starting(std::string_view prefix) const {
    for (const auto& item : ui.items())
      if (item.label.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// In a window of the console's default 560 points the capture prompt wraps instead of running
// off the right edge, and the window is opaque.
TEST(KeybindingsWindowSize, CapturePromptIsWholeAtTheDefaultWidth) {
  // Uses the real keybindings_window instead of the fixture's 1200-point host window, because the
  // width and the background are what is tested here.
  HeadlessUi ui;
  KeybindingsWindowState state;
  Keymap keymap = Keymap::default_keymap();
  // Setting the capture directly puts the prompt on screen from the first frame, with no click
  // needed.
  state.capture = BindingCapture::start(Action::of(ActionKind::Mute), TriggerSlot::Primary);
  bool open = true;
  auto draw = [&] {
    ImGui::SetNextWindowPos({20, 20}, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize({560, 620}, ImGuiCond_FirstUseEver);
    keybindings_window(open, state, keymap, [] { return std::vector<std::string>{}; });
  };
  testing::ClipCheck clip;
  ui.layout(draw);
  // Faults collected while the layout was still settling are dropped, so the verdict rests on the
  // one frame drawn next.
  clip.clear();
  ui.frame(draw);
  bool prompt = false;
  // The end of the prompt is searched for, as that is the part a line without wrapping would push
  // past the right edge.
  for (const auto& item : ui.items()) prompt |= item.label.find("(Esc to cancel)") != std::string::npos;
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(clip.faults().empty()) << clip.report();
  std::string scratch;
  // An alpha of 255 is fully opaque. The std::string temporary lives to the end of the full
  // expression, so its c_str() stays valid during the call.
  EXPECT_EQ(testing::window_background_alpha(std::string(display_text(kKeybindingsWindowTitle, scratch)).c_str()), 255);
}

TEST_F(WindowFixture, GridShowsTriggersWithFrequencyAndAudioOpen) {
  ui.layout(draw);
  const char* sections[] = {"Frequency", "Band", "VFO / RIT / XIT", "Mode", "Filter",
                            "Receive / DSP", "Audio", "Transmit", "CW / Keyer", "Display"};
  for (const char* s : sections) {
    ASSERT_TRUE(shown(s)) << s;
    // On a section header, selected means open: these two start open and the other eight closed.
    const bool open = std::string_view(s) == "Frequency" || std::string_view(s) == "Audio";
    EXPECT_EQ(ui.find(s)->selected, open) << s;
  }
  EXPECT_TRUE(shown("Right##p0"));
  EXPECT_TRUE(shown("Shift+Right##p2"));
  // A dash stands for an empty trigger: slot 0 has a primary key but no alternative.
  EXPECT_TRUE(shown("—##a0"));
  EXPECT_TRUE(shown("+##p38"));
  EXPECT_TRUE(shown("Volume (fader)"));
  EXPECT_FALSE(shown("—##p7"));  // Band is closed
  EXPECT_EQ(ui.find("Right##p0")->max.x - ui.find("Right##p0")->min.x, 150.0f);

  // Opening a closed section shows its slots; the macro slots sit under CW / Keyer.
  ASSERT_TRUE(ui.click("CW / Keyer", draw));
  // The click is handled in one frame; this extra frame makes the list of items reflect the opened
  // section.
  ui.frame(draw);
  EXPECT_TRUE(shown("Send CW macro 8"));
  EXPECT_TRUE(shown("F8##p67"));
  EXPECT_TRUE(shown(".##p56"));
}

TEST_F(WindowFixture, ClickOnACellStartsAndCancelsTheCapture) {
  // Old feedback is planted so that the check below proves that starting a capture removes it.
  state.feedback = "old news";
  ui.layout(draw);
  ASSERT_TRUE(ui.click("Right##p0", draw));
  ASSERT_TRUE(state.capture);
  EXPECT_EQ(*state.capture, (BindingCapture{Action::of(ActionKind::FreqUp), TriggerSlot::Primary, EncoderMode::Absolute}));
  EXPECT_FALSE(state.feedback);
  ui.frame(draw);
  EXPECT_TRUE(shown("Assigning Frequency up → primary: Press a key, or press a MIDI button/note… (Esc to cancel)"));
  // The waiting cell swaps its trigger text for "…" but keeps the ID p0, so later clicks must use
  // the new label.
  EXPECT_TRUE(shown("…##p0"));
  EXPECT_FALSE(shown("Control type:"));

  // Another cell moves the capture; the same cell again cancels it.
  ASSERT_TRUE(ui.click("—##a0", draw));
  EXPECT_EQ(state.capture->slot, TriggerSlot::Alt);
  ui.frame(draw);
  EXPECT_TRUE(shown("Right##p0"));
  ASSERT_TRUE(ui.click("…##a0", draw));
  EXPECT_FALSE(state.capture);
  ui.frame(draw);
  EXPECT_FALSE(has_text_starting("Assigning"));
  // Starting, moving and cancelling a capture must not mark the keymap as changed, since no
  // binding was touched.
  EXPECT_FALSE(state.keymap_changed);
}

TEST_F(WindowFixture, ValueActionsOfferTheControlType) {
  ui.layout(draw);
  ASSERT_TRUE(ui.click("—##p" + std::to_string(kVolume), draw));
  ui.frame(draw);
  EXPECT_TRUE(shown("Assigning Volume (fader) → primary: Move a MIDI fader or turn an encoder…"));
  ASSERT_TRUE(shown("Fader (absolute)"));
  EXPECT_TRUE(ui.find("Fader (absolute)")->selected);
  EXPECT_FALSE(ui.find("Encoder (relative)")->selected);
  ASSERT_TRUE(ui.click("Encoder (relative)", draw));
  EXPECT_EQ(state.capture->encoder_mode, EncoderMode::Relative);

  ASSERT_TRUE(ui.click("—##a" + std::to_string(kFrequencyTune), draw));
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Encoder (relative)")->selected);
  // Calling start() directly leaves no earlier choice to carry over: the mode comes from the
  // action, relative for the RIT and XIT offsets and absolute for the keyer speed.
  EXPECT_EQ(BindingCapture::start(Action::of(ActionKind::RitOffset), TriggerSlot::Primary).encoder_mode,
            EncoderMode::Relative);
  EXPECT_EQ(BindingCapture::start(Action::of(ActionKind::XitOffset), TriggerSlot::Alt).encoder_mode,
            EncoderMode::Relative);
  EXPECT_EQ(BindingCapture::start(Action::of(ActionKind::Wpm), TriggerSlot::Alt).encoder_mode, EncoderMode::Absolute);
}

TEST_F(WindowFixture, CapturedChordMovesABindingWithFeedback) {
  ui.layout(draw);
  ASSERT_TRUE(ui.click("—##a" + std::to_string(kFreqUp), draw));
  // The full stop is the keyer's speed-up key by default.
  apply_captured_binding(state, keymap, Trigger::key(KeyCode::Period));
  EXPECT_FALSE(state.capture);
  // A trigger belongs to one action at a time: giving the full stop to "Frequency up" takes it
  // from the keyer, and the message names the action and slot that lost it.
  EXPECT_EQ(state.feedback, "Moved binding off “Keyer speed up” (primary)");
  EXPECT_TRUE(state.keymap_changed);
  // The entry that lost its key stays in the keymap with an empty primary, which is why find() can
  // be dereferenced here.
  EXPECT_EQ(keymap.find(Action::of(ActionKind::WpmUp))->primary, std::nullopt);
  EXPECT_EQ(keymap.find(Action::of(ActionKind::FreqUp))->alt, Trigger::key(KeyCode::Period));
  ui.frame(draw);
  EXPECT_TRUE(shown("Moved binding off “Keyer speed up” (primary)"));
  EXPECT_TRUE(shown(".##a0"));

  // A free trigger clears the feedback; with no capture nothing changes.
  ASSERT_TRUE(ui.click("—##p" + std::to_string(kVolume), draw));
  state.capture->encoder_mode = EncoderMode::Absolute;
  apply_captured_binding(state, keymap,
                         Trigger::midi({1, types::MidiMessageKind::ControlChange, 7},
                                       types::EncoderConfig{EncoderMode::Absolute, {0, 1, 0.05}}));
  EXPECT_FALSE(state.feedback);
  ui.frame(draw);
  EXPECT_TRUE(shown("MIDI CC 7 ch1 · Fader##p41"));
  // The MIDI assignment has ended the capture, so the Q below has no cell to go to. Comparing
  // whole keymaps would also show a binding that landed on some other action.
  const Keymap before = keymap;
  apply_captured_binding(state, keymap, Trigger::key(KeyCode::Q));
  EXPECT_EQ(keymap, before);
}

TEST_F(WindowFixture, ClearButtonEmptiesOneTrigger) {
  ui.layout(draw);
  ASSERT_TRUE(ui.click("×##px0", draw));
  EXPECT_EQ(keymap.find(Action::of(ActionKind::FreqUp))->primary, std::nullopt);
  EXPECT_TRUE(state.keymap_changed);
  ui.frame(draw);
  EXPECT_TRUE(shown("—##p0"));
  // The neighbouring row keeps its key, so clearing is limited to the clicked slot.
  EXPECT_TRUE(shown("Left##p1"));
  // An empty slot has nothing to clear.
  EXPECT_FALSE(ui.find("×##px0")->enabled);
}

// The macro rows: one per slot, numbered from 1; an entry for slot 2 fills only the third row.
TEST_F(WindowFixture, CwMacroRowsAreNumberedAndFilledPerSlot) {
  // Starting from an empty keymap with a single entry means a filled row can come from that entry
  // alone.
  Keymap only;
  only.entries.push_back({Action::cw_macro(2), Trigger::key(KeyCode::Q), std::nullopt});
  keymap = only;
  ui.layout(draw);
  ASSERT_TRUE(ui.click("CW / Keyer", draw));
  ui.frame(draw);
  int macro_rows = 0;
  for (const auto& item : ui.items())
    if (item.label.rfind("Send CW macro ", 0) == 0) ++macro_rows;
  // Eight rows appear although the keymap has one entry: the rows follow the list of actions, not
  // the entries.
  EXPECT_EQ(macro_rows, 8);
  EXPECT_TRUE(shown("Send CW macro 3"));
  const std::vector<types::Action> all = Action::all();
  // The index doubles as the number in the widget ID, because the window numbers its cells in
  // Action::all order.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind != ActionKind::CwMacro) continue;
    const bool third = all[i] == Action::cw_macro(2);
    EXPECT_EQ(shown(fmt::format("—##p{}", i)), !third) << i;
    EXPECT_EQ(ui.find(fmt::format("×##px{}", i))->enabled, third) << i;
  }
}

TEST_F(WindowFixture, ResetRestoresDefaultsAndTheMidiDevice) {
  // Both a binding and the device are altered first, so equality with the defaults shows that the
  // reset covers the two.
  keymap.assign(Action::of(ActionKind::Mute), TriggerSlot::Primary, Trigger::key(KeyCode::M));
  keymap.keybindings_midi_device = "nanoKONTROL2";
  ui.layout(draw);
  ASSERT_TRUE(shown("##keybindings_midi_device"));
  ASSERT_TRUE(ui.click("Right##p0", draw));
  ASSERT_TRUE(state.capture);
  ui.frame(draw);  // the prompt line moves the button down
  ASSERT_TRUE(ui.click("Reset to defaults", draw));
  EXPECT_EQ(keymap, Keymap::default_keymap());
  EXPECT_EQ(keymap.keybindings_midi_device, std::nullopt);
  EXPECT_FALSE(state.capture);
  EXPECT_EQ(state.feedback, "Reset all bindings to defaults");
  EXPECT_TRUE(state.keymap_changed);
  ui.frame(draw);
  EXPECT_TRUE(shown("Reset all bindings to defaults"));
}

TEST_F(WindowFixture, MidiInterfaceChoiceAndRefresh) {
  ui.layout(draw);
  ASSERT_TRUE(ui.click("↺##refresh_midi", draw));
  // The count is exactly one after several frames, so drawing alone does not ask for the device
  // list.
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(state.midi_inputs.size(), 2u);

  ASSERT_TRUE(ui.click("##keybindings_midi_device", draw));
  // The combo's entries exist once its popup has been drawn, hence a frame between opening it and
  // looking for "None".
  ui.frame(draw);
  ASSERT_TRUE(shown("None"));
  EXPECT_TRUE(ui.find("None")->selected);
  ASSERT_TRUE(ui.click("nanoKONTROL2", draw));
  EXPECT_EQ(keymap.keybindings_midi_device, "nanoKONTROL2");
  EXPECT_TRUE(state.keymap_changed);

  // Lowered by hand so that the last check shows that choosing "None" raises the flag again.
  state.keymap_changed = false;
  ui.frame(draw);
  ASSERT_TRUE(ui.click("##keybindings_midi_device", draw));
  ui.frame(draw);
  EXPECT_TRUE(ui.find("nanoKONTROL2")->selected);
  ASSERT_TRUE(ui.click("None", draw));
  EXPECT_EQ(keymap.keybindings_midi_device, std::nullopt);
  EXPECT_TRUE(state.keymap_changed);
}

TEST(KeybindingsWindow, TitledWindowClosesThroughItsFlag) {
  HeadlessUi ui;
  KeybindingsWindowState state;
  Keymap keymap = Keymap::default_keymap();
  // draw captures open by reference, so the same lambda serves both the closed and the open
  // window. The refresh callback is left empty because its button is not clicked here.
  bool open = false;
  auto draw = [&] { keybindings_window(open, state, keymap, {}); };
  ui.layout(draw);
  EXPECT_EQ(ui.find("Reset to defaults"), nullptr);
  open = true;
  ui.layout(draw);
  EXPECT_NE(ui.find("Reset to defaults"), nullptr);
}

}  // namespace
}  // namespace tamrix::ui
