/*
 * Runs the settings window on a copy of the settings. Each frame settings_form_copy fills a form
 * from the model and the window's own fields, the window edits it, and write_back_settings_form
 * stores the editable values again. Only then are the window's requests carried out, so that what
 * they load or reset is not overwritten by the older copy. The band editor is drawn from here too.
 */
#include "tamrix/gui/settings_window.hpp"

#include "tamrix/gui/app.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/band_editor_panel.hpp"

namespace tamrix::gui {

namespace {

std::vector<ui::settings_window::AudioDevice> devices_of(const std::vector<std::pair<std::string, bool>>& list) {
  std::vector<ui::settings_window::AudioDevice> out;
  out.reserve(list.size());
  for (const auto& [name, is_default] : list) out.push_back({name, is_default});
  return out;
}

// The reset devices are applied at once, as a choice in "Audio Devices" is.
void reset_all_settings(SettingsModel& s, viewmodel::CommandSink& sink) {
  // Copies of the names, taken before the reset overwrites them. Comparing them afterwards sends a
  // command only for a device that really changed.
  const AudioDeviceName output = s.audio_output_device;
  const AudioDeviceName input = s.audio_input_device;
  s.reset_to_defaults();
  if (s.audio_output_device != output)
    sink.route_radio_command(types::cmd::SetAudioOutputDevice{s.audio_output_device});
  if (s.audio_input_device != input) sink.route_radio_command(types::cmd::SetAudioInputDevice{s.audio_input_device});
}

}  // namespace

ui::settings_window::SettingsForm settings_form_copy(const SettingsModel& s, const SettingsWindowFields& form) {
  ui::settings_window::SettingsForm f;
  f.profile_names = s.profile_names;
  // With no current profile the form holds an empty name.
  f.active_profile = s.current_profile_name.value_or(std::string());
  f.new_profile_name = form.profile_name_text;
  f.profile_problem = s.profile_problem;
  f.audio_outputs = devices_of(form.audio_outputs);
  f.audio_inputs = devices_of(form.audio_inputs);
  f.audio_output_device = s.audio_output_device;
  f.audio_input_device = s.audio_input_device;
  f.rigctl_enabled = s.rigctl_enabled;
  f.rigctl_port_text = s.rigctl_port_text;
  f.rigctl_listen_address = s.rigctl_listen_address;
  f.rigctl_port_draft = form.rigctl_port_draft;
  f.rigctl_status = form.rigctl_status;
  f.rigctl_listening = form.rigctl_listening;
  const proxy_protocol::ProxyConfig& link = s.proxy_config.link;
  f.proxy = {s.proxy_config.proxy_url, static_cast<std::uint8_t>(link.codec), link.waterfall, link.bins, link.rate};
  return f;
}

// Returns true only when the proxy settings changed; the other values are stored without asking
// for a save. Lists, status and the active profile are not written back, as they change through
// requests or elsewhere.
bool write_back_settings_form(const ui::settings_window::SettingsForm& f, SettingsModel& s,
                              SettingsWindowFields& form) {
  form.profile_name_text = f.new_profile_name;
  s.audio_output_device = f.audio_output_device;
  s.audio_input_device = f.audio_input_device;
  s.rigctl_enabled = f.rigctl_enabled;
  s.rigctl_port_text = f.rigctl_port_text;
  form.rigctl_port_draft = f.rigctl_port_draft;
  // The link's members are in a different order here than in the form: bins and rate come before
  // codec and waterfall. Keep the two orders in mind when adding a field.
  const ProxyConfig proxy{f.proxy.url,
                          {f.proxy.bins, f.proxy.rate_hz, static_cast<ProxyAudioCodec>(f.proxy.codec), f.proxy.waterfall}};
  if (proxy == s.proxy_config) return false;
  s.proxy_config = proxy;
  return true;
}

void SettingsWindow::draw(const ui::FrameContext& frame, const SettingsWindowInputs& in) {
  SettingsModel& s = in.settings;
  if (in.open) {
    ui::settings_window::SettingsForm copy = settings_form_copy(s, in.form);
    // The two false values are the refresh flags, which the window may set and which are read
    // after it has been drawn.
    ui::settings_window::KeyerUiState keyer{in.form.serial_ports, in.form.midi_inputs, false, false};
    bool open = true;
    const ui::settings_window::SettingsRequests req = ui::settings_window::settings_window(
        open, frame.size, {s.view, copy, keyer, in.midi_learn, state, in.radio, in.sink, in.now, frame.fonts});

    // Written back after the window, then the requests in their order.
    in.open = open;
    // The proxy values are saved when they change; the application sends them to a running
    // remote session right after the window.
    if (write_back_settings_form(copy, s, in.form)) s.persist_settings();
    if (req.open_band_editor) band_editor_open = true;
    if (req.open_keybindings) in.keybindings_open = true;
    // The typed name is cleared only if the profile was saved, so a refused name stays in the box
    // for correction. Clearing it before the write-back would have no effect, since the copy still
    // holds the text.
    if (req.save_as && s.save_as_profile(*req.save_as)) in.form.profile_name_text.clear();
    if (req.switch_to) s.switch_profile(*req.switch_to);
    if (req.delete_profile) s.delete_profile(*req.delete_profile);
    if (req.reset_confirmed) reset_all_settings(s, in.sink);
    // The ports are listed again only on request and only if a lister was supplied. The new list
    // shows from the next frame.
    if (keyer.refresh_serial_ports && in.list_serial_ports) in.form.serial_ports = in.list_serial_ports();
    if (keyer.refresh_midi_devices && in.list_midi_inputs) in.form.midi_inputs = in.list_midi_inputs();
  }
  // Outside the test of in.open, so the band editor stays up after the settings window is closed.
  // A request made above opens it in the same frame.
  if (band_editor_open &&
      ui::band_editor::band_editor_window(band_editor_open, frame.size, s.view.band_table, frame.fonts))
    s.persist_settings();
}

}  // namespace tamrix::gui
