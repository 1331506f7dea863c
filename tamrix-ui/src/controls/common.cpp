/*
 * Measures and draws the control bar's buttons and row labels, and tunes the active VFO. Button
 * sizing and drawing share one measurement, so a caller can lay out a row with bar_button_size
 * before drawing any of it. Fonts and colours are pushed and popped within each call.
 */
#include "common.hpp"

#include <algorithm>

#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls::detail {

namespace {

// Cuts an ImGui label at its id part: "RX###txrx" gives "RX", and a label without "##" comes back
// whole.
std::string_view shown_part(std::string_view label) { return label.substr(0, label.find("##")); }

}  // namespace

ImVec2 bar_button_size(std::string_view label, const Layout& layout, float text_size, ImVec2 min_size) {
  // CalcTextSize measures in the current font, so the button's font must be pushed first.
  FontScope font(layout, FontFamily::Proportional, text_size);
  const std::string_view shown = shown_part(label);
  const ImVec2 text = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return {std::max(min_size.x, text.x + 2 * pad.x), std::max(min_size.y, text.y + 2 * pad.y)};
}

bool bar_button(std::string_view label, const Layout& layout, float text_size, ImVec2 min_size, bool enabled,
                const Color* fill) {
  const ImVec2 size = bar_button_size(label, layout, text_size, min_size);
  FontScope font(layout, FontFamily::Proportional, text_size);
  int colours = 0;
  if (fill != nullptr) {
    const ImVec4 f = to_vec4(*fill);
    ImGui::PushStyleColor(ImGuiCol_Button, f);
    // Hovered and pressed get the same fill, so a lit toggle keeps its colour under the mouse.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, f);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, f);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(theme::theme_palette().text));
    colours = 4;
  }
  const bool clicked = button(label, enabled, size);
  // The count must match the pushes above: 4 with a fill, 0 without one.
  ImGui::PopStyleColor(colours);
  return clicked;
}

bool row_selectable(std::string_view label, bool selected, bool enabled) {
  const std::string_view shown = shown_part(label);
  const ImVec2 text = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  return selectable(label, selected, enabled, text);
}

// The view takes the frequency even when nothing is sent, so tuning also works on screen without a
// radio.
void tune_active_vfo(ViewState& view, std::uint64_t hz, CommandSink& sink, bool send) {
  if (view.vfo_b_active) {
    view.vfo_b_frequency = hz;
    if (send && link_carries(hz)) sink.route_radio_command(cmd::SetVfoBFrequency{hz});
  } else {
    view.frequency = hz;
    if (send && link_carries(hz)) sink.route_radio_command(cmd::SetRxFrequency{0, hz});
  }
}

}  // namespace tamrix::ui::controls::detail
