#pragma once
// Our thin layer over the toolkit's widgets. Every window of ours draws through it, so labels
// get their symbol stand-ins and each drawn item can be observed (label, rectangle, enabled):
// the UI tests find and click widgets by label through that observer.
#include <string_view>

#include <imgui.h>

namespace tamrix::ui {

struct DrawnItem {
  std::string_view label;  // as given, including any "##id" suffix; valid during the call
  ImVec2 min, max;         // screen rectangle
  bool enabled;
  bool selected;
};

class ItemObserver {
 public:
  virtual ~ItemObserver() = default;
  virtual void on_item(const DrawnItem& item) = 0;
};

// Installs an observer for the UI thread (nullptr removes it); returns the previous one.
ItemObserver* set_item_observer(ItemObserver* observer) noexcept;

bool button(std::string_view label, bool enabled = true, ImVec2 size = {0, 0});
bool selectable(std::string_view label, bool selected, bool enabled = true);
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

}  // namespace tamrix::ui
