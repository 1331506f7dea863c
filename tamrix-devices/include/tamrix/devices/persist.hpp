#pragma once
// The entries of the radios configured on this computer, and how settings records become them:
// trimming and slug rules, stable entry ids, CAT model names, the CAT entry of one traditional
// radio with its defaults and warnings, FLEX-1500 antenna names, and composite role references.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/secret.hpp"
#include "tamrix/cat/types.hpp"
#include "tamrix/types/radio_set.hpp"

namespace tamrix::devices {

// The model of a CAT entry; the number is an index into the model table.
enum class CatModel : std::uint8_t {
  X6100 = 0, Qmx = 1, Ic7300 = 2, Ftdx10 = 3, Ftdx3000 = 4, Ic705 = 5, Ft991a = 6, G90 = 7,
  Fx4cr = 8, Fx4crV2 = 9, IcomNet = 10,
};
inline constexpr std::size_t kCatModelCount = 11;

// Canonical key ("x6100" … "icom-net").
std::string_view model_key(CatModel m);
// What the user is shown: "X6100 (CAT)" … "Icom (LAN)".
std::string_view label(CatModel m);
// Serial speed when the entry sets none (0 for the network model).
std::uint32_t default_baud(CatModel m);

// An Icom transceiver on the network.
struct IcomLanTarget {
  std::string host;  // trimmed
  std::string username;
  Secret password;  // masked in every printed form
  std::uint16_t control_port = 50001;
  friend bool operator==(const IcomLanTarget&, const IcomLanTarget&) = default;
};

// One CAT transceiver on a serial line or on the network.
struct CatRadioEntry {
  std::string id;
  std::optional<std::string> name;  // trimmed
  CatModel model = CatModel::X6100;
  std::filesystem::path port;  // the serial device as stored; the trimmed host of a network entry
  std::optional<IcomLanTarget> network;  // present exactly for a network entry
  std::optional<std::uint32_t> baud;     // none: the model's default speed
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<std::string> iq_source;  // never set from settings
  std::optional<std::string> cw_key_port;
  std::optional<cat::CwKeyLine> cw_key_line;  // none: no serial keying
  double tx_audio_gain_db = 0.0;
  double rx_audio_gain_db = 0.0;
  bool force_data_mode = false;
  bool cat_spectrum = false;
  bool rf_gain_poll = true;
  bool power_on_connect = false;
  bool power_off_disconnect = false;
  std::optional<std::uint64_t> power_on_timeout_secs;
  types::RangeList rx_only_bands;
  // The stored hooks, carried for the radio back end.
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;
  friend bool operator==(const CatRadioEntry&, const CatRadioEntry&) = default;
};

// One RTL-SDR receiver, defaults applied.
struct RtlRadioEntry {
  std::string id;
  std::optional<std::string> name;    // trimmed
  std::optional<std::string> serial;  // trimmed
  std::uint32_t device_index = 0;
  std::uint64_t frequency = 100000000;
  std::uint32_t sample_rate = 2400000;
  std::optional<std::int32_t> gain_tenths_db;  // none: the tuner's automatic gain
  std::int32_t ppm = 0;
  bool bias_tee = false;
  bool dc_block = true;
  types::RangeList rx_only_bands;
  friend bool operator==(const RtlRadioEntry&, const RtlRadioEntry&) = default;
};

enum class FlexAntenna : std::uint8_t { AntennaJack = 0, TransverterRx = 1, TransverterTxCom = 2, Bite = 3 };

// One FLEX-1500, defaults applied.
struct Flex1500Entry {
  std::string id;
  std::optional<std::string> name;  // trimmed
  std::uint64_t frequency = 14100000;
  std::uint32_t lo_offset_hz = 3800;
  bool dc_block = true;
  bool iq_balance = true;
  FlexAntenna rx_antenna = FlexAntenna::AntennaJack;
  FlexAntenna tx_antenna = FlexAntenna::AntennaJack;
  types::RangeList rx_only_bands;
  friend bool operator==(const Flex1500Entry&, const Flex1500Entry&) = default;
};

// A network HPSDR radio named by a composite role.
struct HpsdrRef {
  std::string label;  // the role text, trimmed
  std::optional<std::array<std::uint8_t, 4>> address;
  std::optional<std::array<std::uint8_t, 6>> mac;
  friend bool operator==(const HpsdrRef&, const HpsdrRef&) = default;
};

// The radio behind one role of a composite. Roles compare by derive_radio_id.
struct ChildRadio {
  std::variant<CatRadioEntry, RtlRadioEntry, HpsdrRef> radio;

  // An independent copy (entries are held by value).
  static ChildRadio from_ref(const ChildRadio& child) { return child; }
  // A CAT child's trimmed name or its model label; an RTL-SDR child's rtl_display_name; a
  // network child's label.
  std::string display_name() const;
  friend bool operator==(const ChildRadio&, const ChildRadio&) = default;
};

// Absent for an absent or blank text, else the text without surrounding white space.
std::optional<std::string> trimmed_copy(const std::optional<std::string>& text);
// Lower-case ASCII letters and digits, other runs as one "-", no "-" at either end; "radio"
// when nothing is left.
std::string slugify_name(std::string_view name);
std::string rtl_entry_id(const types::RtlConfig& config);
std::string traditional_entry_id(const types::TraditionalConfig& config);
std::string flex1500_entry_id(const types::Flex1500Config& config);
// A radio's stored settings are keyed by its entry's id. An entry without one gets the id it has
// been known by (derived from its name, or model and port), so that a later change of name or
// port keeps its settings. True when an entry got one.
bool stamp_entry_ids(types::RadioSet& radios);
// `base`, or `base` with "-2", "-3" … when an entry of `radios` has that id already.
std::string unused_entry_id(std::string_view base, const types::RadioSet& radios);
// None for a text that names no model (a blank one included).
std::optional<CatModel> normalize_model_key(std::string_view text);
std::optional<CatModel> traditional_model_key(const types::TraditionalConfig& config);
// The CAT entry of one traditional radio; none (with a warning) for an incomplete record.
std::optional<CatRadioEntry> to_cat_entry(const types::TraditionalConfig& config);
// The entry of one RTL-SDR or FLEX-1500 with the defaults of unset fields.
RtlRadioEntry to_rtl_entry(const types::RtlConfig& config);
Flex1500Entry to_flex1500_entry(const types::Flex1500Config& config);
// Gain in dB to tenths, half away from zero, saturating; NaN gives 0.
std::int32_t gain_tenths(double gain_db);
// The antenna a stored name stands for (any case, blanks around ignored); none for another name.
// Quiet: for drawing an entry every frame.
std::optional<FlexAntenna> flex_antenna_named(std::string_view text);
// The same, warning about an unknown name once the entry is read.
std::optional<FlexAntenna> parse_flex_antenna(const std::optional<std::string>& text);
// The first CAT entry, then RTL-SDR entry, whose id is the role's slug; else an IPv4 address or
// a MAC (12 hex digits, other characters ignored); else none.
std::optional<ChildRadio> resolve_role_reference(std::span<const CatRadioEntry> cat, std::span<const RtlRadioEntry> rtl,
                                                 std::string_view role);
// "cat:<id>", "rtl:<id>", "hermes-mac:001CC0A1B2C3", "hermes-addr:<a.b.c.d>" or "hermes:unknown".
std::string derive_radio_id(const ChildRadio& child);
// Strict dotted-decimal IPv4 (four parts 0..255, at most 15 characters).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
// A path as text, byte sequences that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tamrix::devices

// Diagnostic texts ("CatRadioEntry { id: … }"); the password prints as ***.
namespace tamrix::json {
template <>
struct Codec<devices::IcomLanTarget> {
  static void debug(DebugWriter& d, const devices::IcomLanTarget& v);
};
template <>
struct Codec<devices::CatRadioEntry> {
  static void debug(DebugWriter& d, const devices::CatRadioEntry& v);
};
}  // namespace tamrix::json
TAMRIX_DEBUG_FORMATTER(tamrix::devices::IcomLanTarget);
TAMRIX_DEBUG_FORMATTER(tamrix::devices::CatRadioEntry);
