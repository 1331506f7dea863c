#pragma once
// Finds text a person cannot read whole: every item our widget layer reports is checked, while
// it is drawn, against the toolkit's own rectangles —
//   - the item's rectangle against its window's inner clip rectangle (horizontally always; also
//     vertically where the window cannot scroll), and against the display;
//   - inside a grid, against its column's clip rectangle;
//   - the label drawn inside an item (a button or selectable of a given size, one line) against
//     the item's width, and a drop-down's closed text against its frame.
// Installed over the observer of the context it is given (the current one by default), which
// still sees every item.
//
//   ClipCheck clip;
//   ui.layout(draw);
//   EXPECT_TRUE(clip.faults().empty()) << clip.report();
#include <string>
#include <vector>

#include <imgui.h>

#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::testing {

struct ClipFault {
  std::string window;  // the toolkit window's name
  std::string label;
  std::string what;    // what runs past what, with the rectangles
};

class ClipCheck final : public ItemObserver {
 public:
  explicit ClipCheck(ImGuiContext* ctx = ImGui::GetCurrentContext());
  ~ClipCheck() override;
  ClipCheck(const ClipCheck&) = delete;
  ClipCheck& operator=(const ClipCheck&) = delete;

  // Faults since the last clear, one per window and label.
  const std::vector<ClipFault>& faults() const noexcept { return faults_; }
  void clear() { faults_.clear(); }
  std::string report() const;
  // Items seen since the last clear (to tell a check that saw nothing from one that passed).
  int items_seen() const noexcept { return seen_; }

 private:
  void on_item(const DrawnItem& item) override;
  void add(const std::string& window, std::string_view label, std::string what);
  ImGuiContext* ctx_;
  ItemObserver* prev_ = nullptr;
  std::vector<ClipFault> faults_;
  int seen_ = 0;
};

// The alpha (0…255) of the background the toolkit drew for the named window in the last frame;
// -1 when it drew none.
int window_background_alpha(const char* window_name);

}  // namespace tamrix::ui::testing
