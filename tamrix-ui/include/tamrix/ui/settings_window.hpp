#pragma once
// The settings window's body: the buttons to the key-bindings and band windows, the profile
// rows and the collapsing sections (remote proxy, rigctld, appearance, spectrum, audio devices,
// processing, calibration, filters, transmit options, CW keyer, system). It edits the live view
// state in place and the application's other fields through a form of copies that the caller
// writes back after the frame; it sends through the frame's command sink and raises requests
// that the caller carries out (open a window, save, switch or delete a profile).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "tamrix/ui/controls/midi_learn.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui {
class FontSet;
}

namespace tamrix::ui::settings_window {

inline constexpr std::string_view kSettingsWindowTitle = "Settings";
// What "Reset All Settings" resets, named before it does: the band list is shared by every radio.
inline constexpr std::string_view kResetQuestion =
    "Reset this radio's settings (mode, filters, levels, the CW keyer and reader, audio devices, rigctld and the "
    "theme) and the band list shared by every radio and profile to their defaults? Key bindings, profiles, the "
    "remote-proxy link and the radios on this computer are kept.";

// How a control treats a change while no radio is connected. Written once and used by every
// section, so that each row only names its rule.
//   copy:      a copy is edited; the change is kept and sent only while connected: without a
//              radio the control is drawn disabled and says so on hover;
//   direct:    the change is always kept; the command goes out only while connected;
//   always:    the change is kept and sent, connected or not.
// Each takes the field and a drawer that edits a value and reports a change; each returns
// whether the command is to be sent.
inline constexpr std::string_view kNeedsRadioHover = "Connect a radio to change this: the radio holds it.";
template <class T, class Draw>
bool copy_control(T& field, bool connected, Draw&& draw) {
  T value = field;
  ImGui::BeginDisabled(!connected);
  const bool changed = draw(value);
  ImGui::EndDisabled();
  if (!connected) hover_text(kNeedsRadioHover, true);
  if (!changed || !connected) return false;
  field = value;
  return true;
}
template <class T, class Draw>
bool direct_control(T& field, bool connected, Draw&& draw) {
  return draw(field) && connected;
}
template <class T, class Draw>
bool always_control(T& field, Draw&& draw) {
  return draw(field);
}
// Choosers and switches compare the field before and after the widget rather than trusting its
// report: picking the current entry again sends nothing.
template <class T, class Draw>
bool changed_control(T& field, bool connected, Draw&& draw) {
  const T before = field;
  draw(field);
  return !(field == before) && connected;
}

// An audio device as the audio engine enumerated it.
struct AudioDevice {
  std::string name;
  bool is_default = false;
};

// The audio codecs a proxy offers, in the chooser's order (the stored enumeration's order).
inline constexpr std::string_view kProxyCodecLabels[] = {
    "PCM (lossless, ~770 kbps)", "µ-law (tone-safe, ~385 kbps)", "Opus 32 kbps (voice)", "Opus 64 kbps (transparent)",
    "Adaptive PCM (filter-sized, lossless on CW/SSB)"};

struct ProxyFields {
  std::string url;
  std::uint8_t codec = 4;  // index into kProxyCodecLabels
  bool waterfall = true;
  std::uint32_t bins = 4096;
  std::uint32_t rate_hz = 12;
  friend bool operator==(const ProxyFields&, const ProxyFields&) = default;
};

// The application's fields the window edits besides the view state: copies, written back by
// the caller after the frame.
struct SettingsForm {
  std::vector<std::string> profile_names;  // sorted
  std::string active_profile;              // empty: none
  std::string new_profile_name;            // the "Save as:" text, kept between frames
  std::string profile_problem;             // why the last profile save failed; empty: none
  std::vector<AudioDevice> audio_outputs, audio_inputs;
  std::optional<std::string> audio_output_device, audio_input_device;
  bool rigctl_enabled = false;
  std::string rigctl_port_text = "4532";  // the port in use: applied when the field is left
  std::string rigctl_listen_address = "127.0.0.1";
  // The port field's text while it is being edited, kept between frames.
  std::optional<std::string> rigctl_port_draft;
  std::string rigctl_status;  // where the server listens, or why not; empty while off
  bool rigctl_listening = false;
  ProxyFields proxy;
};

// What the window knows of the connection and the open radio, read once per frame.
struct RadioFacts {
  bool connected = false;       // a radio or a remote session
  bool via_proxy = false;       // the connection runs through a proxy
  bool reverse_power = true;    // the radio measures reverse power (SWR protection possible)
};

// The keyer section's state, kept by the application for as long as it runs.
struct KeyerUiState {
  std::vector<std::string> serial_ports;
  std::vector<std::string> midi_devices;
  bool refresh_serial_ports = false;
  bool refresh_midi_devices = false;
};
inline constexpr std::uint8_t kLearnDit = 0;
inline constexpr std::uint8_t kLearnDah = 1;
// The wait after the first captured message before a learn completes.
inline constexpr std::chrono::milliseconds kMidiLearnSettle{500};

// Requests of one frame, carried out by the caller after the window.
struct SettingsRequests {
  bool open_keybindings = false;
  bool open_band_editor = false;
  std::optional<std::string> save_as;    // as typed; the caller trims
  std::optional<std::string> switch_to;
  std::optional<std::string> delete_profile;
  bool reset_confirmed = false;          // "Confirm reset": the caller resets the live settings
};

// Kept by the caller between frames.
struct SettingsWindowState {
  bool confirm_reset = false;  // "Reset All Settings" asks once more before it acts
};

struct SettingsFrame {
  viewmodel::ViewState& view;
  SettingsForm& form;
  KeyerUiState& keyer;
  // The keyer's MIDI learn: target 0 Dit, 1 Dah, kMidiLearnIdle none. The main window feeds it
  // every MIDI message it receives, also while the window is closed.
  controls::MidiLearnState& midi_learn;
  SettingsWindowState& state;
  const RadioFacts& radio;
  viewmodel::CommandSink& sink;
  std::chrono::steady_clock::time_point now;
  const FontSet* fonts = nullptr;  // for the small notes; null: the current font
};

// The rigctld port text's problem, when it has one (shown under the port field).
std::optional<std::string> rigctl_port_problem(std::string_view text);
// "48 kHz" for a rate divisible by 1000, else "{} Hz".
std::string rate_text(std::uint32_t hz);
// Halves away from zero, as the calibration sliders store their dB values.
double round_db(double db);

// The contents of the window (the caller begins and ends it). Returns the frame's requests.
SettingsRequests settings_window_body(const SettingsFrame& f);
// The whole window, sized and placed for a screen of `screen` points; `open` turns false when
// the operator closes it.
SettingsRequests settings_window(bool& open, ImVec2 screen, const SettingsFrame& f);

}  // namespace tamrix::ui::settings_window
