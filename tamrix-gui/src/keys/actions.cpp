/*
 * Turns MIDI messages and bound actions into radio commands, and keeps the MIDI port for
 * keybindings open. A message either completes a pending capture in the keybindings window or is
 * looked up in the keymap, where its action becomes a list of commands. Each command is mirrored
 * into the view state before it is routed to the sink, so the next action computed from the view
 * starts from the new value. Held keys take a separate path through keyer_key_input. The port is
 * managed by polling: each poll compares the wanted device with the current one and spaces out
 * failed attempts.
 */
#include <algorithm>
#include <array>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/log_target.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/keys.hpp"
#include "tamrix/keybindings/actions.hpp"
#include "tamrix/keybindings/dispatch.hpp"
#include "tamrix/keyer/midi.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::gui {

namespace {

namespace cmd = types::cmd;
using types::ActionKind;
using types::EncoderConfig;
using types::MidiMessage;
using types::MidiMessageKind;
using types::Trigger;
using types::ValueRange;

// A volume at or below this counts as muted and is not remembered as the level to return to.
constexpr double kAudibleVolume = 0.001;
constexpr std::uint64_t kLastTuneStep = 7;

struct CaptureRange {
  ActionKind action;
  ValueRange range;
};

// What a newly captured fader or encoder binding of each value action spans.
constexpr CaptureRange kCaptureRanges[] = {
    {ActionKind::FrequencyTune, {0, 60'000'000, 10}},
    {ActionKind::RitOffset, {-9999, 9999, 10}},
    {ActionKind::XitOffset, {-9999, 9999, 10}},
    {ActionKind::FilterWidth, {50, 6000, 50}},
    {ActionKind::RxAttenuation, {0, 61, 1}},
    {ActionKind::AgcFixedGain, {-20, 120, 1}},
    {ActionKind::Volume, {0, 1, 0.05}},
    {ActionKind::MicGain, {-12, 40, 1}},
    {ActionKind::TxDrive, {0, 255, 5}},
    {ActionKind::VoxThreshold, {-60, -10, 1}},
    {ActionKind::Wpm, {5, 60, 1}},
    {ActionKind::CwPitch, {200, 1200, 10}},
};

// An action without a row in the table gets a default ValueRange, not an error, so a new value
// action needs its own row above.
ValueRange capture_range(ActionKind action) {
  for (const CaptureRange& r : kCaptureRanges) {
    if (r.action == action) return r.range;
  }
  return {};
}

// Remembers the last audible volume before building the context. With the volume at 0.4 and then
// at 0, unmute_volume stays 0.4, which gives an unmute a level to go back to.
keybindings::ActionContext action_context(KeysState& keys, const viewmodel::ViewState& view) {
  if (view.volume > kAudibleVolume) keys.unmute_volume = view.volume;
  keybindings::ActionContext ctx = keybindings::ActionContext::from_view(view);
  ctx.unmute_volume = keys.unmute_volume;
  return ctx;
}

// Leaves out the value and the pressed state, so that every position of a fader, and both the
// press and the release of a button, find the same binding.
types::MidiBinding binding_of(const MidiMessage& m) { return types::MidiBinding{m.channel, m.kind, m.number}; }

// The capture of a new binding from a MIDI message: a value action takes only a controller.
void capture_midi_binding(KeysState& keys, SettingsModel& settings, const MidiMessage& event) {
  // The caller must have checked that a capture is pending; the optional is dereferenced without a
  // test.
  const ui::BindingCapture& capture = *keys.window.capture;
  Trigger trigger;
  if (keybindings::is_value_action(capture.action.kind)) {
    // A note carries no position to map onto a range. The capture stays pending and waits for a
    // controller.
    if (event.kind == MidiMessageKind::NoteOn) return;
    trigger = Trigger::midi(binding_of(event), EncoderConfig{capture.encoder_mode, capture_range(capture.action.kind)});
  } else {
    // Letting go of a control must not complete the capture, only pressing one.
    if (!event.pressed) return;
    trigger = Trigger::midi(binding_of(event));
  }
  ui::apply_captured_binding(keys.window, settings.keymap, trigger);
  // The change is saved right here; a flag left set would make keybindings_window save the same
  // keymap again.
  keys.window.keymap_changed = false;
  settings.persist_settings();
}

// Points into the keymap, so the result holds only while its entries stay unchanged. Null means
// the action has no entry; the optional it points to can also be empty, so callers test both.
const std::optional<Trigger>* bound_trigger(const types::Keymap& keymap, const types::BoundSlot& slot) {
  const types::KeymapEntry* entry = keymap.find(slot.action);
  if (!entry) return nullptr;
  return slot.slot == types::TriggerSlot::Primary ? &entry->primary : &entry->alt;
}

}  // namespace

// The queue is taken before the pointer is moved into out.port, because input is empty after the
// move. The result carries the port together with its messages, so both live equally long.
Result<KeybindingsMidiInput, std::string> open_keybindings_midi_input(const std::string& device) {
  auto opened = keyer::MidiPaddleInput::open(device, std::nullopt, std::nullopt);
  if (!opened) return Err(std::move(opened).error());
  std::shared_ptr<keyer::MidiPaddleInput> input = std::move(opened).value();
  KeybindingsMidiInput out;
  out.messages = input->take_messages();
  out.port = std::move(input);
  return out;
}

// A pending capture consumes the message whole: the control being bound does not also run the
// action it was bound to before.
void run_keymap_actions(KeyBindingRecords r, const MidiMessage& event) {
  if (r.keys.window.capture) {
    capture_midi_binding(r.keys, r.settings, event);
    return;
  }
  const keybindings::ActionContext ctx = action_context(r.keys, r.settings.view);
  const types::Keymap& keymap = r.settings.keymap;
  const std::optional<types::BoundSlot> found = keymap.find_trigger(Trigger::midi(binding_of(event)));
  if (!found) return;
  const std::optional<Trigger>* trigger = bound_trigger(keymap, *found);
  if (!trigger || !*trigger) return;
  const ActionKind kind = found->action.kind;
  // The paddles are keys held down, fed to the keyer by keyer_key_input alone.
  if (kind == ActionKind::CwDit || kind == ActionKind::CwDah) return;

  BoundAction result{found->action, std::nullopt, {}};
  const auto* midi = std::get_if<types::trigger::Midi>(&(*trigger)->base());
  // Empty for a plain button binding; its presence decides below between running an action once
  // and setting a value.
  const std::optional<EncoderConfig> encoder = midi ? midi->value.encoder : std::nullopt;
  if (kind == ActionKind::PttPushToTalk) {
    // Push-to-talk needs both edges: the press sends true and the release sends false. Other
    // button actions run on the press alone.
    result.commands.push_back(cmd::SetPtt{event.pressed});
  } else if (!encoder) {
    if (!event.pressed) return;
    result.commands = keybindings::dispatch_action(found->action, ctx);
  } else {
    // The context was built from the view at the start of this call, so the mapping sees the value
    // the window shows now.
    const double value = encoder->map_value(event.value, keybindings::current_value(kind, ctx));
    result.value = value;
    result.commands = keybindings::dispatch_value_action(kind, ctx, value);
  }
  run_bound_action(r.settings.view, r.sink, std::move(result));
}

// A command holds one alternative, so at most one branch applies. A command without a branch
// leaves the view as it is until something else updates it.
void mirror_command(viewmodel::ViewState& v, const types::RadioCommand& c) {
  if (auto* m = c.get_if<cmd::SetRxMode>()) {
    v.mode = m->mode;
  } else if (auto* p = c.get_if<cmd::SetPtt>()) {
    v.ptt = p->value;
  } else if (auto* d = c.get_if<cmd::SetTxDrive>()) {
    v.tx_drive = d->value;
  } else if (auto* g = c.get_if<cmd::SetMicGain>()) {
    v.mic_gain_db = g->value;
  } else if (auto* vol = c.get_if<cmd::SetVolume>()) {
    v.volume = vol->value;
  } else if (auto* fp = c.get_if<cmd::SetRxFilterPreset>()) {
    v.filter = fp->filter;
  } else if (auto* fc = c.get_if<cmd::SetRxFilterCustom>()) {
    v.filter_low = fc->low;
    v.filter_high = fc->high;
    // Custom edges replace a preset, so no preset may stay selected beside them.
    v.filter.reset();
  } else if (auto* pitch = c.get_if<cmd::SetCwPitch>()) {
    v.cw_pitch = pitch->value;
  } else if (auto* wpm = c.get_if<cmd::SetKeyerSpeed>()) {
    v.keyer_config.speed_wpm = wpm->value;
  } else if (auto* t = c.get_if<cmd::SetTune>()) {
    v.tune_enabled = t->value;
  } else if (auto* nr = c.get_if<cmd::SetNrMode>()) {
    v.nr_mode = nr->mode;
  } else if (auto* nb = c.get_if<cmd::SetNbEnabled>()) {
    v.nb_enabled = nb->enabled;
  } else if (auto* anf = c.get_if<cmd::SetAnfEnabled>()) {
    v.anf_enabled = anf->enabled;
  } else if (auto* agc = c.get_if<cmd::SetAgc>()) {
    v.agc_mode = agc->mode;
  } else if (auto* fixed = c.get_if<cmd::SetAgcFixedGain>()) {
    v.agc_fixed_gain_db = fixed->gain_db;
  } else if (auto* att = c.get_if<cmd::SetRxAttenuation>()) {
    v.rx_attenuation = att->value;
  } else if (auto* vox = c.get_if<cmd::SetVoxThreshold>()) {
    v.vox_threshold_db = vox->value;
  } else if (auto* vfo = c.get_if<cmd::SetActiveVfo>()) {
    v.vfo_b_active = vfo->value == types::Vfo::B;
  } else if (auto* split = c.get_if<cmd::ToggleSplit>()) {
    v.split = split->value;
  } else if (auto* rit = c.get_if<cmd::SetRit>()) {
    v.rit_enabled = rit->enabled;
    v.rit_offset_hz = rit->offset_hz;
  } else if (auto* xit = c.get_if<cmd::SetXit>()) {
    v.xit_enabled = xit->enabled;
    v.xit_offset_hz = xit->offset_hz;
  } else if (auto* b = c.get_if<cmd::SetVfoBFrequency>()) {
    v.vfo_b_frequency = b->value;
  } else if (auto* a = c.get_if<cmd::SetVfoAFrequency>()) {
    v.frequency = a->value;
  }
}

// Zoom and tune step actions return before the loop, so commands passed along with them are not
// sent; the tune step lives in the view alone.
void run_bound_action(viewmodel::ViewState& view, viewmodel::CommandSink& sink, BoundAction result) {
  switch (result.action.kind) {
    case ActionKind::SpectrumZoomIn:
    case ActionKind::SpectrumZoomOut:
      return;  // no zoom: the panadapter always shows the radio's whole span
    case ActionKind::TuneStepUp:
      view.tune_step_idx = std::min(view.tune_step_idx + 1, kLastTuneStep);
      return;
    case ActionKind::TuneStepDown:
      // The zero test has to come first because the index is unsigned: 0 - 1 would wrap to a huge
      // number and the minimum would then jump to 7. An index of 3 goes to 2, and an out-of-range
      // 12 goes to 7.
      view.tune_step_idx = view.tune_step_idx == 0 ? 0 : std::min(view.tune_step_idx - 1, kLastTuneStep);
      return;
    default:
      break;
  }
  for (types::RadioCommand& c : result.commands) {
    // The window shows the change before the radio echoes it, even when the send fails.
    mirror_command(view, c);
    sink.route_radio_command(c);
  }
}

// Expects one call per change of state, not one per frame, since each call sends something.
// Paddles go out as down and up events without touching the view; push-to-talk updates the view
// first.
void keyer_key_input(viewmodel::ViewState& view, viewmodel::CommandSink& sink, ActionKind action, bool pressed) {
  switch (action) {
    case ActionKind::CwDit:
      sink.route_radio_command(cmd::KeyerPaddleEvent{pressed ? types::PaddleEvent::DitDown : types::PaddleEvent::DitUp});
      return;
    case ActionKind::CwDah:
      sink.route_radio_command(cmd::KeyerPaddleEvent{pressed ? types::PaddleEvent::DashDown : types::PaddleEvent::DashUp});
      return;
    case ActionKind::PttPushToTalk:
      view.ptt = pressed;
      sink.set_ptt(pressed);  // a release also stops a running CW macro
      return;
    default:
      return;
  }
}

// Names the device that needs a port of its own. It is empty when none is chosen or when the keyer
// already uses the same device; in that case the messages come through on_midi_event, which asks
// this same function, so that one message does not run a binding twice.
std::optional<std::string> keybindings_midi_device_changed(const SettingsModel& settings) {
  const std::optional<std::string>& chosen = settings.keymap.keybindings_midi_device;
  if (!chosen || chosen->empty()) return std::nullopt;
  if (settings.view.keyer_config.midi_device == chosen) return std::nullopt;
  return chosen;
}

void poll_midi_devices(KeysState& k, const SettingsModel& settings) {
  const std::optional<std::string> wanted = keybindings_midi_device_changed(settings);
  if (!wanted && !k.midi_device) return;
  // The old port is closed before another is opened. Clearing the retry time lets the new device
  // be tried at once instead of waiting out the delay of the old one.
  if (wanted != k.midi_device) {
    k.midi_input.reset();
    k.midi_device = wanted;
    k.midi_retry_at.reset();
    if (!k.midi_device) return;
  }
  // drain_keybindings_midi resets midi_input when its queue closes, and the polls after that get
  // past this line and open the device again.
  if (k.midi_input) return;
  const auto now = k.clock();
  if (k.midi_retry_at && now < *k.midi_retry_at) return;

  // An opener set in the state takes the place of the real one.
  auto opened = k.open_midi_input ? k.open_midi_input(*k.midi_device) : open_keybindings_midi_input(*k.midi_device);
  if (opened) {
    k.midi_input = std::move(opened).value();
    k.midi_retry_at.reset();
    return;
  }
  // Read before the next line sets the retry time. Only the first of a run of failures is logged;
  // a success or a change of device clears the time and lets a later failure be logged again.
  const bool first_failure = !k.midi_retry_at;
  k.midi_retry_at = now + kMidiRetryInterval;
  if (first_failure) {
    TAMRIX_WARN(kAppTarget, "[keybindings] MIDI device '{}' open failed: {}", *k.midi_device, opened.error());
  }
}

}  // namespace tamrix::gui
