/*
 * Declares how the keyer settings map to JSON: each json_record() ties member pointers to field
 * names and returns one shared spec. The two config records also hand over default_config through
 * json::defaults_of, while MidiBinding has no defaults.
 */
#include "tamrix/types/keyer.hpp"

namespace tamrix::types {

using json::Presence;

// Both statics are initialised once and live on after the call, so the returned reference stays
// valid.
const json::RecordSpec& MidiBinding::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&MidiBinding::channel>("channel"),
      json::field<&MidiBinding::kind>("kind"),
      json::field<&MidiBinding::number>("number"),
  };
  static const json::RecordSpec spec{"MidiBinding", "struct MidiBinding", fields};
  return spec;
}

// The string is the JSON name and the member pointer is the C++ side, so a member can be renamed
// without changing the JSON as long as the string stays the same.
const json::RecordSpec& KeyerConfig::json_record() {
  using K = KeyerConfig;
  // Shared by every field below except their_call, which is marked DebugOnly instead. A new
  // setting should normally take D as well, so that it is covered by the defaults passed to the
  // spec.
  constexpr Presence D = Presence::Defaulted;
  static const json::FieldSpec fields[] = {
      json::field<&K::mode>("mode", D),
      json::field<&K::speed_wpm>("speed_wpm", D),
      json::field<&K::weight>("weight", D),
      json::field<&K::sidetone_freq>("sidetone_freq", D),
      json::field<&K::sidetone_volume>("sidetone_volume", D),
      json::field<&K::sidetone_delay_ms>("sidetone_delay_ms", D),
      json::field<&K::hang_time_ms>("hang_time_ms", D),
      json::field<&K::keys_reversed>("keys_reversed", D),
      json::field<&K::auto_spacing>("auto_spacing", D),
      json::field<&K::serial_port>("serial_port", D),
      json::field<&K::dit_pin>("dit_pin", D),
      json::field<&K::dash_pin>("dash_pin", D),
      json::field<&K::dit_key>("dit_key", D),
      json::field<&K::dash_key>("dash_key", D),
      json::field<&K::midi_device>("midi_device", D),
      json::field<&K::midi_dit>("midi_dit", D),
      json::field<&K::midi_dah>("midi_dah", D),
      json::field<&K::iambic_b_timing_percent>("iambic_b_timing_percent", D),
      json::field<&K::paddle_memory>("paddle_memory", D),
      json::field<&K::farnsworth_wpm>("farnsworth_wpm", D),
      json::field<&K::keying_compensation_ms>("keying_compensation_ms", D),
      json::field<&K::dynamic_ratio>("dynamic_ratio", D),
      json::field<&K::dynamic_ratio_low_wpm>("dynamic_ratio_low_wpm", D),
      json::field<&K::dynamic_ratio_high_wpm>("dynamic_ratio_high_wpm", D),
      json::field<&K::macros>("macros", D),
      json::field<&K::my_call>("my_call", D),
      json::field<&K::their_call>("their_call", Presence::DebugOnly),
  };
  static const json::RecordSpec spec{"KeyerConfig", "struct KeyerConfig", fields,
                                     &json::defaults_of<K, &K::default_config>};
  return spec;
}

// Unlike KeyerConfig, the fields here carry no Presence argument, although the spec still receives
// default_config.
const json::RecordSpec& CwReaderConfig::json_record() {
  using C = CwReaderConfig;
  static const json::FieldSpec fields[] = {
      json::field<&C::enabled>("enabled"),
      json::field<&C::min_wpm>("min_wpm"),
      json::field<&C::max_wpm>("max_wpm"),
      json::field<&C::keying_tolerance>("keying_tolerance"),
  };
  static const json::RecordSpec spec{"CwReaderConfig", "struct CwReaderConfig", fields,
                                     &json::defaults_of<C, &C::default_config>};
  return spec;
}

}  // namespace tamrix::types
