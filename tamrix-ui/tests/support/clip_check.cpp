#include "clip_check.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "tamrix/ui/fonts.hpp"

namespace tamrix::ui::testing {

namespace {

// Rounding of item positions: less than a point is not a cut.
constexpr float kSlack = 1.0f;

std::string rect_text(ImVec2 a, ImVec2 b) { return fmt::format("({:.0f},{:.0f})-({:.0f},{:.0f})", a.x, a.y, b.x, b.y); }

float text_width(std::string_view s) {
  std::string scratch;
  const std::string_view shown = display_text(s, scratch);
  return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size()).x;
}

// A child sized to its contents inside a scroll area scrolls with it.
bool can_scroll_y(const ImGuiWindow* w) {
  for (; w != nullptr; w = (w->Flags & ImGuiWindowFlags_ChildWindow) ? w->ParentWindow : nullptr)
    if ((w->Flags & ImGuiWindowFlags_NoScrollbar) == 0 || (w->Flags & ImGuiWindowFlags_NoScrollWithMouse) == 0)
      return true;
  return false;
}

// Without its scroll bar nobody scrolls a window sideways, however wide its contents.
bool can_scroll_x(const ImGuiWindow* w) { return (w->Flags & ImGuiWindowFlags_HorizontalScrollbar) != 0; }

}  // namespace

ClipCheck::ClipCheck(ImGuiContext* ctx) : ctx_(ctx) { prev_ = set_item_observer(ctx_, this); }
ClipCheck::~ClipCheck() { set_item_observer(ctx_, prev_); }

void ClipCheck::add(const std::string& window, std::string_view label, std::string what) {
  for (const ClipFault& f : faults_)
    if (f.window == window && f.label == label) return;
  faults_.push_back({window, std::string(label), std::move(what)});
}

void ClipCheck::on_item(const DrawnItem& item) {
  if (prev_) prev_->on_item(item);
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (ctx == nullptr || ctx->CurrentWindow == nullptr) return;
  ImGuiWindow* w = ctx->CurrentWindow;
  // A window in its measuring frame is not shown yet.
  if (w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0 || w->Collapsed) return;
  // Tooltips and the toolkit's own pop-ups size themselves to their contents.
  if ((w->Flags & ImGuiWindowFlags_Tooltip) != 0) return;
  ++seen_;
  const std::string window = w->Name;
  const ImVec2 a = item.min, b = item.max;
  if (b.x - a.x <= 0.0f && b.y - a.y <= 0.0f) return;

  // A window of its own lies on the display whole, its edges and resize grip included.
  if ((w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup)) == 0) {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    const ImRect r = w->Rect();
    if (r.Min.x < -kSlack || r.Min.y < -kSlack || r.Max.x > d.x + kSlack || r.Max.y > d.y + kSlack)
      add(window, "(the window)", fmt::format("the window {} runs past the display's {:.0f} x {:.0f}", rect_text(r.Min, r.Max), d.x, d.y));
  }
  // A window's clip rectangle is its inner rectangle within its parent's and the display.
  // Full-width frames (section headers) reach into half the padding, and a selectable's
  // rectangle into half the item spacing, as the toolkit draws them: neither is a cut.
  ImRect clip = w->InnerClipRect;
  const float reach = IM_FLOOR(std::max(w->WindowPadding.x, ImGui::GetStyle().ItemSpacing.x) * 0.5f);
  clip.Min.x -= reach;
  clip.Max.x += reach;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (!can_scroll_x(w)) {
    if (a.x < clip.Min.x - kSlack || b.x > clip.Max.x + kSlack)
      add(window, item.label, fmt::format("{} runs past the window's inner rectangle {}", rect_text(a, b), rect_text(clip.Min, clip.Max)));
    else if (b.x > display.x + kSlack || a.x < -kSlack)
      add(window, item.label, fmt::format("{} runs past the display's {:.0f} points", rect_text(a, b), display.x));
  }
  if (!can_scroll_y(w) && (b.y > clip.Max.y + kSlack || a.y < clip.Min.y - kSlack) && a.y < clip.Max.y)
    add(window, item.label, fmt::format("{} is cut by the window's inner rectangle {}, which cannot scroll", rect_text(a, b),
                                        rect_text(clip.Min, clip.Max)));

  // Inside a grid the column's own rectangle holds the item.
  if (ImGuiTable* t = ctx->CurrentTable; t != nullptr && t->InnerWindow == w && t->CurrentColumn >= 0) {
    const ImRect col = t->Columns[t->CurrentColumn].ClipRect;
    const float spacing = IM_FLOOR(ImGui::GetStyle().ItemSpacing.x * 0.5f);
    if (col.GetWidth() > 0.0f && (a.x < col.Min.x - spacing - kSlack || b.x > col.Max.x + spacing + kSlack))
      add(window, item.label, fmt::format("{} runs past its column {} of grid {}", rect_text(a, b), rect_text(col.Min, col.Max), t->ID));
  }

  const float line = ImGui::GetFontSize() + ImGui::GetStyle().FramePadding.y * 2.0f + kSlack;
  if (item.label_inside && b.y - a.y <= line) {
    const std::string_view l = item.label;
    const std::string_view shown = l.substr(0, l.find("##"));
    if (!shown.empty() && text_width(shown) > b.x - a.x + kSlack)
      add(window, item.label, fmt::format("its text needs {:.0f} points, it has {:.0f}", text_width(shown), b.x - a.x));
  }
  if (!item.inner_text.empty()) {
    const ImGuiStyle& st = ImGui::GetStyle();
    const float room = (b.x - a.x) - ImGui::GetFrameHeight() - st.FramePadding.x * 2.0f;
    if (text_width(item.inner_text) > room + kSlack)
      add(window, item.label,
          fmt::format("its closed text \"{}\" needs {:.0f} points, the frame has {:.0f}", item.inner_text, text_width(item.inner_text), room));
  }
}

std::string ClipCheck::report() const {
  std::string out;
  for (const ClipFault& f : faults_) out += fmt::format("\n  [{}] \"{}\": {}", f.window, f.label, f.what);
  return out;
}

int window_background_alpha(const char* window_name) {
  ImGuiWindow* w = ImGui::FindWindowByName(window_name);
  if (w == nullptr || w->DrawList == nullptr || !w->WasActive) return -1;
  // The background is the window's first filled shape; its colour is the style's, alpha applied.
  const ImU32 rgb = ImGui::GetColorU32(ImGuiCol_WindowBg) & ~IM_COL32_A_MASK;
  for (const ImDrawVert& v : w->DrawList->VtxBuffer)
    if ((v.col & ~IM_COL32_A_MASK) == rgb) return static_cast<int>((v.col & IM_COL32_A_MASK) >> IM_COL32_A_SHIFT);
  return -1;
}

}  // namespace tamrix::ui::testing
