#include "tamrix/gui/settings_model.hpp"

#include "tamrix/types/command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tamrix/base/log.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::gui {

namespace {

constexpr const char* kAppTarget = "tamrix_gui::app";
constexpr const char* kSettingsTarget = "tamrix_gui::settings";

std::optional<types::KeyCode> key_for_char(char32_t c) {
  using types::KeyCode;
  if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  if (c >= U'a' && c <= U'z') return static_cast<KeyCode>(types::code(KeyCode::A) + (c - U'a'));
  if (c >= U'0' && c <= U'9') return static_cast<KeyCode>(types::code(KeyCode::Num0) + (c - U'0'));
  struct Pair {
    char32_t ch;
    KeyCode key;
  };
  static constexpr Pair kPunct[] = {
      {U' ', KeyCode::Space},       {U'\'', KeyCode::Quote},      {U'+', KeyCode::Plus},
      {U',', KeyCode::Comma},       {U'-', KeyCode::Minus},       {U'.', KeyCode::Period},
      {U'/', KeyCode::Slash},       {U';', KeyCode::Semicolon},   {U'=', KeyCode::Equals},
      {U'[', KeyCode::OpenBracket}, {U'\\', KeyCode::Backslash},  {U']', KeyCode::CloseBracket},
      {U'`', KeyCode::Backtick},
  };
  for (const Pair& p : kPunct)
    if (p.ch == c) return p.key;
  return std::nullopt;
}

}  // namespace

std::string radio_key(std::string_view mac, std::string_view address, std::optional<std::string_view> proxy_address) {
  const std::string_view m = trim_ascii(mac);
  const bool real_mac = m.find_first_not_of("0:-") != std::string_view::npos;
  std::string key;
  if (real_mac) {
    key = "mac:";
    for (char c : m) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else {
    key = "addr:" + std::string(address);
    if (proxy_address && !proxy_address->empty()) key += fmt::format("|proxy:{}", *proxy_address);
  }
  return (proxy_address ? "server|" : "client|") + key;
}

void complete_keymap(types::Keymap& keymap, const types::KeyerConfig& keyer) {
  using types::ActionKind;
  using types::KeyCode;
  keymap.complete();
  struct Paddle {
    ActionKind action;
    std::optional<char32_t> ch;
    KeyCode default_key;
  };
  const Paddle paddles[] = {{ActionKind::CwDit, keyer.dit_key, KeyCode::Z},
                            {ActionKind::CwDah, keyer.dash_key, KeyCode::X}};
  for (const Paddle& p : paddles) {
    if (!p.ch) continue;
    auto key = key_for_char(*p.ch);
    if (!key || *key == p.default_key) continue;
    const types::KeymapEntry* e = keymap.find(types::Action::of(p.action));
    if (e && e->primary == types::Trigger::key(p.default_key))
      keymap.assign(types::Action::of(p.action), types::TriggerSlot::Primary, types::Trigger::key(*key));
  }
}

namespace {

ProxyConfig proxy_config_of(const ProfileSettings& r) {
  return ProxyConfig{r.proxy_url,
                     {r.proxy_spectrum_bins, r.proxy_spectrum_rate_hz, r.proxy_audio_codec, r.proxy_waterfall_enabled}};
}

}  // namespace

SettingsModel::SettingsModel(SettingsStore& store, Options options) : store_(store), options_(std::move(options)) {}

ProfileSettings SettingsModel::snapshot_profile() const {
  ProfileSettings p;
  p.inner = viewmodel::snapshot_settings(
      view, viewmodel::AppSettingsFields{custom_ip, audio_output_device, audio_input_device, rigctl_enabled,
                                         rigctl_port_text, rigctl_listen_address});
  p.proxy_url = proxy_config.proxy_url;
  p.proxy_audio_codec = proxy_config.link.codec;
  p.proxy_waterfall_enabled = proxy_config.link.waterfall;
  p.proxy_spectrum_bins = proxy_config.link.bins;
  p.proxy_spectrum_rate_hz = proxy_config.link.rate;
  p.hub_url = hub_url_text;
  p.hub_token = hub_token_text;
  p.keymap = keymap;
  p.band_table = view.band_table;
  p.local_radios = local_radios;
  p.inner.cw_reader_config = cw_reader_config;
  p.inner.cw_reader_config.enabled = view.cw_reader_enabled;
  return p;
}

void SettingsModel::apply_settings(const ProfileSettings& profile) {
  viewmodel::apply_settings_to_state(profile.inner, view, custom_ip);
  view.band_table = profile.band_table;
  cw_reader_config = profile.inner.cw_reader_config;
}

void SettingsModel::set_app_fields_from(const ProfileSettings& r) {
  audio_output_device = r.inner.audio_output_device;
  audio_input_device = r.inner.audio_input_device;
  // The port as typed stays while the record carries the port it stands for.
  rigctl_enabled = r.inner.rigctl_enabled;
  if (viewmodel::parse_rigctl_port_text(rigctl_port_text) != r.inner.rigctl_port)
    rigctl_port_text = std::to_string(r.inner.rigctl_port);
  rigctl_listen_address = r.inner.rigctl_listen_address;
  proxy_config = proxy_config_of(r);
}

void SettingsModel::keep_console_wide(ProfileSettings& record) const {
  record.inner.rigctl_enabled = rigctl_enabled;
  record.inner.rigctl_port = viewmodel::parse_rigctl_port_text(rigctl_port_text).value_or(record.inner.rigctl_port);
  record.inner.rigctl_listen_address = rigctl_listen_address;
  record.inner.ui_theme = view.ui_theme;
}

void SettingsModel::send_display_commands() {
  if (!app_command_tx) return;
  app_command_tx(types::cmd::SetWaterfallPalette{view.waterfall_palette});
  app_command_tx(types::cmd::SetSpectrumSmoothing{view.spectrum_smoothing});
  app_command_tx(types::cmd::SetSpectrumGamma{view.spectrum_gamma});
  app_command_tx(types::cmd::SetAdcGainCalibration{view.adc_gain_calibration_db});
}

void SettingsModel::reset_view_to_defaults() {
  view = viewmodel::ViewState::default_state();
  custom_ip.clear();
  viewmodel::apply_settings_to_state(viewmodel::Settings::default_settings(), view, custom_ip);
  radio_state_sent = false;
  const viewmodel::Settings d = viewmodel::Settings::default_settings();
  audio_output_device.reset();
  audio_input_device.reset();
  rigctl_enabled = d.rigctl_enabled;
  rigctl_port_text = std::to_string(d.rigctl_port);
  rigctl_listen_address = d.rigctl_listen_address;
  cw_reader_config = d.cw_reader_config;
}

void SettingsModel::start_up() {
  LoadResult loaded = store_.load_settings();
  ProfileSettings record;
  bool found = false;
  if (loaded.root.active_key) {
    auto it = loaded.root.radios.find(*loaded.root.active_key);
    found = it != loaded.root.radios.end();
    if (found) record = it->second;
  }
  // Without a radio's record the active profile is the last saved state: every save writes the
  // live state into it, so starting from the defaults would overwrite the profile with them.
  if (!found && loaded.root.active_profile_name) {
    auto it = loaded.root.profiles.find(*loaded.root.active_profile_name);
    if (it != loaded.root.profiles.end()) record = it->second;
  }
  load_profile_fields(record, loaded.root.global);
  settings_load_error = std::move(loaded.error);
  view = viewmodel::ViewState::default_state();
  apply_settings(record);
  set_app_fields_from(record);
  hub_token_text = record.hub_token;
  hub_url_text = trim_ascii(record.hub_url).empty() ? options_.default_hub_url : record.hub_url;
  keymap = record.keymap;
  complete_keymap(keymap, view.keyer_config);
  local_radios = record.local_radios;
  profile_names = store_.list_profile_names();
  current_profile_name = store_.load_settings().root.active_profile_name;
  // A radio's settings follow its entry's id: entries from before ids were kept get the one they
  // have been known by, and keep it through a change of port or name.
  if (devices::stamp_entry_ids(local_radios)) persist_settings();
}

void SettingsModel::rename_radio_keys(const std::vector<std::pair<std::string, std::string>>& renames) {
  LoadResult loaded = store_.load_settings();
  PersistedRoot& root = loaded.root;
  bool moved = false;
  for (const auto& [from, to] : renames) {
    auto it = root.radios.find(from);
    if (it == root.radios.end() || root.radios.contains(to)) continue;
    root.radios.emplace(to, std::move(it->second));
    root.radios.erase(it);
    if (root.active_key == from) root.active_key = to;
    if (active_radio_key == from) active_radio_key = to;
    moved = true;
  }
  if (moved) store_.save_settings(root);
}

void SettingsModel::connect(const std::string& key) {
  if (active_radio_key == key) {
    // What the display tab changed while no radio was connected went unsent.
    send_display_commands();
    return;
  }
  // Until the first connect of a session the live state is the record start-up loaded from the
  // file's active radio: what the operator changed since then belongs there, not to the
  // background save that may not have run yet.
  ProfileSettings live = snapshot_profile();
  std::optional<std::string> old_key = active_radio_key;
  {
    LoadResult loaded = store_.load_settings();
    if (!old_key) old_key = loaded.root.active_key;
    if (old_key) {
      store_profile_fields(live, loaded.root.global);
      loaded.root.radios[*old_key] = live;
      store_.save_settings(loaded.root);
    }
  }
  LoadResult loaded = store_.load_settings();
  const auto stored = loaded.root.radios.find(key);
  radio_record_is_new = stored == loaded.root.radios.end();
  // The first radio ever connected takes what was set before it (audio devices, DSP,
  // calibration, TX options): those settings have no other radio to belong to.
  ProfileSettings record = !radio_record_is_new ? stored->second : old_key ? ProfileSettings{} : std::move(live);
  load_profile_fields(record, loaded.root.global);
  // Switching radios leaves the rigctld server (and the programs on it) and the theme alone.
  keep_console_wide(record);
  apply_settings(record);
  set_app_fields_from(record);
  send_display_commands();
  LoadResult again = store_.load_settings();
  again.root.active_key = key;
  store_.save_settings(again.root);
  active_radio_key = key;
  radio_state_sent = false;
}

void SettingsModel::store_live_state(PersistedRoot& root) const {
  ProfileSettings snap = snapshot_profile();
  store_profile_fields(snap, root.global);
  if (root.active_profile_name) root.profiles[*root.active_profile_name] = snap;
  if (root.active_key) root.radios[*root.active_key] = std::move(snap);
}

void SettingsModel::persist_settings() {
  LoadResult loaded = store_.load_settings();
  store_live_state(loaded.root);
  store_.save_settings_async(loaded.root);
}

void SettingsModel::exit_save() {
  store_.wait_idle();
  LoadResult loaded = store_.load_settings();
  store_live_state(loaded.root);
  store_.save_settings(loaded.root);
}

bool SettingsModel::save_as_profile(std::string_view name) {
  const std::string trimmed(trim_ascii(name));
  if (trimmed.empty()) {
    TAMRIX_WARN(kSettingsTarget, "save_as_profile: refusing to save profile with empty name");
    return false;
  }
  ProfileSettings snap = snapshot_profile();
  LoadResult loaded = store_.load_settings();
  loaded.root.profiles[trimmed] = std::move(snap);
  loaded.root.active_profile_name = trimmed;
  store_.save_settings(loaded.root);
  profile_names = store_.list_profile_names();
  // The file is the profile's only home: one that did not land there (a full disk) is not saved.
  if (std::find(profile_names.begin(), profile_names.end(), trimmed) == profile_names.end()) {
    profile_problem = fmt::format("Profile \"{}\" not saved: {} could not be written", trimmed, store_.path());
    TAMRIX_WARN(kSettingsTarget, "save_as_profile: {} did not take profile {}", store_.path(), trimmed);
    return false;
  }
  profile_problem.clear();
  current_profile_name = trimmed;
  return true;
}

void SettingsModel::switch_profile(std::string_view name) {
  LoadResult loaded = store_.load_settings();
  auto it = loaded.root.profiles.find(std::string(name));
  if (it == loaded.root.profiles.end()) {
    TAMRIX_WARN(kAppTarget, "switch_profile: unknown profile {}", name);
    return;
  }
  ProfileSettings record = it->second;
  // The profile being left keeps what was changed in it since the last background save.
  if (loaded.root.active_profile_name && *loaded.root.active_profile_name != name) {
    store_live_state(loaded.root);
    store_.save_settings(loaded.root);
  }
  load_profile_fields(record, loaded.root.global);
  keep_console_wide(record);
  LoadResult again = store_.load_settings();
  again.root.active_profile_name = std::string(name);
  store_.save_settings(again.root);
  apply_settings(record);
  set_app_fields_from(record);
  send_display_commands();
  persist_settings();
  radio_state_sent = false;
  current_profile_name = std::string(name);
}

void SettingsModel::delete_profile(std::string_view name) {
  LoadResult loaded = store_.load_settings();
  if (loaded.root.profiles.erase(std::string(name)) > 0) {
    if (loaded.root.active_profile_name == name) loaded.root.active_profile_name.reset();
    store_.save_settings(loaded.root);
  }
  profile_names = store_.list_profile_names();
  if (current_profile_name == name) current_profile_name.reset();
}

void SettingsModel::reset_to_defaults() {
  TAMRIX_INFO(kAppTarget, "Resetting all settings to defaults");
  reset_view_to_defaults();
  // The reset is of the radio in use: a saved profile keeps what it holds, so the active one is
  // let go before the save would write the defaults into it too.
  if (current_profile_name) {
    store_.wait_idle();
    LoadResult loaded = store_.load_settings();
    loaded.root.active_profile_name.reset();
    store_.save_settings(loaded.root);
    current_profile_name.reset();
  }
  // The panadapter shows what the reset settings say, as after a wipe.
  send_display_commands();
  persist_settings();
}

void SettingsModel::forget_hub_token() {
  hub_token_text.clear();
  store_.wait_idle();
  LoadResult loaded = store_.load_settings();
  PersistedRoot& root = loaded.root;
  store_live_state(root);
  root.global.hub_token.clear();
  for (auto& [key, record] : root.radios) record.hub_token.clear();
  for (auto& [name, record] : root.profiles) record.hub_token.clear();
  store_.save_settings(root);
}

void SettingsModel::wipe_settings() {
  TAMRIX_INFO(kAppTarget, "Wiping all settings (file + in-memory state)");
  // The window goes to the defaults even so: the operator asked for them. The file that stays
  // would bring the old settings back at the next start, so that is said.
  wipe_error_ = store_.remove_file();
  reset_view_to_defaults();
  active_radio_key.reset();
  const ProfileSettings d = ProfileSettings::default_settings();
  proxy_config = proxy_config_of(d);
  hub_url_text.clear();
  hub_token_text.clear();
  pairing_code_text.clear();
  proxy_list.clear();
  hub_status.clear();
  // "Wipe all settings" means all of them: the key bindings and the radios on this computer too,
  // or the next save would write them straight back.
  keymap = types::Keymap::default_keymap();
  local_radios = types::RadioSet{};
  // The profiles went with the file; a file that could not be deleted still holds them.
  profile_names = store_.list_profile_names();
  current_profile_name = store_.load_settings().root.active_profile_name;
  profile_problem.clear();
  send_display_commands();
  settings_load_error.reset();
}

}  // namespace tamrix::gui
