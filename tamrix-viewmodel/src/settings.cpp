#include "tamrix/viewmodel/settings.hpp"

namespace tamrix::viewmodel {

void copy_rx_settings(const types::RxState& from, SharedSettings& to) {
#define TAMRIX_RX_COPY(c, kind, type, member, key, ...) to.key = from.member;
  TAMRIX_RX_SETTINGS(TAMRIX_RX_COPY, _)
#undef TAMRIX_RX_COPY
}

void copy_rx_settings(const SharedSettings& from, types::RxState& to) {
#define TAMRIX_RX_COPY(c, kind, type, member, key, ...) to.member = from.key;
  TAMRIX_RX_SETTINGS(TAMRIX_RX_COPY, _)
#undef TAMRIX_RX_COPY
}

Settings Settings::absent_values() {
  Settings s;
  s.filter.reset();
  s.leveler_enabled = false;
  s.compressor_enabled = false;
  s.tune_power = 128;
  s.vfo_b_frequency = 0;
  return s;
}

const json::RecordSpec& Settings::json_record() {
  using S = Settings;
#define TAMRIX_SETTINGS_FIELD(where, type, name, value, presence) \
  json::field<&S::name, S>(#name, json::Presence::presence),
  static const json::FieldSpec fields[] = {TAMRIX_SETTINGS_KEYS(TAMRIX_SETTINGS_FIELD)};
#undef TAMRIX_SETTINGS_FIELD
  static_assert(std::size(fields) == 69 + types::kRxSettingCount);  // its own keys and the receive settings
  static const json::RecordSpec spec{"Settings", "struct Settings", fields,
                                     &json::defaults_of<S, &S::absent_values>};
  return spec;
}

}  // namespace tamrix::viewmodel
