// The pill and the small status widgets of the panels.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "common.hpp"
#include "tamrix/ui/overlay_hud.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::hud {

namespace {

constexpr float kPillMarginX = 6.0f;
constexpr float kPillMarginY = 2.0f;
constexpr float kPillRounding = 9.0f;
constexpr float kDotSize = 10.0f;
constexpr float kTightSpacing = 4.0f;

// Horizontal item spacing for a scope.
class SpacingX {
 public:
  // Only the horizontal part changes: y is read back from the current style. The destructor pops
  // exactly one variable, so scopes must end in reverse order of their making.
  explicit SpacingX(float x) { ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {x, ImGui::GetStyle().ItemSpacing.y}); }
  ~SpacingX() { ImGui::PopStyleVar(); }
  SpacingX(const SpacingX&) = delete;
  SpacingX& operator=(const SpacingX&) = delete;
};

// One label on one line, cut with an ellipsis when the row has no room for it.
void one_line_label(std::string_view s, theme::Color colour) {
  // The scratch string outlives the view below it, so a view that points into it stays valid until
  // the text is drawn.
  std::string scratch;
  const std::string_view shown = display_text(s, scratch);
  const char* begin = shown.data();
  const char* end = begin + shown.size();
  const ImVec2 size = ImGui::CalcTextSize(begin, end);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The room can be negative when the cursor is past the right edge, which would turn the
  // rectangle inside out. A 120 wide text with 80 left is drawn 80 wide; with −5 left the width is
  // 0.
  const float room = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  const float width = std::min(size.x, room);
  const ImRect bb(pos, {pos.x + width, pos.y + size.y});
  // The layout moves on before the clip test, so a label scrolled out of view still takes its
  // place in the row.
  ImGui::ItemSize(bb.GetSize());
  if (ImGui::ItemAdd(bb, 0)) {
    ImGui::PushStyleColor(ImGuiCol_Text, detail::to_vec4(colour));
    // `size` is the full, uncut size: comparing it with the rectangle decides whether an ellipsis
    // is needed, and passing it saves a second measurement.
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), bb.Min, {bb.Max.x, bb.Max.y + 1}, bb.Max.x, bb.Max.x, begin,
                              end, &size);
    ImGui::PopStyleColor();
  }
  // Reported with the caller's text rather than the display text, and also when the item was
  // clipped and nothing was drawn.
  report_drawn_item(s, bb.Min, bb.Max);
}

}  // namespace

namespace detail {

// ImGui takes the content size from the furthest cursor position, so raising that widens the
// window without adding an item. It never shrinks it: a start at x 10 and a width of 160 give at
// least 170.
void widen_to(float width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, window->DC.CursorStartPos.x + width);
}

}  // namespace detail

// The result refers into `p`, so the palette must outlive it. Neutral shares the final return with
// any value outside the enum.
const PillColors& pill_colors(const ThemePalette& p, PillState state) noexcept {
  switch (state) {
    case PillState::Ok: return p.pill_ok;
    case PillState::Info: return p.pill_info;
    case PillState::Warn: return p.pill_warn;
    case PillState::Alert: return p.pill_alert;
    case PillState::Accent: return p.pill_accent;
    case PillState::Neutral: break;
  }
  return p.pill_neutral;
}

std::string_view link_health_text(LinkHealth health) noexcept {
  switch (health) {
    case LinkHealth::Ok: return "OK";
    case LinkHealth::SlowQuiet: return "slow / quiet";
    case LinkHealth::Down: break;
  }
  return "down";
}

// Class 0 is Ok and 1 is SlowQuiet; everything from 2 up, say 7, counts as Down.
LinkHealth link_health_of_age_class(std::uint8_t age_class) noexcept {
  return age_class == 0 ? LinkHealth::Ok : age_class == 1 ? LinkHealth::SlowQuiet : LinkHealth::Down;
}

// With no link or one there is no proxy to name, and the index is ignored. Otherwise index 0 is
// the client's side and any higher index the radio's side.
std::string_view link_label(std::size_t index, std::size_t link_count) noexcept {
  if (link_count < 2) return "client ↔ radio";
  return index == 0 ? "client ↔ proxy" : "proxy ↔ radio";
}

// The size is measured first, an invisible button of that size takes the input and the layout
// space, and the pill is then painted over its rectangle.
PillResponse draw_pill(std::string_view text, PillState state, std::string_view tooltip, const PillStyle& style) {
  const ThemePalette& palette = style.palette != nullptr ? *style.palette : theme::theme_palette();
  const PillColors& colours = pill_colors(palette, state);
  // The font must be in place before the text is measured, since the same font draws it; otherwise
  // the background would not match the text.
  detail::FontScope font(style.fonts, kPillTextSize);

  std::string scratch;
  const std::string_view shown = display_text(text, scratch);
  const ImVec2 text_size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  // A margin on both sides: a text of 40 by 13 gives a pill of 52 by 17. The margins also keep the
  // size above zero for an empty text, which InvisibleButton requires.
  const ImVec2 size{text_size.x + 2 * kPillMarginX, text_size.y + 2 * kPillMarginY};
  const ImVec2 pos = ImGui::GetCursorScreenPos();

  PillResponse r;
  // The id is the pill's text in the row's scope; the button itself draws nothing.
  ImGui::PushID(text.data(), text.data() + text.size());
  r.clicked = ImGui::InvisibleButton("##pill", size);
  ImGui::PopID();
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  // `pos` was read before the button, because the button moves the layout cursor on.
  dl->AddRectFilled(pos, {pos.x + size.x, pos.y + size.y}, detail::to_u32(colours.bg), kPillRounding);
  dl->AddText({pos.x + kPillMarginX, pos.y + kPillMarginY}, detail::to_u32(colours.text), shown.data(),
              shown.data() + shown.size());
  report_drawn_item(text, r.min, r.max);

  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  hover_text(tooltip);
  return r;
}

// Prefix and text are joined into one string so that they are cut as one label: a long text loses
// its tail and the prefix stays as long as there is room.
void cw_reader_line(std::string_view prefix, std::string_view text, const ThemePalette& palette) {
  SpacingX spacing(kTightSpacing);
  std::string line;
  line.reserve(prefix.size() + text.size());
  line.append(prefix).append(text);
  one_line_label(line, palette.grid_label);
}

void cw_reader_idle_line(const ThemePalette& palette) {
  SpacingX spacing(kTightSpacing);
  one_line_label("CW reader ▏ listening…", palette.grid_label);
}

// The dummy reserves a 10 by 10 square and the circle of radius 5 is painted into it from the
// position saved beforehand.
void status_dot(bool on, std::string_view text, const ThemePalette& palette) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy({kDotSize, kDotSize});  // hover-only
  const ImVec2 centre{pos.x + kDotSize / 2, pos.y + kDotSize / 2};
  ImGui::GetWindowDrawList()->AddCircleFilled(centre, kDotSize / 2, detail::to_u32(on ? palette.ok_green : palette.text_dim));
  ImGui::SameLine();
  ui::text(text);
}

// Split replaces the VFO name, and the offsets are appended in a fixed order: split with RIT gives
// "A/B RIT", nothing set gives "VFO A".
std::string vfo_tag_text(bool split, bool rit, bool xit) {
  std::string tag = split ? "A/B" : "VFO A";
  if (rit) tag += " RIT";
  if (xit) tag += " XIT";
  return tag;
}

void vfo_tag_row(float min_width, std::string_view text, bool split, bool rit, bool xit) {
  detail::widen_to(min_width);
  ui::text(text);
  ImGui::SameLine();
  // The group makes the tag a single item, so an item query right after this call refers to the
  // tag and not to the text before it.
  ImGui::BeginGroup();
  ui::text(vfo_tag_text(split, rit, xit));
  ImGui::EndGroup();
}

}  // namespace tamrix::ui::hud
