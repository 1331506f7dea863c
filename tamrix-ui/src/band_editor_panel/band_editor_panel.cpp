/*
 * Draws the band table as an editable grid and changes the caller's BandTable in place, with no
 * working copy and no cancel. The window function sets size and placement, then hands the table to
 * the body, which draws a row per band and gathers a changed flag that is passed back up.
 * Frequency cells write to the table while a drag is still running, but raise the flag only when
 * the edit ends, so the table can differ from its last reported state for some frames.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "../settings_window/common.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/ui/band_editor_panel.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::band_editor {

using types::BandDef;
using types::BandTable;
using types::Mode;

namespace {

constexpr float kDefaultWidth = 700.0f;

constexpr std::array<Mode, 11> kOfferedModes{Mode::LSB, Mode::USB, Mode::AM,   Mode::FM,   Mode::CWU, Mode::CWL,
                                             Mode::DSB, Mode::SAM, Mode::DIGL, Mode::DIGU, Mode::WFM};

// One frequency cell; true when the edit was committed (a drag ended or the field lost focus).
bool frequency_cell(std::string_view id, std::uint64_t& hz) {
  // The cell is rebuilt from whole hertz each frame; a drag step is rounded back to hertz before
  // the next frame reads it.
  double mhz = static_cast<double>(hz) / 1e6;
  const double min = 0.0, max = 6000.0;
  ImGui::SetNextItemWidth(110.0f);
  const bool changed = ImGui::DragScalar(std::string(id).c_str(), ImGuiDataType_Double, &mhz, 0.001f, &min, &max,
                                         "%.6f MHz", ImGuiSliderFlags_AlwaysClamp);
  report_drawn_item(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // Written only on a change, so drawing alone never caps or rounds a stored value.
  if (changed) hz = hz_from_mhz(mhz);
  return ImGui::IsItemDeactivatedAfterEdit();
}

}  // namespace

std::uint64_t hz_from_mhz(double mhz) {
  // The negated test also catches NaN, which would pass a plain `mhz <= 0.0` check and reach
  // llround.
  if (!(mhz > 0.0)) return 0;
  // Rounds rather than truncates, since a product such as 7.074 * 1e6 may land just below 7074000
  // and lose a hertz. The cap gives at most 6,000,000,000 Hz, which needs the 64-bit type.
  return static_cast<std::uint64_t>(std::llround(std::min(mhz, 6000.0) * 1e6));
}

std::string next_custom_id(const BandTable& table) {
  // Starts past the row count and climbs over ids in use: with three bands, one of them
  // "custom-4", the result is "custom-5".
  for (std::size_t n = table.bands.size() + 1;; ++n) {
    std::string id = fmt::format("custom-{}", n);
    if (!BandTable::find_by_id(table.bands, id)) return id;
  }
}

bool band_editor_body(BandTable& table, const FontSet* fonts) {
  bool changed = false;
  // Row moves and removals are only noted here and applied after the grid, because the loop holds
  // references into the vector and a fixed row count.
  std::optional<std::pair<std::size_t, bool>> move;  // row, up
  std::optional<std::size_t> remove;
  settings_window::detail::note(fonts,
                         "Enable/disable bands, rename them, edit their edges, and add your own. Frequencies are in "
                         "MHz. Disabled bands keep their memory but don't show as buttons.",
                         true);
  ImGui::Separator();
  // The negative height leaves room below the scrolling area for the separator and the add button,
  // which therefore stay in view.
  ImGui::BeginChild("##band_editor_scroll", {0.0f, -ImGui::GetFrameHeightWithSpacing() - 8.0f}, false);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {4.0f, 2.0f});
  if (ImGui::BeginTable("##band_grid", 7, ImGuiTableFlags_SizingFixedFit)) {
    for (const char* h : {"On", "Name", "Low (MHz)", "High (MHz)", "Default (MHz)", "Mode", ""}) {
      ImGui::TableNextColumn();
      text(h);
    }
    const std::size_t n = table.bands.size();
    for (std::size_t i = 0; i < n; ++i) {
      BandDef& b = table.bands[i];
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextColumn();
      changed |= checkbox(fmt::format("##band_on{}", i), b.enabled);
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(70.0f);
      input_text(fmt::format("##band_name{}", i), b.name);
      // True whenever the field loses focus, even if the name is unaltered.
      changed |= ImGui::IsItemDeactivated();
      ImGui::TableNextColumn();
      changed |= frequency_cell(fmt::format("##band_low{}", i), b.freq_low);
      ImGui::TableNextColumn();
      changed |= frequency_cell(fmt::format("##band_high{}", i), b.freq_high);
      ImGui::TableNextColumn();
      changed |= frequency_cell(fmt::format("##band_default{}", i), b.default_freq);
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(64.0f);
      if (begin_combo(fmt::format("##band_mode{}", i), types::name(b.default_mode))) {
        for (Mode m : kOfferedModes)
          if (selectable(types::name(m), m == b.default_mode) && m != b.default_mode) b.default_mode = m, changed = true;
        end_combo();
      }
      ImGui::TableNextColumn();
      if (button(fmt::format("↑##up{}", i), i > 0)) move = {i, true};
      ImGui::SameLine();
      if (button(fmt::format("↓##down{}", i), i + 1 < n)) move = {i, false};
      ImGui::SameLine();
      if (button(fmt::format("🗑##remove{}", i))) remove = i;
      hover_text("Remove band");
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  if (move) {
    const auto [row, up] = *move;
    if (up && row > 0) std::swap(table.bands[row], table.bands[row - 1]), changed = true;
    if (!up && row + 1 < table.bands.size()) std::swap(table.bands[row], table.bands[row + 1]), changed = true;
  }
  if (remove && *remove < table.bands.size()) {
    // Copied, because erase_if shifts elements while the predicate is still comparing. Every band
    // sharing this id goes, so ids must be unique.
    const std::string id = table.bands[*remove].id;
    std::erase_if(table.bands, [&](const BandDef& b) { return b.id == id; });
    changed = true;
  }
  ImGui::EndChild();
  ImGui::Separator();
  if (button("➕ Add band")) {
    BandDef b;
    b.id = next_custom_id(table);
    b.name = "New band";
    b.default_mode = Mode::USB;
    b.enabled = true;
    table.bands.push_back(std::move(b));
    changed = true;
  }
  return changed;
}

bool band_editor_window(bool& open, ImVec2 screen, BandTable& table, const FontSet* fonts) {
  // An 800 by 600 screen gives limits of 776 by 576, so the first size is 700 by 480.
  const float max_w = std::max(screen.x - 24.0f, 280.0f);
  const float max_h = std::max(screen.y - 24.0f, 240.0f);
  // Wide enough for the whole grid: at 600 points its remove column was off the right edge.
  ImGui::SetNextWindowSize({std::min(max_w, kDefaultWidth), std::min(max_h, 480.0f)}, ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints({0.0f, 0.0f}, {max_w, max_h});
  std::string scratch;
  const std::string title(display_text(kBandEditorTitle, scratch));
  keep_next_window_on_screen(title.c_str(), screen, {max_w, max_h});
  bool changed = false;
  // Opaque: the built-in look lets the controls behind show through the text.
  ImGui::SetNextWindowBgAlpha(1.0f);
  if (ImGui::Begin(title.c_str(), &open)) changed = band_editor_body(table, fonts);
  // Needed even when Begin returns false for a collapsed window.
  ImGui::End();
  return changed;
}

}  // namespace tamrix::ui::band_editor
