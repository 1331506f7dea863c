/*
 * Describes how a set of radio configurations maps to JSON. Each record lists its keys with a
 * pointer to the member and a rule for absent values, and a generic reader and writer can work
 * from that list. RadioSet is the outermost record, with one key for each kind of radio, and
 * CompositeConfig nests further records for roles, tracking and sequencing. The tables are
 * function statics: they are built on first use and stay valid until the program ends, so the
 * returned references can be kept.
 */
#include "tamrix/types/radio_set.hpp"

namespace tamrix::types {

// A single range from 0 to 5,000,000,000. The upper end is above 4,294,967,295, so it does not fit
// in 32 bits.
RangeList default_rx_only_bands() { return RangeList{FrequencyRange{0, 5000000000ull}}; }

namespace {
// The spec gets nothing but this list, so a text is tied to its enumerator by position. Reordering
// the entries would change the meaning of configurations already stored.
constexpr std::string_view kSpectrumFollowNames[] = {"rx", "tx", "fixed"};
// Empty braces give the member initialisers of RtlConfig, so a default changed in the struct also
// changes what an absent Defaulted key reads as.
RtlConfig rtl_defaults() { return {}; }
// Same pattern as rtl_defaults: the struct's own initialisers are the one source of defaults.
CompositeConfig composite_defaults() { return {}; }
}  // namespace

// The argument is unnamed because only its type matters: it selects this overload for the enum.
const json::EnumSpec& json_enum_spec(SpectrumFollow) {
  static const json::EnumSpec spec{"SpectrumFollow", kSpectrumFollowNames};
  return spec;
}

// Every key here may be absent, and a member without a value is left out when writing, so a stored
// file holds just what was set. The key text is separate from the member pointer: a member can be
// renamed freely, but changing the text makes existing files lose that setting. The table sets no
// rule on which keys go together, so port and baud can stand next to host and control_port.
const json::RecordSpec& TraditionalConfig::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&TraditionalConfig::id>("id", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::name>("name", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::port>("port", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::radio>("radio", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::audio_in>("audio_in", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::audio_out>("audio_out", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::force_data_mode>("force_data_mode", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::cat_spectrum>("cat_spectrum", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::rf_gain_poll>("rf_gain_poll", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::baud>("baud", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::tx_audio_gain_db>("tx_audio_gain_db", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::rx_audio_gain_db>("rx_audio_gain_db", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::cw_key_line>("cw_key_line", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::cw_key_port>("cw_key_port", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::power_on_connect>("power_on_connect", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::power_off_disconnect>("power_off_disconnect", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::power_on_timeout_secs>("power_on_timeout_secs", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::host>("host", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::control_port>("control_port", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::username>("username", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::password>("password", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::rx_only_bands>("rx_only_bands", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::pre_connect>("pre_connect", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::post_disconnect>("post_disconnect", json::Presence::OmitIfNone),
      json::field<&TraditionalConfig::hook_timeout_secs>("hook_timeout_secs", json::Presence::OmitIfNone),
  };
  // The second text is the wording for error messages, as in "expected struct BandMemory with 4
  // elements", so it is visible to users and checked by tests of that kind.
  static const json::RecordSpec spec{"TraditionalConfig", "struct TraditionalConfig", fields};
  return spec;
}

// Unlike the other radio records, rx_only_bands is Defaulted here: the member holds a value even
// when the key is absent, while the remaining keys simply stay without one.
const json::RecordSpec& RtlConfig::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&RtlConfig::id>("id", json::Presence::OmitIfNone),
      json::field<&RtlConfig::name>("name", json::Presence::OmitIfNone),
      json::field<&RtlConfig::device_index>("device_index", json::Presence::OmitIfNone),
      json::field<&RtlConfig::serial>("serial", json::Presence::OmitIfNone),
      json::field<&RtlConfig::frequency>("frequency", json::Presence::OmitIfNone),
      json::field<&RtlConfig::sample_rate>("sample_rate", json::Presence::OmitIfNone),
      json::field<&RtlConfig::gain_db>("gain_db", json::Presence::OmitIfNone),
      json::field<&RtlConfig::ppm>("ppm", json::Presence::OmitIfNone),
      json::field<&RtlConfig::bias_tee>("bias_tee", json::Presence::OmitIfNone),
      json::field<&RtlConfig::dc_block>("dc_block", json::Presence::OmitIfNone),
      json::field<&RtlConfig::rx_only_bands>("rx_only_bands", json::Presence::Defaulted),
  };
  // A Defaulted field needs a source for its value, which is why this spec takes a fourth
  // argument. Without it an absent rx_only_bands would have nothing to read as.
  static const json::RecordSpec spec{"RtlConfig", "struct RtlConfig", fields, &json::defaults_of<RtlConfig, rtl_defaults>};
  return spec;
}

// No field is Defaulted, so an absent rx_only_bands stays unset instead of turning into a built-in
// list, and the spec needs no defaults function.
const json::RecordSpec& Flex1500Config::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&Flex1500Config::id>("id", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::name>("name", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::frequency>("frequency", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::rx_antenna>("rx_antenna", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::tx_antenna>("tx_antenna", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::dc_block>("dc_block", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::lo_offset_hz>("lo_offset_hz", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::iq_balance>("iq_balance", json::Presence::OmitIfNone),
      json::field<&Flex1500Config::rx_only_bands>("rx_only_bands", json::Presence::OmitIfNone),
  };
  static const json::RecordSpec spec{"Flex1500Config", "struct Flex1500Config", fields};
  return spec;
}

// Each role can be left open on its own, so an empty object is a readable set of roles.
const json::RecordSpec& CompositeRoles::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&CompositeRoles::tx>("tx", json::Presence::OmitIfNone),
      json::field<&CompositeRoles::rx_audio>("rx_audio", json::Presence::OmitIfNone),
      json::field<&CompositeRoles::spectrum>("spectrum", json::Presence::OmitIfNone),
      json::field<&CompositeRoles::control>("control", json::Presence::OmitIfNone),
  };
  static const json::RecordSpec spec{"CompositeRoles", "struct CompositeRoles", fields};
  return spec;
}

// The unit is part of the key, so a change of unit calls for a new key. An offset in Hz is the
// same at any frequency, while a ppm value scales with it: 1 ppm at 7,074,000 Hz is about 7 Hz.
const json::RecordSpec& CompositeTracking::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&CompositeTracking::spectrum_follows>("spectrum_follows", json::Presence::OmitIfNone),
      json::field<&CompositeTracking::rx_offset_hz>("rx_offset_hz", json::Presence::OmitIfNone),
      json::field<&CompositeTracking::rx_cal_ppm>("rx_cal_ppm", json::Presence::OmitIfNone),
      json::field<&CompositeTracking::spectrum_offset_hz>("spectrum_offset_hz", json::Presence::OmitIfNone),
      json::field<&CompositeTracking::spectrum_cal_ppm>("spectrum_cal_ppm", json::Presence::OmitIfNone),
  };
  static const json::RecordSpec spec{"CompositeTracking", "struct CompositeTracking", fields};
  return spec;
}

// An unset flag differs from false: unset leaves no key in the text, while false is written and
// reads back as false.
const json::RecordSpec& TxSequencing::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&TxSequencing::pre_tx_delay_ms>("pre_tx_delay_ms", json::Presence::OmitIfNone),
      json::field<&TxSequencing::hang_ms>("hang_ms", json::Presence::OmitIfNone),
      json::field<&TxSequencing::rx_mute_on_tx>("rx_mute_on_tx", json::Presence::OmitIfNone),
      json::field<&TxSequencing::spectrum_freeze_on_tx>("spectrum_freeze_on_tx", json::Presence::OmitIfNone),
  };
  static const json::RecordSpec spec{"TxSequencing", "struct TxSequencing", fields};
  return spec;
}

// Only roles is Defaulted, so a composite without that key still reads and gets the roles of a
// default CompositeConfig. Absent tracking or tx_sequencing stays unset, which keeps "not
// configured" apart from "configured with nothing in it".
const json::RecordSpec& CompositeConfig::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&CompositeConfig::name>("name", json::Presence::OmitIfNone),
      json::field<&CompositeConfig::roles>("roles", json::Presence::Defaulted),
      json::field<&CompositeConfig::tracking>("tracking", json::Presence::OmitIfNone),
      json::field<&CompositeConfig::tx_sequencing>("tx_sequencing", json::Presence::OmitIfNone),
  };
  // Supplies the value for an absent roles key; the other three fields do not draw on it.
  static const json::RecordSpec spec{"CompositeConfig", "struct CompositeConfig", fields, &json::defaults_of<CompositeConfig, composite_defaults>};
  return spec;
}

// A kind of radio that is not configured leaves no key, so an empty set is written as an empty
// object and reads back the same.
const json::RecordSpec& RadioSet::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&RadioSet::traditional>("traditional", json::Presence::OmitIfNone),
      json::field<&RadioSet::rtl>("rtl", json::Presence::OmitIfNone),
      json::field<&RadioSet::flex1500>("flex1500", json::Presence::OmitIfNone),
      json::field<&RadioSet::composite>("composite", json::Presence::OmitIfNone),
  };
  static const json::RecordSpec spec{"RadioSet", "struct RadioSet", fields};
  return spec;
}

}  // namespace tamrix::types
