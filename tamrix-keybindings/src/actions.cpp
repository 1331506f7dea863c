/*
 * Turns actions, keys and triggers into the text shown to the operator, and sorts actions by what
 * drives them. Everything rests on constant tables indexed by the enum values, so the order of the
 * rows must follow the enums. Action lookups go through info, which label and action_type share,
 * and describe builds on key_name for keyboard triggers. Values outside the tables get a fallback
 * instead of an out-of-range read.
 */
#include "tamrix/keybindings/actions.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

namespace tamrix::keybindings {

namespace {

struct ActionInfo {
  std::string_view label;
  ActionType type;
};

// One-letter names keep the table below at one short row per action.
constexpr ActionType D = ActionType::Discrete;
constexpr ActionType V = ActionType::Value;
constexpr ActionType A = ActionType::Application;

// In ActionKind order.
constexpr ActionInfo kActions[] = {
    {"Frequency up", D},
    {"Frequency down", D},
    {"Frequency up (coarse)", D},
    {"Frequency down (coarse)", D},
    {"Tuning step larger", A},
    {"Tuning step smaller", A},
    {"Tune frequency (encoder)", V},
    {"Band up", D},
    {"Band down", D},
    {"Toggle VFO A/B", D},
    {"Swap VFO A↔B", D},
    {"Equalize VFO A→B", D},
    {"Toggle split", D},
    {"RIT on/off", D},
    {"RIT up", D},
    {"RIT down", D},
    {"RIT clear", D},
    {"XIT on/off", D},
    {"XIT up", D},
    {"XIT down", D},
    {"XIT clear", D},
    {"RIT offset (encoder)", V},
    {"XIT offset (encoder)", V},
    {"Mode next", D},
    {"Mode previous", D},
    {"Filter wider", D},
    {"Filter narrower", D},
    {"Filter preset next", D},
    {"Filter preset previous", D},
    {"Filter width (encoder)", V},
    {"Cycle AGC speed", D},
    {"Noise blanker on/off", D},
    {"Noise reduction on/off", D},
    {"Auto-notch on/off", D},
    {"RX attenuation up", D},
    {"RX attenuation down", D},
    {"RX attenuation (fader)", V},
    {"Manual gain (fader)", V},
    {"Volume up", D},
    {"Volume down", D},
    {"Mute toggle", D},
    {"Volume (fader)", V},
    {"PTT toggle", D},
    {"PTT on", D},
    {"PTT off", D},
    {"PTT (hold to talk)", A},
    {"TUNE toggle", D},
    {"Mic gain up", D},
    {"Mic gain down", D},
    {"Mic gain (fader)", V},
    {"TX drive up", D},
    {"TX drive down", D},
    {"TX drive (fader)", V},
    {"VOX threshold (fader)", V},
    {"CW paddle dit (hold)", A},
    {"CW paddle dah (hold)", A},
    {"Keyer speed up", D},
    {"Keyer speed down", D},
    {"Keyer speed (encoder)", V},
    {"CW pitch (encoder)", V},
    {"Send CW macro {}", D},
    {"Spectrum zoom in", A},
    {"Spectrum zoom out", A},
};
// Checks the number of rows, not their order: two swapped rows still compile and give both actions
// the wrong label or type. It also relies on SpectrumZoomOut being the last action.
static_assert(std::size(kActions) == static_cast<std::size_t>(ActionKind::SpectrumZoomOut) + 1);

// In KeyCode order from ArrowUp on; letters, digits and F-keys are spelled out below.
constexpr std::string_view kNamedKeys[] = {
    "Up",  "Down", "Left", "Right", "Space", "Enter", "Tab", "Esc", "Backspace", "Del", "Ins",
    "Home", "End", "PgUp", "PgDn",  "-",     "+",     "=",   ",",   ".",         "/",   "\\",
    ";",   "`",    "[",    "]",     "'",
};
// Catches a missing or extra name between ArrowUp and Quote, but not two names in the wrong order.
static_assert(std::size(kNamedKeys) == static_cast<std::size_t>(KeyCode::Quote) - static_cast<std::size_t>(KeyCode::ArrowUp) + 1);

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kFKeys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10",
                                       "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};

// A kind beyond the table gets the first row, so it reads as "Frequency up" and as a discrete
// action.
const ActionInfo& info(ActionKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return kActions[i < std::size(kActions) ? i : 0];
}

}  // namespace

ActionType action_type(ActionKind kind) { return info(kind).type; }

std::string label(const Action& action) {
  // Only this label holds a placeholder. Its text comes from the table at run time, hence
  // fmt::runtime, and the slot counts from 0 while the operator counts from 1: slot 0 reads "Send
  // CW macro 1".
  if (action.kind == ActionKind::CwMacro)
    return fmt::format(fmt::runtime(info(action.kind).label), static_cast<unsigned>(action.macro_slot) + 1);
  return std::string(info(action.kind).label);
}

// Walks the key ranges in enum order, letters, digits, F-keys, then named keys, each test relying
// on the ones before it having failed. ArrowUp + 14, for example, passes the first three and gives
// kNamedKeys[14], "PgDn". The views point into constants, so they stay valid for the whole run.
std::string_view key_name(KeyCode key) {
  const auto i = static_cast<std::size_t>(key);
  constexpr auto kNum0 = static_cast<std::size_t>(KeyCode::Num0);
  constexpr auto kF1 = static_cast<std::size_t>(KeyCode::F1);
  constexpr auto kUp = static_cast<std::size_t>(KeyCode::ArrowUp);
  if (i < kNum0) return kLetters.substr(i, 1);
  if (i < kF1) return kDigits.substr(i - kNum0, 1);
  if (i < kUp) return kFKeys[i - kF1];
  if (i - kUp < std::size(kNamedKeys)) return kNamedKeys[i - kUp];
  return "?";
}

// The modifiers come out in a fixed order, Ctrl, Cmd, Alt, Shift, so the same combination always
// reads the same.
std::string describe(const Trigger& trigger) {
  if (const auto* k = std::get_if<types::trigger::Key>(&trigger.base())) {
    const types::Modifiers& m = k->value.mods;
    std::string out;
    if (m.ctrl) out += "Ctrl+";
    if (m.command) out += "Cmd+";
    if (m.alt) out += "Alt+";
    if (m.shift) out += "Shift+";
    out += key_name(k->value.key);
    return out;
  }
  // Whatever is not a key must be a MIDI trigger here; std::get throws for anything else.
  const types::MidiTrigger& t = std::get<types::trigger::Midi>(trigger.base()).value;
  const char* kind = t.binding.kind == types::MidiMessageKind::NoteOn ? "Note" : "CC";
  // Number and channel are printed as stored, with nothing added to the channel.
  std::string out = fmt::format("MIDI {} {} ch{}", kind, unsigned{t.binding.number}, unsigned{t.binding.channel});
  // A binding without encoder settings gets no suffix, and every mode other than Absolute reads as
  // "Encoder".
  if (t.encoder) out += t.encoder->mode == types::EncoderMode::Absolute ? " · Fader" : " · Encoder";
  return out;
}

}  // namespace tamrix::keybindings
