#pragma once
// Drawing helpers the control bar's widgets share.
#include <imgui.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "tamrix/types/command.hpp"
#include "tamrix/types/link_limits.hpp"
#include "tamrix/ui/controls/control_bar.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::controls::detail {

using theme::Color;
using theme::ThemePalette;
namespace cmd = types::cmd;

inline ImVec4 to_vec4(Color c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

// The font of the given family and size for the scope's lifetime.
class FontScope {
 public:
  FontScope(const Layout& layout, FontFamily family, float size) { ImGui::PushFont(layout.fonts.get(family, size)); }
  ~FontScope() { ImGui::PopFont(); }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

// Items after the first of a row go on the same line.
class Row {
 public:
  void next() {
    if (!first_) ImGui::SameLine();
    first_ = false;
  }

 private:
  bool first_ = true;
};

// A button at least `min_size` points, its text at `text_size`; with a fill it is drawn in that
// colour with the palette's text colour (an active toggle), else in the toolkit's own colours.
bool bar_button(std::string_view label, const Layout& layout, float text_size, ImVec2 min_size, bool enabled,
                const Color* fill = nullptr);
// The size `bar_button` gives that button.
ImVec2 bar_button_size(std::string_view label, const Layout& layout, float text_size, ImVec2 min_size);

// A selectable label that takes only its text's width, so several fit in a row.
bool row_selectable(std::string_view label, bool selected, bool enabled = true);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Whether a radio link carries the frequency; the sink refuses more, so the bar does not send it.
inline bool link_carries(std::uint64_t hz) { return hz <= types::kMaxLinkFrequencyHz; }

// Stores the active VFO and, when the link carries it, sends it (VFO B or receiver 0).
void tune_active_vfo(ViewState& view, std::uint64_t hz, CommandSink& sink, bool send);

}  // namespace tamrix::ui::controls::detail
