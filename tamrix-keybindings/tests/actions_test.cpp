/*
 * Holds the action and trigger tables to literal expectations, so a shifted number or a reworded
 * label shows up as a failure. The first test turns raw numbers into ActionKind values, reads
 * label and action_type back, then walks Action::all() for totals. The second sends key and MIDI
 * triggers through describe and checks key_name over the whole KeyCode range.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tamrix/keybindings/actions.hpp"

using namespace tamrix::keybindings;
using tamrix::types::EncoderConfig;
using tamrix::types::EncoderMode;
using tamrix::types::MidiBinding;
using tamrix::types::MidiMessageKind;
using tamrix::types::Modifiers;

TEST(ActionTable, LabelsAndTypesFollowTheNumbering) {
  struct Row {
    int index;
    const char* label;
    ActionType type;
  };
  const Row rows[] = {
      {0, "Frequency up", ActionType::Discrete},        {4, "Tuning step larger", ActionType::Application},
      {6, "Tune frequency (encoder)", ActionType::Value}, {10, "Swap VFO A↔B", ActionType::Discrete},
      {11, "Equalize VFO A→B", ActionType::Discrete},   {22, "XIT offset (encoder)", ActionType::Value},
      {30, "Cycle AGC speed", ActionType::Discrete},    {37, "Manual gain (fader)", ActionType::Value},
      {45, "PTT (hold to talk)", ActionType::Application}, {46, "TUNE toggle", ActionType::Discrete},
      {53, "VOX threshold (fader)", ActionType::Value}, {55, "CW paddle dah (hold)", ActionType::Application},
      {56, "Keyer speed up", ActionType::Discrete},     {59, "CW pitch (encoder)", ActionType::Value},
      {62, "Spectrum zoom out", ActionType::Application},
  };
  for (const Row& r : rows) {
    // The cast pins the number itself: a kind inserted in the middle shifts the later ones and
    // fails their rows here.
    const auto kind = static_cast<ActionKind>(r.index);
    EXPECT_EQ(label(Action::of(kind)), r.label) << r.index;
    EXPECT_EQ(action_type(kind), r.type) << r.index;
  }
  // Slots count from 0 in the code but from 1 in the label.
  EXPECT_EQ(label(Action::cw_macro(0)), "Send CW macro 1");
  EXPECT_EQ(label(Action::cw_macro(7)), "Send CW macro 8");

  // Every slot has its own label; twelve value actions, seven handled by the application.
  std::set<std::string> labels;
  int values = 0;
  int app = 0;
  for (const Action& a : Action::all()) {
    labels.insert(label(a));
    // The macro slots share one kind, so counting them would count that kind repeatedly. Their
    // labels are already in the set by now.
    if (a.kind == ActionKind::CwMacro) continue;
    values += is_value_action(a.kind);
    app += action_type(a.kind) == ActionType::Application;
  }
  EXPECT_EQ(labels.size(), 70u);
  EXPECT_EQ(values, 12);
  EXPECT_EQ(app, 7);
}

TEST(TriggerText, KeysModifiersAndMidi) {
  const Modifiers all{true, true, true, true};
  // The member order is Ctrl, Alt, Shift, Cmd, while the text always puts Cmd second, as the PgDn
  // row shows.
  const Modifiers shift{false, false, true, false};
  struct Row {
    Trigger trigger;
    const char* text;
  };
  const Row rows[] = {
      {Trigger::key(KeyCode::A), "A"},
      {Trigger::key(KeyCode::Num7), "7"},
      {Trigger::key(KeyCode::F20), "F20"},
      {Trigger::key(KeyCode::ArrowRight, shift), "Shift+Right"},
      {Trigger::key(KeyCode::Escape, {true, false, false, false}), "Ctrl+Esc"},
      {Trigger::key(KeyCode::PageDown, all), "Ctrl+Cmd+Alt+Shift+PgDn"},
      {Trigger::key(KeyCode::Period), "."},
      {Trigger::key(KeyCode::Backslash, {false, true, false, false}), "Alt+\\"},
      {Trigger::key(KeyCode::Quote), "'"},
      {Trigger::midi(MidiBinding{1, MidiMessageKind::NoteOn, 60}), "MIDI Note 60 ch1"},
      {Trigger::midi(MidiBinding{16, MidiMessageKind::ControlChange, 7},
                     EncoderConfig{EncoderMode::Absolute, {0, 1, 0.05}}),
       "MIDI CC 7 ch16 · Fader"},
      {Trigger::midi(MidiBinding{2, MidiMessageKind::ControlChange, 127},
                     EncoderConfig{EncoderMode::Relative, {-9999, 9999, 10}}),
       "MIDI CC 127 ch2 · Encoder"},
  };
  for (const Row& r : rows) EXPECT_EQ(describe(r.trigger), r.text);

  // 83 keys, each shown by a name of its own.
  std::set<std::string_view> names;
  // Relies on Quote being the last KeyCode and on numbers without gaps; a key added after it needs
  // a new end here.
  for (int k = 0; k <= static_cast<int>(KeyCode::Quote); ++k) names.insert(key_name(static_cast<KeyCode>(k)));
  EXPECT_EQ(names.size(), 83u);
  // The size check alone would accept a single key named "?".
  EXPECT_EQ(names.count("?"), 0u);
}
