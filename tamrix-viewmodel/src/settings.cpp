/*
 * Copies the receive and transmit settings between the radio's state structs and the shared
 * settings block, and describes how a settings record is stored. The copy functions and the
 * receive key test are expanded from the same setting tables, so a row added there reaches them
 * without an edit here. The record description takes its fields from a key table, sorts them by a
 * fixed order and names the source of values for keys that a stored object leaves out.
 */
#include "tamrix/viewmodel/settings.hpp"

#include <array>
#include <string_view>

namespace tamrix::viewmodel {

void copy_rx_settings(const types::RxState& from, SharedSettings& to) {
// A row holds both names because the radio struct's member and the shared key can differ; the
// reverse copy swaps the two sides.
#define TAMRIX_RX_COPY(c, kind, type, member, key, ...) to.key = from.member;
  TAMRIX_RX_SETTINGS(TAMRIX_RX_COPY, _)
#undef TAMRIX_RX_COPY
}

void copy_rx_settings(const SharedSettings& from, types::RxState& to) {
#define TAMRIX_RX_COPY(c, kind, type, member, key, ...) to.member = from.key;
  TAMRIX_RX_SETTINGS(TAMRIX_RX_COPY, _)
#undef TAMRIX_RX_COPY
}

void copy_tx_settings(const types::TxState& from, SharedSettings& to) {
// The row's where word is pasted into a macro name, and that macro receives the whole assignment,
// so each where word in the table needs a matching TAMRIX_TX_IF_ macro.
#define TAMRIX_TX_COPY(c, kind, type, member, where, key, ...) TAMRIX_TX_IF_##where(to.key = from.member;)
  TAMRIX_TX_SETTINGS(TAMRIX_TX_COPY, _)
#undef TAMRIX_TX_COPY
}

void copy_tx_settings(const SharedSettings& from, types::TxState& to) {
#define TAMRIX_TX_COPY(c, kind, type, member, where, key, ...) TAMRIX_TX_IF_##where(to.member = from.key;)
  TAMRIX_TX_SETTINGS(TAMRIX_TX_COPY, _)
#undef TAMRIX_TX_COPY
}

namespace {

// Stored files hold the keys in this order, the receive settings where the empty name is; keys
// added to the tables later are written after them.
constexpr std::string_view kKeyOrder[] = {
    "custom_ip", "frequency", "mode", "tx_drive", "mic_gain_db", "rx_attenuation", "volume", "tune_step_idx",
    "filter_low", "filter_high", "filter", "rx_filter_size", "tx_filter_low", "tx_filter_high",
    "tx_filter_size", "cw_pitch", "cw_rise_time_ms", "click_tune_offset", "qrg_offset_hz", "cessb_enabled",
    "eq_enabled", "eq_low_db", "eq_mid_db", "eq_high_db", "leveler_enabled", "leveler_target_db",
    "leveler_max_gain_db", "compressor_enabled", "compressor_threshold_db", "compressor_ratio",
    "compressor_mode", "spectral_compressor", "alc_enabled", "alc_max_level_db", "monitor_enabled",
    "monitor_volume_pct", "monitor_show_spectrum_window", "swr_protect_enabled", "swr_protect_threshold",
    "swr_protect_dwell_ms", "vox_enabled", "vox_threshold_db", "vox_hang_ms", "", "out_of_phase",
    "mic_auto_gain", "tune_power", "dsp_profile", "sample_rate", "vfo_b_frequency", "split", "keyer_enabled",
    "keyer_practice", "keyer_config", "cw_reader_config", "band_memories_v2", "current_band_id",
    "band_memories", "current_band_index", "audio_output_device", "audio_input_device", "rigctl_enabled",
    "rigctl_port", "rigctl_listen_address", "waterfall_palette", "ui_theme", "spectrum_smoothing",
    "spectrum_gamma", "adc_gain_calibration_db", "spectrum_swipe_slow_gain",
};

// The leading false gives the first || its left operand, so the chain is a valid expression for a
// table of any length.
constexpr bool is_rx_key(std::string_view name) {
#define TAMRIX_RX_KEY_IS(c, kind, type, member, key, ...) || name == #key
  return false TAMRIX_RX_SETTINGS(TAMRIX_RX_KEY_IS, _);
#undef TAMRIX_RX_KEY_IS
}

// Receive keys all share the rank of the empty name, which puts them between vox_hang_ms and
// out_of_phase.
constexpr std::size_t stored_rank(std::string_view name) {
  return types::key_rank(kKeyOrder, is_rx_key(name) ? std::string_view() : name);
}

}  // namespace

// Gives the record that reading "{}" yields. Changing a line here changes how older files with
// that key missing are read, while default_settings stays as it is.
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
  // Sorted once and kept, since the record description below is built from it. The assertion that
  // follows stops the build when the number of keys no longer adds up.
  static const auto fields = types::sorted_by_rank(std::array{TAMRIX_SETTINGS_KEYS(TAMRIX_SETTINGS_FIELD)}, 0, stored_rank);
#undef TAMRIX_SETTINGS_FIELD
  // its own keys, the transmitter's and the receive settings
  static_assert(std::size(fields) == 40 + types::kTxStoredSettingCount + types::kRxSettingCount);
  static const json::RecordSpec spec{"Settings", "struct Settings", fields,
                                     &json::defaults_of<S, &S::absent_values>};
  return spec;
}

}  // namespace tamrix::viewmodel
