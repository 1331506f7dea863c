/*
 * Checks the keymap that ties actions to key or MIDI triggers: its JSON forms, its defaults,
 * assignment and the encoder arithmetic. An entry pairs an action with a primary and an alternate
 * slot. Assigning a trigger clears it from the slot that held it and returns that slot, so one
 * trigger does not end up in two places; lookups work from the action or from the trigger. The
 * encoder mapping stands apart and turns a 7-bit control value into a new setting.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tamrix/types/keymap.hpp"
#include "test_util.hpp"

using namespace tamrix::types;
using tamrix::types::fixtures::read_error;
using tamrix::types::fixtures::read_ok;
namespace json = tamrix::json;

TEST(KeymapNames, ActionsAndKeys) {
  EXPECT_EQ(variant_count<ActionKind>(), 63u);
  EXPECT_EQ(variant_count<KeyCode>(), 83u);
  EXPECT_EQ(name(KeyCode::Num0), "Num0");
  EXPECT_EQ(name(KeyCode::F20), "F20");
  EXPECT_EQ(name(KeyCode::Quote), "Quote");
  auto all = Action::all();
  // The 63 kinds give 70 actions because CwMacro stands for eight slots: 62 + 8. Those sit at
  // indexes 60 to 67, ahead of the last two actions.
  ASSERT_EQ(all.size(), 70u);
  EXPECT_EQ(all[59], Action::of(ActionKind::CwPitch));
  EXPECT_EQ(all[60], Action::cw_macro(0));
  EXPECT_EQ(all[67], Action::cw_macro(7));
  EXPECT_EQ(all[69], Action::of(ActionKind::SpectrumZoomOut));
  // An action can hold a slot past the eight macros, but macro_index() gives none for it, so the
  // result must be tested before it is used as an index.
  EXPECT_EQ(Action::cw_macro(12).macro_index(), std::nullopt);
  EXPECT_EQ(Action::cw_macro(7).macro_index(), 7u);
  EXPECT_EQ(fmt::format("{}", Action::cw_macro(3)), "CwMacro(3)");
}

TEST(KeymapJson, ActionForms) {
  EXPECT_EQ(read_ok<Action>(R"({"FreqUp": null})"), Action::of(ActionKind::FreqUp));
  EXPECT_EQ(json::to_json(Action::of(ActionKind::FreqUp)), "\"FreqUp\"");
  EXPECT_EQ(json::to_json(Action::cw_macro(3), json::Writer::Style::Compact), R"({"CwMacro":3})");
  // Reading accepts a slot that fits a byte, not just the eight in use, so 12 is kept while 256
  // below is refused.
  EXPECT_EQ(read_ok<Action>(R"({"CwMacro": 12})").macro_slot, 12);
  EXPECT_EQ(read_error<Action>(R"("CwMacro")"), "invalid type: unit variant, expected newtype variant at line 1 column 9");
  EXPECT_EQ(read_error<Action>(R"({"CwMacro": 256})"), "invalid value: integer `256`, expected u8 at line 1 column 15");
  EXPECT_EQ(read_error<Action>(R"({"CwMacro": 1.5})").substr(0, 35), "invalid type: floating point `1.5`,");
  EXPECT_EQ(read_error<Action>(R"({"CwMacro": 1, "FreqUp": null})"), "expected value at line 1 column 23");
  EXPECT_EQ(read_error<Action>(R"("Nope")").substr(0, 54), "unknown variant `Nope`, expected one of `FreqUp`, `Fre");
}

TEST(KeymapJson, RecordsAndLooseForms) {
  Keymap empty = read_ok<Keymap>(R"({"entries": []})");
  EXPECT_TRUE(empty.entries.empty());
  // An absent device reads as empty, and an empty one is written back as an explicit null.
  EXPECT_EQ(empty.keybindings_midi_device, std::nullopt);
  EXPECT_EQ(json::to_json(empty, json::Writer::Style::Compact), R"({"entries":[],"keybindings_midi_device":null})");

  // Unknown fields are skipped along with their nested content, and missing triggers read as
  // unbound.
  Keymap one = read_ok<Keymap>(R"({"entries": [{"action": "VfoSwap", "whatever": [1, {"x": null}]}]})");
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(json::to_json(one.entries[0], json::Writer::Style::Compact),
            R"({"action":"VfoSwap","primary":null,"alt":null})");

  struct Case {
    const char* json;
    // Compared as a prefix, so a long variant list can be left out.
    const char* error;
  };
  // Records may be positional arrays as well as objects: binding [1, "NoteOn", 60] is accepted,
  // and those two rows fail later, in the encoder. An encoder object needs its range, though the
  // encoder itself may be left out.
  const Case cases[] = {
      {R"({"Key": {"key": "A", "mods": {"ctrl": true, "alt": false, "shift": false}}})",
       "missing field `command` at line 1 column 73"},
      {R"({"Key": {"key": "a", "mods": [false, false, false, false]}})", "unknown variant `a`, expected one of"},
      {R"({"Key": {"key": "Space", "mods": [0, false, false, false]}})",
       "invalid type: integer `0`, expected a boolean at line 1 column 35"},
      {R"("Key")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"({"Pedal": {}})", "unknown variant `Pedal`, expected `Key` or `Midi` at line 1 column 8"},
      {R"({"Midi": {"binding": [1, "NoteOn", 60], "encoder": {"mode": "Absolute"}}})",
       "missing field `range` at line 1 column 71"},
      {R"({"Midi": {"binding": [1, "NoteOn", 60], "encoder": {"mode": "Relative", "range": [0, 1, "x"]}}})",
       "invalid type: string \"x\", expected f64 at line 1 column 91"},
      {R"([{"ctrl": true}])", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    std::string e = read_error<Trigger>(c.json);
    EXPECT_EQ(e.substr(0, std::string_view(c.error).size()), c.error) << c.json;
  }
  Trigger midi = read_ok<Trigger>(R"({"Midi": {"binding": {"channel": 1, "kind": "ControlChange", "number": 7}}})");
  EXPECT_EQ(std::get<trigger::Midi>(midi.base()).value.encoder, std::nullopt);
  EXPECT_EQ(read_error<Keymap>(R"({"entries": null})").substr(0, 39), "invalid type: null, expected a sequence");
}

TEST(KeymapDefaults, BindingsAssignmentAndRoundTrip) {
  Keymap k = Keymap::default_keymap();
  ASSERT_EQ(k.entries.size(), 70u);
  // Captures k by reference, so later calls see the assignments made in between. It dereferences
  // the result of find, so the action must have an entry.
  auto primary = [&](const Action& a) { return k.find(a)->primary; };
  EXPECT_EQ(primary(Action::of(ActionKind::FreqDown)), Trigger::key(KeyCode::ArrowLeft));
  EXPECT_EQ(primary(Action::of(ActionKind::FreqUpCoarse)), Trigger::key(KeyCode::ArrowRight, {false, false, true, false}));
  EXPECT_EQ(primary(Action::of(ActionKind::PttToggle)), Trigger::key(KeyCode::Space));
  EXPECT_EQ(primary(Action::of(ActionKind::WpmDown)), Trigger::key(KeyCode::Comma));
  EXPECT_EQ(primary(Action::cw_macro(0)), Trigger::key(KeyCode::F1));
  EXPECT_EQ(primary(Action::cw_macro(7)), Trigger::key(KeyCode::F8));
  EXPECT_EQ(primary(Action::of(ActionKind::Mute)), std::nullopt);
  int bound = 0;
  for (const KeymapEntry& e : k.entries) bound += e.primary.has_value() + e.alt.has_value();
  // Counts slots, not entries: 22 of the 140 slots in 70 entries are filled.
  EXPECT_EQ(bound, 22);

  // Assigning Space elsewhere clears it from PttToggle.
  k.assign(Action::of(ActionKind::Mute), TriggerSlot::Alt, Trigger::key(KeyCode::Space));
  EXPECT_EQ(primary(Action::of(ActionKind::PttToggle)), std::nullopt);
  EXPECT_EQ(k.find(Action::of(ActionKind::Mute))->alt, Trigger::key(KeyCode::Space));
  MidiBinding cc{1, MidiMessageKind::ControlChange, 7};
  k.assign(Action::of(ActionKind::Volume), TriggerSlot::Primary,
           Trigger::midi(cc, EncoderConfig{EncoderMode::Absolute, {0, 100, 1}}));
  k.assign(Action::of(ActionKind::MicGain), TriggerSlot::Primary, Trigger::midi(cc));  // same control
  EXPECT_EQ(primary(Action::of(ActionKind::Volume)), std::nullopt);
  k.keybindings_midi_device = "MIDI Mix";
  // Added directly, bypassing assign, so the round trip also covers a macro slot outside the
  // default set, next to cleared and MIDI slots.
  k.entries.push_back(KeymapEntry{Action::cw_macro(12), Trigger::key(KeyCode::Q), std::nullopt});
  EXPECT_EQ(read_ok<Keymap>(json::to_json(k)), k);

  Keymap partial = read_ok<Keymap>(R"({"entries": [{"action": {"CwMacro": 2}}]})");
  // complete() adds the 69 missing actions behind the entry already there, which keeps its place
  // and is not doubled.
  partial.complete();
  EXPECT_EQ(partial.entries.size(), 70u);
  EXPECT_EQ(partial.entries[0].action, Action::cw_macro(2));
}

TEST(EncoderMapping, AbsoluteRelativeAndBadRanges) {
  // The range holds two bounds and a step; the second argument of map_value is the current value,
  // which a valid absolute mapping does not use.
  EncoderConfig abs{EncoderMode::Absolute, {0, 127, 1}};
  EXPECT_EQ(abs.map_value(64, 0), 64);
  EXPECT_EQ(abs.map_value(127, 0), 127);
  // Relative values are signed 7-bit steps: 3 adds 3 * 0.5 to 10, and 126 means 126 - 128 = -2,
  // giving 9. Both 0 and 64 leave the value alone. 63 would give 99 + 31.5, which is clamped to
  // 100.
  EncoderConfig rel{EncoderMode::Relative, {0, 100, 0.5}};
  EXPECT_EQ(rel.map_value(3, 10), 11.5);
  EXPECT_EQ(rel.map_value(126, 10), 9);
  EXPECT_EQ(rel.map_value(64, 10), 10);
  EXPECT_EQ(rel.map_value(0, 10), 10);
  EXPECT_EQ(rel.map_value(63, 99), 100);
  // Swapped bounds still clamp to the interval between them: 30 + 63 = 93 stops at 50. 200 counts
  // as 127, one step down, hence 29.
  EncoderConfig bad{EncoderMode::Relative, {50, 10, 1}};  // min > max, kept as read
  EXPECT_EQ(bad.map_value(1, 30), 31);
  EXPECT_EQ(bad.map_value(200, 30), 29);  // beyond 7 bits: treated as 127
  EXPECT_EQ(bad.map_value(63, 30), 50);
  // In absolute mode the order of the bounds matters: position 0 gives the first and 127 the
  // second, which reverses the control.
  EncoderConfig reversed_fader{EncoderMode::Absolute, {100, 0, 1}};
  EXPECT_EQ(reversed_fader.map_value(0, 7), 100);
  EXPECT_EQ(reversed_fader.map_value(127, 7), 0);
  // With a NaN bound there is no usable position, so the current value 7 is returned.
  EncoderConfig nan_bound{EncoderMode::Absolute, {std::nan(""), 10, 1}};
  EXPECT_EQ(nan_bound.map_value(64, 7), 7);
}

TEST(KeymapAssign, ReportsTheDisplacedBinding) {
  Keymap k = Keymap::default_keymap();
  const Trigger z = Trigger::key(KeyCode::Z);
  EXPECT_EQ(k.find_trigger(z), (BoundSlot{Action::of(ActionKind::CwDit), TriggerSlot::Primary}));
  EXPECT_EQ(k.assign(Action::of(ActionKind::RitUp), TriggerSlot::Alt, z),
            (BoundSlot{Action::of(ActionKind::CwDit), TriggerSlot::Primary}));
  EXPECT_EQ(k.find(Action::of(ActionKind::CwDit))->primary, std::nullopt);
  EXPECT_EQ(k.find_trigger(z), (BoundSlot{Action::of(ActionKind::RitUp), TriggerSlot::Alt}));
  // Again into the same slot: nothing moves.
  EXPECT_EQ(k.assign(Action::of(ActionKind::RitUp), TriggerSlot::Alt, z), std::nullopt);
  // Into the other slot of the same action: the old slot is the displaced one.
  EXPECT_EQ(k.assign(Action::of(ActionKind::RitUp), TriggerSlot::Primary, z),
            (BoundSlot{Action::of(ActionKind::RitUp), TriggerSlot::Alt}));
  EXPECT_EQ(k.find(Action::of(ActionKind::RitUp))->alt, std::nullopt);
  // A free trigger, a clear, and modifiers that make another chord.
  EXPECT_EQ(k.assign(Action::of(ActionKind::Mute), TriggerSlot::Primary, Trigger::key(KeyCode::Q)), std::nullopt);
  // The slot held Q, yet nothing is reported: the result tells where the assigned trigger was
  // taken from, not what the target slot held before.
  EXPECT_EQ(k.assign(Action::of(ActionKind::Mute), TriggerSlot::Primary, std::nullopt), std::nullopt);
  EXPECT_EQ(k.find_trigger(Trigger::key(KeyCode::Q)), std::nullopt);
  EXPECT_EQ(k.find_trigger(Trigger::key(KeyCode::Z, {true, false, false, false})), std::nullopt);

  // MIDI: the encoder settings do not matter for the match; a key never matches MIDI.
  MidiBinding cc{2, MidiMessageKind::ControlChange, 20};
  k.assign(Action::of(ActionKind::Volume), TriggerSlot::Primary,
           Trigger::midi(cc, EncoderConfig{EncoderMode::Absolute, {0, 1, 0.05}}));
  EXPECT_EQ(k.find_trigger(Trigger::midi(cc)), (BoundSlot{Action::of(ActionKind::Volume), TriggerSlot::Primary}));
  // The number 20 alone is not enough: another message kind or channel makes it a different
  // control.
  EXPECT_EQ(k.find_trigger(Trigger::midi({2, MidiMessageKind::NoteOn, 20})), std::nullopt);
  EXPECT_EQ(k.find_trigger(Trigger::midi({3, MidiMessageKind::ControlChange, 20})), std::nullopt);

  // An appended entry for a slot beyond the eight macros.
  EXPECT_EQ(k.assign(Action::cw_macro(9), TriggerSlot::Primary, Trigger::key(KeyCode::F1)),
            (BoundSlot{Action::cw_macro(0), TriggerSlot::Primary}));
  EXPECT_EQ(k.entries.back().action, Action::cw_macro(9));
}
