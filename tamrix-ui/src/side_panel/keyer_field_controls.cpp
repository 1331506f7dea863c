/*
 * Ties keyer settings to their sliders, combo box and checkboxes. The controls write into the
 * caller's configuration and return true on a change; sending it on is left to the caller. Numeric
 * values pass through a clamp function on the way back, so the limits hold even if a slider
 * reports something outside them.
 */
#include "tamrix/ui/side_panel/keyer_field_controls.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tamrix/types/enums.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::side_panel::keyer_fields {

std::string_view mode_name(KeyerMode m) noexcept { return types::name(m); }

// The clamp comes before the narrowing cast: 300 becomes 60, whereas casting first would wrap it
// to 44.
std::uint8_t clamp_speed_wpm(int v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 5, 60)); }
std::uint8_t clamp_weight(int v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 25, 75)); }
std::uint8_t clamp_iambic_timing(int v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0, 100)); }
std::uint32_t clamp_hang_time_ms(int v) noexcept { return static_cast<std::uint32_t>(std::clamp(v, 50, 1000)); }
// std::clamp would hand a NaN back unchanged, so it is turned into 0 first.
float clamp_sidetone_volume(float v) noexcept { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }
std::int32_t clamp_sidetone_delay_ms(int v) noexcept { return std::clamp(v, -20, 20); }

bool uses_iambic_timing(KeyerMode m) noexcept { return m == KeyerMode::IambicB || m == KeyerMode::Ultimatic; }

bool mode_combo(KeyerConfig& c, std::string_view id) {
  // Compared at the end, so choosing the current mode again reports no change.
  const KeyerMode before = c.mode;
  if (begin_combo(id, mode_name(c.mode))) {
    for (KeyerMode m : types::kKeyerModeChooserOrder)
      if (selectable(types::label(m), c.mode == m)) c.mode = m;
    end_combo();
  }
  return c.mode != before;
}

namespace {

template <typename Field, typename Clamp>
bool int_slider(Field& field, std::string_view id, int min, int max, const char* format, Clamp clamp) {
  // The slider works on an int copy; the field, which may be narrower or unsigned, is written only
  // after a reported edit.
  int v = static_cast<int>(field);
  if (!slider_int(id, v, min, max, format)) return false;
  field = clamp(v);
  return true;
}

}  // namespace

bool speed_slider(KeyerConfig& c, std::string_view id, const char* format) {
  return int_slider(c.speed_wpm, id, 5, 60, format, clamp_speed_wpm);
}
bool weight_slider(KeyerConfig& c, std::string_view id, const char* format) {
  return int_slider(c.weight, id, 25, 75, format, clamp_weight);
}
bool iambic_timing_slider(KeyerConfig& c, std::string_view id, const char* format) {
  const bool changed = int_slider(c.iambic_b_timing_percent, id, 0, 100, format, clamp_iambic_timing);
  // Comes right after the slider so that the hint belongs to it.
  hover_text(kIambicTimingHint);
  return changed;
}
bool hang_time_slider(KeyerConfig& c, std::string_view id, const char* format) {
  return int_slider(c.hang_time_ms, id, 50, 1000, format, clamp_hang_time_ms);
}
bool sidetone_volume_slider(KeyerConfig& c, std::string_view id, const char* format) {
  float v = c.sidetone_volume;
  if (!slider_float(id, v, 0.0f, 1.0f, format)) return false;
  c.sidetone_volume = clamp_sidetone_volume(v);
  return true;
}
bool sidetone_delay_slider(KeyerConfig& c, std::string_view id, const char* format) {
  return int_slider(c.sidetone_delay_ms, id, -20, 20, format, clamp_sidetone_delay_ms);
}
bool auto_spacing_checkbox(KeyerConfig& c, std::string_view label) {
  const bool before = c.auto_spacing;
  // The change is found by comparing with the old value, not from the checkbox's result.
  checkbox(label, c.auto_spacing);
  return c.auto_spacing != before;
}
bool reverse_paddles_checkbox(KeyerConfig& c, std::string_view label) {
  const bool before = c.keys_reversed;
  checkbox(label, c.keys_reversed);
  return c.keys_reversed != before;
}

}  // namespace tamrix::ui::side_panel::keyer_fields
