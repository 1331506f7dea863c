#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls {

using namespace detail;
using types::RadioCommand;

std::vector<std::size_t> enabled_band_positions(const ViewState& v) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < v.band_table.bands.size(); ++i)
    if (v.band_table.bands[i].enabled) out.push_back(i);
  return out;
}

void change_band(ViewState& v, std::string_view band_id, CommandSink& sink) {
  ControlSnapshot s = control_snapshot(v);
  const std::string id(band_id);
  const viewmodel::BandSelection sel = viewmodel::select_band(v, id);
  if (!sel.found) {
    v.current_band_id = id;
    v.band_frequency_mark = v.frequency;
    return;
  }
  std::vector<RadioCommand> commands;
  commands.emplace_back(cmd::SetRxFrequency{0, v.frequency});
  if (v.split != s.split) commands.emplace_back(cmd::ToggleSplit{v.split});
  // With split off too, when VFO B moves: SPLIT pressed later must transmit where the window
  // shows VFO B, not where the radio's VFO B was left on the old band.
  if (v.split || (v.split_supported && v.vfo_b_frequency != s.vfo_b_frequency))
    commands.emplace_back(cmd::SetVfoBFrequency{v.vfo_b_frequency});
  commands.emplace_back(cmd::SetRit{false, 0});
  commands.emplace_back(cmd::SetXit{false, 0});
  if (v.mode != s.rx.mode) {
    for (RadioCommand& c : types::apply_mode_filter_edges(v.mode, s, {})) commands.push_back(std::move(c));
    v.filter_low = s.rx.filter_low;
    v.filter_high = s.rx.filter_high;
    v.tx_filter_low = s.tx.filter_low;
    v.tx_filter_high = s.tx.filter_high;
  }
  for (RadioCommand& c : commands) sink.route_radio_command(std::move(c));
}

void band_row(ViewState& v, const Layout&, CommandSink& sink, bool connected,
              std::span<const std::size_t> enabled_bands) {
  text("Band:");
  // Acted on after the row, so every label of this frame shows the same selection.
  std::optional<std::string> clicked;
  for (std::size_t pos : enabled_bands) {
    if (pos >= v.band_table.bands.size()) continue;
    const types::BandDef& band = v.band_table.bands[pos];
    ImGui::SameLine();
    const bool selected = v.current_band_id == band.id;
    if (row_selectable(band.name + "##band_" + band.id, selected) && connected) clicked = band.id;
  }
  if (clicked) change_band(v, *clicked, sink);
}

}  // namespace tamrix::ui::controls
