#include "tamrix/viewmodel/view_state.hpp"

#include <charconv>

#include "tamrix/base/numeric.hpp"

namespace tamrix::viewmodel {

using types::BandDef;

Settings settings_from_view(const ViewState& v) {
  Settings s = Settings::default_settings();
  s.frequency = v.frequency;
  s.mode = v.mode;
  s.tx_drive = v.tx_drive;
  s.mic_gain_db = v.mic_gain_db;
  s.rx_attenuation = v.rx_attenuation;
  s.volume = v.volume;
  s.tune_step_idx = v.tune_step_idx;
  s.filter_low = v.filter_low;
  s.filter_high = v.filter_high;
  s.filter = v.filter;
  s.rx_filter_size = v.rx_filter_size;
  s.tx_filter_low = v.tx_filter_low;
  s.tx_filter_high = v.tx_filter_high;
  s.tx_filter_size = v.tx_filter_size;
  s.cw_pitch = v.cw_pitch;
  s.cw_rise_time_ms = v.cw_rise_time_ms;
  s.click_tune_offset = v.click_tune_offset;
  s.qrg_offset_hz = v.qrg_offset_hz;
  s.cessb_enabled = v.cessb_enabled;
  s.eq_enabled = v.eq_enabled;
  s.eq_low_db = v.eq_low_db;
  s.eq_mid_db = v.eq_mid_db;
  s.eq_high_db = v.eq_high_db;
  s.leveler_enabled = v.leveler_enabled;
  s.leveler_target_db = v.leveler_target_db;
  s.leveler_max_gain_db = v.leveler_max_gain_db;
  s.compressor_enabled = v.compressor_enabled;
  s.compressor_threshold_db = v.compressor_threshold_db;
  s.compressor_ratio = v.compressor_ratio;
  s.compressor_mode = v.compressor_mode;
  s.spectral_compressor = v.spectral_compressor;
  s.alc_enabled = v.alc_enabled;
  s.alc_max_level_db = v.alc_max_level_db;
  s.monitor_enabled = v.monitor_enabled;
  s.monitor_volume_pct = v.monitor_volume_pct;
  s.monitor_show_spectrum_window = v.monitor_show_spectrum_window;
  s.swr_protect_enabled = v.swr_protect_enabled;
  s.swr_protect_threshold = v.swr_protect_threshold;
  s.swr_protect_dwell_ms = v.swr_protect_dwell_ms;
  s.vox_enabled = v.vox_enabled;
  s.vox_threshold_db = v.vox_threshold_db;
  s.vox_hang_ms = v.vox_hang_ms;
  s.nr_mode = v.nr_mode;
  s.nr_reduction = v.nr_reduction;
  s.nr_strength = v.nr_strength;
  s.nr_release_ms = v.nr_release_ms;
  s.nr_threshold_db = v.nr_threshold_db;
  s.nr_knee_db = v.nr_knee_db;
  s.nb_enabled = v.nb_enabled;
  s.nb_threshold = v.nb_threshold;
  s.anf_enabled = v.anf_enabled;
  s.agc_mode = v.agc_mode;
  s.agc_decay_ms = v.agc_decay_ms;
  s.agc_target_db = v.agc_target_db;
  s.agc_lookahead_ms = v.agc_lookahead_ms;
  s.fm_deemphasis = v.fm_deemphasis;
  s.wfm_deemphasis = v.wfm_deemphasis;
  s.agc_fixed_gain_db = v.agc_fixed_gain_db;
  s.superhet_enabled = v.superhet_enabled;
  s.superhet_strength = v.superhet_strength;
  s.out_of_phase = v.out_of_phase;
  s.mic_auto_gain = v.mic_auto_gain;
  s.tune_power = v.tune_power;
  s.dsp_profile = v.dsp_profile;
  s.sample_rate = v.sample_rate;
  s.vfo_b_frequency = v.vfo_b_frequency;
  s.split = v.split;
  s.keyer_enabled = v.keyer_enabled;
  s.keyer_practice = v.keyer_practice;
  s.keyer_config = v.keyer_config;
  s.band_memories_v2 = v.band_memories_v2;
  s.current_band_id = v.current_band_id;
  s.waterfall_palette = v.waterfall_palette;
  s.ui_theme = v.ui_theme;
  s.spectrum_smoothing = v.spectrum_smoothing;
  s.spectrum_gamma = v.spectrum_gamma;
  s.adc_gain_calibration_db = v.adc_gain_calibration_db;
  s.spectrum_swipe_slow_gain = v.spectrum_swipe_slow_gain;
  s.cw_reader_config = CwReaderConfig{v.cw_reader_enabled, 8, 50, 0.4f};
  s.band_memories_v2.clear();
  s.current_band_id.reset();
  return s;
}

std::uint16_t parse_rigctl_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) return 4532;
  return static_cast<std::uint16_t>(v);
}

Settings snapshot_settings(const ViewState& v, const AppSettingsFields& app) {
  Settings s = settings_from_view(v);
  s.band_memories_v2 = v.band_memories_v2;
  const BandMemory current{v.frequency, v.vfo_b_frequency, v.split, v.mode};
  if (auto id = BandTable::band_for_frequency(current, v.band_table.bands, s.band_memories_v2)) {
    s.current_band_id = *id;
  } else {
    s.current_band_id = v.current_band_id;
  }
  s.custom_ip = app.custom_ip;
  s.audio_output_device = app.audio_output_device;
  s.audio_input_device = app.audio_input_device;
  s.rigctl_enabled = app.rigctl_enabled;
  s.rigctl_port = parse_rigctl_port(app.rigctl_port_text);
  return s;
}

AppSettingsFields app_fields_of(const Settings& s) {
  return AppSettingsFields{s.custom_ip, s.audio_output_device, s.audio_input_device, s.rigctl_enabled,
                           std::to_string(s.rigctl_port)};
}

void apply_settings_to_state(const Settings& s, ViewState& v, std::string& discovery_custom_ip) {
  discovery_custom_ip = s.custom_ip;
  v.cw_reader_enabled = s.cw_reader_config.enabled;
  v.frequency = s.frequency;
  v.mode = s.mode;
  v.tx_drive = s.tx_drive;
  v.mic_gain_db = s.mic_gain_db;
  v.rx_attenuation = s.rx_attenuation;
  v.volume = s.volume;
  v.tune_step_idx = s.tune_step_idx;
  v.filter_low = s.filter_low;
  v.filter_high = s.filter_high;
  v.filter = s.filter;
  v.rx_filter_size = s.rx_filter_size;
  v.tx_filter_low = s.tx_filter_low;
  v.tx_filter_high = s.tx_filter_high;
  v.tx_filter_size = s.tx_filter_size;
  v.cw_pitch = s.cw_pitch;
  v.cw_rise_time_ms = s.cw_rise_time_ms;
  v.click_tune_offset = s.click_tune_offset;
  v.qrg_offset_hz = s.qrg_offset_hz;
  v.cessb_enabled = s.cessb_enabled;
  v.eq_enabled = s.eq_enabled;
  v.eq_low_db = s.eq_low_db;
  v.eq_mid_db = s.eq_mid_db;
  v.eq_high_db = s.eq_high_db;
  v.leveler_enabled = s.leveler_enabled;
  v.leveler_target_db = s.leveler_target_db;
  v.leveler_max_gain_db = s.leveler_max_gain_db;
  v.compressor_enabled = s.compressor_enabled;
  v.compressor_threshold_db = s.compressor_threshold_db;
  v.compressor_ratio = s.compressor_ratio;
  v.compressor_mode = s.compressor_mode;
  v.spectral_compressor = s.spectral_compressor;
  v.alc_enabled = s.alc_enabled;
  v.alc_max_level_db = s.alc_max_level_db;
  v.monitor_enabled = s.monitor_enabled;
  v.monitor_volume_pct = s.monitor_volume_pct;
  v.monitor_show_spectrum_window = s.monitor_show_spectrum_window;
  v.swr_protect_enabled = s.swr_protect_enabled;
  v.swr_protect_threshold = s.swr_protect_threshold;
  v.swr_protect_dwell_ms = s.swr_protect_dwell_ms;
  v.vox_enabled = s.vox_enabled;
  v.vox_threshold_db = s.vox_threshold_db;
  v.vox_hang_ms = s.vox_hang_ms;
  v.nr_mode = s.nr_mode;
  v.nr_reduction = s.nr_reduction;
  v.nr_strength = s.nr_strength;
  v.nr_release_ms = s.nr_release_ms;
  v.nr_threshold_db = s.nr_threshold_db;
  v.nr_knee_db = s.nr_knee_db;
  v.nb_enabled = s.nb_enabled;
  v.nb_threshold = s.nb_threshold;
  v.anf_enabled = s.anf_enabled;
  v.agc_mode = s.agc_mode;
  v.agc_decay_ms = s.agc_decay_ms;
  v.agc_target_db = s.agc_target_db;
  v.agc_lookahead_ms = s.agc_lookahead_ms;
  v.fm_deemphasis = s.fm_deemphasis;
  v.wfm_deemphasis = s.wfm_deemphasis;
  v.agc_fixed_gain_db = s.agc_fixed_gain_db;
  v.superhet_enabled = s.superhet_enabled;
  v.superhet_strength = s.superhet_strength;
  v.out_of_phase = s.out_of_phase;
  v.mic_auto_gain = s.mic_auto_gain;
  v.tune_power = s.tune_power;
  v.dsp_profile = s.dsp_profile;
  v.sample_rate = s.sample_rate;
  v.vfo_b_frequency = s.vfo_b_frequency;
  v.split = s.split;
  v.keyer_enabled = s.keyer_enabled;
  v.keyer_practice = s.keyer_practice;
  v.keyer_config = s.keyer_config;
  v.band_memories_v2 = s.band_memories_v2;
  v.current_band_id = s.current_band_id;
  v.waterfall_palette = s.waterfall_palette;
  v.ui_theme = s.ui_theme;
  v.spectrum_smoothing = s.spectrum_smoothing;
  v.spectrum_gamma = s.spectrum_gamma;
  v.adc_gain_calibration_db = s.adc_gain_calibration_db;
  v.spectrum_swipe_slow_gain = s.spectrum_swipe_slow_gain;

  v.tune_step_idx = std::min<std::uint64_t>(v.tune_step_idx, 7);
  v.cw_rise_time_ms = clamp_total<std::uint32_t>(v.cw_rise_time_ms, 1, 15);
  v.superhet_strength = clamp_total(v.superhet_strength, 0.0f, 1.0f);
  v.spectrum_swipe_slow_gain = clamp_total(v.spectrum_swipe_slow_gain, 0.005, 0.2);
  if (conform_filter_edges(v.mode, v.filter_low, v.filter_high)) v.filter.reset();
  conform_filter_edges(v.mode, v.tx_filter_low, v.tx_filter_high);

  const BandTable defaults = BandTable::default_table();
  if (s.band_memories_v2.empty() && !s.band_memories.empty()) {
    v.band_memories_v2.clear();
    for (const auto& [pos, mem] : s.band_memories)
      if (pos < defaults.bands.size()) insert_band_memory(v.band_memories_v2, defaults.bands[pos].id, mem);
  }
  if (s.current_band_id) {
    v.current_band_id = s.current_band_id;
  } else if (s.current_band_index && *s.current_band_index < defaults.bands.size()) {
    v.current_band_id = defaults.bands[*s.current_band_index].id;
  } else {
    v.current_band_id.reset();
  }
  v.band_frequency_mark = v.frequency;
}

BandSelection select_band(ViewState& v, std::string_view band_id) {
  const BandDef* band = BandTable::find_by_id(v.band_table.bands, band_id);
  if (band == nullptr) return {};
  const BandDef chosen = *band;
  BandSelection sel{true, false, v.mode};
  if (v.current_band_id)
    insert_band_memory(v.band_memories_v2, *v.current_band_id, BandMemory{v.frequency, v.vfo_b_frequency, v.split, v.mode});
  if (auto it = v.band_memories_v2.find(chosen.id); it != v.band_memories_v2.end()) {
    v.frequency = it->second.vfo_a_freq;
    v.vfo_b_frequency = it->second.vfo_b_freq;
    v.split = it->second.split;
    v.mode = it->second.mode;
  } else {
    v.frequency = v.vfo_b_frequency = chosen.default_freq;
    v.split = false;
    v.mode = chosen.default_mode;
  }
  v.rit_enabled = v.xit_enabled = false;
  v.rit_offset_hz = v.xit_offset_hz = 0;
  v.current_band_id = chosen.id;
  v.band_frequency_mark = v.frequency;
  sel.mode_changed = v.mode != sel.previous_mode;
  return sel;
}

RadioCommand vfo_equalize(ViewState& v) {
  v.vfo_b_frequency = v.frequency;
  return cmd::VfoEqualize{};
}

RadioCommand vfo_swap(ViewState& v) {
  std::swap(v.frequency, v.vfo_b_frequency);
  return cmd::VfoSwap{};
}

RadioCommand toggle_split(ViewState& v) {
  v.split = !v.split;
  return cmd::ToggleSplit{v.split};
}

}  // namespace tamrix::viewmodel
