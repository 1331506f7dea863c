/*
 * Describes the alternatives of DspProfile: JSON records for the two that carry filter_taps, plus
 * lookups that work on whichever alternative is held.
 */
#include "tamrix/types/dsp_profile.hpp"

namespace tamrix::types {

namespace dsp_profile {

const json::RecordSpec& LiteF32::json_record() {
  static const json::FieldSpec fields[] = {json::field<&LiteF32::filter_taps>("filter_taps")};
  static const json::RecordSpec spec{"LiteF32", "struct variant DspProfile::LiteF32", fields};
  return spec;
}

const json::RecordSpec& LiteQ15::json_record() {
  static const json::FieldSpec fields[] = {json::field<&LiteQ15::filter_taps>("filter_taps")};
  static const json::RecordSpec spec{"LiteQ15", "struct variant DspProfile::LiteQ15", fields};
  return spec;
}

}  // namespace dsp_profile

// std::get_if yields null unless that alternative is held, so a profile other than LiteF32 or
// LiteQ15 gives nullopt.
std::optional<std::uint64_t> DspProfile::filter_taps() const {
  if (auto* f = std::get_if<dsp_profile::LiteF32>(&base())) return f->filter_taps;
  if (auto* q = std::get_if<dsp_profile::LiteQ15>(&base())) return q->filter_taps;
  return std::nullopt;
}

// code() picks the entry, so the table order must follow the codes: 0 is Full, 3 is Lite uSDX.
std::string_view DspProfile::label() const {
  static constexpr std::string_view kLabels[] = {"Full (f64) - Best Quality", "Lite F32 - Low Power",
                                                 "Lite Q15 - Embedded/Fixed", "Lite uSDX - SSB Learning Example"};
  return kLabels[code()];
}

}  // namespace tamrix::types
