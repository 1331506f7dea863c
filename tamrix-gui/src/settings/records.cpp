/*
 * Describes the saved settings to the JSON layer and moves shared values between a profile record
 * and the single global block. The three field tables drive serialize and parse_root, with
 * PersistedRoot nesting the global block and the maps of radios and profiles. After a record is
 * picked from the root, load_profile_fields lays the global values over it; before a save,
 * store_profile_fields copies them back. The two functions must cover the same fields, or a shared
 * value would be saved but not restored, or the reverse.
 */
#include "tamrix/gui/settings_records.hpp"

namespace tamrix::gui {

using json::Presence;

const json::RecordSpec& GlobalSettings::json_record() {
  using G = GlobalSettings;
  constexpr Presence D = Presence::Defaulted;
  // The quoted strings are the keys in the settings file. Changing one leaves values saved under
  // the old key unmatched, even if the C++ member keeps its name.
  static const json::FieldSpec fields[] = {
      json::field<&G::custom_ip>("custom_ip", D), json::field<&G::proxy_url>("proxy_url", D),
      json::field<&G::hub_url>("hub_url", D),     json::field<&G::hub_token>("hub_token", D),
      json::field<&G::keymap>("keymap", D),       json::field<&G::band_table>("band_table", D),
      json::field<&G::local_radios>("local_radios", D),
      json::field<&G::rigctl_enabled>("rigctl_enabled", D),
      json::field<&G::rigctl_port>("rigctl_port", D),
      json::field<&G::rigctl_listen_address>("rigctl_listen_address", D),
      json::field<&G::ui_theme>("ui_theme", D),
  };
  // Callers get a reference to this object, so it has to be static to outlive the call. It is
  // built once, on the first call.
  static const json::RecordSpec spec{"GlobalSettings", "struct GlobalSettings", fields,
                                     &json::defaults_of<G, &G::default_settings>};
  return spec;
}

const json::RecordSpec& ProfileSettings::json_record() {
  using P = ProfileSettings;
  constexpr Presence D = Presence::Defaulted;
  static const json::FieldSpec fields[] = {
      json::field<&P::inner>("inner", D),
      json::field<&P::proxy_url>("proxy_url", D),
      json::field<&P::proxy_audio_codec>("proxy_audio_codec", D),
      json::field<&P::proxy_waterfall_enabled>("proxy_waterfall_enabled", D),
      json::field<&P::proxy_spectrum_bins>("proxy_spectrum_bins", D),
      json::field<&P::proxy_spectrum_rate_hz>("proxy_spectrum_rate_hz", D),
      json::field<&P::hub_url>("hub_url", D),
      json::field<&P::hub_token>("hub_token", D),
      json::field<&P::keymap>("keymap", D),
      json::field<&P::band_table>("band_table", D),
      json::field<&P::local_radios>("local_radios", D),
  };
  // A profile record of the wrong type is reported like the Settings record it nests.
  static const json::RecordSpec spec{"ProfileSettings", "struct Settings", fields,
                                     &json::defaults_of<P, &P::default_settings>};
  return spec;
}

const json::RecordSpec& PersistedRoot::json_record() {
  using R = PersistedRoot;
  constexpr Presence D = Presence::Defaulted;
  static const json::FieldSpec fields[] = {
      json::field<&R::active_key>("active_key", D), json::field<&R::radios>("radios", D),
      json::field<&R::global>("global", D),         json::field<&R::profiles>("profiles", D),
      json::field<&R::active_profile_name>("active_profile_name", D),
  };
  static const json::RecordSpec spec{"PersistedRoot", "struct PersistedRoot", fields,
                                     &json::defaults_of<R, &R::default_root>};
  return spec;
}

std::string serialize(const PersistedRoot& root) {
  return json::to_json(root, json::Writer::Style::Pretty, "tamrix_gui::settings");
}

Result<PersistedRoot, json::Error> parse_root(std::string_view text) {
  // The check below relies on the exact ending of the parser's message. If that wording changes,
  // the parser's own text goes through to the caller; other errors pass unchanged.
  auto r = json::from_json<PersistedRoot>(text);
  // The tokenizer words text after the root as a syntax error; the settings file reports it as
  // trailing characters, at the same place.
  if (!r && r.error().message.ends_with("; expected end of input")) return Err{json::Error{"trailing characters", r.error().pos}};
  return r;
}

// Overwrites the record's shared values whatever it held. The first seven are copied
// unconditionally, so an empty global string clears the record's. The last four are copied when
// the global block has them: with a record port of 5000, an unset global port leaves 5000, while a
// global 6000 replaces it.
void load_profile_fields(ProfileSettings& p, const GlobalSettings& g) {
  p.inner.custom_ip = g.custom_ip;
  p.proxy_url = g.proxy_url;
  p.hub_url = g.hub_url;
  p.hub_token = g.hub_token;
  p.keymap = g.keymap;
  p.band_table = g.band_table;
  p.local_radios = g.local_radios;
  if (g.rigctl_enabled) p.inner.rigctl_enabled = *g.rigctl_enabled;
  if (g.rigctl_port) p.inner.rigctl_port = *g.rigctl_port;
  if (g.rigctl_listen_address) p.inner.rigctl_listen_address = *g.rigctl_listen_address;
  if (g.ui_theme) p.inner.ui_theme = *g.ui_theme;
}

// Storing gives the global port a value, so from then on load_profile_fields prefers it to the
// port in a radio's or profile's own record.
void store_profile_fields(const ProfileSettings& p, GlobalSettings& g) {
  g.custom_ip = p.inner.custom_ip;
  g.proxy_url = p.proxy_url;
  g.hub_url = p.hub_url;
  g.hub_token = p.hub_token;
  g.keymap = p.keymap;
  g.band_table = p.band_table;
  g.local_radios = p.local_radios;
  g.rigctl_enabled = p.inner.rigctl_enabled;
  g.rigctl_port = p.inner.rigctl_port;
  g.rigctl_listen_address = p.inner.rigctl_listen_address;
  g.ui_theme = p.inner.ui_theme;
}

}  // namespace tamrix::gui
