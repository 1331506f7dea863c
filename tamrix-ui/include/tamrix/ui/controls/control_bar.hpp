#pragma once
// The control bar under the panadapter: frequency readout and entry, mode/filter/transmit row,
// VFO bar, level row, band buttons and the settings tabs. Every widget edits the live state
// (`view`) at once and sends the resulting commands through the sink, only while `enabled`
// (the session is connected) unless a widget says otherwise; none keeps state of its own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tamrix/ui/fonts.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui::controls {

using viewmodel::CommandSink;
using viewmodel::ViewState;

// The row the widgets are drawn into: our fonts for the bar's text sizes, and the widths the
// layout gives sliders and drop-downs.
struct Layout {
  const FontSet& fonts;
  float slider_width = 100.0f;
  float combo_width = 100.0f;
};

// Below this available width the bar is narrow: smaller sliders and drop-downs, the readout on
// a row of its own, the attenuator and step on a row of their own.
inline constexpr float kNarrowBelowWidth = 700.0f;
inline constexpr float kNarrowSliderWidth = 80.0f;
inline constexpr float kNarrowComboWidth = 72.0f;
bool is_narrow(float available_width) noexcept;
Layout layout_for(const FontSet& fonts, bool narrow) noexcept;

// The whole bar in the current window, top to bottom. The settings tabs and their contents
// belong to the side settings panel and are not drawn yet.
void control_bar(ViewState& view, const FontSet& fonts, CommandSink& sink, bool enabled);

// VFO A/B, A=B, A↔B, SPLIT with its offsets, DW, REV, RIT and XIT with their offsets.
void vfo_bar(ViewState& view, const Layout& layout, CommandSink& sink, bool enabled);
// "DSP-RX" … "Display", plus "Keyer" and "CW Macros" in the CW modes; a CW tab outside the CW
// modes falls back to the first.
void settings_tab_bar(std::uint8_t& settings_tab, bool cw_mode, const Layout& layout);

// The readout of the active VFO with wheel tuning, the other VFO below, and direct entry.
void frequency_entry(ViewState& view, const Layout& layout, CommandSink& sink, bool enabled);
// The wheel's move: to the next multiple of `step` above or below (saturating; 0 at the bottom).
std::uint64_t wheel_tune(std::uint64_t hz, std::uint64_t step, bool up) noexcept;

// "Band:" and one button per band at `enabled_bands` (positions in the band table).
void band_row(ViewState& view, const Layout& layout, CommandSink& sink, bool connected,
              std::span<const std::size_t> enabled_bands);
// Positions of the enabled bands, in table order.
std::vector<std::size_t> enabled_band_positions(const ViewState& view);
// Leaves the current band (its memory saved) for the band with this id and retunes the radio.
void change_band(ViewState& view, std::string_view band_id, CommandSink& sink);

// Readout (wide layout), mode selector, filter buttons, TX/RX, TUNE, and KEY and macros in CW.
void mode_row(ViewState& view, const Layout& layout, CommandSink& sink, bool enabled, bool narrow);
// A free filter width for the current mode; the filter tab of the settings panel uses it too.
void set_mode_with_passband(ViewState& view, std::int32_t width, CommandSink& sink);

void rx_level_row(ViewState& view, const Layout& layout, CommandSink& sink, bool enabled, bool narrow);
void tx_level_row(ViewState& view, const Layout& layout, CommandSink& sink, bool enabled);
// The narrow layout's extra receive row.
void attenuator_and_step_row(ViewState& view, const Layout& layout, CommandSink& sink, bool enabled);
// Drawn only for a radio with an attenuator.
void attenuator(ViewState& view, const Layout& layout, CommandSink& sink, bool enabled);
// The step only feeds tuning gestures: choosing one sends nothing.
void tune_step_selector(ViewState& view, const Layout& layout);
void tune_step_selector_tx(ViewState& view, const Layout& layout);
void swipe_toggle(const Layout& layout, bool& swipe_slow);

}  // namespace tamrix::ui::controls
