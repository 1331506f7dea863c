#pragma once
// The radios configured on this computer: CAT transceivers (serial or Icom on the network),
// RTL-SDR dongles, FLEX-1500s and composite radios. Almost every field is optional; an unset
// field is never written and a key that is absent or null reads as unset. Nothing is checked
// for meaning here: the device registry does that when it builds its entries.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/secret.hpp"

namespace tamrix::types {

// A receive-only range [low, high] in Hz, written as a two-element array.
using FrequencyRange = std::array<std::uint64_t, 2>;
using RangeList = std::vector<FrequencyRange>;

// The one range [0, 5 GHz] an RTL-SDR gets when its stored entry has no list.
RangeList default_rx_only_bands();

struct TraditionalConfig {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> port;   // serial port of the CAT link
  std::optional<std::string> radio;  // model key of a serial entry
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<bool> force_data_mode;
  std::optional<bool> cat_spectrum;
  std::optional<bool> rf_gain_poll;
  std::optional<std::uint32_t> baud;
  std::optional<double> tx_audio_gain_db;
  std::optional<double> rx_audio_gain_db;
  std::optional<std::string> cw_key_line;  // "dtr" or "rts"
  std::optional<std::string> cw_key_port;
  std::optional<bool> power_on_connect;
  std::optional<bool> power_off_disconnect;
  std::optional<std::uint64_t> power_on_timeout_secs;
  std::optional<std::string> host;  // set and not blank: an Icom transceiver on the network
  std::optional<std::uint16_t> control_port;
  std::optional<std::string> username;
  std::optional<Secret> password;  // stored in the private settings file, never shown
  RangeList rx_only_bands;
  // Hook texts are stored as given; whoever runs them must not let a shell expand them.
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;

  static const json::RecordSpec& json_record();
  friend bool operator==(const TraditionalConfig&, const TraditionalConfig&) = default;
};

struct RtlConfig {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> device_index;
  std::optional<std::string> serial;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> sample_rate;
  std::optional<double> gain_db;
  std::optional<std::int32_t> ppm;
  std::optional<bool> bias_tee;
  std::optional<bool> dc_block;
  RangeList rx_only_bands = default_rx_only_bands();

  static const json::RecordSpec& json_record();
  friend bool operator==(const RtlConfig&, const RtlConfig&) = default;
};

struct Flex1500Config {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::uint64_t> frequency;
  std::optional<std::string> rx_antenna;
  std::optional<std::string> tx_antenna;
  std::optional<bool> dc_block;
  std::optional<std::uint32_t> lo_offset_hz;
  std::optional<bool> iq_balance;
  RangeList rx_only_bands;

  static const json::RecordSpec& json_record();
  friend bool operator==(const Flex1500Config&, const Flex1500Config&) = default;
};

enum class SpectrumFollow : std::uint8_t { Rx, Tx, Fixed };  // stored as "rx", "tx", "fixed"
const json::EnumSpec& json_enum_spec(SpectrumFollow);

// The roles one member radio of an opened composite serves.
struct RoleFlags {
  bool tx = false;
  bool rx_audio = false;
  bool spectrum = false;
  bool control = false;
  friend bool operator==(const RoleFlags&, const RoleFlags&) = default;
};

struct CompositeRoles {
  std::optional<std::string> tx;
  std::optional<std::string> rx_audio;
  std::optional<std::string> spectrum;
  std::optional<std::string> control;  // unset: the tx radio serves it

  static const json::RecordSpec& json_record();
  friend bool operator==(const CompositeRoles&, const CompositeRoles&) = default;
};

struct CompositeTracking {
  std::optional<SpectrumFollow> spectrum_follows;
  std::optional<std::int64_t> rx_offset_hz;
  std::optional<double> rx_cal_ppm;
  std::optional<std::int64_t> spectrum_offset_hz;
  std::optional<double> spectrum_cal_ppm;

  static const json::RecordSpec& json_record();
  friend bool operator==(const CompositeTracking&, const CompositeTracking&) = default;
};

struct TxSequencing {
  std::optional<std::uint64_t> pre_tx_delay_ms;
  std::optional<std::uint64_t> hang_ms;
  std::optional<bool> rx_mute_on_tx;
  std::optional<bool> spectrum_freeze_on_tx;

  static const json::RecordSpec& json_record();
  friend bool operator==(const TxSequencing&, const TxSequencing&) = default;
};

struct CompositeConfig {
  std::optional<std::string> name;
  CompositeRoles roles;
  CompositeTracking tracking;       // written only when something is set
  TxSequencing tx_sequencing;       // written only when something is set

  static const json::RecordSpec& json_record();
  friend bool operator==(const CompositeConfig&, const CompositeConfig&) = default;
};

struct RadioSet {
  std::vector<TraditionalConfig> traditional;
  std::vector<RtlConfig> rtl;
  std::vector<Flex1500Config> flex1500;
  std::vector<CompositeConfig> composite;

  bool empty() const noexcept { return traditional.empty() && rtl.empty() && flex1500.empty() && composite.empty(); }
  static const json::RecordSpec& json_record();
  friend bool operator==(const RadioSet&, const RadioSet&) = default;
};

}  // namespace tamrix::types

TAMRIX_DEBUG_FORMATTER(tamrix::types::TraditionalConfig);
TAMRIX_DEBUG_FORMATTER(tamrix::types::RtlConfig);
TAMRIX_DEBUG_FORMATTER(tamrix::types::Flex1500Config);
TAMRIX_DEBUG_FORMATTER(tamrix::types::CompositeConfig);
TAMRIX_DEBUG_FORMATTER(tamrix::types::RadioSet);
