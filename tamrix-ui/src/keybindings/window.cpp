/*
 * Draws the window in which an action can be given two triggers, a primary and an alternative, and
 * edits the caller's Keymap in place. Clicking a cell stores a BindingCapture in the shared state.
 * The trigger itself is not read here: the caller hands it to apply_captured_binding, which ends
 * the capture and assigns it. Each edit of the keymap sets keymap_changed, and nothing here clears
 * that flag again. The state also carries the feedback line, which shows only while no capture is
 * running.
 */
#include "tamrix/ui/keybindings_window.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include "tamrix/keybindings/actions.hpp"
#include "tamrix/ui/controls/key_capture.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui {

namespace {

using types::Action;
using types::ActionKind;
using types::EncoderMode;
using types::Keymap;
using types::Trigger;
using types::TriggerSlot;

// One width for every trigger button, so that the clear buttons line up whatever the trigger text
// is.
constexpr float kCellWidth = 150.0f;

// A run of ActionKind values with both ends included. Membership is decided by enum order, so
// moving an enumerator can move its action to another section or out of all of them.
struct Section {
  std::string_view title;
  ActionKind first;
  ActionKind last;
  bool open_at_start;
};

// Grouped by action number; every slot of Action::all falls into exactly one.
constexpr Section kSections[] = {
    {"Frequency", ActionKind::FreqUp, ActionKind::FrequencyTune, true},
    {"Band", ActionKind::BandUp, ActionKind::BandDown, false},
    {"VFO / RIT / XIT", ActionKind::VfoToggleAB, ActionKind::XitOffset, false},
    {"Mode", ActionKind::ModeNext, ActionKind::ModePrev, false},
    {"Filter", ActionKind::FilterWider, ActionKind::FilterWidth, false},
    {"Receive / DSP", ActionKind::AgcCycle, ActionKind::AgcFixedGain, false},
    {"Audio", ActionKind::VolumeUp, ActionKind::Volume, true},
    {"Transmit", ActionKind::PttToggle, ActionKind::VoxThreshold, false},
    {"CW / Keyer", ActionKind::CwDit, ActionKind::CwMacro, false},
    {"Display", ActionKind::SpectrumZoomIn, ActionKind::SpectrumZoomOut, false},
};

constexpr std::string_view kHelp =
    "Dedicated MIDI interface for keybindings — leave as None to share the CW keyer's device. "
    "Move a fader/turn an encoder while assigning a slider action; press a key or button for the rest.";

std::string_view slot_name(TriggerSlot slot) { return slot == TriggerSlot::Primary ? "primary" : "alt"; }

// Belongs to the item drawn last, so call it straight after the widget it explains. The scratch
// string lives until the text is drawn because the view returned by display_text may point into
// it.
void tooltip(std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  std::string scratch;
  const std::string_view shown = display_text(text, scratch);
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::EndTooltip();
}

// Null means the keymap has no entry for the action; an entry can still hold an empty slot, so
// callers test the pointer and then the optional. The result points into the keymap: do not keep
// it across an assign.
const std::optional<Trigger>* bound(const Keymap& keymap, const Action& action, TriggerSlot slot) {
  const types::KeymapEntry* e = keymap.find(action);
  if (e == nullptr) return nullptr;
  return slot == TriggerSlot::Primary ? &e->primary : &e->alt;
}

void header(KeybindingsWindowState& state, Keymap& keymap,
            const std::function<std::vector<std::string>()>& list_midi_inputs) {
  ImGui::PushTextWrapPos(0.0f);
  text(kHelp);
  ImGui::PopTextWrapPos();

  // A running capture takes the place of the feedback line, so a message set during a capture
  // stays unseen until the capture ends.
  if (state.capture) {
    BindingCapture& c = *state.capture;
    const bool value = keybindings::is_value_action(c.action.kind);
    const std::string_view prompt = value ? "Move a MIDI fader or turn an encoder…"
                                          : "Press a key, or press a MIDI button/note… (Esc to cancel)";
    ImGui::PushTextWrapPos(0.0f);
    text(fmt::format("Assigning {} → {}: {}", keybindings::label(c.action), slot_name(c.slot), prompt));
    ImGui::PopTextWrapPos();
    // Only value actions offer the choice of control type. It is stored in the running capture,
    // and apply_captured_binding assigns the trigger it is given without consulting it.
    if (value) {
      text("Control type:");
      ImGui::SameLine();
      if (radio_button("Fader (absolute)", c.encoder_mode == EncoderMode::Absolute)) c.encoder_mode = EncoderMode::Absolute;
      ImGui::SameLine();
      if (radio_button("Encoder (relative)", c.encoder_mode == EncoderMode::Relative)) c.encoder_mode = EncoderMode::Relative;
    }
  } else if (state.feedback) {
    ImGui::PushTextWrapPos(0.0f);
    text(*state.feedback);
    ImGui::PopTextWrapPos();
  }

  if (button("Reset to defaults")) {
    keymap = Keymap::default_keymap();  // also clears keybindings_midi_device
    // Left running, the capture would put the next trigger onto the fresh defaults, and it would
    // hide the message set below.
    state.capture.reset();
    state.feedback = "Reset all bindings to defaults";
    state.keymap_changed = true;
  }

  text("MIDI interface:");
  ImGui::SameLine();
  const std::string preview = keymap.keybindings_midi_device.value_or("None");
  if (begin_combo("##keybindings_midi_device", preview)) {
    // A working copy in which the empty string stands for no device; the keymap is written only
    // when the chooser returns true.
    std::string chosen = keymap.keybindings_midi_device.value_or(std::string());
    if (controls::midi_device_choice(chosen, state.midi_inputs)) {
      // Stored as none rather than an empty name.
      keymap.keybindings_midi_device = chosen.empty() ? std::nullopt : std::optional<std::string>(chosen);
      state.keymap_changed = true;
    }
    end_combo();
  }
  ImGui::SameLine();
  // The button comes first in the test so that it is drawn even when no listing function was
  // supplied; an empty function is never called.
  if (button("↺##refresh_midi") && list_midi_inputs) state.midi_inputs = list_midi_inputs();
  tooltip("Refresh MIDI devices");
}

// The index is the action's place in the full action list. With the slot tag it keeps widget
// labels apart: two unbound cells of action 3 are "—##p3" and "—##a3", and their clear buttons are
// "×##px3" and "×##ax3".
void trigger_cell(KeybindingsWindowState& state, Keymap& keymap, const Action& action, TriggerSlot slot,
                  std::size_t index) {
  // Taken once, before the click below can change the capture, so that the style pushes and pops
  // agree.
  const bool capturing = state.capture && state.capture->action == action && state.capture->slot == slot;
  const std::optional<Trigger>* t = bound(keymap, action, slot);
  // The old trigger is only hidden during a capture; it stays in the keymap until a new one is
  // assigned.
  const std::string shown = capturing ? "…" : (t && *t ? keybindings::describe(**t) : "—");
  const char tag = slot == TriggerSlot::Primary ? 'p' : 'a';

  ImGui::BeginGroup();
  if (capturing) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4{90 / 255.0f, 74 / 255.0f, 0.0f, 1.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  }
  const bool clicked = button(fmt::format("{}##{}{}", shown, tag, index), true, {kCellWidth, 0});
  if (capturing) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }
  tooltip("Click to assign, then press a key / MIDI control");
  if (clicked) {
    // A second click on the waiting cell cancels. A click on another cell replaces the running
    // capture, so at most one cell waits at a time.
    if (capturing) {
      state.capture.reset();
    } else {
      state.capture = BindingCapture::start(action, slot);
      // An old message would otherwise come back if this capture were cancelled.
      state.feedback.reset();
    }
  }

  ImGui::SameLine();
  if (button(fmt::format("×##{}x{}", tag, index), t && *t)) {
    keymap.assign(action, slot, std::nullopt);
    state.keymap_changed = true;
  }
  tooltip("Clear");
  ImGui::EndGroup();
}

void grid(KeybindingsWindowState& state, Keymap& keymap) {
  const std::vector<Action> slots = Action::all();
  for (const Section& s : kSections) {
    if (!collapsing_header(s.title, s.open_at_start)) continue;
    // 8 points between cells across, 4 down; every second row on the faint background.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {4.0f, 2.0f});
    const bool table = ImGui::BeginTable(fmt::format("kb_grid_{}", s.title).c_str(), 3,
                                         ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg);
    // Popped before the early continue, so the style stack balances whether or not the table
    // opens. EndTable may be called only when BeginTable returned true.
    ImGui::PopStyleVar();
    if (!table) continue;
    // Each section scans the whole list, so the index does not restart per table and the widget
    // labels stay distinct across sections.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Action& a = slots[i];
      if (a.kind < s.first || a.kind > s.last) continue;
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text(keybindings::label(a));
      ImGui::TableNextColumn();
      trigger_cell(state, keymap, a, TriggerSlot::Primary, i);
      ImGui::TableNextColumn();
      trigger_cell(state, keymap, a, TriggerSlot::Alt, i);
    }
    ImGui::EndTable();
  }
}

}  // namespace

// Tuning and the two offset actions start as relative encoders; everything else starts as
// absolute, including actions for which the mode is never offered.
BindingCapture BindingCapture::start(const Action& action, TriggerSlot slot) {
  const bool encoder = action.kind == ActionKind::FrequencyTune || action.kind == ActionKind::RitOffset ||
                       action.kind == ActionKind::XitOffset;
  return BindingCapture{action, slot, encoder ? EncoderMode::Relative : EncoderMode::Absolute};
}

// Does nothing without a running capture, so a trigger that arrives at another time leaves the
// keymap alone.
void apply_captured_binding(KeybindingsWindowState& state, Keymap& keymap, const Trigger& trigger) {
  if (!state.capture) return;
  // Copied because the reset on the next line destroys the original.
  const BindingCapture c = *state.capture;
  state.capture.reset();
  // When assign reports a displaced binding, the user is told which action and slot lost it;
  // otherwise the old message is dropped.
  if (auto displaced = keymap.assign(c.action, c.slot, trigger)) {
    state.feedback =
        fmt::format("Moved binding off “{}” ({})", keybindings::label(displaced->action), slot_name(displaced->slot));
  } else {
    state.feedback.reset();
  }
  state.keymap_changed = true;
}

void keybindings_window_body(KeybindingsWindowState& state, Keymap& keymap,
                             const std::function<std::vector<std::string>()>& list_midi_inputs) {
  // The header goes first so that a reset to defaults already shows in the grid of the same frame.
  header(state, keymap, list_midi_inputs);
  ImGui::Separator();
  grid(state, keymap);
}

void keybindings_window(bool& open, KeybindingsWindowState& state, Keymap& keymap,
                        const std::function<std::vector<std::string>()>& list_midi_inputs) {
  if (!open) return;
  ImGui::SetNextWindowSize({640, 560}, ImGuiCond_FirstUseEver);
  const std::string title(kKeybindingsWindowTitle);
  // Opaque: the built-in look lets the controls behind show through the text.
  ImGui::SetNextWindowBgAlpha(1.0f);
  // Begin clears the open flag when the user closes the window, and returns false when the
  // contents need no drawing. End must be called in either case.
  if (ImGui::Begin(title.c_str(), &open)) keybindings_window_body(state, keymap, list_midi_inputs);
  ImGui::End();
}

}  // namespace tamrix::ui
