#pragma once
// The live state of the window: the value of every setting the operator edits plus the working
// fields of the VFO controls and band selection, and the copies between it and `Settings`.
// A headless record: the window draws and edits it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/types/band.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/viewmodel/settings.hpp"

namespace tamrix::viewmodel {

using types::BandMemory;
using types::BandTable;
using types::ModeWidths;
using types::RadioCommand;
namespace cmd = types::cmd;

struct ViewState {
  // Mirrored settings: same names, types and defaults as the keys of `Settings`.
  std::uint64_t frequency = 7074000;
  Mode mode = Mode::CWU;
  std::uint8_t tx_drive = 255;
  double mic_gain_db = 0.0;
  std::uint8_t rx_attenuation = 0;
  double volume = 0.5;
  std::uint64_t tune_step_idx = 4;
  std::int32_t filter_low = 100;
  std::int32_t filter_high = 3000;
  std::optional<FilterPreset> filter = FilterPreset::F5;
  FilterSize rx_filter_size = FilterSize::S2048;
  std::int32_t tx_filter_low = 100;
  std::int32_t tx_filter_high = 2900;
  FilterSize tx_filter_size = FilterSize::S4096;
  std::uint32_t cw_pitch = 600;
  std::uint32_t cw_rise_time_ms = 8;
  std::uint32_t click_tune_offset = 1500;
  std::int32_t qrg_offset_hz = 0;
  bool cessb_enabled = true;
  bool eq_enabled = false;
  double eq_low_db = 0.0;
  double eq_mid_db = 0.0;
  double eq_high_db = 0.0;
  bool leveler_enabled = true;
  double leveler_target_db = -18.0;
  double leveler_max_gain_db = 12.0;
  bool compressor_enabled = true;
  double compressor_threshold_db = -10.0;
  double compressor_ratio = 2.0;
  CompressorMode compressor_mode = CompressorMode::Legacy;
  SpectralCompressorSettings spectral_compressor{};
  bool alc_enabled = true;
  double alc_max_level_db = 0.0;
  bool monitor_enabled = false;
  float monitor_volume_pct = 50.0f;
  bool monitor_show_spectrum_window = false;
  bool swr_protect_enabled = false;
  double swr_protect_threshold = 3.5;
  std::uint32_t swr_protect_dwell_ms = 200;
  bool vox_enabled = false;
  double vox_threshold_db = -40.0;
  std::uint32_t vox_hang_ms = 500;
  NrMode nr_mode = NrMode::Off;
  double nr_reduction = 2.0;
  float nr_strength = 1.0f;
  float nr_release_ms = 100.0f;
  float nr_threshold_db = 5.0f;
  float nr_knee_db = 5.0f;
  bool nb_enabled = false;
  double nb_threshold = 0.3;
  bool anf_enabled = false;
  AgcMode agc_mode = AgcMode::Medium;
  float agc_decay_ms = 500.0f;
  float agc_target_db = -12.0f;
  float agc_lookahead_ms = 20.0f;
  Deemphasis fm_deemphasis = Deemphasis::Off;
  Deemphasis wfm_deemphasis = Deemphasis::Us50;
  double agc_fixed_gain_db = 0.0;
  bool superhet_enabled = false;
  float superhet_strength = 1.0f;
  bool out_of_phase = false;
  bool mic_auto_gain = false;
  std::uint8_t tune_power = 10;
  DspProfile dsp_profile{};
  std::uint32_t sample_rate = 48000;
  std::uint64_t vfo_b_frequency = 7074000;
  bool split = false;
  bool keyer_enabled = true;
  bool keyer_practice = false;
  KeyerConfig keyer_config{};
  BandMemoryMap band_memories_v2{};
  std::optional<std::string> current_band_id{};
  WaterfallPalette waterfall_palette = WaterfallPalette::Classic;
  UiTheme ui_theme = UiTheme::System;
  float spectrum_smoothing = 0.25f;
  float spectrum_gamma = 1.0f;
  double adc_gain_calibration_db = 0.0;
  double spectrum_swipe_slow_gain = 0.025;

  // Only in the live state.
  bool cw_reader_enabled = false;
  BandTable band_table = BandTable::default_table();
  std::uint64_t band_frequency_mark = 7074000;
  std::vector<ModeWidths> radio_filter_widths;
  bool split_supported = true;
  bool vfo_select_supported = true;
  bool rit_supported = true;
  bool xit_supported = true;
  bool dual_watch_supported = true;
  bool vfo_b_active = false;
  bool reverse = false;
  bool rit_enabled = false;
  std::int32_t rit_offset_hz = 0;
  bool xit_enabled = false;
  std::int32_t xit_offset_hz = 0;
  bool dual_watch = false;
  bool ptt = false;
  bool band_tx_allowed = false;
  bool tune_enabled = false;
  bool cw_key_down = false;
  bool swipe_slow = false;
  double tx_audio_gain_db = 0.0;
  std::uint8_t rf_gain_pct = 50;
  std::int8_t rf_gain_min_db = 0;
  std::int8_t rf_gain_max_db = 0;
  std::uint8_t squelch_pct = 0;
  bool tx_audio_gain_supported = false;
  bool rf_gain_supported = false;
  bool attenuator_supported = true;
  bool squelch_supported = true;
  bool squelch_in_data_modes = false;

  static ViewState default_state() { return {}; }
  friend bool operator==(const ViewState&, const ViewState&) = default;
};

// The application fields a settings record carries besides the live state.
struct AppSettingsFields {
  std::string custom_ip;  // the discovery panel's custom address
  std::optional<std::string> audio_output_device;
  std::optional<std::string> audio_input_device;
  bool rigctl_enabled = false;
  std::string rigctl_port_text = "4532";
};

// The record of the mirrored fields of a view state; the other keys as a fresh record has them
// (no band memory stored, no current band added).
Settings settings_from_view(const ViewState& view);

// rigctld port from its entry text: decimal 0..65535 with an optional leading "+", else 4532.
std::uint16_t parse_rigctl_port(std::string_view text);

// The settings part of a snapshot: the mirrored fields, the current VFO state stored under the
// band holding VFO A (which becomes current_band_id; the live state keeps its own map), the
// application fields, and a CW-reader record carrying only `enabled` from the live state.
Settings snapshot_settings(const ViewState& view, const AppSettingsFields& app);

// Copies a loaded record into the live state with the clamps, the filter-edge conforming, the
// band-memory migration of the older layout and the band mark. `discovery_custom_ip` receives
// custom_ip. Audio devices, rigctld values and the other CW-reader values are not touched.
void apply_settings_to_state(const Settings& settings, ViewState& view, std::string& discovery_custom_ip);

// The application fields a record holds (used when a record is applied).
AppSettingsFields app_fields_of(const Settings& settings);

// Band buttons: stores the current VFO state under the current band, then takes the chosen
// band's memory, or without one its default frequency on both VFOs, split off and its default
// mode; RIT and XIT go off with zero offsets, the band becomes current and the band mark
// follows the frequency. The caller runs the filter-edge mode change when `mode_changed`.
struct BandSelection {
  bool found = false;  // false: no band has the id, nothing changed
  bool mode_changed = false;
  Mode previous_mode = Mode::CWU;
};
BandSelection select_band(ViewState& view, std::string_view band_id);

// VFO operations on the live state, each returning the command that carries it to the radio.
RadioCommand vfo_equalize(ViewState& view);  // VFO A to B
RadioCommand vfo_swap(ViewState& view);
RadioCommand toggle_split(ViewState& view);

}  // namespace tamrix::viewmodel
