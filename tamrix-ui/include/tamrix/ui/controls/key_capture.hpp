#pragma once
// Key chords of the key bindings from the window host's GLFW key events: the translation of
// one event, the capture of the next chord while a binding is assigned, whether a bound chord
// is held, and the entries of the key-bindings MIDI device list.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "tamrix/types/keymap.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::ui::controls {

// The chord of a GLFW key code and its GLFW_MOD_* bits; none for keys no binding can use
// (F21 and up, keypad keys other than plus and minus, media keys, ...). GLFW has no
// main-keyboard plus: Shift+= gives Plus without Shift, as does the keypad plus; the keypad
// minus gives Minus.
std::optional<types::KeyChord> key_chord_from_event(int glfw_key, int glfw_mods);

// The GLFW key code of a binding key.
int glfw_key_of(types::KeyCode key);

// True while the chord's key and each modifier it names (either side) are in `keys_down`;
// other modifiers held as well do not matter.
bool chord_held(const types::KeyChord& chord, const std::set<int>& keys_down);

struct Captured {
  enum class Kind : std::uint8_t { Nothing, Cancel, Chord };
  Kind kind = Kind::Nothing;
  types::KeyChord chord;  // for Chord

  static Captured nothing() { return {}; }
  static Captured cancel() { return {Kind::Cancel, {}}; }
  static Captured of(const types::KeyChord& c) { return {Kind::Chord, c}; }
  friend bool operator==(const Captured&, const Captured&) = default;
};

// Escape pressed anywhere in this frame's events cancels; else the first press (repeats count,
// releases never do) whose key has a chord; else nothing.
Captured capture_key_chord(std::span<const KeyEvent> events);

// The entries of the open "keybindings_midi_device" combo: "None" (the empty name), then each
// device. True when the operator picked one; `current` then holds it.
bool midi_device_choice(std::string& current, std::span<const std::string> devices);

}  // namespace tamrix::ui::controls
