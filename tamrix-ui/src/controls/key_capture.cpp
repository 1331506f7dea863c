/*
 * Translates between GLFW key numbers and the KeyCode values of key bindings, in both directions.
 * A pressed key becomes a chord through key_chord_from_event, which capture_key_chord uses to
 * record a new binding; chord_held later tests such a chord against the set of keys that are down.
 * Both sides use the same tables and must agree on shifted characters and keypad keys. A picker
 * for the MIDI input device is here as well.
 */
#include "tamrix/ui/controls/key_capture.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui.h>

#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls {

namespace {

using types::KeyCode;

// One pair of the tables, which are searched in both directions. Where a KeyCode has two rows the
// first is the one glfw_key_of returns, so Minus gives the main-row key and not the keypad's.
struct KeyRow {
  int glfw;
  KeyCode key;
};

// The keys a binding can use, beside the letter, digit and F-key ranges.
constexpr KeyRow kKeys[] = {
    {GLFW_KEY_UP, KeyCode::ArrowUp},
    {GLFW_KEY_DOWN, KeyCode::ArrowDown},
    {GLFW_KEY_LEFT, KeyCode::ArrowLeft},
    {GLFW_KEY_RIGHT, KeyCode::ArrowRight},
    {GLFW_KEY_SPACE, KeyCode::Space},
    {GLFW_KEY_ENTER, KeyCode::Enter},
    {GLFW_KEY_TAB, KeyCode::Tab},
    {GLFW_KEY_ESCAPE, KeyCode::Escape},
    {GLFW_KEY_BACKSPACE, KeyCode::Backspace},
    {GLFW_KEY_DELETE, KeyCode::Delete},
    {GLFW_KEY_INSERT, KeyCode::Insert},
    {GLFW_KEY_HOME, KeyCode::Home},
    {GLFW_KEY_END, KeyCode::End},
    {GLFW_KEY_PAGE_UP, KeyCode::PageUp},
    {GLFW_KEY_PAGE_DOWN, KeyCode::PageDown},
    {GLFW_KEY_MINUS, KeyCode::Minus},
    {GLFW_KEY_KP_SUBTRACT, KeyCode::Minus},
    {GLFW_KEY_KP_ADD, KeyCode::Plus},
    {GLFW_KEY_EQUAL, KeyCode::Equals},
    {GLFW_KEY_COMMA, KeyCode::Comma},
    {GLFW_KEY_PERIOD, KeyCode::Period},
    {GLFW_KEY_SLASH, KeyCode::Slash},
    {GLFW_KEY_BACKSLASH, KeyCode::Backslash},
    {GLFW_KEY_SEMICOLON, KeyCode::Semicolon},
    {GLFW_KEY_GRAVE_ACCENT, KeyCode::Backtick},
    {GLFW_KEY_LEFT_BRACKET, KeyCode::OpenBracket},
    {GLFW_KEY_RIGHT_BRACKET, KeyCode::CloseBracket},
    {GLFW_KEY_APOSTROPHE, KeyCode::Quote},
};

// Main-row keys whose shifted character is a binding key of its own: GLFW names the key, not
// the character, and a laptop's only "+" is Shift+= (US layout).
constexpr KeyRow kShiftedKeys[] = {
    {GLFW_KEY_EQUAL, KeyCode::Plus},
};

constexpr int kFirstFKey = GLFW_KEY_F1;
// Keys above F20 get no KeyCode and so cannot be bound.
constexpr int kLastFKey = GLFW_KEY_F20;

// Relies on the KeyCode values of a range being consecutive and in GLFW's order: GLFW_KEY_C lies 2
// after GLFW_KEY_A, so it becomes the value 2 after KeyCode::A.
KeyCode offset(KeyCode first, int n) { return static_cast<KeyCode>(static_cast<int>(first) + n); }

std::optional<KeyCode> binding_key(int k) {
  if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return offset(KeyCode::A, k - GLFW_KEY_A);
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return offset(KeyCode::Num0, k - GLFW_KEY_0);
  if (k >= kFirstFKey && k <= kLastFKey) return offset(KeyCode::F1, k - kFirstFKey);
  for (const KeyRow& r : kKeys) {
    if (r.glfw == k) return r.key;
  }
  // Modifier keys end here too, so pressing Shift or Ctrl alone makes no chord.
  return std::nullopt;
}

bool either_down(const std::set<int>& down, int left, int right) { return down.contains(left) || down.contains(right); }

}  // namespace

// Shift+= becomes Plus without Shift, the same chord as the keypad's plus, while Shift+A stays A
// with Shift.
std::optional<types::KeyChord> key_chord_from_event(int glfw_key, int glfw_mods) {
  bool shift = (glfw_mods & GLFW_MOD_SHIFT) != 0;
  std::optional<KeyCode> key;
  if (shift) {
    for (const KeyRow& r : kShiftedKeys) {
      if (r.glfw == glfw_key) key = r.key;
    }
    if (key) shift = false;  // Shift only typed the character
  }
  // The plain tables come second; otherwise Shift+= would be found as Equals.
  if (!key) key = binding_key(glfw_key);
  if (!key) return std::nullopt;
  types::Modifiers m;
  m.ctrl = (glfw_mods & GLFW_MOD_CONTROL) != 0;
  m.alt = (glfw_mods & GLFW_MOD_ALT) != 0;
  m.shift = shift;
  m.command = (glfw_mods & GLFW_MOD_SUPER) != 0;
  return types::KeyChord{*key, m};
}

// Gives one GLFW key for a KeyCode, the reverse of binding_key. Plus gives the keypad key, since
// the shifted table is not searched here.
int glfw_key_of(KeyCode key) {
  const int k = static_cast<int>(key);
  if (key >= KeyCode::A && key <= KeyCode::Z) return GLFW_KEY_A + (k - static_cast<int>(KeyCode::A));
  if (key >= KeyCode::Num0 && key <= KeyCode::Num9) return GLFW_KEY_0 + (k - static_cast<int>(KeyCode::Num0));
  if (key >= KeyCode::F1 && key <= KeyCode::F20) return kFirstFKey + (k - static_cast<int>(KeyCode::F1));
  for (const KeyRow& r : kKeys) {
    if (r.key == key) return r.glfw;
  }
  return GLFW_KEY_UNKNOWN;
}

namespace {

// A KeyCode can come from several physical keys, so all its rows are tried: Minus is held by the
// main-row or the keypad key, Plus by the keypad key or by Shift with =.
bool key_held(KeyCode key, const std::set<int>& keys_down) {
  if (keys_down.contains(glfw_key_of(key))) return true;
  for (const KeyRow& r : kKeys) {
    if (r.key == key && keys_down.contains(r.glfw)) return true;
  }
  const bool shift = either_down(keys_down, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
  for (const KeyRow& r : kShiftedKeys) {
    if (r.key == key && shift && keys_down.contains(r.glfw)) return true;
  }
  return false;
}

}  // namespace

// Only the chord's own modifiers are required; others that are down do not matter. Plus typed as
// Shift+= depends on this, because its chord carries no Shift although Shift is down.
bool chord_held(const types::KeyChord& chord, const std::set<int>& keys_down) {
  if (!key_held(chord.key, keys_down)) return false;
  const types::Modifiers& m = chord.mods;
  if (m.ctrl && !either_down(keys_down, GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL)) return false;
  if (m.alt && !either_down(keys_down, GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT)) return false;
  if (m.shift && !either_down(keys_down, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT)) return false;
  if (m.command && !either_down(keys_down, GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER)) return false;
  return true;
}

Captured capture_key_chord(std::span<const KeyEvent> events) {
  std::optional<types::KeyChord> first;
  for (const KeyEvent& e : events) {
    if (e.action == KeyAction::Release) continue;
    // Looks at every event, so Escape cancels even when it follows a usable key in the same batch.
    // Escape itself can therefore not be captured.
    if (e.key == GLFW_KEY_ESCAPE) return Captured::cancel();
    // A press that makes no chord leaves this empty, so Ctrl followed by K is captured as Ctrl+K.
    if (!first) first = key_chord_from_event(e.key, e.mods);
  }
  return first ? Captured::of(*first) : Captured::nothing();
}

// Returns true for a click on a row, even the one already chosen. If the current device is not in
// the list, no row is lit and the name stays until another is picked.
bool midi_device_choice(std::string& current, std::span<const std::string> devices) {
  bool picked = false;
  if (selectable("None", current.empty())) {
    current.clear();
    picked = true;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // The index as id keeps two devices of the same name apart.
    ImGui::PushID(static_cast<int>(i));
    if (selectable(devices[i], current == devices[i])) {
      current = devices[i];
      picked = true;
    }
    ImGui::PopID();
  }
  return picked;
}

}  // namespace tamrix::ui::controls
