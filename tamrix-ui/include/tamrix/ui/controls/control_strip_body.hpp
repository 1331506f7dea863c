#pragma once
// The settings section of the control strip: drawn in place, or, when the window is narrow,
// inside a vertical scroll area so it cannot push the panels below off the window.
#include <functional>

namespace tamrix::ui {

// Smallest height a scroll area takes once its contents need scrolling.
inline constexpr float kMinScrolledHeight = 64.0f;

// `compact` false: `contents` directly. True: a full-width vertical scroll area as tall as the
// contents, at most `max_height` (but kMinScrolledHeight once scrolling).
void control_strip_body(const std::function<void()>& contents, bool compact, float max_height);

// `contents` in a full-width vertical scroll area of exactly `height` points (at least one),
// whatever they hold: the strip's height never follows the selected tab.
void control_strip_body_fixed(const std::function<void()>& contents, float height);

}  // namespace tamrix::ui
