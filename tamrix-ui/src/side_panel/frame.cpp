/*
 * Draws the settings side panel and supplies layout helpers and value controls that its tabs
 * share. draw_settings_panel picks a tab from the view state; a tab with two columns passes a
 * callback to column_pair, which sets the columns side by side or stacks them on a narrow screen.
 * While a column is drawn beside another, its right edge sits in one file-wide variable that
 * separator and wrap_right read, so the edge has to be set before the column's contents and
 * cleared after them.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::ui::side_panel {

namespace detail {

namespace {
// Screen x of the right edge of the column being drawn; 0 means no column, so lines and fields use
// the window's edge.
float g_column_right = 0.0f;
}

void separator() {
  // The style's own item spacing comes off the 6 points: with a spacing of 4, space gets 2.
  space(6.0f - ImGui::GetStyle().ItemSpacing.y);
  if (g_column_right > 0.0f) {
    // Inside a column the line ends at the column's edge.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, {g_column_right, p.y}, ImGui::GetColorU32(ImGuiCol_Separator));
    // A draw-list line takes no room in the layout; the dummy item moves the cursor past it.
    ImGui::Dummy({g_column_right - p.x, 1.0f});
  } else {
    ImGui::Separator();
  }
  space(6.0f - ImGui::GetStyle().ItemSpacing.y);
}

void strong_label(const SettingsPanelContext& ctx, std::string_view s) {
  // With no bold font the label is drawn in the current one; push and pop test the same pointer so
  // the font stack stays balanced.
  ImFont* bold = ctx.fonts != nullptr ? ctx.fonts->get(FontFamily::Bold, ImGui::GetFontSize()) : nullptr;
  if (bold != nullptr) ImGui::PushFont(bold);
  text(s);
  if (bold != nullptr) ImGui::PopFont();
}

// Gives a child window the height of its contents, which is known only once they are drawn: a
// frame uses the height measured in the frame before, and the first one takes the space left in
// the window.
void child_area(std::string_view id, const std::function<void()>& contents) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID((std::string(id) + "##height").c_str());
  const float height = storage->GetFloat(key, std::max(ImGui::GetContentRegionAvail().y, 1.0f));
  float measured = height;
  // A size of 0 would fill the window: at least one pixel.
  if (ImGui::BeginChild(std::string(id).c_str(), {0.0f, std::max(height, 1.0f)}, false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    contents();
    // The cursor rests one item spacing below the last item: ending at 204 with a spacing of 4
    // stores 200.
    measured = std::max(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y, 1.0f);
  }
  // EndChild is due whatever BeginChild returned. When the contents were skipped, the old height
  // is stored again.
  ImGui::EndChild();
  storage->SetFloat(key, measured);
}

void weak_label(std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  text(s);
  ImGui::PopStyleColor();
}

bool inside_disabled_scope() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

float wrap_right() {
  if (g_column_right > 0.0f) return g_column_right;
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

void set_column_right(float x) { g_column_right = x; }

void item_width(float points) { ImGui::SetNextItemWidth(points); }

bool drag_float(std::string_view label, float& value, float speed, float min, float max, const char* format) {
  const bool changed =
      ImGui::DragFloat(std::string(label).c_str(), &value, speed, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  report_drawn_item(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return changed;
}

bool drag_double(std::string_view label, double& value, float speed, double min, double max, const char* format) {
  const bool changed = ImGui::DragScalar(std::string(label).c_str(), ImGuiDataType_Double, &value, speed, &min, &max,
                                         format, ImGuiSliderFlags_AlwaysClamp);
  report_drawn_item(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return changed;
}

bool slider_float_log(std::string_view label, float& value, float min, float max, const char* format) {
  const bool changed = ImGui::SliderFloat(std::string(label).c_str(), &value, min, max, format,
                                          ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_Logarithmic);
  report_drawn_item(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return changed;
}

bool slider_float_step(std::string_view label, float& value, float min, float max, float step, const char* format) {
  const bool changed = slider_float(label, value, min, max, format);
  // Snaps to steps counted from min: with min 0 and step 0.4, 0.7 is 1.75 steps, rounded to 2, so
  // 0.8. With max 1.1, a value of 1.1 rounds to 3 steps or 1.2, which the clamp brings back to
  // 1.1.
  if (changed && step > 0.0f) value = std::clamp(min + std::round((value - min) / step) * step, min, max);
  return changed;
}

void column_pair(float min_screen, float width, float gap, const std::function<void(int)>& column) {
  // Stacked, both calls still run in the same order, but no column edge is set.
  if (ImGui::GetIO().DisplaySize.x < min_screen) {
    column(0);
    separator();
    column(1);
    return;
  }
  ImGui::BeginGroup();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  for (int i = 0; i < 2; ++i) {
    // Each column starts at its own fixed place, whatever the other one holds.
    const float x = start.x + static_cast<float>(i) * (width + gap);
    if (i == 1) {
      ImGui::SameLine();
      ImGui::SetCursorScreenPos({x, start.y});
    }
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width * 0.45f);
    set_column_right(x + width);
    // The wrap position is relative to the window, while the stored column edge is in screen
    // coordinates.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    column(i);
    ImGui::PopTextWrapPos();
    set_column_right(0.0f);
    ImGui::Dummy({width, 0.0f});
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  }
  ImGui::EndGroup();
}

}  // namespace detail

using namespace detail;

bool two_columns(float screen_width) noexcept { return screen_width >= kTwoColumnMinWidth; }

bool shows_rf_gain_row(const ViewState& v) noexcept { return v.rf_gain_supported; }

bool shows_squelch_row(const ViewState& v) noexcept {
  const auto m = static_cast<std::uint8_t>(v.mode);
  // Relies on the order of the enum: modes declared from DIGL to TUNE count as data modes here.
  const bool data_mode = m >= static_cast<std::uint8_t>(types::Mode::DIGL) && m <= static_cast<std::uint8_t>(types::Mode::TUNE);
  return v.squelch_supported && (v.squelch_in_data_modes || !data_mode);
}

namespace {

template <typename Column>
void two_column_block(SettingsPanelContext& ctx, Column column) {
  column_pair(kTwoColumnMinWidth, kColumnWidth, kColumnGap, [&](int i) { column(ctx, i); });
}

}  // namespace

void draw_dsp_rx_tab(SettingsPanelContext& ctx) {
  if (shows_rf_gain_row(ctx.view)) {
    draw_rf_gain_row(ctx);
    separator();
  }
  if (shows_squelch_row(ctx.view)) {
    draw_squelch_row(ctx);
    separator();
  }
  two_column_block(ctx, draw_dsp_rx_column);
}

void draw_settings_panel(SettingsPanelContext& ctx) {
  switch (static_cast<SidePanelTab>(ctx.view.settings_tab)) {
    case SidePanelTab::DspRx:
      draw_dsp_rx_tab(ctx);
      break;
    case SidePanelTab::Filter:
      draw_filter_tab(ctx);
      break;
    case SidePanelTab::TxAudio:
      draw_tx_audio_tab(ctx);
      two_column_block(ctx, draw_tx_audio_column);
      break;
    case SidePanelTab::MonitorRec:
      draw_monitor_rec_tab(ctx);
      break;
    case SidePanelTab::Display:
      draw_display_tab(ctx);
      break;
    case SidePanelTab::Keyer:
      draw_keyer_tab(ctx);
      break;
    case SidePanelTab::CwMacros:
      draw_cw_macros_tab(ctx);
      break;
    // A stored value outside the listed tabs leaves the panel empty.
    default:
      break;
  }
}

}  // namespace tamrix::ui::side_panel
