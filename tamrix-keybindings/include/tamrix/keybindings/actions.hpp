#pragma once
// What each bindable action is to the operator: its label, and whether a press, a fader or
// encoder, or the application itself drives it; and the text shown for a trigger.
#include <cstdint>
#include <string>
#include <string_view>

#include "tamrix/types/keymap.hpp"

namespace tamrix::keybindings {

using types::Action;
using types::ActionKind;
using types::KeyCode;
using types::Trigger;
using types::TriggerSlot;

enum class ActionType : std::uint8_t {
  Discrete,     // runs once per press
  Value,        // follows a fader or encoder
  Application,  // handled by the application itself (tuning step, hold-to-talk, paddles, zoom)
};

ActionType action_type(ActionKind kind);
inline bool is_value_action(ActionKind kind) { return action_type(kind) == ActionType::Value; }

// "Frequency up", ..., "Send CW macro 3" for macro slot 2.
std::string label(const Action& action);

// "A", "0", "F12", "Up", "PgDn", "-", "." ...
std::string_view key_name(KeyCode key);

// "Ctrl+Shift+Right", "MIDI CC 7 ch1", "MIDI CC 7 ch1 · Fader".
std::string describe(const Trigger& trigger);

}  // namespace tamrix::keybindings
