#pragma once
// Helpers the row, its popups and the status widgets share.
#include <imgui.h>

#include <string_view>

#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::hud::detail {

// Straight alpha in, the toolkit's packed colour out (it premultiplies when it blends).
inline ImU32 to_u32(theme::Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec4 to_vec4(theme::Color c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

// The font of a size for the scope's lifetime; the current font stays when no set is given.
class FontScope {
 public:
  FontScope(const FontSet* fonts, float size) : pushed_(fonts != nullptr) {
    if (pushed_) ImGui::PushFont(fonts->get(FontFamily::Proportional, size));
  }
  ~FontScope() {
    if (pushed_) ImGui::PopFont();
  }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  bool pushed_;
};

// Widens the current layout to at least `width` points of content, without adding a line.
void widen_to(float width);

}  // namespace tamrix::ui::hud::detail
