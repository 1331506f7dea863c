/*
 * Draws the control bar afresh each frame: control_bar picks a layout from the free width, then
 * draws its rows from top to bottom, the VFO row among them. The clicks handled here change the
 * view state at once and route a command to the sink, so the next frame shows the new state
 * without waiting for an answer. The settings tab bar stands apart and changes only the caller's
 * tab index.
 */
#include <fmt/format.h>

#include <array>
#include <string>

#include "common.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls {

using namespace detail;

namespace {

constexpr float kRitFieldWidth = 80.0f;

// The offset stays in kHz for the tooltip and is multiplied by 1000 where the frequency is set.
struct SplitOffset {
  const char* label;
  std::uint64_t khz;
};
constexpr SplitOffset kSplitOffsets[] = {{"+1", 1}, {"+2", 2}, {"+5", 5}};

// The view takes the new frequency in either case; the command goes out only if link_carries
// accepts the value.
void set_vfo_b(ViewState& view, std::uint64_t hz, CommandSink& sink) {
  view.vfo_b_frequency = hz;
  if (link_carries(hz)) sink.route_radio_command(cmd::SetVfoBFrequency{hz});
}

// One incremental-tuning switch with its offset field; `Command` is SetRit or SetXit.
template <class Command>
void offset_control(Row& row, std::string_view label, std::string_view field_id, const Color& fill, bool& on,
                    std::int32_t& offset, const Layout& layout, CommandSink& sink, bool enabled) {
  row.next();
  row_separator();
  row.next();
  if (bar_button(label, layout, 12, {35, 26}, enabled, on ? &fill : nullptr)) {
    // Toggled before the command is built, so the command carries the new state together with the
    // offset kept so far.
    on = !on;
    sink.route_radio_command(Command{on, offset});
  }
  row.next();
  // drag_int edits an int, so the offset goes through a local and is written back only when a
  // change is reported.
  int value = offset;
  ImGui::SetNextItemWidth(kRitFieldWidth);
  // The field can be edited only while its switch is on, and the range is the same on both sides
  // of zero.
  if (drag_int(field_id, value, 10.0f, -Command::kMaxOffsetHz, Command::kMaxOffsetHz, "%d Hz", enabled && on)) {
    offset = value;
    sink.route_radio_command(Command{on, offset});
  }
}

}  // namespace

// A group whose support flag is false is left out altogether, while `enabled` is handed on to the
// controls that are drawn.
void vfo_bar(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  const ThemePalette& pal = theme::theme_palette();
  Row row;
  if (v.vfo_select_supported) {
    row.next();
    // ImGui takes the ID from the ### part alone, so the button stays the same item when its label
    // changes between A and B.
    if (bar_button(v.vfo_b_active ? "VFO B###vfo_ab" : "VFO A###vfo_ab", layout, 14, {55, 26}, enabled)) {
      v.vfo_b_active = !v.vfo_b_active;
      sink.route_radio_command(cmd::SetActiveVfo{v.vfo_b_active ? types::Vfo::B : types::Vfo::A});
    }
    row.next();
    if (bar_button("A=B", layout, 14, {40, 26}, enabled)) sink.route_radio_command(viewmodel::vfo_equalize(v));
    row.next();
    if (bar_button("A↔B", layout, 14, {45, 26}, enabled)) sink.route_radio_command(viewmodel::vfo_swap(v));
  }
  if (v.split_supported) {
    row.next();
    if (bar_button("SPLIT", layout, 14, {55, 26}, enabled, v.split ? &pal.split_fill : nullptr))
      sink.route_radio_command(viewmodel::toggle_split(v));
    if (v.split) {
      // With the view's frequency at 14,195,000 Hz, the "+5" button puts VFO B at 14,200,000 Hz.
      for (const SplitOffset& o : kSplitOffsets) {
        row.next();
        if (bar_button(o.label, layout, 12, {30, 26}, enabled))
          set_vfo_b(v, saturating_add(v.frequency, o.khz * 1000), sink);
        hover_text(fmt::format("TX = RX + {} kHz (split up)", o.khz));
      }
      row.next();
      if (bar_button("=", layout, 12, {26, 26}, enabled)) set_vfo_b(v, v.frequency, sink);
      hover_text("TX = RX (zero split)");
    }
  }
  if (v.dual_watch_supported) {
    row.next();
    if (bar_button("DW", layout, 14, {40, 26}, enabled, v.dual_watch ? &pal.ok_green : nullptr)) {
      v.dual_watch = !v.dual_watch;
      sink.route_radio_command(cmd::SetDualWatch{v.dual_watch});
    }
    hover_text(
        "Dual Watch — hear VFO A in the left ear and VFO B in the right. Both VFOs must be within the same "
        "receiver passband.");
  }
  if (v.vfo_select_supported) {
    row.next();
    // The click result is not used: IsItemActive below asks about the item drawn last, so no other
    // item may come between the two.
    bar_button("REV", layout, 14, {45, 26}, enabled, v.reverse ? &pal.rev_fill : nullptr);
    // Momentary: on while the pointer holds it down, off once released.
    const bool held = ImGui::IsItemActive();
    // Sends one command on the press and one on the release, not one per frame while the button is
    // held.
    if (held != v.reverse) {
      v.reverse = held;
      sink.route_radio_command(cmd::VfoReverse{held});
    }
  }
  if (v.rit_supported)
    offset_control<cmd::SetRit>(row, "RIT", "##rit_offset", pal.vfo_b_marker, v.rit_enabled, v.rit_offset_hz, layout,
                                sink, enabled);
  if (v.xit_supported)
    offset_control<cmd::SetXit>(row, "XIT", "##xit_offset", pal.xit_fill, v.xit_enabled, v.xit_offset_hz, layout, sink,
                                enabled);
}

void settings_tab_bar(std::uint8_t& tab, bool cw_mode, const Layout&) {
  static constexpr std::array<std::string_view, 7> kTabs{"DSP-RX",  "Filter", "TX-Audio", "Monitor/Rec",
                                                         "Display", "Keyer",  "CW Macros"};
  const std::size_t count = cw_mode ? 7 : 5;
  // The last two tabs exist only in CW mode. On leaving it, a tab of 5 or 6 goes back to the first
  // one.
  if (tab >= count) tab = 0;
  Row row;
  for (std::size_t i = 0; i < count; ++i) {
    row.next();
    if (row_selectable(kTabs[i], tab == i)) tab = static_cast<std::uint8_t>(i);
  }
}

bool is_narrow(float available_width) noexcept { return available_width < kNarrowBelowWidth; }

Layout layout_for(const FontSet& fonts, bool narrow) noexcept {
  if (narrow) return Layout{fonts, kNarrowSliderWidth, kNarrowComboWidth};
  return Layout{fonts};
}

void control_bar(ViewState& v, const FontSet& fonts, CommandSink& sink, bool enabled) {
  const bool narrow = is_narrow(ImGui::GetContentRegionAvail().x);
  const Layout layout = layout_for(fonts, narrow);
  if (narrow) frequency_entry(v, layout, sink, enabled);
  mode_row(v, layout, sink, enabled, narrow);
  ImGui::Dummy({0, 2});
  vfo_bar(v, layout, sink, enabled);
  ImGui::Dummy({0, 4});
  // The level row follows ptt: transmit levels while it is set, receive levels otherwise. The
  // attenuator and step row is drawn here only for a narrow window that is receiving.
  if (v.ptt) {
    tx_level_row(v, layout, sink, enabled);
  } else {
    rx_level_row(v, layout, sink, enabled, narrow);
    if (narrow) attenuator_and_step_row(v, layout, sink, enabled);
  }
  ImGui::Dummy({0, 4});
  const std::vector<std::size_t> bands = enabled_band_positions(v);
  band_row(v, layout, sink, enabled, bands);
}

}  // namespace tamrix::ui::controls
