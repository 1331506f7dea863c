/*
 * Shows the active VFO's frequency as a large readout that turns into a text field when clicked,
 * with the other VFO on a smaller line below. The flag freq_edit_active in the view picks the
 * readout or the field once per frame, so a click shows the field from the next frame on. Wheel
 * steps and entered text both end in tune_active_vfo, which stores the frequency and may send it.
 */
#include <string>

#include "common.hpp"
#include "tamrix/base/check.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/viewmodel/display_text.hpp"

namespace tamrix::ui::controls {

using namespace detail;

namespace {

constexpr float kReadoutSize = 28.0f;
constexpr float kEntrySize = 20.0f;
constexpr float kOtherVfoSize = 14.0f;
constexpr float kEntryWidth = 160.0f;

std::uint64_t tune_step_hz(const ViewState& v) {
  // The index lives in the view, so its range is checked before the table is read.
  TAMRIX_CHECK(v.tune_step_idx < std::size(viewmodel::kTuneStepHz), "tuning step index outside the step table");
  return viewmodel::kTuneStepHz[v.tune_step_idx];
}

void readout(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled, const ThemePalette& pal) {
  const std::uint64_t active = v.vfo_b_active ? v.vfo_b_frequency : v.frequency;
  const std::string text = viewmodel::format_frequency(active);
  bool clicked = false;
  bool hovered = false;
  {
    FontScope font(layout, FontFamily::Monospace, kReadoutSize);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.freq_text));
    clicked = clickable_text(text);
    // Asks about the last item drawn, so it must stay right after the clickable text.
    hovered = ImGui::IsItemHovered();
    ImGui::PopStyleColor();
  }
  if (clicked) {
    v.freq_edit_active = true;
    v.freq_edit_text = text;
    // The field opens with the shown frequency as its text, with or without a connection; only the
    // wheel needs one.
    return;
  }
  // One step per frame whatever the delta: the wheel tunes by the selected step only.
  const float wheel = ImGui::GetIO().MouseWheel;
  if (hovered && enabled && wheel != 0.0f)
    tune_active_vfo(v, wheel_tune(active, tune_step_hz(v), wheel > 0.0f), sink, true);
}

void entry(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled, const ThemePalette& pal) {
  bool entered = false;
  bool active = false;
  bool deactivated = false;
  {
    FontScope font(layout, FontFamily::Monospace, kEntrySize);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.freq_text));
    ImGui::SetNextItemWidth(kEntryWidth);
    // With EnterReturnsTrue the call reports Enter alone, not each typed character.
    entered = input_text("##freq_entry", v.freq_edit_text,
                         ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    active = ImGui::IsItemActive();
    deactivated = ImGui::IsItemDeactivated();
    ImGui::PopStyleColor();
  }
  // Enter is handled before deactivation because it also takes the focus from the field; the other
  // order would close the field on a refused text.
  if (entered) {
    // A refused text keeps the field open with the reason, so that it can be mended.
    const auto hz = viewmodel::parse_frequency_entry(v.freq_edit_text);
    if (!hz) {
      v.freq_edit_error = "not a frequency";
    } else if (!link_carries(*hz)) {
      v.freq_edit_error = "above 4.29 GHz";
    } else {
      v.freq_edit_active = false;
      v.freq_edit_error.clear();
      // Without a connection the view still takes the frequency, but nothing is sent.
      tune_active_vfo(v, *hz, sink, enabled);
    }
  } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) || deactivated) {
    // Escape or a click elsewhere drops the text. Each way of closing clears the error, so the
    // next edit starts without an old one.
    v.freq_edit_active = false;
    v.freq_edit_error.clear();
  } else if (!active) {
    // Gives the focus to the item just drawn, the field: in its first frame, and again after Enter
    // with a refused text.
    ImGui::SetKeyboardFocusHere(-1);
  }
}

}  // namespace

// Moves to the next multiple of the step, not by a full step. With step 1000, 14074300 goes up to
// 14075000 and down to 14074000. A step of 0 changes nothing, and below one step down gives 0.
std::uint64_t wheel_tune(std::uint64_t f, std::uint64_t step, bool up) noexcept {
  if (step == 0) return f;
  if (up) {
    const std::uint64_t next = saturating_add(f, step);
    return next - next % step;
  }
  // Taking 1 off first makes a frequency already on a multiple move: 14074000 gives 14073999, less
  // 999, so 14073000.
  if (f >= step && f > 0) return (f - 1) - (f - 1) % step;
  return 0;
}

void frequency_entry(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  const ThemePalette& pal = theme::theme_palette();
  if (v.freq_edit_active) {
    entry(v, layout, sink, enabled, pal);
  } else {
    readout(v, layout, sink, enabled, pal);
  }
  FontScope font(layout, FontFamily::Monospace, kOtherVfoSize);
  // A refusal takes the other VFO's line while the field is open: the row keeps its height.
  if (v.freq_edit_active && !v.freq_edit_error.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.light_red_text));
    text(v.freq_edit_error);
    ImGui::PopStyleColor();
    return;
  }
  const std::string other = v.vfo_b_active ? "A: " + viewmodel::format_frequency(v.frequency)
                                           : "B: " + viewmodel::format_frequency(v.vfo_b_frequency);
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.other_vfo_text));
  text(other);
  ImGui::PopStyleColor();
}

}  // namespace tamrix::ui::controls
