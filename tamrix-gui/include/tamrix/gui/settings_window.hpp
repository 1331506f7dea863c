#pragma once
// The settings window and the band editor as the frame shows them: the window's copies of the
// application's fields, written back after the window, and the requests it raised carried out
// (open the key-bindings or band window, save, switch or delete a profile, fresh port lists).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tamrix/gui/settings_model.hpp"
#include "tamrix/ui/controls/midi_learn.hpp"
#include "tamrix/ui/settings_window.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::gui {

struct SettingsWindowFields;

struct SettingsWindowInputs {
  SettingsModel& settings;
  SettingsWindowFields& form;  // device lists and the "save as" text
  ui::controls::MidiLearnState& midi_learn;
  bool& open;              // the settings-open flag
  bool& keybindings_open;  // set by "⌨ Keybindings…"
  ui::settings_window::RadioFacts radio;
  viewmodel::CommandSink& sink;
  std::chrono::steady_clock::time_point now;
  std::function<std::vector<std::string>()> list_serial_ports;
  std::function<std::vector<std::string>()> list_midi_inputs;
};

struct SettingsWindow {
  ui::settings_window::SettingsWindowState state;
  bool band_editor_open = false;

  // The settings window while open, then the band editor while open.
  void draw(const ui::FrameContext& frame, const SettingsWindowInputs& in);
};

// The window's copies of the application's fields, and their write-back; true when the
// remote-proxy values changed (they are saved).
ui::settings_window::SettingsForm settings_form_copy(const SettingsModel& settings, const SettingsWindowFields& form);
bool write_back_settings_form(const ui::settings_window::SettingsForm& copy, SettingsModel& settings,
                              SettingsWindowFields& form);

}  // namespace tamrix::gui
