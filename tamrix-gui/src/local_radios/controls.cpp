// The grid rows and field controls shared by the entry bodies.
#include <imgui.h>

#include <algorithm>

#include "rows.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui::local_radios {

namespace {

// Scales 8-bit channels to the 0 to 1 range ImGui expects, so 255 becomes 1.0.
ImVec4 vec4(ui::theme::Color c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

std::string c_text(std::string_view s) { return std::string(s); }

}  // namespace

// On false no table was begun, and the caller must then skip both its rows and EndTable.
bool begin_grid() {
  if (!ImGui::BeginTable("##grid", 2, ImGuiTableFlags_SizingFixedFit)) return false;
  ImGui::TableSetupColumn("##label", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("##control", ImGuiTableColumnFlags_WidthStretch);
  return true;
}

void row(std::string_view label) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ui::text(label);
  ImGui::TableSetColumnIndex(1);
  // Applies to the next widget only, so the row's control must be drawn first after this call. A
  // 500-pixel column gives 320, a 200-pixel one gives 200.
  ImGui::SetNextItemWidth(std::min(kControlWidth, ImGui::GetContentRegionAvail().x));
}

void row_problem(const std::optional<std::string>& message) {
  if (!message) return;
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(ui::theme::theme_palette().light_red_text));
  // Zero wraps at the edge of the available space rather than at a fixed position.
  ImGui::PushTextWrapPos(0.0f);
  ui::text(*message);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

bool text_field(std::string_view id, std::optional<std::string>& field, const char* hint, BlankText blank) {
  std::string text = field.value_or(std::string());
  if (!ui::input_text(id, text, 0, hint)) return false;
  // With Absent, text of nothing but spaces clears the field; with Kept it is stored as typed.
  if (blank == BlankText::Absent && is_blank(std::string_view(text)))
    field.reset();
  else
    field = std::move(text);
  return true;
}

bool password_field(std::string_view id, std::optional<Secret>& field) {
  std::string text = field ? field->expose() : std::string();
  const bool changed = ui::input_text(id, text, ImGuiInputTextFlags_Password);
  // Emptying the box stores a Secret built from empty text; this control does not return the field
  // to absent.
  if (changed) field = Secret(text);
  // The frame's copy does not outlive the frame's draw.
  std::fill(text.begin(), text.end(), '\0');
  return changed;
}

bool drag_scalar(std::string_view id, ImGuiDataType type, void* value, float speed, const void* min, const void* max,
                 const char* format) {
  // ImGui needs a terminated string, which a string_view does not promise.
  const std::string label = c_text(id);
  // AlwaysClamp holds typed values to the limits as well as dragged ones. `value`, `min` and `max`
  // must all point at the type that `type` names.
  const bool changed = ImGui::DragScalar(label.c_str(), type, value, speed, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  // Must directly follow the drag, since the rectangle calls refer to the last item.
  ui::report_drawn_item(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return changed;
}

bool check_field(std::string_view id, std::optional<bool>& field, bool absent_shows) {
  // The first click stores the opposite of `absent_shows`, and the field stays set from then on.
  bool v = field.value_or(absent_shows);
  if (!ui::checkbox(id, v)) return false;
  field = v;
  return true;
}

}  // namespace tamrix::gui::local_radios
