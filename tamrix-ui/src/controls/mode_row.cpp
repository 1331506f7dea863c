/*
 * Draws the row with frequency, mode, filter and transmit buttons, and turns clicks into changes
 * of the view and commands to the sink. The mode is drawn first, since the filter buttons after it
 * depend on the mode just chosen. Filter buttons come from the radio's own widths if it has some
 * for the mode, else from the preset table. The transmit part follows the band's permission and,
 * in CW, adds the key and macro buttons.
 */
#include <algorithm>
#include <array>
#include <string>

#include "common.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls {

using namespace detail;
using types::FilterPreset;
using types::Mode;
using types::RadioCommand;

namespace {

const ImVec2 kMacroButtonSize{30, 30};

// The selector's modes, in its order; DRM, SPEC and TUNE are never offered.
constexpr Mode kSelectorModes[] = {Mode::LSB, Mode::USB, Mode::AM,   Mode::FM,   Mode::CWU, Mode::CWL,
                                   Mode::DSB, Mode::SAM, Mode::DIGL, Mode::DIGU, Mode::WFM};
// Also the number of presets: preset_buttons turns the indexes 0 to 5 into FilterPreset values.
constexpr std::size_t kMaxFilterButtons = 6;

// One bit for each mode, at the position of its code: a mask of binary 1010 offers the modes with
// codes 1 and 3.
bool offered(const ViewState& v, Mode m) { return (v.supported_modes >> types::code(m)) & 1u; }

void mode_selector(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  text("Mode:");
  ImGui::SameLine();
  const Mode before = v.mode;
  ImGui::SetNextItemWidth(layout.combo_width);
  if (begin_combo("##mode_select", types::name(v.mode))) {
    for (Mode m : kSelectorModes) {
      // The current mode stays in the list even if the radio does not offer it, so the list can
      // show it as selected.
      if (!offered(v, m) && m != before) continue;
      if (selectable(types::name(m), m == v.mode)) v.mode = m;
    }
    end_combo();
  }
  if (v.mode == before || !enabled) return;
  // Taken before the edges below are overwritten, because change_mode works from the old ones.
  const ControlSnapshot s = control_snapshot(v);
  types::ModeChange change = types::change_mode(v.mode, s.rx, s.tx, v.filter, v.radio_filter_widths);
  // The view takes the same result the commands carry, so screen and radio agree without waiting
  // for an answer.
  v.filter = change.selection;
  v.filter_low = change.state.rx.filter_low;
  v.filter_high = change.state.rx.filter_high;
  v.tx_filter_low = change.state.tx.filter_low;
  v.tx_filter_high = change.state.tx.filter_high;
  for (RadioCommand& c : change.commands) sink.route_radio_command(std::move(c));
}

void width_buttons(ViewState& v, std::span<const std::int32_t> widths, CommandSink& sink, bool enabled) {
  // Subtracted in 64 bits: edges of -2000000000 and 2000000000 are 4000000000 apart, too much for
  // 32 bits. The call below gets that cut to INT32_MAX, and reversed edges count as width 0.
  const std::int64_t current = std::max<std::int64_t>(std::int64_t{v.filter_high} - v.filter_low, 0);
  // Found once before the loop, so a click does not change which button is lit halfway through the
  // row.
  const auto nearest = types::nearest_radio_width(
      v.radio_filter_widths, v.mode, static_cast<std::int32_t>(std::min<std::int64_t>(current, INT32_MAX)));
  const std::size_t n = std::min(widths.size(), kMaxFilterButtons);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t w = widths[i];
    ImGui::SameLine();
    const std::string label =
        types::bandwidth_label(static_cast<std::uint32_t>(std::max(w, 0))) + "##width" + std::to_string(i);
    // Compares with the nearest width, not the exact one, so a passband between two buttons can
    // still light one.
    if (row_selectable(label, nearest == w) && enabled) set_mode_with_passband(v, w, sink);
  }
}

void preset_buttons(ViewState& v, const types::FilterPresetTable& table, CommandSink& sink, bool enabled) {
  for (std::size_t i = 0; i < kMaxFilterButtons; ++i) {
    const auto preset = static_cast<FilterPreset>(i);
    const types::FilterPresetEntry& e = table[preset];
    ImGui::SameLine();
    const std::string label = std::string(e.label) + "##preset" + std::to_string(i);
    if (!row_selectable(label, v.filter == preset) || !enabled) continue;
    v.filter = preset;
    v.filter_low = e.low;
    v.filter_high = e.high;
    sink.route_radio_command(cmd::SetRxFilterPreset{0, preset});
    // These modes keep their transmit edges, so only the receive filter is sent.
    if (types::mode_keeps_tx_edges(v.mode)) continue;
    // FM fixes the low transmit edge at 50: a preset of -4000 to 4000 gives 50 to 4000 for
    // transmit.
    v.tx_filter_low = v.mode == Mode::FM ? 50 : e.low;
    v.tx_filter_high = e.high;
    sink.route_radio_command(cmd::SetTxFilter{v.tx_filter_low, v.tx_filter_high});
  }
}

void transmit_controls(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  const ThemePalette& pal = theme::theme_palette();
  const bool rx_only = !v.band_tx_allowed;
  ImGui::SameLine();
  // PTT is asked first, so an over on a receive-only band shows TX. The shared "###txrx" keeps it
  // one button for ImGui while the text changes.
  const char* label = v.ptt ? "TX###txrx" : rx_only ? "RX ONLY###txrx" : "RX###txrx";
  // While transmitting the button stays usable, so a receive-only band never traps the PTT.
  if (bar_button(label, layout, 20, {60, 30}, enabled && (v.ptt || !rx_only), v.ptt ? &pal.tx_red : &pal.rx_fill)) {
    v.ptt = !v.ptt;
    // Ending the over ends a latched KEY with it: the radio lets the key go as its PTT drops,
    // and KEY must not stay lit (a CAT radio's keying line would otherwise stay down).
    if (!v.ptt && v.cw_key_down) {
      // The key is released before set_ptt below drops the PTT.
      v.cw_key_down = false;
      sink.route_radio_command(cmd::SetCwKey{false});
    }
    sink.set_ptt(v.ptt);
  }
  if (rx_only && !v.ptt) hover_text("This band is receive-only on this radio", true);

  ImGui::SameLine();
  // Same rule as for PTT: on a receive-only band a running TUNE can be switched off but not on.
  if (bar_button("TUNE", layout, 20, {70, 30}, enabled && (v.tune_enabled || !rx_only),
                 v.tune_enabled ? &pal.tune_fill : nullptr)) {
    v.tune_enabled = !v.tune_enabled;
    sink.route_radio_command(cmd::SetTune{v.tune_enabled});
  }
  if (rx_only && !v.tune_enabled) hover_text("This band is receive-only on this radio", true);

  if (!types::is_cw(v.mode)) return;
  ImGui::SameLine();
  if (bar_button("KEY", layout, 16, {50, 30}, enabled, v.cw_key_down ? &pal.key_down_fill : &pal.key_up_fill)) {
    v.cw_key_down = !v.cw_key_down;
    sink.route_radio_command(cmd::SetCwKey{v.cw_key_down});
  }
  if (!v.keyer_enabled) return;
  const auto& macros = v.keyer_config.macros;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  std::array<std::string, types::KeyerConfig::kMacroCount> names;
  std::array<float, types::KeyerConfig::kMacroCount> widths{};
  float group = 0.0f;
  // Adds up the width of the whole group before drawing: two buttons of 30 with a spacing of 8
  // make 68.
  for (std::size_t i = 0; i < macros.size(); ++i) {
    if (macros[i].empty()) continue;
    // The number is the macro's slot, not its place in the row: with the first slot empty the
    // first button is M2.
    names[i] = "M" + std::to_string(i + 1);
    widths[i] = bar_button_size(names[i], layout, kDefaultFontSize, kMacroButtonSize).x;
    group += (group > 0.0f ? spacing : 0.0f) + widths[i];
  }
  // The macro buttons go to the next line together when they do not all fit beside KEY (one
  // left behind made the row ragged), and wrap there only when the line is too short for them.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // The last item drawn is still KEY, since measuring draws nothing. An item added in between
  // would move the starting point.
  const bool beside = ImGui::GetItemRectMax().x + spacing + group <= right;
  bool first = true;
  for (std::size_t i = 0; i < macros.size(); ++i) {
    if (macros[i].empty()) continue;
    // If the group does not fit beside KEY, the first button gets no SameLine and so starts a new
    // line. From then on the last item is the previous macro button, and each one is tested
    // against the right edge.
    if (beside || (!first && ImGui::GetItemRectMax().x + spacing + widths[i] <= right)) ImGui::SameLine();
    first = false;
    // The command counts macros from 0, so M1 sends index 0.
    if (bar_button(names[i], layout, kDefaultFontSize, kMacroButtonSize, true) && enabled)
      sink.route_radio_command(cmd::SendCwMacro{i});
  }
}

}  // namespace

// Sets only the filter; the mode is read, not changed.
void set_mode_with_passband(ViewState& v, std::int32_t width, CommandSink& sink) {
  types::WidthChange change = types::set_filter_width(v.mode, width, v.click_tune_offset);
  v.filter_low = change.rx.low;
  v.filter_high = change.rx.high;
  // A width chosen directly is no preset, so no preset stays selected.
  v.filter.reset();
  // Transmit edges come back only when they change too; otherwise the view keeps its own.
  if (change.tx) {
    v.tx_filter_low = change.tx->low;
    v.tx_filter_high = change.tx->high;
  }
  for (RadioCommand& c : change.commands) sink.route_radio_command(std::move(c));
}

void mode_row(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled, bool narrow) {
  if (!narrow) {
    // The frequency takes two lines. The group makes them one item, so that SameLine puts the mode
    // beside both.
    ImGui::BeginGroup();
    frequency_entry(v, layout, sink, enabled);
    ImGui::EndGroup();
    ImGui::SameLine();
    row_separator();
    ImGui::SameLine();
  }
  mode_selector(v, layout, sink, enabled);
  // Read after the mode selector, so a new mode shows its own filter buttons in the same frame.
  const std::span<const std::int32_t> widths = types::widths_for_mode(v.radio_filter_widths, v.mode);
  if (!widths.empty()) {
    width_buttons(v, widths, sink, enabled);
  } else if (const auto table = types::filter_presets_for_mode(v.mode, v.click_tune_offset)) {
    // With neither widths nor presets for the mode, no filter buttons are drawn.
    preset_buttons(v, *table, sink, enabled);
  }
  ImGui::SameLine();
  row_separator();
  transmit_controls(v, layout, sink, enabled);
}

}  // namespace tamrix::ui::controls
