#pragma once
// Turning the radios configured on this computer (settings records) into registry entries:
// trimming and slug rules, stable entry ids, CAT model names, the CAT entry of one traditional
// radio with its defaults and warnings, FLEX-1500 antenna names, and composite role references.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamrix/base/secret.hpp"
#include "tamrix/types/radio_set.hpp"

namespace tamrix::devices {

enum class CatRadioModel : std::uint8_t {
  X6100 = 0, Qmx = 1, Ic7300 = 2, Ftdx10 = 3, Ftdx3000 = 4, Ic705 = 5, Ft991a = 6, G90 = 7,
  Fx4cr = 8, Fx4crV2 = 9, IcomNet = 10,
  Unknown = 11,  // a text that names no model
};
// Canonical key of a model ("x6100" ... "icom-net"; "unknown" for Unknown).
std::string_view model_key(CatRadioModel m);

enum class CwKeyLine : std::uint8_t { Dtr, Rts };

struct NetworkLogin {
  std::string host;
  std::string username;
  Secret password;  // never logged
  std::uint16_t control_port = 50001;
  friend bool operator==(const NetworkLogin&, const NetworkLogin&) = default;
};

struct CatDeviceEntry {
  std::optional<std::uint64_t> power_on_timeout_secs;
  std::optional<std::uint64_t> hook_timeout_secs;
  std::string id;
  std::string address;  // serial port as stored, or the trimmed host
  types::RangeList rx_only_bands;
  std::optional<NetworkLogin> network;
  std::optional<std::string> display_name;
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<std::string> extra;  // filled by other sources of entries, never from settings
  std::optional<std::string> cw_key_port;
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  std::optional<std::uint32_t> baud;
  double tx_audio_gain_db = 0.0;
  double rx_audio_gain_db = 0.0;
  bool force_data_mode = false;
  bool cat_spectrum = false;
  bool rf_gain_poll = true;
  bool power_on_connect = false;
  bool power_off_disconnect = false;
  std::optional<CwKeyLine> cw_key_line;
  CatRadioModel model = CatRadioModel::X6100;
  friend bool operator==(const CatDeviceEntry&, const CatDeviceEntry&) = default;
};

struct RtlDeviceEntry {
  std::string id;
  std::optional<std::string> display_name;
  std::uint32_t device_index = 0;
  std::optional<std::string> serial;
  std::uint64_t frequency = 100000000;
  std::uint32_t sample_rate = 2400000;
  std::optional<double> gain_db;  // none: the tuner's automatic gain
  std::int32_t ppm = 0;
  bool bias_tee = false;
  bool dc_block = true;
  types::RangeList rx_only_bands;
  friend bool operator==(const RtlDeviceEntry&, const RtlDeviceEntry&) = default;
};

struct HpsdrRef {
  std::string name;
  std::optional<std::array<std::uint8_t, 4>> address;
  std::optional<std::array<std::uint8_t, 6>> mac;
  friend bool operator==(const HpsdrRef&, const HpsdrRef&) = default;
};

// What a composite role resolves to.
using DeviceRef = std::variant<CatDeviceEntry, RtlDeviceEntry, HpsdrRef>;

enum class FlexAntenna : std::uint8_t { AntennaJack, TransverterRx, TransverterTxCom, Bite };

// Absent for an absent or blank text, else the text without surrounding white space.
std::optional<std::string> trimmed_copy(const std::optional<std::string>& text);
std::string_view trim(std::string_view text);
// Lower-case ASCII letters and digits, other runs as one "-", no "-" at either end; "radio"
// when nothing is left.
std::string slugify_name(std::string_view name);
std::string rtl_entry_id(const types::RtlConfig& config);
std::string traditional_entry_id(const types::TraditionalConfig& config);
CatRadioModel normalize_model_key(std::string_view text);
CatRadioModel traditional_model_key(const types::TraditionalConfig& config);
// The CAT entry of one traditional radio; none (with a warning) for an incomplete record.
std::optional<CatDeviceEntry> to_cat_entry(const types::TraditionalConfig& config);
// The registry entry of one RTL-SDR with the defaults of unset fields.
RtlDeviceEntry to_rtl_entry(const types::RtlConfig& config);
std::optional<FlexAntenna> parse_flex_antenna(const std::optional<std::string>& text);
std::optional<DeviceRef> resolve_role_reference(std::span<const CatDeviceEntry> cat, std::span<const RtlDeviceEntry> rtl,
                                                std::string_view role);
std::string derive_radio_id(const DeviceRef& ref);
// Strict dotted-decimal IPv4 (four parts 0..255, at most 15 characters).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

}  // namespace tamrix::devices
