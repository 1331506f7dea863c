#pragma once
// Key and MIDI bindings: per bindable action a primary and an alternative trigger, plus the
// MIDI input reserved for bindings; their stored form and the default keymap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/keyer.hpp"

namespace tamrix::types {

// The 63 bindable actions in declared order; only CwMacro carries data (the macro slot).
enum class ActionKind : std::uint8_t {
    FreqUp, FreqDown, FreqUpCoarse, FreqDownCoarse, TuneStepUp, TuneStepDown, FrequencyTune, BandUp,
    BandDown, VfoToggleAB, VfoSwap, VfoEqualize, SplitToggle, RitToggle, RitUp, RitDown, RitClear, XitToggle,
    XitUp, XitDown, XitClear, RitOffset, XitOffset, ModeNext, ModePrev, FilterWider, FilterNarrower,
    FilterPresetNext, FilterPresetPrev, FilterWidth, AgcCycle, NbToggle, NrToggle, AnfToggle, RxAttenUp,
    RxAttenDown, RxAttenuation, AgcFixedGain, VolumeUp, VolumeDown, Mute, Volume, PttToggle, PttOn, PttOff,
    PttPushToTalk, TuneToggle, MicGainUp, MicGainDown, MicGain, TxDriveUp, TxDriveDown, TxDrive,
    VoxThreshold, CwDit, CwDah, WpmUp, WpmDown, Wpm, CwPitch, CwMacro, SpectrumZoomIn, SpectrumZoomOut
};

enum class KeyCode : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z, Num0, Num1, Num2, Num3,
    Num4, Num5, Num6, Num7, Num8, Num9, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15,
    F16, F17, F18, F19, F20, ArrowUp, ArrowDown, ArrowLeft, ArrowRight, Space, Enter, Tab, Escape, Backspace,
    Delete, Insert, Home, End, PageUp, PageDown, Minus, Plus, Equals, Comma, Period, Slash, Backslash,
    Semicolon, Backtick, OpenBracket, CloseBracket, Quote
};

const json::EnumSpec& json_enum_spec(ActionKind);
const json::EnumSpec& json_enum_spec(KeyCode);

struct Action {
  static constexpr std::size_t kMacroSlots = 8;

  ActionKind kind = ActionKind::FreqUp;
  std::uint8_t macro_slot = 0;  // only for CwMacro; kept as read, even beyond the eight macros

  static Action of(ActionKind k) { return Action{k, 0}; }
  static Action cw_macro(std::uint8_t slot) { return Action{ActionKind::CwMacro, slot}; }
  // The 70 bindable slots: the 60 plain actions, CwMacro 0..7, SpectrumZoomIn, SpectrumZoomOut.
  static std::vector<Action> all();
  // The keyer macro this action sends, if it is a CwMacro slot that exists (0..7).
  std::optional<std::size_t> macro_index() const;

  friend bool operator==(const Action& a, const Action& b) {
    return a.kind == b.kind && (a.kind != ActionKind::CwMacro || a.macro_slot == b.macro_slot);
  }
};

struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool command = false;
  static const json::RecordSpec& json_record();
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyChord {
  KeyCode key = KeyCode::A;
  Modifiers mods;
  static const json::RecordSpec& json_record();
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

enum class EncoderMode : std::uint8_t { Absolute, Relative };
const json::EnumSpec& json_enum_spec(EncoderMode);

struct ValueRange {
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

struct EncoderConfig {
  EncoderMode mode = EncoderMode::Absolute;
  ValueRange range;

  // New value of the action for a 7-bit MIDI value: Absolute places it between min and max,
  // Relative moves `current` by steps (1..63 up, 65..127 down); the result is clamped into the
  // range. A stored range with min > max is clamped between its bounds in their proper order; a
  // result that is not a number (a NaN bound) leaves `current` as it was.
  double map_value(std::uint8_t midi_value, double current) const;

  static const json::RecordSpec& json_record();
  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

struct MidiTrigger {
  MidiBinding binding;
  std::optional<EncoderConfig> encoder;  // present when the control drives a continuous action
  static const json::RecordSpec& json_record();
  friend bool operator==(const MidiTrigger&, const MidiTrigger&) = default;
};

namespace trigger {
struct Key {
  static constexpr std::string_view kName = "Key";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  KeyChord value;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Midi {
  static constexpr std::string_view kName = "Midi";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  MidiTrigger value;
  friend bool operator==(const Midi&, const Midi&) = default;
};
}  // namespace trigger

struct Trigger : json::TaggedVariant<trigger::Key, trigger::Midi> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view kTypeName = "Trigger";

  static Trigger key(KeyCode k, Modifiers mods = {}) { return trigger::Key{KeyChord{k, mods}}; }
  static Trigger midi(MidiBinding b, std::optional<EncoderConfig> enc = std::nullopt) {
    return trigger::Midi{MidiTrigger{b, enc}};
  }
  // Whether two triggers fire on the same input (for MIDI: the same message, whatever the
  // encoder settings).
  bool same_input(const Trigger& other) const;
  friend bool operator==(const Trigger& a, const Trigger& b) { return a.base() == b.base(); }
};

struct KeymapEntry {
  Action action;
  std::optional<Trigger> primary;
  std::optional<Trigger> alt;
  static const json::RecordSpec& json_record();
  friend bool operator==(const KeymapEntry&, const KeymapEntry&) = default;
};

enum class TriggerSlot : std::uint8_t { Primary, Alt };

// Where a trigger is bound: the action (with its macro slot) and primary or alt.
struct BoundSlot {
  Action action;
  TriggerSlot slot = TriggerSlot::Primary;
  friend bool operator==(const BoundSlot&, const BoundSlot&) = default;
};

struct Keymap {
  std::vector<KeymapEntry> entries;                   // in stored order
  std::optional<std::string> keybindings_midi_device;  // none: the CW keyer's MIDI input

  // One entry per slot of Action::all with the standard key bindings.
  static Keymap default_keymap();
  // Binds the trigger in the given slot of the action's first entry (adding the entry when
  // there is none), after clearing the same trigger from every other slot. Returns the first
  // binding so displaced (none when the trigger was free or already bound right here; none for
  // an empty trigger, which only clears the slot).
  std::optional<BoundSlot> assign(const Action& action, TriggerSlot slot, const std::optional<Trigger>& trigger);
  // The first binding of the trigger: entries in order, primary before alt; MIDI triggers
  // match on the message alone, whatever their encoder settings.
  std::optional<BoundSlot> find_trigger(const Trigger& trigger) const;
  // Adds an empty entry for every bindable slot that has none, keeping the stored entries.
  void complete();
  const KeymapEntry* find(const Action& action) const;

  static const json::RecordSpec& json_record();
  friend bool operator==(const Keymap&, const Keymap&) = default;
};

}  // namespace tamrix::types

namespace tamrix::json {
// "FreqUp" (also {"FreqUp": null}) or {"CwMacro": n}.
template <>
struct Codec<types::Action> {
  static Result<void, Error> read(const Node& n, types::Action& out);
  static void write(Writer& w, const types::Action& v, const types::Action*);
  static void debug(DebugWriter& d, const types::Action& v);
};
}  // namespace tamrix::json

TAMRIX_DEBUG_FORMATTER(tamrix::types::ActionKind);
TAMRIX_DEBUG_FORMATTER(tamrix::types::KeyCode);
TAMRIX_DEBUG_FORMATTER(tamrix::types::EncoderMode);
TAMRIX_DEBUG_FORMATTER(tamrix::types::Action);
TAMRIX_DEBUG_FORMATTER(tamrix::types::Trigger);
TAMRIX_DEBUG_FORMATTER(tamrix::types::KeymapEntry);
TAMRIX_DEBUG_FORMATTER(tamrix::types::Keymap);
