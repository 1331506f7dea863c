/*
 * Wraps ImGui widgets so that they take string views and tell an optional observer what was drawn,
 * where and in what state. Labels pass through display_text on their way to the toolkit, while the
 * observer gets the caller's own label. `report` measures the toolkit's last item, so it must
 * follow its widget before anything else is drawn; begin_combo reports ahead of its widget
 * instead. The observer hangs on the ImGui context, so each context has its own.
 */
#include "tamrix/ui/widgets.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <string>

#include "tamrix/ui/fonts.hpp"

namespace tamrix::ui {

namespace {

// The observer of the context being drawn in, if any.
ItemObserver* observer() {
  // The cast is unchecked: UserData must hold an ItemObserver or null and cannot serve another
  // purpose.
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  return ctx ? static_cast<ItemObserver*>(ctx->IO.UserData) : nullptr;
}

// The toolkit wants a zero-terminated label; keep one buffer per thread.
const char* c_label(std::string_view label) {
  // The next call on this thread overwrites the buffer, so the pointer must be used at once or
  // copied, as begin_combo does.
  thread_local std::string scratch;
  thread_local std::string out;
  const std::string_view shown = display_text(label, scratch);
  out.assign(shown);
  return out.c_str();
}

void report(std::string_view label, bool enabled, bool selected) {
  ItemObserver* const o = observer();
  if (!o) return;
  // Items inside a disabled group are reported as disabled too.
  enabled = enabled && (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  // The rectangle is that of the last item submitted to the toolkit.
  o->on_item({label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, selected, true});
}

}  // namespace

// Returns the previous observer so that the caller can put it back. The context holds a plain
// pointer, so replace it before the observer is destroyed.
ItemObserver* set_item_observer(ImGuiContext* ctx, ItemObserver* observer) noexcept {
  ItemObserver* prev = static_cast<ItemObserver*>(ctx->IO.UserData);
  ctx->IO.UserData = observer;
  return prev;
}

// The caller gives the box, so this also serves things drawn straight onto a draw list, which
// leave no item to measure.
void report_drawn_item(std::string_view label, ImVec2 min, ImVec2 max, bool selected) {
  if (ItemObserver* o = observer()) o->on_item({label, min, max, true, selected});
}

// `align` is the share of the text box that lies left of and above the anchor: text 40 wide at
// anchor x 100 with align.x 0.5 starts at 80.
void draw_anchored_text(ImDrawList* dl, ImFont* font, float size, ImVec2 anchor, ImVec2 align, ImU32 colour,
                        std::string_view text) {
  std::string scratch;
  const std::string_view shown = display_text(text, scratch);
  const char* b = shown.data();
  const char* e = b + shown.size();
  const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, 0.0f, b, e);
  const ImVec2 pos{anchor.x - align.x * sz.x, anchor.y - align.y * sz.y};
  dl->AddText(font, size, pos, colour, b, e);
  if (ItemObserver* o = observer()) o->on_item({text, pos, {pos.x + sz.x, pos.y + sz.y}, true, false, false});
}

// EndDisabled restores the outer flags before `report` runs, so the button's own `enabled` is
// passed along and the flags tell only of an enclosing group.
bool button(std::string_view label, bool enabled, ImVec2 size) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(c_label(label), size);
  ImGui::EndDisabled();
  report(label, enabled, false);
  return clicked && enabled;
}

bool selectable(std::string_view label, bool selected, bool enabled, ImVec2 size) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Selectable(c_label(label), selected, 0, size);
  ImGui::EndDisabled();
  report(label, enabled, selected);
  return clicked && enabled;
}

bool checkbox(std::string_view label, bool& value, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool changed = ImGui::Checkbox(c_label(label), &value);
  ImGui::EndDisabled();
  // ImGui has already flipped the value on a click, so the observer sees the new state.
  report(label, enabled, value);
  return changed && enabled;
}

void text(std::string_view s) {
  std::string scratch;
  const std::string_view shown = display_text(s, scratch);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  report(s, true, false);
}

bool collapsing_header(std::string_view label, bool default_open) {
  const bool open = ImGui::CollapsingHeader(c_label(label), default_open ? ImGuiTreeNodeFlags_DefaultOpen : 0);
  report(label, true, open);
  return open;
}

bool radio_button(std::string_view label, bool active, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::RadioButton(c_label(label), active);
  ImGui::EndDisabled();
  report(label, enabled, active);
  return clicked && enabled;
}

// As with ImGui's own call, end_combo must be called only when this returns true.
bool begin_combo(std::string_view label, std::string_view preview) {
  std::string scratch;
  const std::string shown(display_text(preview, scratch));
  // Reported before the toolkit draws it: once open, the current window is the list, and the
  // frame would be measured against the list's rectangle instead of its own window's. The open
  // state is the list's as the frame starts (a click that opens it shows from the next frame).
  const std::string id(c_label(label));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size{ImGui::CalcItemWidth(), ImGui::GetFrameHeight()};
  const bool enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  // Rebuilds the ID that BeginCombo gives its list, a hash of "##ComboPopup" seeded with the
  // combo's ID. The two must match, or an open list would be reported as closed.
  const bool was_open = ImGui::IsPopupOpen(ImHashStr("##ComboPopup", 0, ImGui::GetID(id.c_str())), ImGuiPopupFlags_None);
  if (ItemObserver* o = observer()) o->on_item({label, pos, {pos.x + size.x, pos.y + size.y}, enabled, was_open, false, shown});
  return ImGui::BeginCombo(id.c_str(), shown.c_str());
}

void end_combo() { ImGui::EndCombo(); }

// The click counts when the mouse goes down, unlike `button`, which by default fires on release.
bool clickable_text(std::string_view s) {
  std::string scratch;
  const std::string_view shown = display_text(s, scratch);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  report(s, true, false);
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

// Belongs to the item drawn just before it, so call it directly after that item.
void hover_text(std::string_view s, bool when_disabled) {
  if (!ImGui::IsItemHovered(when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) return;
  std::string scratch;
  const std::string_view shown = display_text(s, scratch);
  ImGui::BeginTooltip();
  // The wrap width follows the font: 30 times a 14-pixel font is 420 pixels.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopTextWrapPos();
  // Reported before EndTooltip, while the tooltip's text is still the last item.
  report(s, true, true);
  ImGui::EndTooltip();
}

// AlwaysClamp holds typed values to the range too, not just dragged ones.
bool slider_float(std::string_view label, float& value, float min, float max, const char* format) {
  const bool changed = ImGui::SliderFloat(c_label(label), &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  report(label, true, false);
  return changed;
}

bool slider_double(std::string_view label, double& value, double min, double max, const char* format) {
  const bool changed = ImGui::SliderScalar(c_label(label), ImGuiDataType_Double, &value, &min, &max, format,
                                           ImGuiSliderFlags_AlwaysClamp);
  report(label, true, false);
  return changed;
}

// The conversion of a printf format with one value: 'f', 'e', 'g' …
char conversion_of(const char* format) {
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c != '%') continue;
    // A doubled percent sign prints as itself, so both characters are skipped and the search goes
    // on.
    if (c[1] == '%') {
      ++c;
      continue;
    }
    // Passes over flags, width and precision: "%.1e" skips ".1" and gives 'e'.
    for (++c; *c != '\0'; ++c)
      if (std::strchr("diouxXeEfFgGaA", *c)) return *c;
    break;
  }
  return '\0';
}

// `min` must be above zero, since the exponent path takes the logarithm of both limits.
bool slider_double_log(std::string_view label, double& value, double min, double max, const char* format) {
  const char conversion = conversion_of(format);
  if (conversion != 'e' && conversion != 'E' && conversion != 'g' && conversion != 'G') {
    // A fixed-point format: the toolkit's own logarithmic slider serves (typing included).
    const bool changed = ImGui::SliderScalar(c_label(label), ImGuiDataType_Double, &value, &min, &max, format,
                                             ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_Logarithmic);
    report(label, true, false);
    return changed;
  }
  // The toolkit's own logarithmic mapping cannot take an exponent format (every position but the
  // right end gives the maximum, beyond the range): the slider moves over the exponent, and the
  // text shows the value in the caller's format. A kept value is the one shown.
  const double lo = std::log10(min);
  const double hi = std::log10(max);
  // Clamped first, so a value of zero or below still gives a finite exponent inside the slider's
  // range.
  double exponent = std::log10(std::clamp(value, min, max));
  char shown[64];
  std::snprintf(shown, sizeof shown, format, value);
  std::string literal;  // the shown text as a format that prints itself
  // A percent sign is doubled, or the toolkit would read it as the start of a conversion.
  for (const char* c = shown; *c != '\0'; ++c) literal.append(*c == '%' ? 2 : 1, *c);
  // NoInput turns typing off, because a typed number would be taken as the exponent and not as the
  // value.
  const bool changed = ImGui::SliderScalar(c_label(label), ImGuiDataType_Double, &exponent, &lo, &hi, literal.c_str(),
                                           ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);
  report(label, true, false);
  if (changed) {
    // The value is rounded to what the text shows: with "%.1e", an exponent of -3.28 gives about
    // 5.248e-4, which is stored as 5.2e-4.
    double v = std::pow(10.0, exponent);
    std::snprintf(shown, sizeof shown, format, v);
    const double rounded = std::strtod(shown, nullptr);
    // If the text does not start with a positive number, the unrounded value is kept.
    if (std::isfinite(rounded) && rounded > 0.0) v = rounded;
    // Rounding can step past a limit, so the clamp comes after it and the text is made again from
    // the final value.
    value = std::clamp(v, min, max);
    std::snprintf(shown, sizeof shown, format, value);
  }
  // The slider gives a second report over the same rectangle, this time with the value's text.
  report_drawn_item(shown, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return changed;
}

bool slider_int(std::string_view label, int& value, int min, int max, const char* format) {
  const bool changed = ImGui::SliderInt(c_label(label), &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  report(label, true, false);
  return changed;
}

bool drag_int(std::string_view label, int& value, float speed, int min, int max, const char* format, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool changed = ImGui::DragInt(c_label(label), &value, speed, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  ImGui::EndDisabled();
  report(label, enabled, false);
  return changed && enabled;
}

// Being edited is reported as selected. What a true result means depends on the flags: a text
// change by default, or Enter with EnterReturnsTrue.
bool input_text(std::string_view label, std::string& text, int flags, const char* hint) {
  const bool result = hint ? ImGui::InputTextWithHint(c_label(label), hint, &text, flags) : ImGui::InputText(c_label(label), &text, flags);
  report(label, true, ImGui::IsItemActive());
  return result;
}

void row_separator() { ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical); }

// Call before the window's Begin, since the position applies to the next window. One that is
// neither known to the toolkit nor in the saved layout is left alone.
void keep_next_window_on_screen(const char* title, ImVec2 screen, ImVec2 max_size) {
  ImVec2 pos, size;
  if (const ImGuiWindow* w = ImGui::FindWindowByName(title)) {
    pos = w->Pos;
    // A collapsed window takes up only its title bar, so its current size counts and not its full
    // one.
    size = w->Collapsed ? w->Size : w->SizeFull;
  } else if (const ImGuiWindowSettings* saved = ImGui::FindWindowSettings(ImHashStr(title))) {
    pos = ImVec2(saved->Pos.x, saved->Pos.y);  // not yet drawn: where the saved layout puts it
    size = ImVec2(saved->Size.x, saved->Size.y);
  } else {
    return;
  }
  size = ImMin(size, max_size);
  // On a 1280-wide screen, a window 800 wide at x 700 moves to 480. The inner max keeps the upper
  // bound at zero or more, as std::clamp needs, so an oversized window starts at 0.
  const ImVec2 fit{std::clamp(pos.x, 0.0f, std::max(screen.x - size.x, 0.0f)),
                   std::clamp(pos.y, 0.0f, std::max(screen.y - size.y, 0.0f))};
  // Set only when the position has to change, so a window that already fits is left where the user
  // put it.
  if (fit.x != pos.x || fit.y != pos.y) ImGui::SetNextWindowPos(fit);
}

}  // namespace tamrix::ui
