/*
 * Draws the filter settings and applies their edits: width or preset buttons, receive edges, CW
 * timing and pitch, and transmit edges. The `apply_` functions change the view state and send the
 * matching command, while the drawing code only decides when to call them. A preset or a hand-set
 * receive edge also carries over to the transmit filter, in modes that do not keep their own
 * transmit edges. The low and high edges are shared state: they must not cross, and the optional
 * preset is empty once an edge has been set by hand.
 */
#include <imgui.h>

#include <algorithm>
#include <limits>
#include <string>

#include "common.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/ui/controls/control_bar.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::side_panel {

using namespace detail;
using types::Mode;
namespace cmd = types::cmd;

void apply_rx_filter_width(ViewState& v, std::int32_t width, CommandSink& sink) {
  controls::set_mode_with_passband(v, width, sink);
}

// Call this after the receive edges are stored, since it copies them. FM takes only the high edge
// and fixes the low one at 50 Hz: a receive filter of -6000..6000 gives 50..6000 for transmit.
void tx_filter_follow_up(ViewState& v, CommandSink& sink) {
  if (types::mode_keeps_tx_edges(v.mode)) return;
  v.tx_filter_low = v.mode == Mode::FM ? 50 : v.filter_low;
  v.tx_filter_high = v.filter_high;
  sink.route_radio_command(cmd::SetTxFilter{v.tx_filter_low, v.tx_filter_high});
}

void apply_rx_filter_preset(ViewState& v, std::uint8_t preset, CommandSink& sink) {
  const auto table = types::filter_presets_for_mode(v.mode, v.click_tune_offset);
  // A mode without a preset table, or an index past its end, changes nothing and sends nothing.
  if (!table || preset >= table->entries.size()) return;
  const auto p = static_cast<types::FilterPreset>(preset);
  v.filter = p;
  // The edges are looked up here because the command carries only the preset; the edge fields and
  // the transmit filter need the numbers.
  v.filter_low = (*table)[p].low;
  v.filter_high = (*table)[p].high;
  sink.route_radio_command(cmd::SetRxFilterPreset{0, p});
  tx_filter_follow_up(v, sink);
}

// Moves one edge and stops it at the other. With 300..2700, setting Low to 3000 gives 2700..2700,
// and setting High to 100 gives 300..300, so zero width is possible. The result tells whether
// either edge really moved.
bool set_filter_edge(std::int32_t& low, std::int32_t& high, FilterEdge edge, std::int32_t value) noexcept {
  const std::int32_t new_low = edge == FilterEdge::Low ? std::min(value, high) : low;
  const std::int32_t new_high = edge == FilterEdge::High ? std::max(value, low) : high;
  const bool changed = new_low != low || new_high != high;
  low = new_low;
  high = new_high;
  return changed;
}

void apply_rx_filter_edge(ViewState& v, FilterEdge edge, std::int32_t value, CommandSink& sink) {
  // Works on copies so that the early return leaves the view state alone. While a preset is chosen
  // even an unchanged value goes through, which turns the preset into a custom filter; once the
  // preset is cleared, repeats of the same value stop at the return.
  std::int32_t low = v.filter_low, high = v.filter_high;
  // A field still being typed in reports the value it holds again every frame.
  if (!set_filter_edge(low, high, edge, value) && !v.filter) return;
  v.filter_low = low;
  v.filter_high = high;
  v.filter.reset();
  sink.route_radio_command(cmd::SetRxFilterCustom{0, low, high});
  tx_filter_follow_up(v, sink);
}

// Clamps first, then integer division drops to the multiple of 50 below: 672 within the range
// becomes 13 * 50 = 650. `kMin` has to be a multiple of 50, or the result could fall below it.
std::uint32_t snap_cw_pitch(std::int32_t typed) noexcept {
  return static_cast<std::uint32_t>(std::clamp(typed, static_cast<std::int32_t>(cmd::SetCwPitch::kMin),
                                               static_cast<std::int32_t>(cmd::SetCwPitch::kMax)) /
                                    50 * 50);
}

// The rise-time and click-offset controls' ranges, from their commands.
constexpr int kRiseMinMs = static_cast<int>(cmd::SetCwRiseTimeMs::kMin);
constexpr int kRiseMaxMs = static_cast<int>(cmd::SetCwRiseTimeMs::kMax);
constexpr int kClickOffsetMinHz = static_cast<int>(cmd::SetClickTuneOffset::kMin);
constexpr int kClickOffsetMaxHz = static_cast<int>(cmd::SetClickTuneOffset::kMax);

// Clamped while still signed, so a negative entry becomes the minimum and does not wrap to a huge
// unsigned number.
std::uint32_t clamp_rise_time(std::int32_t typed) noexcept {
  return static_cast<std::uint32_t>(std::clamp(typed, kRiseMinMs, kRiseMaxMs));
}

namespace {

// The edge fields take the full int range; what limits an edge is the opposite edge, in
// `set_filter_edge`.
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

bool width_button(const std::string& label, bool selected, bool enabled) {
  const theme::ThemePalette& pal = theme::theme_palette();
  const theme::Color fg = selected ? pal.text : pal.text_dim;
  const theme::Color bg = selected ? pal.button_selected_fill : pal.button_fill;
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(fg.r, fg.g, fg.b, 255));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(bg.r, bg.g, bg.b, 255));
  const bool clicked = button(label, enabled, {40, 22});
  // The count has to match the two colours pushed above, or the style would leak into later items.
  ImGui::PopStyleColor(2);
  return clicked;
}

// Wraps to the next line when the next item would not fit.
void wrap_next(float item_width) {
  const float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  if (x + item_width <= wrap_right()) ImGui::SameLine();
}

// An estimate of the button's width for `wrap_next`, made before it is drawn. The 40 matches the
// width `width_button` asks for.
float button_width(const std::string& label) {
  const float w = ImGui::CalcTextSize(label.c_str(), nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
  return std::max(w, 40.0f);
}

void width_choice(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  const std::span<const std::int32_t> widths = types::widths_for_mode(v.radio_filter_widths, v.mode);
  if (!widths.empty()) {
    text("Filter:");
    hover_text("Widths this radio can select in the current mode.");
    // Subtracted in 64 bits because the edges can be any int: -2000000000..2000000000 is
    // 4000000000 wide, which is capped to the int maximum below. Crossed edges count as width 0.
    const std::int64_t current = std::max<std::int64_t>(std::int64_t{v.filter_high} - v.filter_low, 0);
    const auto nearest = types::nearest_radio_width(
        v.radio_filter_widths, v.mode, static_cast<std::int32_t>(std::min<std::int64_t>(current, kIntMax)));
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const std::int32_t w = widths[i];
      // The index after `##` keeps the ids apart even if two widths have the same label.
      const std::string label =
          types::bandwidth_label(static_cast<std::uint32_t>(std::max(w, 0))) + "##side_width" + std::to_string(i);
      wrap_next(button_width(label));
      // The highlighted button is the width nearest to the current edges, worked out before the
      // loop, so a click shows from the next frame on.
      if (width_button(label, nearest == w, ctx.connected)) apply_rx_filter_width(v, w, ctx.sink);
    }
    weak_label("Set by the radio's IF filter \u2014 Low/High below are snapped to the nearest width it supports.");
    return;
  }
  // Reached only when the radio lists no widths for this mode. A mode without presets either gets
  // no buttons at all.
  const auto table = types::filter_presets_for_mode(v.mode, v.click_tune_offset);
  if (!table) return;
  text("Filter:");
  for (std::uint8_t i = 0; i < table->entries.size(); ++i) {
    const auto p = static_cast<types::FilterPreset>(i);
    const std::string label = std::string((*table)[p].label) + "##side_preset" + std::to_string(i);
    wrap_next(button_width(label));
    // With a custom filter `v.filter` is empty and equals no preset, so no button is highlighted.
    if (width_button(label, v.filter == p, ctx.connected)) apply_rx_filter_preset(v, i, ctx.sink);
  }
}

void edge_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  Row row;
  row.next();
  text("Low:");
  row.next();
  int low = v.filter_low;
  item_width(90);
  if (direct_control(low, ctx.connected,
                     [](int& x) { return drag_int("##side_filter_low", x, 10.0f, kIntMin, kIntMax, "%d Hz"); }))
    apply_rx_filter_edge(v, FilterEdge::Low, low, ctx.sink);
  row.next();
  text("High:");
  row.next();
  // Read after the Low field has been applied, so it includes any change made there in this frame.
  int high = v.filter_high;
  item_width(90);
  if (direct_control(high, ctx.connected,
                     [](int& x) { return drag_int("##side_filter_high", x, 10.0f, kIntMin, kIntMax, "%d Hz"); }))
    apply_rx_filter_edge(v, FilterEdge::High, high, ctx.sink);
}

void cw_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  Row row;
  row.next();
  text("CW Pitch:");
  row.next();
  int pitch = static_cast<int>(v.cw_pitch);
  item_width(80);
  if (direct_control(pitch, ctx.connected, [](int& x) {
        return drag_int("##side_cw_pitch", x, 50.0f, static_cast<int>(cmd::SetCwPitch::kMin),
                        static_cast<int>(cmd::SetCwPitch::kMax), "%d Hz");
      })) {
    // Dragging and typing can both give values between the steps, so the pitch is snapped before
    // it is stored and sent.
    v.cw_pitch = snap_cw_pitch(pitch);
    ctx.sink.route_radio_command(cmd::SetCwPitch{v.cw_pitch});
  }
  row.next();
  row_separator();
  row.next();
  text("Rise Time:");
  hover_text(
      "On-air CW keying envelope rise/fall time. Shorter = crisper at high WPM; longer = softer with less click "
      "bandwidth. Affects the transmitted RF only \u2014 the sidetone you hear has its own fixed envelope.");
  row.next();
  int rise = static_cast<int>(v.cw_rise_time_ms);
  item_width(60);
  if (direct_control(rise, ctx.connected,
                     [](int& x) { return drag_int("##side_rise_time", x, 1.0f, kRiseMinMs, kRiseMaxMs, "%d ms"); })) {
    v.cw_rise_time_ms = clamp_rise_time(rise);
    ctx.sink.route_radio_command(cmd::SetCwRiseTimeMs{v.cw_rise_time_ms});
  }
  row.next();
  row_separator();
  row.next();
  text("Click Offset:");
  row.next();
  int offset = static_cast<int>(v.click_tune_offset);
  item_width(80);
  if (direct_control(offset, ctx.connected, [](int& x) {
        return drag_int("##side_click_offset", x, 10.0f, kClickOffsetMinHz, kClickOffsetMaxHz, "%d Hz");
      })) {
    // Clamped as a signed number before the conversion to unsigned, for the same reason as in
    // `clamp_rise_time`.
    v.click_tune_offset = static_cast<std::uint32_t>(std::clamp(offset, kClickOffsetMinHz, kClickOffsetMaxHz));
    ctx.sink.route_radio_command(cmd::SetClickTuneOffset{v.click_tune_offset});
  }
}

void tx_edge_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  Row row;
  row.next();
  text("TX Low:");
  row.next();
  int low = v.tx_filter_low;
  item_width(90);
  // The order of the two tests matters: `set_filter_edge` writes the view state, so it may run
  // only once `direct_control` has accepted the edit. It also returns false for an unchanged
  // value, which keeps a field that repeats itself from sending again.
  if (direct_control(low, ctx.connected,
                     [](int& x) { return drag_int("##side_tx_low", x, 10.0f, kIntMin, kIntMax, "%d Hz"); }) &&
      set_filter_edge(v.tx_filter_low, v.tx_filter_high, FilterEdge::Low, low))
    ctx.sink.route_radio_command(cmd::SetTxFilter{v.tx_filter_low, v.tx_filter_high});
  row.next();
  text("High:");
  row.next();
  int high = v.tx_filter_high;
  item_width(90);
  // The command carries both edges, so a change to High sends the current Low with it. The receive
  // filter is not touched.
  if (direct_control(high, ctx.connected,
                     [](int& x) { return drag_int("##side_tx_high", x, 10.0f, kIntMin, kIntMax, "%d Hz"); }) &&
      set_filter_edge(v.tx_filter_low, v.tx_filter_high, FilterEdge::High, high))
    ctx.sink.route_radio_command(cmd::SetTxFilter{v.tx_filter_low, v.tx_filter_high});
}

}  // namespace

void draw_filter_tab(SettingsPanelContext& ctx) {
  width_choice(ctx);
  edge_row(ctx);
  // The mode is read after the width buttons and edge fields have been handled, so the CW row
  // follows the mode as they left it.
  if (types::is_cw(ctx.view.mode)) cw_row(ctx);
  separator();
  tx_edge_row(ctx);
}

}  // namespace tamrix::ui::side_panel
