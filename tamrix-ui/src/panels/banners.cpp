/*
 * Formats and draws the error, notice and SWR messages of the panels, and wraps the S meter in a
 * group of fixed minimum width. The line functions only build strings; the drawing functions show
 * them with their buttons. A click sets the caller's request flag to true and nothing here sets it
 * back, so the caller clears it once it has acted.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "tamrix/ui/panels/panels.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::panels {

namespace {

constexpr theme::Color kLoadErrorText{220, 80, 80};
constexpr theme::Color kStatusErrorText{255, 0, 0};
constexpr theme::Color kWhite{255, 255, 255};

// Items of a row that continues on the next line when the next one does not fit.
class FlowRow {
 public:
  // The cursor is first put behind the previous item, because only there does the remaining width
  // show whether the next one fits. With 90 left, an item of 120 starts a new line; an exact fit
  // stays. The first item has no predecessor to follow.
  void next(float width) {
    if (!first_) {
      ImGui::SameLine();
      if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
    }
    first_ = false;
  }
  // The width given to `next` is that of the unwrapped text. A text wider than a whole line gets
  // its own line and then wraps at the window's edge, which is what the wrap position 0 means.
  void label(theme::Color c, std::string_view s) {
    next(ImGui::CalcTextSize(s.data(), s.data() + s.size()).x);
    ImGui::PushTextWrapPos(0.0f);
    meters::add_text_label(c, s);
    ImGui::PopTextWrapPos();
  }
  void text(std::string_view s) {
    next(ImGui::CalcTextSize(s.data(), s.data() + s.size()).x);
    ImGui::PushTextWrapPos(0.0f);
    ui::text(s);
    ImGui::PopTextWrapPos();
  }
  bool button(std::string_view s) {
    // A button is wider than its text by the frame padding on both sides: 60 of text with a
    // padding of 4 needs 68.
    next(ImGui::CalcTextSize(s.data(), s.data() + s.size()).x + 2 * ImGui::GetStyle().FramePadding.x);
    return ui::button(s);
  }

 private:
  bool first_ = true;
};

}  // namespace

std::string settings_load_error_line(std::string_view path, std::string_view error) {
  return fmt::format("Settings file at {} couldn't be loaded: {}.", path, error);
}

std::string backed_up_line(std::string_view backup_path) { return fmt::format("Backed up to {}.", backup_path); }

std::string swr_trip_line(double swr, double threshold) {
  return fmt::format("\u26a0  TX cut: SWR {:.1f} > {:.1f}", swr, threshold);
}

std::string status_banner_line(std::string_view text) { return fmt::format("Error: {}", text); }

void settings_load_error_panel(std::string_view path, std::string_view error,
                               const std::optional<std::string>& backup_path, bool& wipe_request,
                               bool& dismiss_request) {
  FlowRow row;
  row.label(kLoadErrorText, settings_load_error_line(path, error));
  // A missing path and an empty one both mean that no backup was made.
  if (!backup_path || backup_path->empty()) {
    row.label(kLoadErrorText, kBackupFailedLine);
  } else {
    row.text(backed_up_line(*backup_path));
  }
  row.text("Defaults are active.");
  if (row.button("Wipe all settings")) wipe_request = true;
  if (row.button("Dismiss")) dismiss_request = true;
}

void swr_trip_banner(double swr, double threshold, bool& reset_request) {
  meters::add_text_label(kWhite, swr_trip_line(swr, threshold));
  ImGui::SameLine();
  if (button("Reset")) reset_request = true;
}

namespace {

// Wrapped so that the button after it still fits the line: an error from a radio (a serial
// open failure with its cause) is often wider than the window.
void wrap_before_button(std::string_view button_label) {
  // The space to keep free is the button's text, its padding on both sides and the gap before it:
  // 48 + 2 * 4 + 8 = 64.
  const float button_w = ImGui::CalcTextSize(button_label.data(), button_label.data() + button_label.size()).x +
                         2 * ImGui::GetStyle().FramePadding.x + ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetWindowContentRegionMax().x;
  // In a narrow window the text keeps at least 80 points of width instead of wrapping at almost
  // every letter, even if the button then passes the edge. The caller must pop this wrap position
  // after its text.
  ImGui::PushTextWrapPos(std::max(right - button_w, ImGui::GetCursorPosX() + 80.0f));
}

}  // namespace

void status_banner(std::string_view text, bool& dismiss_request) {
  // The label must be the same as that of the button below, or the reserved width is wrong.
  wrap_before_button("Dismiss");
  meters::add_text_label(kStatusErrorText, status_banner_line(text));
  ImGui::PopTextWrapPos();
  ImGui::SameLine();
  if (button("Dismiss")) dismiss_request = true;
}

void status_notice(std::string_view text, bool& dismiss_request) {
  wrap_before_button("Dismiss");
  ui::text(text);
  ImGui::PopTextWrapPos();
  ImGui::SameLine();
  if (button("Dismiss")) dismiss_request = true;
}

bool s_meter_panel(meters::MeterState& state, const FontSet& fonts, const meters::TxMeterReadings& tx,
                   const meters::DspLoads& loads, bool transmitting, double rx_level_dbm, double rx_extra) {
  ImGui::BeginGroup();
  // An item without height that holds the group at the panel's width even when the meter draws
  // narrower.
  ImGui::Dummy({kSMeterPanelWidth, 0});
  const bool repaint = meters::draw_s_meter(state, fonts, tx, loads, transmitting, rx_level_dbm, rx_extra);
  ImGui::EndGroup();
  return repaint;
}

}  // namespace tamrix::ui::panels
