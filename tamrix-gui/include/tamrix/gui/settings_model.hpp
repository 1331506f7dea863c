#pragma once
// The application's settings state without a window: the live view state and the application
// fields that are saved with it, and the read-modify-write cycles that move them to and from
// settings.json (start-up, connect, persist, exit, profiles, reset, wipe). The window holds one
// and calls these operations; every cycle starts from a fresh read of the file.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamrix/base/secret.hpp"
#include "tamrix/gui/settings_file.hpp"
#include "tamrix/proxy_protocol/control.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::gui {

// What the application asks of a remote proxy: where it is, and the stream the link asks it
// for (with the settings' own defaults).
struct ProxyConfig {
  std::string proxy_url;
  proxy_protocol::ProxyConfig link{4096, 12, ProxyAudioCodec::AdaptivePcm, true};
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// The key under which a radio's record is stored: "client|mac:…" or "client|addr:…"; a radio
// reached through a proxy is "server|…", its address form followed by "|proxy:<address>" when
// the proxy address is not empty.
std::string radio_key(std::string_view mac, std::string_view address, std::optional<std::string_view> proxy_address);

// Completes a stored keymap so every bindable slot has an entry, and moves the CW paddle keys
// to the keyer's keyboard characters where they are still on their defaults.
void complete_keymap(types::Keymap& keymap, const types::KeyerConfig& keyer);

class SettingsModel {
 public:
  struct Options {
    std::string default_hub_url;  // used when the stored broker address is blank
  };
  SettingsModel(SettingsStore& store, Options options);
  explicit SettingsModel(SettingsStore& store) : SettingsModel(store, Options{}) {}

  // ---- state the window shows and edits ----
  viewmodel::ViewState view;
  std::string custom_ip;  // the discovery panel's custom-address text
  bool radio_state_sent = false;
  std::optional<std::string> active_radio_key;
  // The active radio had no stored record when it was made active: until the first push it
  // keeps the tuning it starts with (a configured start frequency) instead of the defaults.
  bool radio_record_is_new = false;
  std::optional<std::string> audio_output_device;
  std::optional<std::string> audio_input_device;
  bool rigctl_enabled = false;
  std::string rigctl_port_text = "4532";
  std::string rigctl_listen_address = "127.0.0.1";  // loopback: the server has no login and keys the radio
  ProxyConfig proxy_config;
  std::string hub_url_text;
  Secret hub_token_text;
  std::string pairing_code_text;
  std::vector<std::string> proxy_list;
  std::string hub_status;
  types::Keymap keymap = types::Keymap::default_keymap();
  types::RadioSet local_radios;
  // The CW reader's settings in use; its switch lives in the view.
  types::CwReaderConfig cw_reader_config;
  std::optional<SettingsLoadError> settings_load_error;  // of the start-up load
  std::vector<std::string> profile_names;
  std::optional<std::string> current_profile_name;
  std::string profile_problem;  // why the last "Save profile" did not land in the file; empty: none
  // The application's own command queue (display-only commands applied by the window).
  std::function<void(types::RadioCommand)> app_command_tx;

  // ---- cycles ----
  void start_up();
  void connect(const std::string& key);
  // Moves radio records (and the active key) from each old key to its new one, where the new
  // key has none yet; saves only when something moved.
  void rename_radio_keys(const std::vector<std::pair<std::string, std::string>>& renames);
  void persist_settings();
  // The exit save: synchronous, after any pending background write.
  void exit_save();
  // Why a save failed, once for each run of failed saves.
  std::optional<std::string> take_save_error() { return store_.take_write_error(); }
  // Why the last wipe left the settings file in place, once.
  std::optional<std::string> take_wipe_error() { return std::exchange(wipe_error_, std::nullopt); }
  // False (and nothing stored) for a name that is blank after trimming.
  bool save_as_profile(std::string_view name);
  void switch_profile(std::string_view name);
  void delete_profile(std::string_view name);
  void reset_to_defaults();
  void wipe_settings();
  // Log-out: the broker token leaves memory and every record of the file (the shared values,
  // each radio's and each profile's copy), written at once.
  void forget_hub_token();

  // The live state as one record.
  ProfileSettings snapshot_profile() const;
  void apply_settings(const ProfileSettings& profile);

 private:
  void set_app_fields_from(const ProfileSettings& record);
  // Puts the console-wide values in use (the rigctld server's, the theme) into a record about
  // to be applied.
  void keep_console_wide(ProfileSettings& record) const;
  void send_display_commands();
  // The live state into the record's active profile and active radio, the shared values into
  // its global section.
  void store_live_state(PersistedRoot& root) const;
  void reset_view_to_defaults();

  SettingsStore& store_;
  Options options_;
  std::optional<std::string> wipe_error_;
};

}  // namespace tamrix::gui
