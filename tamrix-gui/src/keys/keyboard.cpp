/*
 * Runs the key bindings of a frame, draws the keybindings window and feeds incoming MIDI messages
 * to the keymap. In each step the key events go either to a pending capture or to the bound
 * actions, then the window is drawn, and last the held keys are settled. Ordinary actions follow
 * key events, while push-to-talk and the paddles follow the set of keys that are down, compared
 * with what was held before. MIDI comes from the keybindings port or as an event from the radio
 * side, and both ways end in run_keymap_actions. KeysState carries the capture, the held actions
 * and the captured keys between these steps.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "tamrix/gui/settings_model.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/gui/keys.hpp"
#include "tamrix/keybindings/actions.hpp"
#include "tamrix/keybindings/dispatch.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/types/mode_traits.hpp"
#include "tamrix/ui/controls/key_capture.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::gui {

namespace {

using types::ActionKind;
using types::MidiMessage;
using types::Trigger;
using ui::controls::Captured;

constexpr double kAudibleVolume = 0.001;

// Kept while their keys are held, in this order; never run from a press.
constexpr ActionKind kHoldActions[] = {ActionKind::PttPushToTalk, ActionKind::CwDit, ActionKind::CwDah};

// Run again on key auto-repeat: steps that make sense to hold down.
constexpr ActionKind kRepeatable[] = {
    ActionKind::FreqUp,         ActionKind::FreqDown,       ActionKind::FreqUpCoarse, ActionKind::FreqDownCoarse,
    ActionKind::RitUp,          ActionKind::RitDown,        ActionKind::XitUp,        ActionKind::XitDown,
    ActionKind::FilterWider,    ActionKind::FilterNarrower, ActionKind::RxAttenUp,    ActionKind::RxAttenDown,
    ActionKind::VolumeUp,       ActionKind::VolumeDown,     ActionKind::MicGainUp,    ActionKind::MicGainDown,
    ActionKind::TxDriveUp,      ActionKind::TxDriveDown,    ActionKind::WpmUp,        ActionKind::WpmDown,
    ActionKind::SpectrumZoomIn, ActionKind::SpectrumZoomOut,
};

// The format holds one {} that key_hint_line fills with the description of the bound key or
// control.
struct HintRow {
  ActionKind action;
  std::string_view format;
};
// The transmit hint names the PTT toggle, the paddle hints the hold actions.
constexpr HintRow kHints[] = {
    {ActionKind::PttToggle, "{}:TX"}, {ActionKind::CwDit, "{}:DIT"}, {ActionKind::CwDah, "{}:DAH"}};

template <class Range>
bool contains(const Range& r, ActionKind a) {
  return std::find(std::begin(r), std::end(r), a) != std::end(r);
}

bool is_hold(ActionKind a) { return contains(kHoldActions, a); }

constexpr float kWindowMargin = 24.0f;
constexpr float kWindowMinWidth = 280.0f;
constexpr float kWindowMinHeight = 240.0f;
constexpr float kWindowDefaultWidth = 560.0f;
constexpr float kWindowDefaultHeight = 620.0f;
constexpr float kWindowPos = 60.0f;

// Must be called while the window is closed too, since that is when a capture left pending gets
// dropped.
void keybindings_window(KeysState& k, SettingsModel& settings,
                        const std::function<std::vector<std::string>()>& midi_inputs, ImVec2 available) {
  if (!k.window_open) {
    k.window.capture.reset();  // nothing may wait unseen for a key or control
    return;
  }
  // The margin keeps the window smaller than the screen, but the minimum wins: 1000 points of
  // width allow 976, while 200 points still allow 280.
  const float w = std::max(available.x - kWindowMargin, kWindowMinWidth);
  const float h = std::max(available.y - kWindowMargin, kWindowMinHeight);
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(w, h));
  // Placed so that its default size ends on the screen: at 600 points high its bottom edge and
  // resize grip were below the screen's edge.
  ImGui::SetNextWindowPos(ImVec2(kWindowPos, kWindowMargin / 2), ImGuiCond_FirstUseEver);
  // Subtracting the left position keeps the right edge on a narrow screen: at 500 points wide, w
  // is 476 and the width 416, so the window ends at 476. On a wide screen the default of 560
  // applies.
  ImGui::SetNextWindowSize(ImVec2(std::min(w - kWindowPos, kWindowDefaultWidth), std::min(h, kWindowDefaultHeight)),
                           ImGuiCond_FirstUseEver);
  if (k.window.midi_inputs.empty()) k.window.midi_inputs = k.keymap_midi.ports;
  // A copy, not a reference, because the window body edits the keymap and the comparison below
  // needs the old value.
  const std::optional<std::string> device_before = settings.keymap.keybindings_midi_device;
  const std::string title(ui::kKeybindingsWindowTitle);
  ui::keep_next_window_on_screen(title.c_str(), available, ImVec2(w, h));
  // Opaque: the built-in look lets the controls behind show through the text.
  ImGui::SetNextWindowBgAlpha(1.0f);
  // The close button sets window_open to false through this pointer; the next call then clears the
  // capture. End must follow whatever Begin returns.
  if (ImGui::Begin(title.c_str(), &k.window_open)) {
    ui::keybindings_window_body(k.window, settings.keymap, midi_inputs);
  }
  ImGui::End();
  // Opens a newly chosen device in this frame rather than at the next poll.
  if (settings.keymap.keybindings_midi_device != device_before) poll_midi_devices(k, settings);
  if (k.window.keymap_changed) {
    k.window.keymap_changed = false;
    settings.persist_settings();
  }
}

// Needs a pending capture. Cancel is handled before the value action test, so that Escape also
// ends a capture that waits for a fader.
void capture_key(KeysState& k, types::Keymap& keymap, std::span<const ui::KeyEvent> events) {
  const Captured got = ui::controls::capture_key_chord(events);
  if (got.kind == Captured::Kind::Cancel) {
    k.window.capture.reset();
    return;
  }
  // A fader or encoder waits for a MIDI control; keys other than Escape are not taken.
  if (keybindings::is_value_action(k.window.capture->action.kind)) return;
  if (got.kind == Captured::Kind::Chord) ui::apply_captured_binding(k.window, keymap, Trigger::key(got.chord.key, got.chord.mods));
}

// The context is rebuilt for each event, because an action changes the view: two presses of a step
// key within one frame move two steps, not the same step twice.
void run_bound_keys(KeyBindingRecords r, std::span<const ui::KeyEvent> events) {
  for (const ui::KeyEvent& e : events) {
    if (e.action == ui::KeyAction::Release) continue;
    const std::optional<types::KeyChord> chord = ui::controls::key_chord_from_event(e.key, e.mods);
    if (!chord) continue;
    const viewmodel::ViewState& view = r.settings.view;
    if (view.volume > kAudibleVolume) r.keys.unmute_volume = view.volume;
    keybindings::ActionContext ctx = keybindings::ActionContext::from_view(view);
    ctx.unmute_volume = r.keys.unmute_volume;
    const std::optional<types::BoundSlot> found = r.settings.keymap.find_trigger(Trigger::key(chord->key, chord->mods));
    if (!found) continue;
    const ActionKind kind = found->action.kind;
    // Value actions need a position, which a key does not have, and hold actions belong to
    // run_hold_keys.
    if (keybindings::is_value_action(kind) || is_hold(kind)) continue;
    std::vector<types::RadioCommand> commands = keybindings::dispatch_action(found->action, ctx);
    // Without this a held toggle key would flip its setting at every auto-repeat.
    if (e.action == ui::KeyAction::Repeat && !contains(kRepeatable, kind)) continue;
    run_bound_action(r.settings.view, r.sink, BoundAction{found->action, std::nullopt, std::move(commands)});
  }
}

// True when the primary or the alternative key chord of a matching entry is down. MIDI triggers
// are passed over; their messages arrive as events, not in the set of keys.
bool any_chord_held(const types::Keymap& keymap, ActionKind action, const std::set<int>& keys_down) {
  for (const types::KeymapEntry& e : keymap.entries) {
    if (e.action.kind != action) continue;
    for (const std::optional<Trigger>* t : {&e.primary, &e.alt}) {
      if (!*t) continue;
      const auto* key = std::get_if<types::trigger::Key>(&(*t)->base());
      if (key && ui::controls::chord_held(key->value, keys_down)) return true;
    }
  }
  return false;
}

// Compares this frame with k.held and sends only the changes: a key down for three frames gives
// one press and one release. An action that stops being live, as when the connection drops during
// push-to-talk, counts as released and is sent as such.
void run_hold_keys(KeyBindingRecords r, const ui::FrameContext& frame, bool connected) {
  KeysState& k = r.keys;
  const viewmodel::ViewState& view = r.settings.view;
  const bool paddles_live = view.keyer_enabled && types::is_cw(view.mode) && connected;
  // The key pressed to make a binding must not key the transmitter through that binding.
  std::erase_if(k.captured_keys, [&](int key) { return !frame.keys_down.contains(key); });
  std::set<int> free_keys = frame.keys_down;
  for (int key : k.captured_keys) free_keys.erase(key);
  for (ActionKind action : kHoldActions) {
    const bool live = action == ActionKind::PttPushToTalk ? connected : paddles_live;
    const bool was_held = contains(k.held, action);
    // A new hold must come from keys that are not captured, while a running hold is checked
    // against all keys, so that a capture does not break it off.
    bool held = live && any_chord_held(r.settings.keymap, action, was_held ? frame.keys_down : free_keys);
    // Letters typed into a text field must not key the transmitter; a key already held stays.
    if (held && !was_held && frame.text_field_has_keyboard) held = false;
    if (held == was_held) continue;
    if (held) {
      k.held.push_back(action);
    } else {
      k.held.erase(std::find(k.held.begin(), k.held.end(), action));
    }
    keyer_key_input(r.settings.view, r.sink, action, held);
  }
}

}  // namespace

// Unpacks one integer: value in the lowest byte, then number, then channel, with the pressed flag
// in bit 24. For example 0x01023C64 is value 100, number 60, channel 2, pressed. A kind other than
// 0 is taken as a control change.
types::MidiMessage midi_message_of(const radio::ev::KeymapInput& event) {
  MidiMessage m;
  m.kind = event.kind == 0 ? types::MidiMessageKind::NoteOn : types::MidiMessageKind::ControlChange;
  m.value = static_cast<std::uint8_t>(event.value & 0xFF);
  m.number = static_cast<std::uint8_t>((event.value >> 8) & 0xFF);
  m.channel = static_cast<std::uint8_t>((event.value >> 16) & 0xFF);
  m.pressed = ((event.value >> 24) & 1) != 0;
  return m;
}

// Empties the queue in one call, so messages do not pile up from frame to frame.
void drain_keybindings_midi(KeyBindingRecords r) {
  KeysState& k = r.keys;
  if (!k.midi_input) return;
  for (;;) {
    auto next = k.midi_input->messages.try_recv();
    if (!next) {
      // A port that went away is opened again by the next polls.
      if (next.error() == runtime::TryRecvError::Closed) k.midi_input.reset();
      return;
    }
    const MidiMessage m = *next;
    ui::controls::midi_learn_capture(k.learn, m, k.clock());
    run_keymap_actions(r, m);
    // Tested again because the next pass dereferences midi_input.
    if (!k.midi_input) return;
  }
}

void on_midi_event(KeyBindingRecords r, const radio::ev::KeymapInput& event) {
  const MidiMessage m = midi_message_of(event);
  ui::controls::midi_learn_capture(r.keys.learn, m, r.keys.clock());
  // A message relayed from a remote session's radio never drives a binding.
  if (event.origin != radio::ev::InputOrigin::Local) return;
  // With a separate device chosen for keybindings, that port alone drives them. Learning has
  // already seen the message by then.
  if (keybindings_midi_device_changed(r.settings)) return;
  run_keymap_actions(r, m);
}

void run_keyboard_step(KeyBindingRecords r, const std::function<std::vector<std::string>()>& midi_inputs,
                       ui::FrameContext& frame, bool radio_connected) {
  KeysState& k = r.keys;
  if (k.window_open && k.window.capture) {
    capture_key(k, r.settings.keymap, frame.key_events);
    // Marks every key now down, even when the capture has just ended. This has to happen before
    // run_hold_keys, or a key just bound to push-to-talk would start transmitting.
    k.captured_keys.insert(frame.keys_down.begin(), frame.keys_down.end());
  } else if (!frame.text_field_has_keyboard) {
    run_bound_keys(r, frame.key_events);
  }
  keybindings_window(k, r.settings, midi_inputs, frame.size);
  // Runs even while a text field has the keyboard, so that the release of a held key is still
  // sent.
  run_hold_keys(r, frame, radio_connected);
}

// Follows the order of kHints, not of the keymap, and joins the parts with two spaces. An action
// with two triggers appears twice, an unbound one not at all, and the line is empty when none is
// bound.
std::string key_hint_line(const types::Keymap& keymap) {
  std::string out;
  for (const HintRow& row : kHints) {
    for (const types::KeymapEntry& e : keymap.entries) {
      if (e.action.kind != row.action) continue;
      for (const std::optional<Trigger>* t : {&e.primary, &e.alt}) {
        if (!*t) continue;
        if (!out.empty()) out += "  ";
        // The format comes from a table row at run time, so fmt cannot check it while compiling; a
        // bad format in kHints would throw here.
        out += fmt::format(fmt::runtime(row.format), keybindings::describe(**t));
      }
    }
  }
  return out;
}

}  // namespace tamrix::gui
