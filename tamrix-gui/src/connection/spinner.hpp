#pragma once
// A small busy indicator for a row: an arc turning with the toolkit's clock.
#include <imgui.h>

#include <cmath>

namespace tamrix::gui {

inline void spinner() {
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre{pos.x + size / 2, pos.y + size / 2};
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, size * 0.4f, start, start + 4.5f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, size * 0.12f);
}

}  // namespace tamrix::gui
