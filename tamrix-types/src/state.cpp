#include "tamrix/types/state.hpp"

#include <algorithm>

#include "tamrix/types/command.hpp"

namespace tamrix::types {

namespace {

// The defaults of the ranged settings are their commands'.
namespace cmd = types::cmd;

// What the keys that a peer may leave out read as; the other fields are required.
RxState rx_read_defaults() {
  RxState s;
  s.nr_release_ms = cmd::SetNrReleaseMs::kDefault;
  s.nr_threshold_db = cmd::SetNrThresholdDb::kDefault;
  s.nr_knee_db = cmd::SetNrKneeDb::kDefault;
  s.agc_lookahead_ms = 20.0f;
  s.fm_deemphasis = Deemphasis::Off;
  s.wfm_deemphasis = Deemphasis::Us50;
  s.superhet_strength = cmd::SetSuperhetStrength::kDefault;
  return s;
}

TxState tx_read_defaults() {
  TxState s;
  s.tx_audio_gain_db = cmd::SetTxAudioGain::kDefault;
  s.compressor_mode = CompressorMode::Legacy;
  s.spectral_compressor = SpectralCompressorSettings::default_settings();
  return s;
}

}  // namespace

const json::RecordSpec& ChangeOrigin::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&ChangeOrigin::emitter>("emitter"),
      json::field<&ChangeOrigin::seq>("seq"),
  };
  static const json::RecordSpec spec{"ChangeOrigin", "struct ChangeOrigin", fields};
  return spec;
}

const json::RecordSpec& RxState::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&RxState::frequency>("frequency"),
      json::field<&RxState::mode>("mode"),
      json::field<&RxState::filter_low>("filter_low"),
      json::field<&RxState::filter_high>("filter_high"),
      json::field<&RxState::agc_mode>("agc_mode"),
      json::field<&RxState::gain_db>("gain_db"),
      json::field<&RxState::nr_mode>("nr_mode"),
      json::field<&RxState::nr_reduction>("nr_reduction"),
      json::field<&RxState::nr_strength>("nr_strength"),
      json::field<&RxState::nr_release_ms>("nr_release_ms", json::Presence::Defaulted),
      json::field<&RxState::nr_threshold_db>("nr_threshold_db", json::Presence::Defaulted),
      json::field<&RxState::nr_knee_db>("nr_knee_db", json::Presence::Defaulted),
      json::field<&RxState::anf_enabled>("anf_enabled"),
      json::field<&RxState::nb_enabled>("nb_enabled"),
      json::field<&RxState::nb_threshold>("nb_threshold"),
      json::field<&RxState::agc_decay_ms>("agc_decay_ms"),
      json::field<&RxState::agc_target_db>("agc_target_db"),
      json::field<&RxState::agc_lookahead_ms>("agc_lookahead_ms", json::Presence::Defaulted),
      json::field<&RxState::fm_deemphasis>("fm_deemphasis", json::Presence::Defaulted),
      json::field<&RxState::wfm_deemphasis>("wfm_deemphasis", json::Presence::Defaulted),
      json::field<&RxState::squelch_enabled>("squelch_enabled"),
      json::field<&RxState::squelch_level>("squelch_level"),
      json::field<&RxState::filter>("filter", json::Presence::Optional),
      json::field<&RxState::cw_pitch>("cw_pitch"),
      json::field<&RxState::click_tune_offset>("click_tune_offset"),
      json::field<&RxState::superhet_enabled>("superhet_enabled"),
      json::field<&RxState::superhet_strength>("superhet_strength", json::Presence::Defaulted),
      json::field<&RxState::origin>("origin", json::Presence::OmitIfNone),
  };
  static const json::RecordSpec spec{"RxState", "struct RxState", fields, &json::defaults_of<RxState, &rx_read_defaults>};
  return spec;
}

const json::RecordSpec& TxState::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&TxState::frequency>("frequency"),
      json::field<&TxState::mode>("mode"),
      json::field<&TxState::drive>("drive"),
      json::field<&TxState::mic_gain_db>("mic_gain_db"),
      json::field<&TxState::mic_auto_gain>("mic_auto_gain"),
      json::field<&TxState::tx_audio_gain_db>("tx_audio_gain_db", json::Presence::Defaulted),
      json::field<&TxState::ptt>("ptt"),
      json::field<&TxState::vox_enabled>("vox_enabled"),
      json::field<&TxState::vox_threshold>("vox_threshold"),
      json::field<&TxState::vox_delay_ms>("vox_delay_ms"),
      json::field<&TxState::eq_enabled>("eq_enabled"),
      json::field<&TxState::eq_low_db>("eq_low_db"),
      json::field<&TxState::eq_mid_db>("eq_mid_db"),
      json::field<&TxState::eq_high_db>("eq_high_db"),
      json::field<&TxState::leveler_enabled>("leveler_enabled"),
      json::field<&TxState::leveler_target_db>("leveler_target_db"),
      json::field<&TxState::leveler_max_gain_db>("leveler_max_gain_db"),
      json::field<&TxState::compressor_enabled>("compressor_enabled"),
      json::field<&TxState::compressor_threshold_db>("compressor_threshold_db"),
      json::field<&TxState::compressor_ratio>("compressor_ratio"),
      json::field<&TxState::cessb_enabled>("cessb_enabled"),
      json::field<&TxState::filter_low>("filter_low"),
      json::field<&TxState::filter_high>("filter_high"),
      json::field<&TxState::tune_enabled>("tune_enabled"),
      json::field<&TxState::tune_power>("tune_power"),
      json::field<&TxState::original_mode>("original_mode", json::Presence::Optional),
      json::field<&TxState::original_drive>("original_drive", json::Presence::Optional),
      json::field<&TxState::swr_protect_enabled>("swr_protect_enabled"),
      json::field<&TxState::swr_protect_threshold>("swr_protect_threshold"),
      json::field<&TxState::swr_protect_dwell_ms>("swr_protect_dwell_ms"),
      json::field<&TxState::cw_rise_time_ms>("cw_rise_time_ms"),
      json::field<&TxState::alc_enabled>("alc_enabled"),
      json::field<&TxState::alc_max_level_db>("alc_max_level_db"),
      json::field<&TxState::monitor_enabled>("monitor_enabled"),
      json::field<&TxState::monitor_volume_pct>("monitor_volume_pct"),
      json::field<&TxState::compressor_mode>("compressor_mode", json::Presence::Defaulted),
      json::field<&TxState::spectral_compressor>("spectral_compressor", json::Presence::Defaulted),
      json::field<&TxState::origin>("origin", json::Presence::OmitIfNone),
  };
  static const json::RecordSpec spec{"TxState", "struct TxState", fields, &json::defaults_of<TxState, &tx_read_defaults>};
  return spec;
}

void apply_squelch_percent(RxState& state, std::uint8_t percent) {
  state.squelch_level = std::min<int>(percent, 100) / 100.0;
  state.squelch_enabled = percent != 0;
}

}  // namespace tamrix::types
