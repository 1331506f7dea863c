/*
 * Converts between the live view state and the stored settings, and makes band and VFO changes in
 * the view. Saving runs through snapshot_settings, which starts from settings_from_view and adds
 * band memories and application fields. Loading runs through apply_settings_to_state, which copies
 * the shared block first and then limits values, fits filter edges and converts the older band
 * layout. The VFO functions change the view at once and return the matching command for the radio.
 */
#include "tamrix/viewmodel/view_state.hpp"

#include <charconv>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::viewmodel {

using types::BandDef;

Settings settings_from_view(const ViewState& v) {
  Settings s = Settings::default_settings();
  // Assigns just the base part, so fields outside SharedSettings keep their defaults.
  static_cast<SharedSettings&>(s) = v;  // every mirrored setting
  // Just the on/off flag comes from the view; the other three values are constants.
  s.cw_reader_config = CwReaderConfig{v.cw_reader_enabled, 8, 50, 0.4f};
  s.band_memories_v2.clear();
  s.current_band_id.reset();
  return s;
}

std::optional<std::uint16_t> parse_rigctl_port_text(std::string_view text) {
  text = trim_ascii(text);
  // One plus is dropped. "++1" still has a sign left and fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars alone would take a sign of its own.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Wider than a port, so 70000 is read and then refused by the range test; longer numbers fail
  // through ec.
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::uint16_t parse_rigctl_port(std::string_view text) { return parse_rigctl_port_text(text).value_or(kDefaultRigctlPort); }

Settings snapshot_settings(const ViewState& v, const AppSettingsFields& app) {
  Settings s = settings_from_view(v);
  s.band_memories_v2 = v.band_memories_v2;
  const BandMemory current{v.frequency, v.vfo_b_frequency, v.split, v.mode};
  // The lookup also stores current in the record's own map under the band it finds, so 7074000
  // adds a "40m" memory there and leaves the view's map alone.
  if (auto id = BandTable::band_for_frequency(current, v.band_table.bands, s.band_memories_v2)) {
    s.current_band_id = *id;
  } else {
    // A frequency outside the bands, such as 12000000, keeps the band last selected.
    s.current_band_id = v.current_band_id;
  }
  s.custom_ip = app.custom_ip;
  s.audio_output_device = app.audio_output_device;
  s.audio_input_device = app.audio_input_device;
  s.rigctl_enabled = app.rigctl_enabled;
  s.rigctl_port = parse_rigctl_port(app.rigctl_port_text);
  s.rigctl_listen_address = app.rigctl_listen_address;
  return s;
}

AppSettingsFields app_fields_of(const Settings& s) {
  return AppSettingsFields{s.custom_ip, s.audio_output_device, s.audio_input_device, s.rigctl_enabled,
                           std::to_string(s.rigctl_port), s.rigctl_listen_address};
}

void apply_settings_to_state(const Settings& s, ViewState& v, std::string& discovery_custom_ip) {
  discovery_custom_ip = s.custom_ip;
  v.cw_reader_enabled = s.cw_reader_config.enabled;
  // Has to precede the limits below, which correct the copied values in place. The newer band
  // memories arrive with it.
  static_cast<SharedSettings&>(v) = s;  // every mirrored setting

  v.tune_step_idx = std::min<std::uint64_t>(v.tune_step_idx, 7);
  v.cw_rise_time_ms = clamp_total(v.cw_rise_time_ms, cmd::SetCwRiseTimeMs::kMin, cmd::SetCwRiseTimeMs::kMax);
  v.superhet_strength =
      clamp_total(v.superhet_strength, cmd::SetSuperhetStrength::kMin, cmd::SetSuperhetStrength::kMax);
  v.spectrum_swipe_slow_gain = clamp_total(v.spectrum_swipe_slow_gain, kSwipeSlowGainMin, kSwipeSlowGainMax);
  // Needs the mode copied above. When the edges had to change they no longer match the preset, so
  // it is cleared.
  if (conform_filter_edges(v.mode, v.filter_low, v.filter_high)) v.filter.reset();
  conform_filter_edges(v.mode, v.tx_filter_low, v.tx_filter_high);

  const BandTable defaults = BandTable::default_table();
  // Older records key memories by position in the default table. They count only when the newer
  // map is empty, and positions past the table are dropped.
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
  // A copy, so the changes to v below cannot affect the chosen band.
  const BandDef chosen = *band;
  BandSelection sel{true, false, v.mode};
  // The outgoing band must be saved before its frequency and mode are overwritten. Choosing the
  // current band again therefore restores the same values.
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
  // The active VFO is the source, so the view matches the copy the radio makes.
  if (v.vfo_b_active) {
    v.frequency = v.vfo_b_frequency;
  } else {
    v.vfo_b_frequency = v.frequency;
  }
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
