#pragma once
// Layout pieces every tab of the side panel uses.
#include <imgui.h>

#include <functional>
#include <string_view>

#include "../controls/common.hpp"
#include "tamrix/ui/settings_window.hpp"
#include "tamrix/ui/side_panel.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::side_panel::detail {

using controls::detail::Row;  // items after the first of a row go on the same line
// The settings window's rules for a change without a radio. The panel's controls stay live:
// a slider edits a copy under `direct_control` and keeps it only when the rule says to send.
using settings_window::changed_control;
using settings_window::direct_control;

// Greys out and disables what is drawn in its scope unless `enabled`.
class EnabledScope {
 public:
  explicit EnabledScope(bool enabled) { ImGui::BeginDisabled(!enabled); }
  ~EnabledScope() { ImGui::EndDisabled(); }
  EnabledScope(const EnabledScope&) = delete;
  EnabledScope& operator=(const EnabledScope&) = delete;
};

// Sliders of the full-width rows above the columns.
inline constexpr float kRowSliderWidth = 240.0f;

inline void space(float points) { ImGui::Dummy({0.0f, points}); }
void separator();
// A heading in the bold face of the frame's fonts (the current face when it has none).
void strong_label(const SettingsPanelContext& ctx, std::string_view s);
// What `contents` draws, in a child area of its own as tall as the contents (measured the frame
// before; the first frame takes the room that is left).
void child_area(std::string_view id, const std::function<void()>& contents);
void weak_label(std::string_view s);
// Whether the toolkit would draw the last item disabled (inside a disabled scope).
bool inside_disabled_scope();
// The right edge rows wrap at: the current column's, else the window's.
float wrap_right();
void set_column_right(float x);  // 0: the window's
// The next item in the row is at most this wide.
void item_width(float points);
// A float number field; dragging moves `speed` per point, typed values clamped.
bool drag_float(std::string_view label, float& value, float speed, float min, float max, const char* format);
bool drag_double(std::string_view label, double& value, float speed, double min, double max, const char* format);
bool slider_float_log(std::string_view label, float& value, float min, float max, const char* format);
bool slider_float_step(std::string_view label, float& value, float min, float max, float step, const char* format);

// Two columns of exactly `width` points, `gap` apart, from a screen width of `min_screen` on;
// below it the first, a separator and the second, one under the other.
void column_pair(float min_screen, float width, float gap, const std::function<void(int)>& column);

// The rows the frame places above the DSP-RX columns.
void draw_rf_gain_row(SettingsPanelContext& ctx);
void draw_squelch_row(SettingsPanelContext& ctx);

}  // namespace tamrix::ui::side_panel::detail
