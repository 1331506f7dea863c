/*
 * Builds a ControlSnapshot from the view state in one pass: receive settings, transmit settings,
 * keyer configuration, then the values kept beside them. Shared helpers copy settings in bulk, and
 * the assignments after each call win where both write the same field.
 */
#include "tamrix/ui/controls/snapshot.hpp"

#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::ui::controls {

ControlSnapshot control_snapshot(const viewmodel::ViewState& v) {
  ControlSnapshot s;
  types::RxState& rx = s.rx;
  // Both rx and tx carry this constant; the view's own frequency goes into s.frequency further
  // down.
  rx.frequency = kSnapshotFrequencyHz;
  rx.mode = v.mode;
  rx.filter_low = v.filter_low;
  rx.filter_high = v.filter_high;
  viewmodel::copy_rx_settings(v, rx);
  rx.filter = v.filter;
  rx.cw_pitch = v.cw_pitch;
  rx.click_tune_offset = v.click_tune_offset;
  // Zero percent means squelch off; 25 gives squelch on with a level of 0.25.
  rx.squelch_enabled = v.squelch_pct != 0;
  rx.squelch_level = v.squelch_pct / 100.0;

  types::TxState& tx = s.tx;
  tx.frequency = kSnapshotFrequencyHz;
  tx.mode = v.mode;
  viewmodel::copy_tx_settings(v, tx);
  // Set after the bulk copy, so the snapshot reads as neither transmitting nor tuning, whatever
  // state the view is in.
  tx.tx_audio_gain_db = 0.0;
  tx.ptt = false;
  tx.vox_threshold = clamp_total(db_to_gain(v.vox_threshold_db), 0.0, 1.0);
  tx.tune_enabled = false;

  s.keyer = keyer_config_as_sent(v);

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
