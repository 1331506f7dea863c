/*
 * Turns raw radio settings into device entries and gives radios text ids. A config struct enters
 * through to_cat_entry or to_rtl_entry, which trim text, fill in defaults and build the id with
 * slugify_name. Role text goes through resolve_role_reference, which slugs it the same way and
 * compares it with those ids before trying it as an IPv4 or MAC address. derive_radio_id then
 * turns the resolved device into a prefixed id. Nothing is remembered between calls; input that
 * can't be used ends as an empty optional, a fallback value or a logged warning.
 */
#include "tamrix/devices/persist.hpp"

#include <fmt/format.h>

#include "tamrix/base/log.hpp"

namespace tamrix::devices {

namespace {

constexpr const char* kTarget = "tamrix_devices::persist";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Plain range tests ignore the locale and accept negative char values, which std::isalnum does not
// allow. Bytes of non-ASCII UTF-8 characters therefore count as separators in slugify_name.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The enum value is used directly as the array index with no bounds check, so the keys must stay
// in the order of the enumerators, and a new model needs its key at the matching place.
std::string_view model_key(CatRadioModel m) {
  static constexpr std::string_view kKeys[] = {"x6100", "qmx",   "ic7300", "ftdx10", "ftdx3000", "ic705",
                                               "ft991a", "g90",  "fx4cr",  "fx4cr-v2", "icom-net", "unknown"};
  return kKeys[static_cast<std::size_t>(m)];
}

// The result is a view into the caller's text and is valid only as long as that text lives;
// trimmed_copy is the owning variant.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> trimmed_copy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Each run of other characters becomes one '-', then dashes at both ends are cut: " IC-7300
// (Shack) " passes through "-ic-7300-shack-" and ends as "ic-7300-shack". Text without an ASCII
// letter or digit gives "radio", so the result is never empty. Slugging a slug changes nothing,
// which lets ids be slugged again before they are compared.
std::string slugify_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (is_alnum(c)) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "radio";
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// The first non-blank value of id, name and serial wins, and the device index is the last resort.
// With none of them set the id is "rtl-0".
std::string rtl_entry_id(const types::RtlConfig& c) {
  if (auto id = trimmed_copy(c.id)) return slugify_name(*id);
  if (auto name = trimmed_copy(c.name)) return slugify_name(*name);
  if (auto serial = trimmed_copy(c.serial)) return slugify_name("rtl-" + *serial);
  return slugify_name(fmt::format("rtl-{}", c.device_index.value_or(0)));
}

// Without an id or name, the model and the last path component of the port are joined: radio
// "ic7300" on "/dev/ttyUSB0" becomes "ic7300-ttyusb0". The port is tested before the host, so the
// host supplies the location only when no port is present.
std::string traditional_entry_id(const types::TraditionalConfig& c) {
  if (auto id = trimmed_copy(c.id)) return slugify_name(*id);
  if (auto name = trimmed_copy(c.name)) return slugify_name(*name);
  std::string model = c.radio ? *c.radio : std::string("cat");
  std::string location;
  if (c.port) {
    std::size_t cut = c.port->find_last_of("/\\");
    location = cut == std::string::npos ? *c.port : c.port->substr(cut + 1);
  } else if (c.host) {
    location = *c.host;
  }
  return slugify_name(model + "-" + location);
}

CatRadioModel normalize_model_key(std::string_view text) {
  struct Alias {
    std::string_view key;
    CatRadioModel model;
  };
  static constexpr Alias kAliases[] = {
      {"x6100", CatRadioModel::X6100},       {"qmx", CatRadioModel::Qmx},
      {"qmx+", CatRadioModel::Qmx},          {"7300", CatRadioModel::Ic7300},
      {"ic7300", CatRadioModel::Ic7300},     {"ic-7300", CatRadioModel::Ic7300},
      {"ftdx10", CatRadioModel::Ftdx10},     {"ftdx-10", CatRadioModel::Ftdx10},
      {"ft-dx10", CatRadioModel::Ftdx10},    {"3000", CatRadioModel::Ftdx3000},
      {"ftdx3000", CatRadioModel::Ftdx3000}, {"ftdx-3000", CatRadioModel::Ftdx3000},
      {"ft-dx3000", CatRadioModel::Ftdx3000}, {"705", CatRadioModel::Ic705},
      {"ic705", CatRadioModel::Ic705},       {"ic-705", CatRadioModel::Ic705},
      {"991", CatRadioModel::Ft991a},        {"ft991", CatRadioModel::Ft991a},
      {"ft991a", CatRadioModel::Ft991a},     {"ft-991", CatRadioModel::Ft991a},
      {"ft-991a", CatRadioModel::Ft991a},    {"g90", CatRadioModel::G90},
      {"g-90", CatRadioModel::G90},          {"fx4cr", CatRadioModel::Fx4cr},
      {"fx-4cr", CatRadioModel::Fx4cr},      {"fx4cr-v1", CatRadioModel::Fx4cr},
      {"fx4cr-stock", CatRadioModel::Fx4cr}, {"fx4crv2", CatRadioModel::Fx4crV2},
      {"fx4cr-v2", CatRadioModel::Fx4crV2},  {"fx-4cr-v2", CatRadioModel::Fx4crV2},
      {"fx4cr-custom", CatRadioModel::Fx4crV2}, {"icomnet", CatRadioModel::IcomNet},
      {"icom-net", CatRadioModel::IcomNet},  {"icom-lan", CatRadioModel::IcomNet},
      {"icom-network", CatRadioModel::IcomNet},
  };
  // Table keys are lower case and the comparison is exact, so the input has to be folded and
  // trimmed first: " IC-705 " is looked up as "ic-705".
  const std::string key = lower_ascii(trim(text));
  for (const Alias& a : kAliases)
    if (a.key == key) return a.model;
  return CatRadioModel::Unknown;
}

// A non-blank host decides alone, whatever the radio text says, matching the branch order in
// to_cat_entry.
CatRadioModel traditional_model_key(const types::TraditionalConfig& c) {
  if (!blank(c.host)) return CatRadioModel::IcomNet;
  if (!blank(c.radio)) return normalize_model_key(*c.radio);
  return CatRadioModel::Unknown;
}

std::optional<CatDeviceEntry> to_cat_entry(const types::TraditionalConfig& c) {
  CatDeviceEntry e;
  const std::string shown_name = c.name ? *c.name : std::string("(unnamed)");
  if (!blank(c.host)) {
    NetworkLogin login;
    login.host = std::string(trim(*c.host));
    login.username = c.username.value_or("");
    login.password = c.password.value_or(Secret{});
    login.control_port = c.control_port.value_or(50001);
    e.address = login.host;
    e.network = std::move(login);
    e.model = CatRadioModel::IcomNet;
  } else {
    // blank() is also true for an absent value, so past this check both port and radio can be
    // dereferenced.
    if (blank(c.port) || blank(c.radio)) {
      TAMRIX_WARN(kTarget,
                  "config: skipping an incomplete CAT entry \u2014 a serial rig needs both a port and a model, a "
                  "network one a host");
      return std::nullopt;
    }
    e.address = *c.port;
    e.model = normalize_model_key(*c.radio);
    if (e.model == CatRadioModel::Unknown) {
      // The X6100 command set stays the fallback; say so, since the radio may not answer it.
      TAMRIX_WARN(kTarget, "config: traditional radio {} has unrecognized model {} \u2014 using the {} command set",
                  shown_name, *c.radio, model_key(CatRadioModel::X6100));
      e.model = CatRadioModel::X6100;
    }
  }
  e.id = traditional_entry_id(c);
  e.display_name = trimmed_copy(c.name);
  e.power_on_timeout_secs = c.power_on_timeout_secs;
  e.hook_timeout_secs = c.hook_timeout_secs;
  e.rx_only_bands = c.rx_only_bands;
  e.audio_in = c.audio_in;
  e.audio_out = c.audio_out;
  e.cw_key_port = trimmed_copy(c.cw_key_port);
  e.pre_connect = trimmed_copy(c.pre_connect);
  e.post_disconnect = trimmed_copy(c.post_disconnect);
  e.baud = c.baud;
  e.tx_audio_gain_db = c.tx_audio_gain_db.value_or(0.0);
  e.rx_audio_gain_db = c.rx_audio_gain_db.value_or(0.0);
  e.force_data_mode = c.force_data_mode.value_or(false);
  // Judged from the config rather than from e.model, so a model that fell back to X6100 counts as
  // Unknown here and gets no spectrum by default. An explicit cat_spectrum setting overrides the
  // judgement either way.
  const CatRadioModel judged = traditional_model_key(c);
  e.cat_spectrum = c.cat_spectrum.value_or(judged == CatRadioModel::Ic7300 || judged == CatRadioModel::Ic705 ||
                                           judged == CatRadioModel::IcomNet);
  e.rf_gain_poll = c.rf_gain_poll.value_or(true);
  e.power_on_connect = c.power_on_connect.value_or(false);
  e.power_off_disconnect = c.power_off_disconnect.value_or(false);
  if (c.cw_key_line) {
    const std::string line = lower_ascii(trim(*c.cw_key_line));
    if (line == "dtr") {
      e.cw_key_line = CwKeyLine::Dtr;
    } else if (line == "rts") {
      e.cw_key_line = CwKeyLine::Rts;
    } else if (!line.empty()) {
      TAMRIX_WARN(kTarget,
                  "config: traditional radio {} has unrecognized cw_key_line {} \u2014 disabling serial keying "
                  "(expected \"dtr\" or \"rts\")",
                  shown_name, *c.cw_key_line);
    }
  }
  return e;
}

RtlDeviceEntry to_rtl_entry(const types::RtlConfig& c) {
  RtlDeviceEntry e;
  e.id = rtl_entry_id(c);
  e.display_name = trimmed_copy(c.name);
  e.device_index = c.device_index.value_or(0);
  e.serial = trimmed_copy(c.serial);
  e.frequency = c.frequency.value_or(100000000);
  e.sample_rate = c.sample_rate.value_or(2400000);
  e.gain_db = c.gain_db;
  e.ppm = c.ppm.value_or(0);
  e.bias_tee = c.bias_tee.value_or(false);
  e.dc_block = c.dc_block.value_or(true);
  e.rx_only_bands = c.rx_only_bands;
  return e;
}

// An empty result means either no setting or an unknown name, and only the second is logged. The
// fallback to the antenna jack named in the warning is left to the caller.
std::optional<FlexAntenna> parse_flex_antenna(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = lower_ascii(trim(*text));
  if (t == "pa" || t == "ant" || t == "antenna") return FlexAntenna::AntennaJack;
  if (t == "xvrx") return FlexAntenna::TransverterRx;
  if (t == "xvtx" || t == "com" || t == "xvtx_com") return FlexAntenna::TransverterTxCom;
  if (t == "bite" || t == "test") return FlexAntenna::Bite;
  TAMRIX_WARN(kTarget, "unknown FLEX-1500 antenna '{}', using the antenna jack", t);
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + static_cast<unsigned>(text[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part == 4) return i == text.size() ? std::optional(out) : std::nullopt;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<DeviceRef> resolve_role_reference(std::span<const CatDeviceEntry> cat, std::span<const RtlDeviceEntry> rtl,
                                                std::string_view role) {
  // Entry ids are slugs, so the role must be slugged too: "My Radio" finds the entry "my-radio".
  // CAT entries are searched before RTL ones, and the first match wins.
  const std::string slug = slugify_name(role);
  for (const CatDeviceEntry& e : cat)
    if (e.id == slug) return DeviceRef{e};
  for (const RtlDeviceEntry& e : rtl)
    if (e.id == slug) return DeviceRef{e};
  const std::string_view trimmed = trim(role);
  if (auto ip = parse_ipv4(trimmed)) return DeviceRef{HpsdrRef{std::string(trimmed), ip, std::nullopt}};
  std::vector<int> digits;
  for (char c : role)
    if (int h = hex_value(c); h >= 0) digits.push_back(h);
  // Characters that aren't hex digits were skipped, so a MAC may be written with colons, dashes or
  // no separators. Two digits form one byte: 'a' and '2' give 10 * 16 + 2 = 162.
  if (digits.size() == 12) {
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(digits[2 * i] * 16 + digits[2 * i + 1]);
    return DeviceRef{HpsdrRef{std::string(trimmed), std::nullopt, mac}};
  }
  return std::nullopt;
}

// A MAC is preferred over an address when both are present. Each MAC byte is padded to two
// upper-case digits, so 10 prints as "0A" and the text keeps a fixed length.
std::string derive_radio_id(const DeviceRef& ref) {
  if (const auto* c = std::get_if<CatDeviceEntry>(&ref)) return "cat:" + c->id;
  if (const auto* r = std::get_if<RtlDeviceEntry>(&ref)) return "rtl:" + r->id;
  const auto& h = std::get<HpsdrRef>(ref);
  if (h.mac) {
    const auto& m = *h.mac;
    return fmt::format("hermes-mac:{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  if (h.address) {
    const auto& a = *h.address;
    return fmt::format("hermes-addr:{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  }
  return "hermes:unknown";
}

}  // namespace tamrix::devices
