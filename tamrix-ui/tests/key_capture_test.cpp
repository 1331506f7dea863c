// Key chords from GLFW events, the capture of the next chord, the MIDI device list, MIDI learn
// capture and the control strip's body.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <string>
#include <vector>

#include "headless_ui.hpp"
#include "tamrix/ui/controls/control_strip_body.hpp"
#include "tamrix/ui/controls/key_capture.hpp"
#include "tamrix/ui/controls/midi_learn.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls {
namespace {

using types::KeyChord;
using types::KeyCode;
using types::MidiMessage;
using types::MidiMessageKind;
using types::Modifiers;

// The second field stays 0 in these three helpers; the tests vary the key, the action and the
// modifiers.
KeyEvent press(int key, int mods = 0) { return {key, 0, KeyAction::Press, mods}; }
KeyEvent repeat(int key, int mods = 0) { return {key, 0, KeyAction::Repeat, mods}; }
KeyEvent release(int key, int mods = 0) { return {key, 0, KeyAction::Release, mods}; }

// Checks the translation both ways: a sample of GLFW keys against their expected codes, then the
// whole run of key codes back through GLFW.
TEST(KeyChordFromEvent, TranslatesEveryBindingKeyAndNothingElse) {
  struct Case {
    int glfw;
    std::optional<KeyCode> key;
  };
  const Case cases[] = {
      {GLFW_KEY_A, KeyCode::A},          {GLFW_KEY_Z, KeyCode::Z},
      {GLFW_KEY_0, KeyCode::Num0},       {GLFW_KEY_9, KeyCode::Num9},
      {GLFW_KEY_F1, KeyCode::F1},        {GLFW_KEY_F20, KeyCode::F20},
      {GLFW_KEY_F21, std::nullopt},      {GLFW_KEY_F25, std::nullopt},
      {GLFW_KEY_UP, KeyCode::ArrowUp},   {GLFW_KEY_RIGHT, KeyCode::ArrowRight},
      {GLFW_KEY_ESCAPE, KeyCode::Escape}, {GLFW_KEY_PAGE_DOWN, KeyCode::PageDown},
      {GLFW_KEY_KP_ADD, KeyCode::Plus},  {GLFW_KEY_EQUAL, KeyCode::Equals},
      {GLFW_KEY_GRAVE_ACCENT, KeyCode::Backtick}, {GLFW_KEY_APOSTROPHE, KeyCode::Quote},
      {GLFW_KEY_RIGHT_BRACKET, KeyCode::CloseBracket},
      {GLFW_KEY_KP_1, std::nullopt},     {GLFW_KEY_KP_ENTER, std::nullopt},
      {GLFW_KEY_LEFT_SHIFT, std::nullopt}, {GLFW_KEY_PRINT_SCREEN, std::nullopt},
      {GLFW_KEY_UNKNOWN, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chord = key_chord_from_event(c.glfw, 0);
    // Reduced to the key alone, so an untranslated event compares as nullopt with the cases that
    // expect none.
    EXPECT_EQ(chord ? std::optional<KeyCode>(chord->key) : std::nullopt, c.key) << c.glfw;
    // The way back gives the same GLFW key.
    if (c.key) {
      // Plus can be typed in two places, but the way back names one key for it: the keypad's.
      EXPECT_EQ(glfw_key_of(*c.key), c.glfw);
    }
  }
  // Every binding key has a GLFW key that translates back to it.
  for (int k = 0; k <= static_cast<int>(KeyCode::Quote); ++k) {
    const auto key = static_cast<KeyCode>(k);
    const auto back = key_chord_from_event(glfw_key_of(key), 0);
    // Stops the test before an empty result is dereferenced in the next line.
    ASSERT_TRUE(back) << k;
    EXPECT_EQ(back->key, key);
  }
}

// "+" and "−" wherever the keyboard has them: the keypad, and the main row, where "+" is
// Shift+= and the Shift only types it.
TEST(KeyChordFromEvent, PlusAndMinusFromTheMainRowAndTheKeypad) {
  const Modifiers none{};
  // In these initialisers the first flag is Control and the third is Shift.
  const Modifiers ctrl{true, false, false, false};
  const Modifiers shift{false, false, true, false};
  struct Case {
    int glfw;
    int mods;
    KeyChord chord;
  };
  // Shift is dropped only where it is needed to type the "+": Shift and Control with "=" leave
  // Control alone. On the keypad's minus, Shift changes nothing about the character, so it stays
  // part of the chord.
  const Case cases[] = {
      {GLFW_KEY_KP_ADD, 0, {KeyCode::Plus, none}},
      {GLFW_KEY_EQUAL, GLFW_MOD_SHIFT, {KeyCode::Plus, none}},
      {GLFW_KEY_EQUAL, GLFW_MOD_SHIFT | GLFW_MOD_CONTROL, {KeyCode::Plus, ctrl}},
      {GLFW_KEY_EQUAL, 0, {KeyCode::Equals, none}},
      {GLFW_KEY_MINUS, 0, {KeyCode::Minus, none}},
      {GLFW_KEY_KP_SUBTRACT, 0, {KeyCode::Minus, none}},
      {GLFW_KEY_KP_SUBTRACT, GLFW_MOD_SHIFT, {KeyCode::Minus, shift}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glfw);
    EXPECT_EQ(key_chord_from_event(c.glfw, c.mods), c.chord);
  }
  // Holding follows the same rule as translating: "=" counts as Plus only together with a Shift,
  // and either Shift key will do. Without it the key is Equals.
  EXPECT_TRUE(chord_held({KeyCode::Plus, none}, {GLFW_KEY_EQUAL, GLFW_KEY_RIGHT_SHIFT}));
  EXPECT_FALSE(chord_held({KeyCode::Plus, none}, {GLFW_KEY_EQUAL}));
  EXPECT_TRUE(chord_held({KeyCode::Minus, none}, {GLFW_KEY_KP_SUBTRACT}));
}

TEST(KeyChordFromEvent, CarriesTheModifiersOver) {
  EXPECT_EQ(key_chord_from_event(GLFW_KEY_F5, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT),
            (KeyChord{KeyCode::F5, Modifiers{true, false, true, false}}));
  // Num Lock is a lock state and not a held modifier; if it were carried over, a chord would stop
  // matching whenever the lock is on.
  EXPECT_EQ(key_chord_from_event(GLFW_KEY_Q, GLFW_MOD_ALT | GLFW_MOD_SUPER | GLFW_MOD_NUM_LOCK),
            (KeyChord{KeyCode::Q, Modifiers{false, true, false, true}}));
}

TEST(CaptureKeyChord, EscapeWinsReleasesNeverCountRepeatsDo) {
  const KeyChord ctrl_shift_f5{KeyCode::F5, Modifiers{true, false, true, false}};
  EXPECT_EQ(capture_key_chord(std::vector<KeyEvent>{}), Captured::nothing());
  EXPECT_EQ(capture_key_chord(std::vector{press(GLFW_KEY_F5, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT)}),
            Captured::of(ctrl_shift_f5));
  // F21 has no binding code, so the press is passed over and the capture goes on waiting.
  EXPECT_EQ(capture_key_chord(std::vector{press(GLFW_KEY_F21)}), Captured::nothing());
  // Escape cancels even when a usable key came earlier in the same batch, so the whole batch has
  // to be examined before A could be accepted. Escape itself therefore cannot be captured,
  // although it has a key code.
  EXPECT_EQ(capture_key_chord(std::vector{press(GLFW_KEY_A), press(GLFW_KEY_ESCAPE)}), Captured::cancel());
  // Letting go of Escape, perhaps pressed before the capture began, must not cancel it.
  EXPECT_EQ(capture_key_chord(std::vector{release(GLFW_KEY_ESCAPE)}), Captured::nothing());
  // The release of A is skipped, and the repeat of B is taken as if it were a press.
  EXPECT_EQ(capture_key_chord(std::vector{release(GLFW_KEY_A), repeat(GLFW_KEY_B)}), Captured::of({KeyCode::B, {}}));
  // The first key that translates wins: F21 is passed over, C is taken and D is ignored.
  EXPECT_EQ(capture_key_chord(std::vector{press(GLFW_KEY_F21), press(GLFW_KEY_C), press(GLFW_KEY_D)}),
            Captured::of({KeyCode::C, {}}));
}

TEST(ChordHeld, NeedsTheKeyAndTheNamedModifiers) {
  const KeyChord z{KeyCode::Z, {}};
  const KeyChord ctrl_z{KeyCode::Z, Modifiers{true, false, false, false}};
  EXPECT_TRUE(chord_held(z, {GLFW_KEY_Z}));
  EXPECT_TRUE(chord_held(z, {GLFW_KEY_Z, GLFW_KEY_LEFT_SHIFT}));  // extra modifiers do not release it
  EXPECT_FALSE(chord_held(z, {GLFW_KEY_X}));
  EXPECT_FALSE(chord_held(ctrl_z, {GLFW_KEY_Z}));
  // The chord names Control without a side, so the right key satisfies it as well as the left.
  EXPECT_TRUE(chord_held(ctrl_z, {GLFW_KEY_Z, GLFW_KEY_RIGHT_CONTROL}));
  EXPECT_TRUE(chord_held({KeyCode::Plus, {}}, {GLFW_KEY_KP_ADD}));
}

TEST(MidiDeviceChoice, NoneFirstStoringTheEmptyName) {
  testing::HeadlessUi ui;
  const std::vector<std::string> devices{"Launch Control XL", "nanoKONTROL2"};
  std::string current = "nanoKONTROL2";
  bool picked = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({400, 300});
    ImGui::Begin("list");
    // The call has to stay on the left of ||. The other way round, a picked value of true would
    // skip the call, and the list would no longer be drawn in the following frames.
    picked = midi_device_choice(current, devices) || picked;
    ImGui::End();
  };
  ui.layout(draw);
  // Two devices and the leading "None" entry.
  ASSERT_EQ(ui.items().size(), 3u);
  EXPECT_EQ(ui.items()[0].label, "None");
  EXPECT_FALSE(ui.items()[0].selected);
  EXPECT_TRUE(ui.find("nanoKONTROL2")->selected);
  ASSERT_TRUE(ui.click("Launch Control XL", draw));
  EXPECT_TRUE(picked);
  EXPECT_EQ(current, "Launch Control XL");
  ASSERT_TRUE(ui.click("None", draw));
  EXPECT_EQ(current, "");
  // A new frame is drawn from the changed name, so that the recorded selection is the current one.
  ui.frame(draw);
  EXPECT_TRUE(ui.find("None")->selected);
}

TEST(MidiLearnCapture, OneEntryPerControlAndNothingWhileIdle) {
  // Fixed time points keep the test independent of the real clock, and the ten seconds set t0
  // apart from a default time point.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(10);
  MidiLearnState s;
  const MidiMessage cc7{MidiMessageKind::ControlChange, true, 1, 7, 10};
  midi_learn_capture(s, cc7, t0);
  EXPECT_FALSE(s.started_at);  // idle: not even the clock
  EXPECT_TRUE(s.seen.empty());

  // Setting a mode ends the idle state; 0 counts as a mode like any other.
  s.mode = 0;
  // Turns one control through the values 0, 20, 40, 60 and 80, the first of them not pressed.
  // Neither value nor pressed tells controls apart, so one entry remains, and the start stays at
  // the first message although the later ones come up to four seconds after it.
  for (std::uint8_t v = 0; v < 5; ++v) {
    MidiMessage turned = cc7;
    turned.value = static_cast<std::uint8_t>(v * 20);
    turned.pressed = v != 0;
    midi_learn_capture(s, turned, t0 + std::chrono::seconds(v));
  }
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.started_at, t0);
  // Each of these three differs from the first control in a single part of its identity, namely
  // number, channel or kind, which makes 1 + 3 = 4 entries.
  midi_learn_capture(s, MidiMessage{MidiMessageKind::ControlChange, true, 1, 8, 3}, t0 + std::chrono::seconds(9));
  midi_learn_capture(s, MidiMessage{MidiMessageKind::ControlChange, true, 2, 7, 3}, t0);  // other channel
  midi_learn_capture(s, MidiMessage{MidiMessageKind::NoteOn, true, 1, 7, 3}, t0);         // a note, same number
  ASSERT_EQ(s.seen.size(), 4u);
  EXPECT_EQ(s.seen[1].number, 8);
  // The message nine seconds later added an entry but did not restart the clock.
  EXPECT_EQ(s.started_at, t0);

  // A repeat as the first message of a learning still starts it.
  MidiLearnState again;
  again.mode = 1;
  // The control is already listed, so the message adds nothing; the start time must be set before
  // a duplicate is turned away.
  again.seen.push_back(cc7);
  midi_learn_capture(again, cc7, t0);
  EXPECT_EQ(again.started_at, t0);
  EXPECT_EQ(again.seen.size(), 1u);
}

TEST(ControlStripBody, ScrollsOnlyWhenCompactAndKeepsItsHeightWithinTheLimit) {
  struct Case {
    bool compact;
    int rows;
    float max_height;
    // A range, since the height of a single row depends on the font and its spacing; where the
    // height is dictated by the window or the limit, both ends are equal.
    float expect_min, expect_max;  // the height of the window the contents land in
  };
  const Case cases[] = {
      {false, 40, 100.0f, 600.0f, 600.0f},  // directly in the 600-point window
      {true, 40, 100.0f, 100.0f, 100.0f},   // tall contents: the limit
      {true, 1, 300.0f, 10.0f, 40.0f},      // short contents: their own height
      {true, 40, 20.0f, 64.0f, 64.0f},      // a tiny limit: the toolkit's smallest scrolled size
  };
  for (const Case& c : cases) {
    // A new HeadlessUi for each case, so that no window size carries over from the one before.
    testing::HeadlessUi ui;
    float seen_height = 0.0f;
    auto draw = [&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({500, 600});
      ImGui::Begin("strip");
      control_strip_body(
          [&] {
            // Measured inside the callback, where the current window is the one the rows land in:
            // the outer window when not compact, the scrolled one otherwise.
            seen_height = ImGui::GetWindowHeight();
            for (int i = 0; i < c.rows; ++i) text("row " + std::to_string(i));
          },
          c.compact, c.max_height);
      ImGui::End();
    };
    ui.layout(draw);
    // The height of short contents is known only once they have been drawn, so one more frame is
    // added before measuring.
    ui.frame(draw);
    EXPECT_GE(seen_height, c.expect_min) << c.compact << " " << c.rows << " " << c.max_height;
    EXPECT_LE(seen_height, c.expect_max) << c.compact << " " << c.rows << " " << c.max_height;
  }
}

}  // namespace
}  // namespace tamrix::ui::controls
