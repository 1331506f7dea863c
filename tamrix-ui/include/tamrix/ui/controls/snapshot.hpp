#pragma once
// The copy of the live state that band and mode changes build their commands from, and the
// whole receive and transmit states the window sends.
#include <cstdint>

#include "tamrix/types/filter.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui::controls {

// The frequency the whole states carry: a radio applying one keeps its own frequency, which
// travels in the frequency and VFO commands instead.
inline constexpr std::uint64_t kSnapshotFrequencyHz = 7074000;

// `rx` and `tx` (of the base) carry no origin; apply_mode_filter_edges works on them in place.
struct ControlSnapshot : types::ModeChangeState {
  types::KeyerConfig keyer;

  // VFO block.
  std::uint64_t frequency = 0;  // VFO A
  std::uint64_t vfo_b_frequency = 0;
  std::int32_t rit_offset_hz = 0;
  std::int32_t xit_offset_hz = 0;
  bool vfo_b_active = false;
  bool split = false;
  bool rit_enabled = false;
  bool xit_enabled = false;
  bool vfo_reverse = false;
  bool dual_watch = false;

  double volume = 0.0;
  bool out_of_phase = false;
  bool keyer_enabled = false;
  bool keyer_practice = false;
  std::uint8_t rx_attenuation = 0;
  types::FilterSize rx_filter_size = types::FilterSize::S2048;
  types::FilterSize tx_filter_size = types::FilterSize::S4096;
  std::uint32_t cw_pitch = 0;
  std::uint32_t sample_rate = 0;
  float spectrum_smoothing = 0.0f;
  float spectrum_gamma = 0.0f;
  types::WaterfallPalette waterfall_palette = types::WaterfallPalette::Classic;
  std::int32_t qrg_offset_hz = 0;
  double adc_gain_calibration_db = 0.0;
};

ControlSnapshot control_snapshot(const viewmodel::ViewState& view);

// The keyer configuration as the window sends it: the radio tunes its sidetone to the record's
// sidetone pitch, which no control edits, so the record carries the CW pitch the operator set.
inline types::KeyerConfig keyer_config_as_sent(const viewmodel::ViewState& view) {
  types::KeyerConfig c = view.keyer_config;
  c.sidetone_freq = view.cw_pitch;
  return c;
}
// The same, kept in the view for controls that edit the record in place.
inline types::KeyerConfig& keyer_config_to_send(viewmodel::ViewState& view) {
  view.keyer_config.sidetone_freq = view.cw_pitch;
  return view.keyer_config;
}

}  // namespace tamrix::ui::controls
