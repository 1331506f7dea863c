/*
 * Builds one receiver and one transmitter state with plausible, mostly non-zero values, so that a
 * field lost or swapped in a round trip shows up. Origin is left unset in both, and tests that
 * need it set it themselves.
 */
#pragma once
#include "tamrix/types/state.hpp"

namespace tamrix::types::fixtures {

inline RxState sample_rx() {
  RxState s;
  s.frequency = 7074000;
  s.mode = Mode::USB;
  s.filter_low = 100;
  s.filter_high = 2900;
  s.agc_mode = AgcMode::Medium;
  s.gain_db = 20.5;
  s.nr_mode = NrMode::Nr2;
  s.nr_reduction = 0.5;
  s.nr_strength = 0.7f;
  s.nr_release_ms = 120.0f;
  s.nr_threshold_db = -30.0f;
  s.nr_knee_db = 6.0f;
  s.anf_enabled = true;
  s.nb_threshold = 3.3;
  s.agc_decay_ms = 250.0f;
  s.agc_target_db = -20.0f;
  s.agc_lookahead_ms = 5.0f;
  s.fm_deemphasis = Deemphasis::Us50;
  s.wfm_deemphasis = Deemphasis::Us75;
  s.squelch_level = 0.25;
  // The missing-key test erases this exact value from the written text, as it does with the USB
  // mode.
  s.filter = FilterPreset::F3;
  s.cw_pitch = 600;
  s.click_tune_offset = 0;
  s.superhet_strength = 0.1f;
  return s;
}

inline TxState sample_tx() {
  TxState t;
  t.frequency = 14074000;
  t.mode = Mode::USB;
  t.drive = 128;
  t.mic_gain_db = 3.0;
  t.filter_low = 100;
  t.filter_high = 2900;
  t.tune_power = 10;
  // Set while original_mode stays unset; the key order test expects exactly that pair.
  t.original_drive = 200;
  t.swr_protect_threshold = 2.5;
  t.cw_rise_time_ms = 5;
  t.monitor_volume_pct = 50.0f;
  t.compressor_mode = CompressorMode::Spectral;
  apply_spectral_preset(t.spectral_compressor, SpectralPreset::MidEmphasis);
  return t;
}

}  // namespace tamrix::types::fixtures
