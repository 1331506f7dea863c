#pragma once
// A headless toolkit context for widget tests: real fonts in the atlas, no window, no GL, a
// fixed display size, driven frame by frame with synthetic input.
//
//   HeadlessUi ui;
//   auto draw = [&] { ImGui::Begin("w"); if (ui::button("OK")) ++clicks; ImGui::End(); };
//   ui.layout(draw);                      // two frames: a new window is hidden in its first
//   ui.click("OK", draw);                 // press and release over the item: two frames
//   const ObservedItem* ok = ui.find("OK");
//
// Every item our widget layer draws is recorded per frame (label, rectangle, enabled).
// Keys use GLFW key codes, as the window host does.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::testing {

// Whether the last frame's draw data holds a vertex of exactly this colour.
inline bool draw_data_has_colour(ImU32 want) {
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data && l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (v.col == want) return true;
  return false;
}

struct ObservedItem {
  std::string label;  // as given, "##id" suffix included
  ImVec2 min, max;
  bool enabled;
  bool selected;
  std::string inner_text;  // a drop-down's closed text
  ImVec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

class HeadlessUi : private ItemObserver {
 public:
  explicit HeadlessUi(ImVec2 display_size = {1200, 800});
  ~HeadlessUi() override;
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame: NewFrame, draw(), Render. Input set before the call applies to this frame;
  // mouse wheel and typed characters are consumed by it.
  void frame(const std::function<void()>& draw);
  // The frames a new toolkit window needs before it is shown and takes input.
  void layout(const std::function<void()>& draw) {
    frame(draw);
    frame(draw);
  }

  // Items of the last frame. Matches the whole label or the part before "##".
  const ObservedItem* find(std::string_view label) const;
  const std::vector<ObservedItem>& items() const noexcept { return items_; }

  // Moves to the item found in the last frame, presses in one frame, releases in the next.
  // Returns false (and draws nothing) when no such item was drawn.
  bool click(std::string_view label, const std::function<void()>& draw);

  void mouse_move(ImVec2 pos);
  void mouse_button(int button, bool down);
  void wheel(float vertical, float horizontal = 0.0f);
  void key(int glfw_key, bool down);
  // Holds the key down for one frame and lets it go in the next.
  void press_key(int glfw_key, const std::function<void()>& draw);
  void type(std::string_view utf8);
  // Ctrl+click turns a slider or drag field into a text field; the typed text is applied with
  // Enter. False when no such field was drawn.
  bool type_into(std::string_view field, std::string_view typed, const std::function<void()>& draw);

  ImGuiIO& io();
  ImGuiContext* context() const noexcept { return ctx_; }
  const FontSet& fonts() const noexcept { return *fonts_; }

 private:
  void on_item(const DrawnItem& item) override;

  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<FontSet> fonts_;
  std::vector<ObservedItem> items_, building_;
};

}  // namespace tamrix::ui::testing
