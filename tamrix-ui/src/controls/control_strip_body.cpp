#include "tamrix/ui/controls/control_strip_body.hpp"

#include <algorithm>

#include <imgui.h>

namespace tamrix::ui {

namespace {

// The child's contents height of the previous frame, kept in the parent's storage.
ImGuiID content_height_key() { return ImGui::GetID("##control_strip_body_height"); }

}  // namespace

void control_strip_body(const std::function<void()>& contents, bool compact, float max_height) {
  if (!compact) {
    if (contents) contents();
    return;
  }
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = content_height_key();
  // Unknown in the first frame: start at the limit.
  const float content = storage->GetFloat(key, max_height);
  const float limit = std::max(max_height, 0.0f);
  const float height = std::max(std::min(content, limit), std::min(kMinScrolledHeight, content));

  float measured = content;
  // The toolkit's child size cannot be 0 (that would fill the window): at least one pixel.
  if (ImGui::BeginChild("##control_strip_body", ImVec2(0.0f, std::max(height, 1.0f)), false)) {
    if (contents) contents();
    // Content coordinates already include the scroll; the spacing after the last item is not content.
    measured = std::max(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y, 0.0f);
  }
  ImGui::EndChild();
  storage->SetFloat(key, measured);
}

void control_strip_body_fixed(const std::function<void()>& contents, float height) {
  if (ImGui::BeginChild("##control_strip_body", ImVec2(0.0f, std::max(height, 1.0f)), false)) {
    if (contents) contents();
  }
  ImGui::EndChild();
}

}  // namespace tamrix::ui
