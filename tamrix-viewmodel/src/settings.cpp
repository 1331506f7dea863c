#include "tamrix/viewmodel/settings.hpp"

namespace tamrix::viewmodel {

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
  static const json::FieldSpec fields[] = {
      json::field<&S::custom_ip>("custom_ip", json::Presence::Defaulted),
      json::field<&S::frequency>("frequency", json::Presence::Defaulted),
      json::field<&S::mode>("mode", json::Presence::Defaulted),
      json::field<&S::tx_drive>("tx_drive", json::Presence::Defaulted),
      json::field<&S::mic_gain_db>("mic_gain_db", json::Presence::Defaulted),
      json::field<&S::rx_attenuation>("rx_attenuation", json::Presence::Defaulted),
      json::field<&S::volume>("volume", json::Presence::Defaulted),
      json::field<&S::tune_step_idx>("tune_step_idx", json::Presence::Defaulted),
      json::field<&S::filter_low>("filter_low", json::Presence::Defaulted),
      json::field<&S::filter_high>("filter_high", json::Presence::Defaulted),
      json::field<&S::filter>("filter", json::Presence::Defaulted),
      json::field<&S::rx_filter_size>("rx_filter_size", json::Presence::Defaulted),
      json::field<&S::tx_filter_low>("tx_filter_low", json::Presence::Defaulted),
      json::field<&S::tx_filter_high>("tx_filter_high", json::Presence::Defaulted),
      json::field<&S::tx_filter_size>("tx_filter_size", json::Presence::Defaulted),
      json::field<&S::cw_pitch>("cw_pitch", json::Presence::Defaulted),
      json::field<&S::cw_rise_time_ms>("cw_rise_time_ms", json::Presence::Defaulted),
      json::field<&S::click_tune_offset>("click_tune_offset", json::Presence::Defaulted),
      json::field<&S::qrg_offset_hz>("qrg_offset_hz", json::Presence::Defaulted),
      json::field<&S::cessb_enabled>("cessb_enabled", json::Presence::Defaulted),
      json::field<&S::eq_enabled>("eq_enabled", json::Presence::Defaulted),
      json::field<&S::eq_low_db>("eq_low_db", json::Presence::Defaulted),
      json::field<&S::eq_mid_db>("eq_mid_db", json::Presence::Defaulted),
      json::field<&S::eq_high_db>("eq_high_db", json::Presence::Defaulted),
      json::field<&S::leveler_enabled>("leveler_enabled", json::Presence::Defaulted),
      json::field<&S::leveler_target_db>("leveler_target_db", json::Presence::Defaulted),
      json::field<&S::leveler_max_gain_db>("leveler_max_gain_db", json::Presence::Defaulted),
      json::field<&S::compressor_enabled>("compressor_enabled", json::Presence::Defaulted),
      json::field<&S::compressor_threshold_db>("compressor_threshold_db", json::Presence::Defaulted),
      json::field<&S::compressor_ratio>("compressor_ratio", json::Presence::Defaulted),
      json::field<&S::compressor_mode>("compressor_mode", json::Presence::Defaulted),
      json::field<&S::spectral_compressor>("spectral_compressor", json::Presence::Defaulted),
      json::field<&S::alc_enabled>("alc_enabled", json::Presence::Defaulted),
      json::field<&S::alc_max_level_db>("alc_max_level_db", json::Presence::Defaulted),
      json::field<&S::monitor_enabled>("monitor_enabled", json::Presence::Defaulted),
      json::field<&S::monitor_volume_pct>("monitor_volume_pct", json::Presence::Defaulted),
      json::field<&S::monitor_show_spectrum_window>("monitor_show_spectrum_window", json::Presence::Defaulted),
      json::field<&S::swr_protect_enabled>("swr_protect_enabled", json::Presence::Defaulted),
      json::field<&S::swr_protect_threshold>("swr_protect_threshold", json::Presence::Defaulted),
      json::field<&S::swr_protect_dwell_ms>("swr_protect_dwell_ms", json::Presence::Defaulted),
      json::field<&S::vox_enabled>("vox_enabled", json::Presence::Defaulted),
      json::field<&S::vox_threshold_db>("vox_threshold_db", json::Presence::Defaulted),
      json::field<&S::vox_hang_ms>("vox_hang_ms", json::Presence::Defaulted),
      json::field<&S::nr_mode>("nr_mode", json::Presence::Defaulted),
      json::field<&S::nr_reduction>("nr_reduction", json::Presence::Defaulted),
      json::field<&S::nr_strength>("nr_strength", json::Presence::Defaulted),
      json::field<&S::nr_release_ms>("nr_release_ms", json::Presence::Defaulted),
      json::field<&S::nr_threshold_db>("nr_threshold_db", json::Presence::Defaulted),
      json::field<&S::nr_knee_db>("nr_knee_db", json::Presence::Defaulted),
      json::field<&S::nb_enabled>("nb_enabled", json::Presence::Defaulted),
      json::field<&S::nb_threshold>("nb_threshold", json::Presence::Defaulted),
      json::field<&S::anf_enabled>("anf_enabled", json::Presence::Defaulted),
      json::field<&S::agc_mode>("agc_mode", json::Presence::Defaulted),
      json::field<&S::agc_decay_ms>("agc_decay_ms", json::Presence::Defaulted),
      json::field<&S::agc_target_db>("agc_target_db", json::Presence::Defaulted),
      json::field<&S::agc_lookahead_ms>("agc_lookahead_ms", json::Presence::Defaulted),
      json::field<&S::fm_deemphasis>("fm_deemphasis", json::Presence::Defaulted),
      json::field<&S::wfm_deemphasis>("wfm_deemphasis", json::Presence::Defaulted),
      json::field<&S::agc_fixed_gain_db>("agc_fixed_gain_db", json::Presence::Defaulted),
      json::field<&S::superhet_enabled>("superhet_enabled", json::Presence::Defaulted),
      json::field<&S::superhet_strength>("superhet_strength", json::Presence::Defaulted),
      json::field<&S::out_of_phase>("out_of_phase", json::Presence::Defaulted),
      json::field<&S::mic_auto_gain>("mic_auto_gain", json::Presence::Defaulted),
      json::field<&S::tune_power>("tune_power", json::Presence::Defaulted),
      json::field<&S::dsp_profile>("dsp_profile", json::Presence::Defaulted),
      json::field<&S::sample_rate>("sample_rate", json::Presence::Defaulted),
      json::field<&S::vfo_b_frequency>("vfo_b_frequency", json::Presence::Defaulted),
      json::field<&S::split>("split", json::Presence::Defaulted),
      json::field<&S::keyer_enabled>("keyer_enabled", json::Presence::Defaulted),
      json::field<&S::keyer_practice>("keyer_practice", json::Presence::Defaulted),
      json::field<&S::keyer_config>("keyer_config", json::Presence::Defaulted),
      json::field<&S::cw_reader_config>("cw_reader_config", json::Presence::Defaulted),
      json::field<&S::band_memories_v2>("band_memories_v2", json::Presence::Defaulted),
      json::field<&S::current_band_id>("current_band_id", json::Presence::Defaulted),
      json::field<&S::band_memories>("band_memories", json::Presence::ReadOnly),
      json::field<&S::current_band_index>("current_band_index", json::Presence::ReadOnly),
      json::field<&S::audio_output_device>("audio_output_device", json::Presence::Defaulted),
      json::field<&S::audio_input_device>("audio_input_device", json::Presence::Defaulted),
      json::field<&S::rigctl_enabled>("rigctl_enabled", json::Presence::Defaulted),
      json::field<&S::rigctl_port>("rigctl_port", json::Presence::Defaulted),
      json::field<&S::waterfall_palette>("waterfall_palette", json::Presence::Defaulted),
      json::field<&S::ui_theme>("ui_theme", json::Presence::Defaulted),
      json::field<&S::spectrum_smoothing>("spectrum_smoothing", json::Presence::Defaulted),
      json::field<&S::spectrum_gamma>("spectrum_gamma", json::Presence::Defaulted),
      json::field<&S::adc_gain_calibration_db>("adc_gain_calibration_db", json::Presence::Defaulted),
      json::field<&S::spectrum_swipe_slow_gain>("spectrum_swipe_slow_gain", json::Presence::Defaulted),
  };
  static_assert(std::size(fields) == 86);
  static const json::RecordSpec spec{"Settings", "struct Settings", fields,
                                     &json::defaults_of<S, &S::absent_values>};
  return spec;
}

}  // namespace tamrix::viewmodel
