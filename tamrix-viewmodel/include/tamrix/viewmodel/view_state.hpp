#pragma once
// The live state of the window: the value of every setting the operator edits plus the working
// fields of the VFO controls and band selection, and the copies between it and `Settings`.
// A headless record: the window draws and edits it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/types/band.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/viewmodel/settings.hpp"

namespace tamrix::viewmodel {

using types::BandMemory;
using types::BandTable;
using types::ModeWidths;
using types::RadioCommand;
namespace cmd = types::cmd;

// The mirrored settings are the shared record (same names, types and defaults as the keys of
// `Settings`).
struct ViewState : SharedSettings {
  // Only in the live state.
  bool cw_reader_enabled = false;
  BandTable band_table = BandTable::default_table();
  std::uint64_t band_frequency_mark = 7074000;
  std::vector<ModeWidths> radio_filter_widths;
  std::vector<std::uint32_t> radio_sample_rates;  // as the connected radio reports them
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

  // Working fields of the control bar.
  std::uint16_t supported_modes = 0xFFFF;  // bit n: Mode n is offered by the radio
  std::uint8_t settings_tab = 0;           // 0..6
  bool freq_edit_active = false;
  std::string freq_edit_text;
  std::string freq_edit_error;  // why the entered text was refused; shown while the field stays open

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
  std::string rigctl_listen_address = "127.0.0.1";
};

// The record of the mirrored fields of a view state; the other keys as a fresh record has them
// (no band memory stored, no current band added).
Settings settings_from_view(const ViewState& view);

// The rigctld port of its entry text: surrounding blanks dropped, an optional leading "+", then
// decimal digits only, 1..65535. Saving and starting the server read it the same way.
std::optional<std::uint16_t> parse_rigctl_port_text(std::string_view text);
inline constexpr std::uint16_t kDefaultRigctlPort = 4532;
// As saved: an entry that is not a valid port saves as 4532.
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
// Equalize copies the active VFO into the other one, as the radio does.
RadioCommand vfo_equalize(ViewState& view);
RadioCommand vfo_swap(ViewState& view);
RadioCommand toggle_split(ViewState& view);

}  // namespace tamrix::viewmodel
