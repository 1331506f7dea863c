#include "tamrix/ui/controls/snapshot.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::ui::controls {

ControlSnapshot control_snapshot(const viewmodel::ViewState& v) {
  ControlSnapshot s;
  types::RxState& rx = s.rx;
  rx.frequency = kSnapshotFrequencyHz;
  rx.mode = v.mode;
  rx.filter_low = v.filter_low;
  rx.filter_high = v.filter_high;
  viewmodel::copy_rx_settings(v, rx);
  rx.filter = v.filter;
  rx.cw_pitch = v.cw_pitch;
  rx.click_tune_offset = v.click_tune_offset;
  rx.squelch_enabled = v.squelch_pct != 0;
  rx.squelch_level = v.squelch_pct / 100.0;

  types::TxState& tx = s.tx;
  tx.frequency = kSnapshotFrequencyHz;
  tx.mode = v.mode;
  tx.drive = v.tx_drive;
  tx.mic_gain_db = v.mic_gain_db;
  tx.mic_auto_gain = v.mic_auto_gain;
  tx.tx_audio_gain_db = 0.0;
  tx.ptt = false;
  tx.vox_enabled = v.vox_enabled;
  tx.vox_threshold = clamp_total(db_to_gain(v.vox_threshold_db), 0.0, 1.0);
  tx.vox_delay_ms = v.vox_hang_ms;
  tx.eq_enabled = v.eq_enabled;
  tx.eq_low_db = v.eq_low_db;
  tx.eq_mid_db = v.eq_mid_db;
  tx.eq_high_db = v.eq_high_db;
  tx.leveler_enabled = v.leveler_enabled;
  tx.leveler_target_db = v.leveler_target_db;
  tx.leveler_max_gain_db = v.leveler_max_gain_db;
  tx.compressor_enabled = v.compressor_enabled;
  tx.compressor_threshold_db = v.compressor_threshold_db;
  tx.compressor_ratio = v.compressor_ratio;
  tx.compressor_mode = v.compressor_mode;
  tx.cessb_enabled = v.cessb_enabled;
  tx.filter_low = v.tx_filter_low;
  tx.filter_high = v.tx_filter_high;
  tx.tune_enabled = false;
  tx.tune_power = v.tune_power;
  tx.swr_protect_enabled = v.swr_protect_enabled;
  tx.swr_protect_threshold = v.swr_protect_threshold;
  tx.swr_protect_dwell_ms = v.swr_protect_dwell_ms;
  tx.cw_rise_time_ms = v.cw_rise_time_ms;
  tx.alc_enabled = v.alc_enabled;
  tx.alc_max_level_db = v.alc_max_level_db;
  tx.monitor_enabled = v.monitor_enabled;
  tx.monitor_volume_pct = v.monitor_volume_pct;
  tx.spectral_compressor = v.spectral_compressor;

  s.keyer = v.keyer_config;

  s.frequency = v.frequency;
  s.vfo_b_frequency = v.vfo_b_frequency;
  s.rit_offset_hz = v.rit_offset_hz;
  s.xit_offset_hz = v.xit_offset_hz;
  s.vfo_b_active = v.vfo_b_active;
  s.split = v.split;
  s.rit_enabled = v.rit_enabled;
  s.xit_enabled = v.xit_enabled;
  s.vfo_reverse = v.reverse;
  s.dual_watch = v.dual_watch;

  s.volume = v.volume;
  s.out_of_phase = v.out_of_phase;
  s.keyer_enabled = v.keyer_enabled;
  s.keyer_practice = v.keyer_practice;
  s.rx_attenuation = v.rx_attenuation;
  s.rx_filter_size = v.rx_filter_size;
  s.tx_filter_size = v.tx_filter_size;
  s.cw_pitch = v.cw_pitch;
  s.sample_rate = v.sample_rate;
  s.spectrum_smoothing = v.spectrum_smoothing;
  s.spectrum_gamma = v.spectrum_gamma;
  s.waterfall_palette = v.waterfall_palette;
  s.qrg_offset_hz = v.qrg_offset_hz;
  s.adc_gain_calibration_db = v.adc_gain_calibration_db;
  return s;
}

}  // namespace tamrix::ui::controls
