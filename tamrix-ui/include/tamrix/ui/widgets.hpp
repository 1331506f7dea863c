#pragma once
// Our thin layer over the toolkit's widgets. Every window of ours draws through it, so labels
// get their symbol stand-ins and each drawn item can be observed (label, rectangle, enabled):
// the UI tests find and click widgets by label through the observer of the context they draw in.
#include <string_view>

#include <imgui.h>

namespace tamrix::ui {

struct DrawnItem {
  std::string_view label;  // as given, including any "##id" suffix; valid during the call
  ImVec2 min, max;         // screen rectangle
  bool enabled;
  bool selected;
  // The label's text (before "##") is drawn inside the rectangle: true for our widgets and
  // drawn texts, false for ids of areas drawn straight onto a draw list.
  bool label_inside = false;
  // Text drawn inside the frame besides the label (a drop-down's closed text); valid during the call.
  std::string_view inner_text = {};
};

class ItemObserver {
 public:
  virtual ~ItemObserver() = default;
  virtual void on_item(const DrawnItem& item) = 0;
};

// Installs the observer of the items drawn in `ctx` (nullptr removes it); returns the previous
// one. It is kept in the context's IO.UserData, which nothing else of ours uses.
ItemObserver* set_item_observer(ImGuiContext* ctx, ItemObserver* observer) noexcept;
// Tells the observer about something drawn straight onto a draw list, not through these widgets.
void report_drawn_item(std::string_view label, ImVec2 min, ImVec2 max, bool selected = false);
// Plain text whose box sits at `anchor` by the fraction `align` of its size ((0, 1) bottom-left,
// (0.5, 0) top centre, …), drawn on `dl` and reported to the observer.
void draw_anchored_text(ImDrawList* dl, ImFont* font, float size, ImVec2 anchor, ImVec2 align, ImU32 colour,
                        std::string_view text);

bool button(std::string_view label, bool enabled = true, ImVec2 size = {0, 0});
// A zero size width spans the rest of the row; pass the text's size to put several in a row.
bool selectable(std::string_view label, bool selected, bool enabled = true, ImVec2 size = {0, 0});
bool checkbox(std::string_view label, bool& value, bool enabled = true);
// Plain text, never a format string.
void text(std::string_view s);
// A section header; reported with `selected` = open. `default_open` counts on first show only.
bool collapsing_header(std::string_view label, bool default_open = false);
bool radio_button(std::string_view label, bool active, bool enabled = true);
// A drop-down showing `preview`; reported with `selected` = open. When it returns true, draw
// the choices (selectable) and call end_combo.
bool begin_combo(std::string_view label, std::string_view preview);
void end_combo();

// Plain text that reports a click on it (never a format string).
bool clickable_text(std::string_view s);
// The hover text of the last item while the pointer rests on it (also on a disabled item when
// asked); reported with `selected` set while shown.
void hover_text(std::string_view s, bool when_disabled = false);
// `format` is the toolkit's printf form of the shown value: ours, never outside text.
bool slider_float(std::string_view label, float& value, float min, float max, const char* format);
bool slider_double(std::string_view label, double& value, double min, double max, const char* format);
bool slider_int(std::string_view label, int& value, int min, int max, const char* format);
// On a logarithmic scale (min above 0). With an exponent format ('e', 'g') it slides over the
// exponent itself (the toolkit's mapping fails there), cannot be typed into, and reports the shown
// value text as an item of its own, over the slider.
bool slider_double_log(std::string_view label, double& value, double min, double max, const char* format);
// Dragging moves `speed` per point; typed values are clamped to the range too.
bool drag_int(std::string_view label, int& value, float speed, int min, int max, const char* format,
              bool enabled = true);
// One-line text field; returns the toolkit's result for `flags` (with EnterReturnsTrue: Enter).
// `hint` (ours, never outside text) shows in grey while the field is empty.
bool input_text(std::string_view label, std::string& text, int flags = 0, const char* hint = nullptr);
// A vertical line between items of one row.
void row_separator();

// Before `ImGui::Begin(title)`: when the window, as last drawn or as the saved layout places it,
// would reach past the screen once limited to `max_size`, it moves back so that all of it shows
// (a layout saved on a larger screen would leave its bottom edge and resize grip out of reach).
void keep_next_window_on_screen(const char* title, ImVec2 screen, ImVec2 max_size);

}  // namespace tamrix::ui
