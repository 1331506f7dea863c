#pragma once
// The key-bindings window: every bindable slot with its two triggers, capture of a new
// trigger, clearing, the control type of fader and encoder actions, reset to the defaults, and
// the MIDI input reserved for bindings. The capture of the next key or MIDI message itself is
// the application's: it hands the trigger to apply_captured_binding.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/types/keymap.hpp"

namespace tamrix::ui {

inline constexpr std::string_view kKeybindingsWindowTitle = "⌨ Keybindings";

struct BindingCapture {
  types::Action action;
  types::TriggerSlot slot = types::TriggerSlot::Primary;
  types::EncoderMode encoder_mode = types::EncoderMode::Absolute;

  // Tuning, RIT and XIT are endless encoders by nature; everything else starts as a fader.
  static BindingCapture start(const types::Action& action, types::TriggerSlot slot);
  friend bool operator==(const BindingCapture&, const BindingCapture&) = default;
};

// Kept by the application between frames.
struct KeybindingsWindowState {
  std::optional<BindingCapture> capture;
  std::optional<std::string> feedback;
  bool keymap_changed = false;           // set on every edit; the application saves and clears it
  std::vector<std::string> midi_inputs;  // the ports the selector offers
};

// Ends the capture and binds the trigger to the captured slot. The feedback names the binding
// the trigger was moved off, or is cleared when nothing moved. Without a capture, nothing.
void apply_captured_binding(KeybindingsWindowState& state, types::Keymap& keymap, const types::Trigger& trigger);

// Header and grid, drawn into the current window. `list_midi_inputs` runs when the operator
// asks for a fresh port list.
void keybindings_window_body(KeybindingsWindowState& state, types::Keymap& keymap,
                             const std::function<std::vector<std::string>()>& list_midi_inputs);

// The whole window; `open` turns false when the operator closes it.
void keybindings_window(bool& open, KeybindingsWindowState& state, types::Keymap& keymap,
                        const std::function<std::vector<std::string>()>& list_midi_inputs);

}  // namespace tamrix::ui
