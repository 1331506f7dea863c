/*
 * Holds the key and MIDI bindings for actions, with the JSON and debug forms of an action. A
 * Keymap is a list of entries, each with an action and two optional triggers, primary and alt.
 * Incoming input goes through find_trigger() to an action, and EncoderConfig::map_value() turns a
 * MIDI value into a setting. Changes go through assign(), which keeps one input on one slot by
 * clearing it elsewhere; default_keymap() uses it too. Name order matters throughout, because
 * positions in the name table are cast to ActionKind.
 */
#include "tamrix/types/keymap.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::types {

using json::Presence;

namespace {

// Positions must equal the ActionKind values: Action::all() casts the loop index, and the JSON
// reader casts the index of the matched name. Inserting a name in the middle without the same
// change to the enum would shift all later actions.
constexpr std::string_view kActionNames[] = {
    "FreqUp", "FreqDown", "FreqUpCoarse", "FreqDownCoarse", "TuneStepUp", "TuneStepDown", "FrequencyTune",
    "BandUp", "BandDown", "VfoToggleAB", "VfoSwap", "VfoEqualize", "SplitToggle", "RitToggle", "RitUp",
    "RitDown", "RitClear", "XitToggle", "XitUp", "XitDown", "XitClear", "RitOffset", "XitOffset", "ModeNext",
    "ModePrev", "FilterWider", "FilterNarrower", "FilterPresetNext", "FilterPresetPrev", "FilterWidth",
    "AgcCycle", "NbToggle", "NrToggle", "AnfToggle", "RxAttenUp", "RxAttenDown", "RxAttenuation",
    "AgcFixedGain", "VolumeUp", "VolumeDown", "Mute", "Volume", "PttToggle", "PttOn", "PttOff",
    "PttPushToTalk", "TuneToggle", "MicGainUp", "MicGainDown", "MicGain", "TxDriveUp", "TxDriveDown",
    "TxDrive", "VoxThreshold", "CwDit", "CwDah", "WpmUp", "WpmDown", "Wpm", "CwPitch", "CwMacro",
    "SpectrumZoomIn", "SpectrumZoomOut"
};
constexpr std::string_view kKeyCodeNames[] = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U",
    "V", "W", "X", "Y", "Z", "Num0", "Num1", "Num2", "Num3", "Num4", "Num5", "Num6", "Num7", "Num8", "Num9",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16",
    "F17", "F18", "F19", "F20", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Space", "Enter", "Tab",
    "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Minus", "Plus",
    "Equals", "Comma", "Period", "Slash", "Backslash", "Semicolon", "Backtick", "OpenBracket",
    "CloseBracket", "Quote"
};
constexpr std::string_view kEncoderModeNames[] = {"Absolute", "Relative"};

// These give json::defaults_of a plain function that returns a value-initialised object.
KeymapEntry entry_defaults() { return {}; }
MidiTrigger midi_trigger_defaults() { return {}; }
Keymap keymap_defaults() { return {}; }

}  // namespace

// Registered as "Action", not "ActionKind"; the Action codec below passes the same name to
// read_tag().
const json::EnumSpec& json_enum_spec(ActionKind) {
  static const json::EnumSpec spec{"Action", kActionNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(KeyCode) {
  static const json::EnumSpec spec{"KeyCode", kKeyCodeNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(EncoderMode) {
  static const json::EnumSpec spec{"EncoderMode", kEncoderModeNames};
  return spec;
}

// Yields one action per name, except that CwMacro expands to one action per macro slot. The order
// follows the name table, and it becomes the entry order of a default keymap.
std::vector<Action> Action::all() {
  std::vector<Action> out;
  out.reserve(70);
  for (std::size_t i = 0; i < std::size(kActionNames); ++i) {
    auto k = static_cast<ActionKind>(i);
    if (k == ActionKind::CwMacro) {
      for (std::uint8_t s = 0; s < kMacroSlots; ++s) out.push_back(cw_macro(s));
    } else {
      out.push_back(of(k));
    }
  }
  return out;
}

// Empty for other kinds and for a slot at or past kMacroSlots. The JSON reader accepts any 8-bit
// slot, so this check is what keeps a large one from being used as an index.
std::optional<std::size_t> Action::macro_index() const {
  if (kind != ActionKind::CwMacro || macro_slot >= kMacroSlots) return std::nullopt;
  return macro_slot;
}

const json::RecordSpec& Modifiers::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&Modifiers::ctrl>("ctrl"),
      json::field<&Modifiers::alt>("alt"),
      json::field<&Modifiers::shift>("shift"),
      json::field<&Modifiers::command>("command"),
  };
  static const json::RecordSpec spec{"Modifiers", "struct Modifiers", fields};
  return spec;
}

const json::RecordSpec& KeyChord::json_record() {
  static const json::FieldSpec fields[] = {json::field<&KeyChord::key>("key"), json::field<&KeyChord::mods>("mods")};
  static const json::RecordSpec spec{"KeyChord", "struct KeyChord", fields};
  return spec;
}

const json::RecordSpec& ValueRange::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&ValueRange::min>("min"),
      json::field<&ValueRange::max>("max"),
      json::field<&ValueRange::step>("step"),
  };
  static const json::RecordSpec spec{"ValueRange", "struct ValueRange", fields};
  return spec;
}

const json::RecordSpec& EncoderConfig::json_record() {
  static const json::FieldSpec fields[] = {json::field<&EncoderConfig::mode>("mode"),
                                           json::field<&EncoderConfig::range>("range")};
  static const json::RecordSpec spec{"EncoderConfig", "struct EncoderConfig", fields};
  return spec;
}

// Absolute mode spreads 0..127 linearly over the range: with 0..100, value 127 gives 100 and 64
// gives about 50.4. Relative mode moves current by whole steps: 1..63 go up, 65..127 go down by
// 128 minus the value, and 0 and 64 do nothing. With step 5 and current 50, value 126 means two
// steps down, giving 40. Input above 127 is treated as 127.
double EncoderConfig::map_value(std::uint8_t midi_value, double current) const {
  const int v = midi_value > 127 ? 127 : midi_value;
  double out = 0.0;
  if (mode == EncoderMode::Absolute) {
    out = range.min + (range.max - range.min) * v / 127.0;
  } else {
    int d = 0;
    if (v >= 1 && v <= 63) d = v;
    if (v >= 65) d = v - 128;
    out = current + d * range.step;
  }
  // A NaN, for instance from a NaN bound, leaves the setting as it was; this return skips the
  // clamp.
  if (std::isnan(out)) return current;
  // min may be greater than max, which makes an absolute control run backwards. The clamp needs
  // its bounds in ascending order, so they are swapped for that case.
  const bool ordered = !(range.min > range.max);
  return clamp_total(out, ordered ? range.min : range.max, ordered ? range.max : range.min);
}

const json::RecordSpec& MidiTrigger::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&MidiTrigger::binding>("binding"),
      json::field<&MidiTrigger::encoder>("encoder", Presence::Defaulted),
  };
  static const json::RecordSpec spec{"MidiTrigger", "struct MidiTrigger", fields,
                                     &json::defaults_of<MidiTrigger, midi_trigger_defaults>};
  return spec;
}

// MIDI triggers compare by binding only. The same control set up with two different encoder modes
// is therefore one input, and assign() will not leave it bound twice.
bool Trigger::same_input(const Trigger& other) const {
  if (index() != other.index()) return false;
  if (auto* k = std::get_if<trigger::Key>(&base())) return *k == std::get<trigger::Key>(other.base());
  // A trigger that is not a Key must be a Midi here, as std::get throws for any other alternative.
  return std::get<trigger::Midi>(base()).value.binding == std::get<trigger::Midi>(other.base()).value.binding;
}

const json::RecordSpec& KeymapEntry::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&KeymapEntry::action>("action"),
      json::field<&KeymapEntry::primary>("primary", Presence::Defaulted),
      json::field<&KeymapEntry::alt>("alt", Presence::Defaulted),
  };
  static const json::RecordSpec spec{"KeymapEntry", "struct KeymapEntry", fields,
                                     &json::defaults_of<KeymapEntry, entry_defaults>};
  return spec;
}

const json::RecordSpec& Keymap::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&Keymap::entries>("entries"),
      json::field<&Keymap::keybindings_midi_device>("keybindings_midi_device", Presence::Defaulted),
  };
  static const json::RecordSpec spec{"Keymap", "struct Keymap", fields, &json::defaults_of<Keymap, keymap_defaults>};
  return spec;
}

// The pointer refers into entries, so do not keep it across assign() or complete(), which may
// append.
const KeymapEntry* Keymap::find(const Action& action) const {
  for (const KeymapEntry& e : entries)
    if (e.action == action) return &e;
  return nullptr;
}

// Entries are searched in order, primary before alt, and the first match wins.
std::optional<BoundSlot> Keymap::find_trigger(const Trigger& trig) const {
  for (const KeymapEntry& e : entries) {
    if (e.primary && e.primary->same_input(trig)) return BoundSlot{e.action, TriggerSlot::Primary};
    if (e.alt && e.alt->same_input(trig)) return BoundSlot{e.action, TriggerSlot::Alt};
  }
  return std::nullopt;
}

// Puts trig in the given slot, adding an entry if the action has none, and returns the slot that
// lost this input, if any. Binding a key to Mute that PttToggle had as primary returns PttToggle
// with Primary. An empty trig just clears the slot. trig is read again after other slots have been
// cleared, so it must not refer to a slot of this keymap.
std::optional<BoundSlot> Keymap::assign(const Action& action, TriggerSlot slot, const std::optional<Trigger>& trig) {
  KeymapEntry* target = nullptr;
  for (KeymapEntry& e : entries) {
    if (e.action == action) {
      target = &e;
      break;
    }
  }
  // The append has to come before target is taken and before the scan, since growing entries could
  // move the entry that target points to.
  if (target == nullptr) {
    entries.push_back(KeymapEntry{action, std::nullopt, std::nullopt});
    target = &entries.back();
  }
  std::optional<BoundSlot> displaced;
  if (trig) {
    // The first binding found decides: already here means nothing is displaced. Later copies
    // (only a hand-edited file has them) are cleared as well, so one input keeps one binding.
    bool first = true;
    for (KeymapEntry& e : entries) {
      for (TriggerSlot s : {TriggerSlot::Primary, TriggerSlot::Alt}) {
        std::optional<Trigger>& t = s == TriggerSlot::Primary ? e.primary : e.alt;
        if (!t || !t->same_input(*trig)) continue;
        // Entries are compared by address, not by action, so a second entry for the same action
        // still counts as elsewhere and loses the trigger.
        const bool here = &e == target && s == slot;
        if (first && !here) displaced = BoundSlot{e.action, s};
        first = false;
        if (!here) t.reset();
      }
    }
  }
  (slot == TriggerSlot::Primary ? target->primary : target->alt) = trig;
  return displaced;
}

// Appends an unbound entry for each action that has none, such as when a loaded keymap lacks it.
// Existing entries keep their order and triggers, and a second call adds nothing.
void Keymap::complete() {
  for (const Action& a : Action::all())
    if (find(a) == nullptr) entries.push_back(KeymapEntry{a, std::nullopt, std::nullopt});
}

Keymap Keymap::default_keymap() {
  Keymap k;
  for (const Action& a : Action::all()) k.entries.push_back(KeymapEntry{a, std::nullopt, std::nullopt});
  const Modifiers shift{false, false, true, false};
  struct Binding {
    ActionKind action;
    KeyCode key;
    Modifiers mods;
  };
  const Binding bindings[] = {
      {ActionKind::FreqDown, KeyCode::ArrowLeft, {}},     {ActionKind::FreqUp, KeyCode::ArrowRight, {}},
      {ActionKind::FreqDownCoarse, KeyCode::ArrowLeft, shift}, {ActionKind::FreqUpCoarse, KeyCode::ArrowRight, shift},
      {ActionKind::TuneStepUp, KeyCode::ArrowUp, {}},     {ActionKind::TuneStepDown, KeyCode::ArrowDown, {}},
      {ActionKind::VolumeUp, KeyCode::Plus, {}},          {ActionKind::VolumeDown, KeyCode::Minus, {}},
      {ActionKind::ModeNext, KeyCode::M, {}},             {ActionKind::PttToggle, KeyCode::Space, {}},
      {ActionKind::CwDit, KeyCode::Z, {}},                {ActionKind::CwDah, KeyCode::X, {}},
      {ActionKind::WpmUp, KeyCode::Period, {}},           {ActionKind::WpmDown, KeyCode::Comma, {}},
  };
  // Going through assign() means that if two rows used the same input, the later one would take it
  // over.
  for (const Binding& b : bindings) k.assign(Action::of(b.action), TriggerSlot::Primary, Trigger::key(b.key, b.mods));
  // Slot 0 gets F1, slot 1 gets F2 and so on, which relies on consecutive function key codes.
  for (std::uint8_t s = 0; s < Action::kMacroSlots; ++s)
    k.assign(Action::cw_macro(s), TriggerSlot::Primary, Trigger::key(static_cast<KeyCode>(code(KeyCode::F1) + s)));
  return k;
}

}  // namespace tamrix::types

namespace tamrix::json {

// Only CwMacro takes a payload, its slot number; the other actions must come without one. out is
// written at the very end, so a failed read leaves it unchanged.
Result<void, Error> Codec<types::Action>::read(const Node& n, types::Action& out) {
  const EnumSpec& spec = json_enum_spec(types::ActionKind{});
  auto tag = read_tag("Action", spec.names, n);
  if (!tag) return Err{std::move(tag).error()};
  auto kind = static_cast<types::ActionKind>(tag->index);
  std::uint8_t slot = 0;
  if (kind == types::ActionKind::CwMacro) {
    if (tag->payload == nullptr) return Err{unit_given_for(Shape::Newtype, tag->pos)};
    TAMRIX_TRY(Codec<std::uint8_t>::read(*tag->payload, slot));
  } else {
    TAMRIX_TRY(expect_unit_payload(*tag));
  }
  // An action object may hold a single key; the error points to the end of the second.
  if (n.is_object() && n.keys.size() > 1) return Err{expected_value(n.keys[1].end)};
  out = types::Action{kind, slot};
  return {};
}

// Writes a plain string such as "Mute", or an object such as {"CwMacro":2}, matching what read()
// expects. The last parameter is unused.
void Codec<types::Action>::write(Writer& w, const types::Action& v, const types::Action*) {
  if (v.kind != types::ActionKind::CwMacro) {
    w.string(types::name(v.kind));
    return;
  }
  w.begin_object();
  w.key("CwMacro");
  w.unsigned_integer(v.macro_slot);
  w.end_object();
}

void Codec<types::Action>::debug(DebugWriter& d, const types::Action& v) {
  if (v.kind != types::ActionKind::CwMacro) {
    d.raw(types::name(v.kind));
    return;
  }
  d.begin_tuple("CwMacro");
  d.tuple_item();
  // std::to_string widens the 8-bit slot to int, so slot 2 prints as the digit 2 and not as a
  // character code.
  d.raw(std::to_string(v.macro_slot));
  d.end_tuple();
}

}  // namespace tamrix::json
