#pragma once
// The records of settings.json: the root with its per-radio and per-profile records and the
// values all radios share.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/secret.hpp"
#include "tamrix/proxy_protocol/control.hpp"
#include "tamrix/types/band.hpp"
#include "tamrix/types/keymap.hpp"
#include "tamrix/types/radio_set.hpp"
#include "tamrix/viewmodel/settings.hpp"

namespace tamrix::gui {

// The audio codec asked of a remote proxy, stored by name: the link's own enumeration.
using proxy_protocol::ProxyAudioCodec;

struct GlobalSettings {
  std::string custom_ip;
  std::string proxy_url;
  std::string hub_url;
  Secret hub_token;  // broker credential: only in the private file, never shown
  types::Keymap keymap = types::Keymap::default_keymap();
  types::BandTable band_table = types::BandTable::default_table();
  types::RadioSet local_radios;
  // The console's own, whatever radio is connected. Absent in files of older versions, which
  // kept them per radio: the active radio's values stand in until the first save.
  std::optional<bool> rigctl_enabled;
  std::optional<std::uint16_t> rigctl_port;
  std::optional<std::string> rigctl_listen_address;
  std::optional<types::UiTheme> ui_theme;

  static GlobalSettings default_settings() { return {}; }
  static const json::RecordSpec& json_record();
  friend bool operator==(const GlobalSettings&, const GlobalSettings&) = default;
};

struct ProfileSettings {
  viewmodel::Settings inner;
  std::string proxy_url;
  ProxyAudioCodec proxy_audio_codec = ProxyAudioCodec::AdaptivePcm;
  bool proxy_waterfall_enabled = true;
  std::uint32_t proxy_spectrum_bins = 4096;
  std::uint32_t proxy_spectrum_rate_hz = 12;
  std::string hub_url;
  Secret hub_token;
  types::Keymap keymap = types::Keymap::default_keymap();
  types::BandTable band_table = types::BandTable::default_table();
  types::RadioSet local_radios;

  static ProfileSettings default_settings() { return {}; }
  static const json::RecordSpec& json_record();
  friend bool operator==(const ProfileSettings&, const ProfileSettings&) = default;
};

struct PersistedRoot {
  std::optional<std::string> active_key;
  std::map<std::string, ProfileSettings> radios;
  GlobalSettings global;
  std::map<std::string, ProfileSettings> profiles;
  std::optional<std::string> active_profile_name;

  static PersistedRoot default_root() { return {}; }
  static const json::RecordSpec& json_record();
  friend bool operator==(const PersistedRoot&, const PersistedRoot&) = default;
};

// The pretty-printed text of the root (two-space indentation, no final newline). Non-finite
// numbers are written as their defaults with one warning.
std::string serialize(const PersistedRoot& root);
Result<PersistedRoot, json::Error> parse_root(std::string_view text);

// The shared values (the seven of every record, and the rigctld server's and the theme once
// the global record has them): global -> profile, and profile -> global.
void load_profile_fields(ProfileSettings& profile, const GlobalSettings& global);
void store_profile_fields(const ProfileSettings& profile, GlobalSettings& global);

}  // namespace tamrix::gui

TAMRIX_DEBUG_FORMATTER(tamrix::gui::ProxyAudioCodec);
TAMRIX_DEBUG_FORMATTER(tamrix::gui::GlobalSettings);
TAMRIX_DEBUG_FORMATTER(tamrix::gui::ProfileSettings);
TAMRIX_DEBUG_FORMATTER(tamrix::gui::PersistedRoot);
