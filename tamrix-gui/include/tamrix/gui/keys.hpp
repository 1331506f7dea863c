#pragma once
// Keys and MIDI controls of the window: bound actions into commands (mirrored into the live
// state first), the keys held for push-to-talk and the CW paddles, the capture of a new binding,
// MIDI learning, and the key-bindings MIDI input kept open on the chosen device.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/keymap.hpp"
#include "tamrix/types/midi.hpp"
#include "tamrix/ui/controls/midi_learn.hpp"
#include "tamrix/ui/keybindings_window.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::radio::ev {
struct KeymapInput;
}
namespace tamrix::viewmodel {
struct ViewState;
class CommandSink;
}

namespace tamrix::gui {

class SettingsModel;

inline constexpr std::chrono::seconds kMidiRetryInterval{2};

// The key-bindings MIDI input while it is open: its messages, and whatever holds the port.
struct KeybindingsMidiInput {
  runtime::Receiver<types::MidiMessage> messages;
  std::shared_ptr<void> port;
};
using MidiInputOpener = std::function<Result<KeybindingsMidiInput, std::string>(const std::string& device)>;

// The MIDI layer's input on `device`, no paddle contacts bound.
Result<KeybindingsMidiInput, std::string> open_keybindings_midi_input(const std::string& device);

// The MIDI inputs the key-bindings window offers and the device it shows.
struct KeymapMidi {
  // Idle keeps the value 2 it has always been stored as.
  enum class State : std::uint8_t { Idle = 2 };
  std::vector<std::string> ports;
  std::optional<std::string> device;
  State state = State::Idle;
};

// The application's keys and MIDI record (one member of App).
struct KeysState {
  KeymapMidi keymap_midi;
  ui::KeybindingsWindowState window;  // the capture runs here
  bool window_open = false;           // "⌨ Keybindings"
  ui::controls::MidiLearnState learn;
  double unmute_volume = 0.5;  // the last volume above 0.001, for Mute
  // Hold actions whose keys were held last frame.
  std::vector<types::ActionKind> held;
  // Keys pressed while a binding was captured: they hold nothing until they are let go.
  std::set<int> captured_keys;

  // The key-bindings MIDI input.
  std::optional<std::string> midi_device;  // the device the input was last set up for
  std::optional<KeybindingsMidiInput> midi_input;
  std::optional<std::chrono::steady_clock::time_point> midi_retry_at;

  // What the record reaches outside; tests give their own. Empty: the MIDI layer and the
  // monotonic clock.
  MidiInputOpener open_midi_input;
  std::function<std::chrono::steady_clock::time_point()> now;

  std::chrono::steady_clock::time_point clock() const { return now ? now() : std::chrono::steady_clock::now(); }
};

// One bound action ready to run: its commands, and the fader or encoder value they set.
struct BoundAction {
  types::Action action;
  std::optional<double> value;
  std::vector<types::RadioCommand> commands;
};

// What the keys and MIDI controls act on: their own record, the settings (keymap, live state)
// and the sink that routes their commands.
struct KeyBindingRecords {
  KeysState& keys;
  SettingsModel& settings;
  viewmodel::CommandSink& sink;
};

// ---- action execution ----

// One MIDI message of the key bindings: a bound action, or the trigger of a running capture.
void run_keymap_actions(KeyBindingRecords records, const types::MidiMessage& event);
// Applies each command to the live state, then routes it.
void run_bound_action(viewmodel::ViewState& view, viewmodel::CommandSink& sink, BoundAction result);
// A key of CwDit, CwDah or PttPushToTalk went down or up.
void keyer_key_input(viewmodel::ViewState& view, viewmodel::CommandSink& sink, types::ActionKind action, bool pressed);
// The device the key-bindings input must open itself: none when nothing is chosen or the CW
// keyer's paddle input has it (the keyer then passes its messages on).
std::optional<std::string> keybindings_midi_device_changed(const SettingsModel& settings);
// Once per frame: the key-bindings input on the wanted device, retried every 2 s.
void poll_midi_devices(KeysState& keys, const SettingsModel& settings);

// The live state a command carries, written before the command is sent; other commands leave
// it alone.
void mirror_command(viewmodel::ViewState& view, const types::RadioCommand& command);

// ---- the frame's calls ----

// The messages of the key-bindings input.
void drain_keybindings_midi(KeyBindingRecords records);
// A MidiMessage event: to MIDI learning, and to the bindings when it came from this computer
// and the key-bindings input is the keyer's.
void on_midi_event(KeyBindingRecords records, const radio::ev::KeymapInput& event);
types::MidiMessage midi_message_of(const radio::ev::KeymapInput& event);
// The key-bindings window, the capture of a key, keys bound to actions and the hold keys.
// `midi_inputs` lists the MIDI inputs the window offers.
void run_keyboard_step(KeyBindingRecords records, const std::function<std::vector<std::string>()>& midi_inputs,
                       ui::FrameContext& frame, bool radio_connected);
// "Z:DIT  X:DAH" for the transmit and paddle keys; empty when none is bound.
std::string key_hint_line(const types::Keymap& keymap);

}  // namespace tamrix::gui
