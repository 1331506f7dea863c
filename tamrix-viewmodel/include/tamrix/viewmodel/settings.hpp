#pragma once
// The persisted record of one radio's working state: 84 keys in a fixed order plus two keys of
// an older layout that are read but never written. Reading is tolerant (absent keys take their
// per-key values, unknown keys are skipped) and applies no range limits; the limits are
// applied when a record is copied into the live state.
#include <cstdint>
#include <optional>
#include <string>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/band.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/spectral.hpp"

namespace tamrix::viewmodel {

// The shared types the window's records are written in.
using types::AgcMode;
using types::BandMemoryMap;
using types::CompressorMode;
using types::CwReaderConfig;
using types::Deemphasis;
using types::DspProfile;
using types::FilterPreset;
using types::FilterSize;
using types::KeyerConfig;
using types::LegacyBandMemoryMap;
using types::Mode;
using types::NrMode;
using types::SpectralCompressorSettings;
using types::UiTheme;
using types::WaterfallPalette;

struct Settings {
  std::string custom_ip{};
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
  CwReaderConfig cw_reader_config{};
  BandMemoryMap band_memories_v2{};
  std::optional<std::string> current_band_id{};
  LegacyBandMemoryMap band_memories{};
  std::optional<std::uint64_t> current_band_index{};
  std::optional<std::string> audio_output_device{};
  std::optional<std::string> audio_input_device{};
  bool rigctl_enabled = false;
  std::uint16_t rigctl_port = 4532;
  WaterfallPalette waterfall_palette = WaterfallPalette::Classic;
  UiTheme ui_theme = UiTheme::System;
  float spectrum_smoothing = 0.25f;
  float spectrum_gamma = 1.0f;
  double adc_gain_calibration_db = 0.0;
  double spectrum_swipe_slow_gain = 0.025;

  // Every key at the default of the key table, no band memories, no legacy values.
  static Settings default_settings() { return {}; }
  // What absent keys read as: the table defaults except filter (none), leveler_enabled and
  // compressor_enabled (false), tune_power (128) and vfo_b_frequency (0).
  static Settings absent_values();

  static const json::RecordSpec& json_record();
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The tuning steps tune_step_idx indexes.
inline constexpr std::string_view kTuneSteps[] = {"1 Hz", "10 Hz", "100 Hz", "500 Hz", "1 kHz", "10 kHz", "100 kHz", "1 MHz"};

}  // namespace tamrix::viewmodel

TAMRIX_DEBUG_FORMATTER(tamrix::viewmodel::Settings);
