/*
 * Converts CAT, RTL and FLEX-1500 settings into typed entries, manages their ids, resolves role
 * text to a radio and writes entries out for debugging. The to_*_entry functions trim text, apply
 * defaults and take the id from the matching *_entry_id function. Those same id functions serve
 * stamp_entry_ids, which writes missing ids back into the settings, and unused_entry_id, which
 * looks for a free one, so all of them agree on what an entry is called. resolve_role_reference
 * compares slugged role text with these ids before trying IPv4 and MAC forms, and derive_radio_id
 * names the result. The Codec functions at the end print entries field by field, using model_key
 * and path_text for values that need converting to text.
 */
#include "tamrix/devices/persist.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/utf8.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::devices {

namespace {

constexpr const char* kTarget = "tamrix_devices::persist";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Absent, empty and whitespace-only text all count as blank, so callers treat a setting left empty
// like one that was never given.
bool blank(const std::optional<std::string>& s) { return !s || trim_ascii(*s).empty(); }

// Returns -1 for anything that isn't a hex digit; resolve_role_reference relies on that to skip
// separators.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ModelRow {
  std::string_view key;
  std::string_view label;
  std::uint32_t default_baud;
};
// Rows are found by enum value, so their order must follow CatModel. Too many rows fail to
// compile, but too few would leave zeroed rows with an empty key and label, so a new model needs
// its row added here together with the count.
constexpr ModelRow kModels[kCatModelCount] = {
    {"x6100", "X6100 (CAT)", 19200},         {"qmx", "QMX+ (CAT)", 9600},
    {"ic7300", "IC-7300 (CAT)", 19200},      {"ftdx10", "FTDX10 (CAT)", 38400},
    {"ftdx3000", "FTDX3000 (CAT)", 38400},   {"ic705", "IC-705 (CAT)", 19200},
    {"ft991a", "FT-991A (CAT)", 38400},      {"g90", "Xiegu G90 (CAT)", 19200},
    {"fx4cr", "FX-4CR (CAT)", 115200},       {"fx4cr-v2", "FX-4CR v2 (CAT)", 115200},
    {"icom-net", "Icom (LAN)", 0},
};
// The index isn't checked; m must be a real enumerator. Callers holding an optional model have to
// unwrap it first.
const ModelRow& row(CatModel m) { return kModels[static_cast<std::size_t>(m)]; }

}  // namespace

std::string_view model_key(CatModel m) { return row(m).key; }
std::string_view label(CatModel m) { return row(m).label; }
std::uint32_t default_baud(CatModel m) { return row(m).default_baud; }

// Whitespace-only text becomes an empty optional, which is why the id functions can test the
// result directly and move on to their next candidate. The returned string owns its characters,
// unlike the view it is built from.
std::optional<std::string> trimmed_copy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_ascii(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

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
  // Nothing but dashes, or nothing at all, was collected. The fixed word keeps ids non-empty,
  // which stamp_entry_ids needs to recognise an entry as stamped.
  if (b == std::string::npos) return "radio";
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string rtl_entry_id(const types::RtlConfig& c) {
  if (auto id = trimmed_copy(c.id)) return slugify_name(*id);
  if (auto name = trimmed_copy(c.name)) return slugify_name(*name);
  if (auto serial = trimmed_copy(c.serial)) return slugify_name("rtl-" + *serial);
  return slugify_name(fmt::format("rtl-{}", c.device_index.value_or(0)));
}

// The fallback id is built from the connection, so it changes when the port does: radio "qmx" on
// "COM3" gives "qmx-com3", and moving it to "COM4" gives "qmx-com4". Once an id is stored in the
// entry, that no longer matters.
std::string traditional_entry_id(const types::TraditionalConfig& c) {
  if (auto id = trimmed_copy(c.id)) return slugify_name(*id);
  if (auto name = trimmed_copy(c.name)) return slugify_name(*name);
  std::string model = c.radio ? *c.radio : std::string("cat");
  std::string location;
  if (c.port) {
    // Both kinds of slash are accepted, and without one the whole port text is used.
    std::size_t cut = c.port->find_last_of("/\\");
    location = cut == std::string::npos ? *c.port : c.port->substr(cut + 1);
  } else if (c.host) {
    location = *c.host;
  }
  return slugify_name(model + "-" + location);
}

std::string flex1500_entry_id(const types::Flex1500Config& c) {
  if (auto id = trimmed_copy(c.id)) return slugify_name(*id);
  if (auto name = trimmed_copy(c.name)) return slugify_name(*name);
  return "flex1500";
}

// Fills in only blank ids and leaves existing ones exactly as written. Returns true if something
// changed, so a caller can tell whether the settings differ from before; a second run returns
// false because the stamped ids are never blank.
bool stamp_entry_ids(types::RadioSet& radios) {
  bool stamped = false;
  auto stamp = [&](auto& entry, std::string id) {
    if (trimmed_copy(entry.id)) return;
    entry.id = std::move(id);
    stamped = true;
  };
  // The id is computed before stamp() looks at the entry, from the entry's current name and
  // connection. For an entry that already has an id the computed value is simply dropped.
  for (auto& e : radios.traditional) stamp(e, traditional_entry_id(e));
  for (auto& e : radios.rtl) stamp(e, rtl_entry_id(e));
  for (auto& e : radios.flex1500) stamp(e, flex1500_entry_id(e));
  return stamped;
}

// Compares against the id each entry would resolve to, not just the stored field, so entries not
// yet stamped also block their id. If "g90" is taken the search tries "g90-2", then "g90-3", and
// ends because the set holds finitely many entries.
std::string unused_entry_id(std::string_view base, const types::RadioSet& radios) {
  auto taken = [&](const std::string& id) {
    for (const auto& e : radios.traditional)
      if (traditional_entry_id(e) == id) return true;
    for (const auto& e : radios.rtl)
      if (rtl_entry_id(e) == id) return true;
    for (const auto& e : radios.flex1500)
      if (flex1500_entry_id(e) == id) return true;
    return false;
  };
  const std::string slug = slugify_name(base);
  std::string id = slug;
  for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", slug, n);
  return id;
}

std::optional<CatModel> normalize_model_key(std::string_view text) {
  struct Alias {
    std::string_view key;
    CatModel model;
  };
  static constexpr Alias kAliases[] = {
      {"x6100", CatModel::X6100},       {"qmx", CatModel::Qmx},
      {"qmx+", CatModel::Qmx},          {"7300", CatModel::Ic7300},
      {"ic7300", CatModel::Ic7300},     {"ic-7300", CatModel::Ic7300},
      {"ftdx10", CatModel::Ftdx10},     {"ftdx-10", CatModel::Ftdx10},
      {"ft-dx10", CatModel::Ftdx10},    {"3000", CatModel::Ftdx3000},
      {"ftdx3000", CatModel::Ftdx3000}, {"ftdx-3000", CatModel::Ftdx3000},
      {"ft-dx3000", CatModel::Ftdx3000}, {"705", CatModel::Ic705},
      {"ic705", CatModel::Ic705},       {"ic-705", CatModel::Ic705},
      {"991", CatModel::Ft991a},        {"ft991", CatModel::Ft991a},
      {"ft991a", CatModel::Ft991a},     {"ft-991", CatModel::Ft991a},
      {"ft-991a", CatModel::Ft991a},    {"g90", CatModel::G90},
      {"g-90", CatModel::G90},          {"fx4cr", CatModel::Fx4cr},
      {"fx-4cr", CatModel::Fx4cr},      {"fx4cr-v1", CatModel::Fx4cr},
      {"fx4cr-stock", CatModel::Fx4cr}, {"fx4crv2", CatModel::Fx4crV2},
      {"fx4cr-v2", CatModel::Fx4crV2},  {"fx-4cr-v2", CatModel::Fx4crV2},
      {"fx4cr-custom", CatModel::Fx4crV2}, {"icomnet", CatModel::IcomNet},
      {"icom-net", CatModel::IcomNet},  {"icom-lan", CatModel::IcomNet},
      {"icom-network", CatModel::IcomNet},
  };
  // Folding and trimming let one lower-case row cover every spelling in case: " FTDX10 " and
  // "FtDx10" both match "ftdx10". Punctuation isn't removed, so each dashed form needs its own
  // row.
  const std::string key = lower_ascii(trim_ascii(text));
  for (const Alias& a : kAliases)
    if (a.key == key) return a.model;
  // An empty result leaves the choice to the caller: to_cat_entry falls back to X6100, while
  // traditional_model_key passes the empty value on.
  return std::nullopt;
}

std::optional<CatModel> traditional_model_key(const types::TraditionalConfig& c) {
  if (!blank(c.host)) return CatModel::IcomNet;
  if (!blank(c.radio)) return normalize_model_key(*c.radio);
  return std::nullopt;
}

// A non-blank host makes this a network radio and any port or radio text is ignored for the
// connection; otherwise both port and radio are required. An empty result means the entry was
// skipped with a warning, whereas an unknown model still yields an entry.
std::optional<CatRadioEntry> to_cat_entry(const types::TraditionalConfig& c) {
  CatRadioEntry e;
  const std::string shown_name = c.name ? *c.name : std::string("(unnamed)");
  if (!blank(c.host)) {
    IcomLanTarget login;
    login.host = std::string(trim_ascii(*c.host));
    login.username = c.username.value_or("");
    login.password = c.password.value_or(Secret{});
    login.control_port = c.control_port.value_or(50001);
    // The host must be copied out before login is moved into e.network on the next line.
    e.port = login.host;
    e.network = std::move(login);
    e.model = CatModel::IcomNet;
  } else {
    if (blank(c.port) || blank(c.radio)) {
      TAMRIX_WARN(kTarget,
                  "config: skipping an incomplete CAT entry \u2014 a serial rig needs both a port and a model, a "
                  "network one a host");
      return std::nullopt;
    }
    e.port = *c.port;
    if (auto model = normalize_model_key(*c.radio)) {
      e.model = *model;
    } else {
      // The X6100 command set stays the fallback; say so, since the radio may not answer it.
      TAMRIX_WARN(kTarget, "config: traditional radio {} has unrecognized model {} \u2014 using the {} command set",
                  shown_name, *c.radio, model_key(CatModel::X6100));
      e.model = CatModel::X6100;
    }
  }
  e.id = traditional_entry_id(c);
  e.name = trimmed_copy(c.name);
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
  // Comparing an empty optional with a model is false, so an unrecognized radio gets cat_spectrum
  // off by default even though e.model was set to X6100.
  const std::optional<CatModel> judged = traditional_model_key(c);
  e.cat_spectrum = c.cat_spectrum.value_or(judged == CatModel::Ic7300 || judged == CatModel::Ic705 ||
                                           judged == CatModel::IcomNet);
  e.rf_gain_poll = c.rf_gain_poll.value_or(true);
  e.power_on_connect = c.power_on_connect.value_or(false);
  e.power_off_disconnect = c.power_off_disconnect.value_or(false);
  if (c.cw_key_line) {
    const std::string line = lower_ascii(trim_ascii(*c.cw_key_line));
    if (line == "dtr") {
      e.cw_key_line = cat::CwKeyLine::Dtr;
    } else if (line == "rts") {
      e.cw_key_line = cat::CwKeyLine::Rts;
    } else if (!line.empty()) {
      TAMRIX_WARN(kTarget,
                  "config: traditional radio {} has unrecognized cw_key_line {} \u2014 disabling serial keying "
                  "(expected \"dtr\" or \"rts\")",
                  shown_name, *c.cw_key_line);
    }
  }
  return e;
}

// Rounds instead of truncating, because a decimal gain may land just below the whole tenth after
// multiplying. 1.26 dB gives 12.6 and becomes 13, and halves round away from zero.
std::int32_t gain_tenths(double gain_db) { return saturating_cast<std::int32_t>(std::round(gain_db * 10.0)); }

RtlRadioEntry to_rtl_entry(const types::RtlConfig& c) {
  RtlRadioEntry e;
  e.id = rtl_entry_id(c);
  e.name = trimmed_copy(c.name);
  e.serial = trimmed_copy(c.serial);
  e.device_index = c.device_index.value_or(0);
  e.frequency = c.frequency.value_or(100000000);
  e.sample_rate = c.sample_rate.value_or(2400000);
  // An absent gain leaves gain_tenths_db as the entry initialised it, so "not set" stays distinct
  // from a gain of 0 dB.
  if (c.gain_db) e.gain_tenths_db = gain_tenths(*c.gain_db);
  e.ppm = c.ppm.value_or(0);
  e.bias_tee = c.bias_tee.value_or(false);
  e.dc_block = c.dc_block.value_or(true);
  e.rx_only_bands = c.rx_only_bands;
  return e;
}

Flex1500Entry to_flex1500_entry(const types::Flex1500Config& c) {
  Flex1500Entry e;
  e.id = flex1500_entry_id(c);
  e.name = trimmed_copy(c.name);
  e.frequency = c.frequency.value_or(14100000);
  e.lo_offset_hz = c.lo_offset_hz.value_or(3800);
  e.dc_block = c.dc_block.value_or(true);
  e.iq_balance = c.iq_balance.value_or(true);
  // This is where the antenna jack fallback takes effect, both for a missing setting and for an
  // unknown name that parse_flex_antenna has already logged.
  e.rx_antenna = parse_flex_antenna(c.rx_antenna).value_or(FlexAntenna::AntennaJack);
  e.tx_antenna = parse_flex_antenna(c.tx_antenna).value_or(FlexAntenna::AntennaJack);
  e.rx_only_bands = c.rx_only_bands;
  return e;
}

// Matches without logging, so it can test text that may not be an antenna name; parse_flex_antenna
// adds the warning.
std::optional<FlexAntenna> flex_antenna_named(std::string_view text) {
  const std::string t = lower_ascii(trim_ascii(text));
  if (t == "pa" || t == "ant" || t == "antenna") return FlexAntenna::AntennaJack;
  if (t == "xvrx") return FlexAntenna::TransverterRx;
  if (t == "xvtx" || t == "com" || t == "xvtx_com") return FlexAntenna::TransverterTxCom;
  if (t == "bite" || t == "test") return FlexAntenna::Bite;
  return std::nullopt;
}

std::optional<FlexAntenna> parse_flex_antenna(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::optional<FlexAntenna> antenna = flex_antenna_named(*text);
  if (!antenna)
    TAMRIX_WARN(kTarget, "unknown FLEX-1500 antenna '{}', using the antenna jack", lower_ascii(trim_ascii(*text)));
  return antenna;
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

// Tries CAT ids, RTL ids, IPv4 and MAC in that order, so a configured entry wins over an address
// reading of the same text. Entries are matched by their slugged id only; the result is empty when
// no form fits.
std::optional<ChildRadio> resolve_role_reference(std::span<const CatRadioEntry> cat, std::span<const RtlRadioEntry> rtl,
                                                 std::string_view role) {
  const std::string slug = slugify_name(role);
  for (const CatRadioEntry& e : cat)
    if (e.id == slug) return ChildRadio{e};
  for (const RtlRadioEntry& e : rtl)
    if (e.id == slug) return ChildRadio{e};
  const std::string_view trimmed = trim_ascii(role);
  if (auto ip = parse_ipv4(trimmed)) return ChildRadio{HpsdrRef{std::string(trimmed), ip, std::nullopt}};
  std::vector<int> digits;
  for (char c : role)
    if (int h = hex_value(c); h >= 0) digits.push_back(h);
  if (digits.size() == 12) {
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(digits[2 * i] * 16 + digits[2 * i + 1]);
    return ChildRadio{HpsdrRef{std::string(trimmed), std::nullopt, mac}};
  }
  return std::nullopt;
}

std::string derive_radio_id(const ChildRadio& child) {
  if (const auto* c = std::get_if<CatRadioEntry>(&child.radio)) return "cat:" + c->id;
  if (const auto* r = std::get_if<RtlRadioEntry>(&child.radio)) return "rtl:" + r->id;
  // HpsdrRef is the one alternative left after the two checks above; std::get would throw if the
  // variant gained another type not handled here.
  const auto& h = std::get<HpsdrRef>(child.radio);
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

// Gives valid UTF-8 for a path whose bytes may not be. Valid sequences are copied and each
// offending byte becomes U+FFFD, so "a", 0xFF, "b" yields "a", the replacement character and "b".
// The result is for display: a replaced byte can't be recovered from it. Binding native() to
// std::string requires a platform with narrow paths.
std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (valid_utf8(raw)) return raw;
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
    // is 0xE, so three. A stray continuation byte such as 0x80 matches nothing and gets 0.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The size test comes before substr so that a sequence cut off at the end counts as broken;
    // valid_utf8 then checks the bytes after the lead.
    if (len != 0 && i + len <= raw.size() && valid_utf8(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing by one byte, not by the claimed length, lets a valid character right after a
      // broken lead byte still be found.
      ++i;
    }
  }
  return out;
}

}  // namespace tamrix::devices

namespace tamrix::json {
namespace {

// The field name must be written before its value. The value's own type picks the Codec, so a type
// printed here needs a Codec specialisation with debug().
template <class F>
void put(DebugWriter& d, std::string_view name, const F& value) {
  d.field(name);
  Codec<F>::debug(d, value);
}

void put_raw(DebugWriter& d, std::string_view name, std::string_view text) {
  d.field(name);
  d.raw(text);
}

}  // namespace

void Codec<devices::IcomLanTarget>::debug(DebugWriter& d, const devices::IcomLanTarget& v) {
  d.begin_struct("IcomLanTarget");
  put(d, "host", v.host);
  put(d, "username", v.username);
  // The password goes through the Codec of its own type, so how it appears is decided there and
  // not here.
  put(d, "password", v.password);
  put(d, "control_port", v.control_port);
  d.end_struct();
}

void Codec<devices::CatRadioEntry>::debug(DebugWriter& d, const devices::CatRadioEntry& v) {
  d.begin_struct("CatRadioEntry");
  put(d, "id", v.id);
  put(d, "name", v.name);
  put_raw(d, "model", devices::model_key(v.model));
  // The port is converted by path_text first, because a path can hold bytes that aren't UTF-8.
  put(d, "port", devices::path_text(v.port));
  put(d, "network", v.network);
  put(d, "baud", v.baud);
  put(d, "audio_in", v.audio_in);
  put(d, "audio_out", v.audio_out);
  put(d, "iq_source", v.iq_source);
  put(d, "cw_key_port", v.cw_key_port);
  put_raw(d, "cw_key_line", v.cw_key_line ? cat::to_string(*v.cw_key_line) : std::string_view("none"));
  put(d, "tx_audio_gain_db", v.tx_audio_gain_db);
  put(d, "rx_audio_gain_db", v.rx_audio_gain_db);
  put(d, "force_data_mode", v.force_data_mode);
  put(d, "cat_spectrum", v.cat_spectrum);
  put(d, "rf_gain_poll", v.rf_gain_poll);
  put(d, "power_on_connect", v.power_on_connect);
  put(d, "power_off_disconnect", v.power_off_disconnect);
  put(d, "power_on_timeout_secs", v.power_on_timeout_secs);
  put(d, "rx_only_bands", v.rx_only_bands);
  put(d, "pre_connect", v.pre_connect);
  put(d, "post_disconnect", v.post_disconnect);
  put(d, "hook_timeout_secs", v.hook_timeout_secs);
  d.end_struct();
}

}  // namespace tamrix::json
