#pragma once
// The program's two colour palettes and the theme switch. Every colour of our own drawing
// comes from the palette of the effective theme; the toolkit's own look is left as built.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tamrix/types/enums.hpp"

namespace tamrix::ui::theme {

using types::UiTheme;

// Straight (not premultiplied) alpha; 255 is opaque. Three-byte colours are opaque.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct PillColors {
  Color bg;
  Color text;
  friend bool operator==(const PillColors&, const PillColors&) = default;
};

struct ThemePalette {
  bool dark;
  Color text, text_dim, meter_fill, grey_text, text_strong, yellow_text, light_red_text;
  Color smeter_bg, meter_bg, panel_bg, panel_bg_selected, key_up_fill;
  Color button_fill, button_selected_fill;  // the filter tab's width buttons
  Color spectrum_bg, monitor_bg, waterfall_floor, grid_line, grid_label, monitor_grid;
  Color ok_green, smeter_fill, power_text, reflected_text, swr_high, alert_bright, event_text;
  Color meter_zone_good, meter_zone_over, alert_red, warn_yellow, tx_red, rx_fill, tune_fill;
  Color key_down_fill, freq_text, other_vfo_text, swipe_fast_fill, split_fill, swipe_slow_fill;
  Color rev_fill, vfo_b_marker, xit_fill, salmon_text, green_text, red_text, accept_fill;
  Color monitor_trace, monitor_ref_line, monitor_ref_label, tx_marker, filter_edge;
  Color tx_passband, tx_label, rx_passband, rx_label, rx_marker, fps_label, hud_bg;
  Color link_outline, link_ok, link_slow, link_down;
  // Result colours of the auto-tune's tables (good and caution; salmon_text is bad).
  Color result_good, result_caution;
  PillColors pill_ok, pill_info, pill_warn, pill_alert, pill_accent, pill_neutral;
};

// The only two palettes; users hold references to them.
const ThemePalette& dark_palette() noexcept;
const ThemePalette& light_palette() noexcept;

// What the window system says about the desktop; Unknown when it says nothing.
enum class DesktopTheme : std::uint8_t { Unknown, Light, Dark };

// The palette a theme shows: System follows the desktop and, when it reports nothing, the
// toolkit's fallback look, which is dark.
const ThemePalette& palette_for(UiTheme theme, DesktopTheme desktop) noexcept;

// The theme switch: icon and tooltip of the current theme, and the theme a click moves to.
struct ThemeSwitchEntry {
  std::string_view icon;
  std::string_view tooltip;
  UiTheme next;
};
const ThemeSwitchEntry& theme_switch_entry(UiTheme theme) noexcept;
inline UiTheme next_theme(UiTheme theme) noexcept { return theme_switch_entry(theme).next; }

// The theme selector's choices, in the order they are listed.
struct ThemeChoice {
  std::string_view label;
  UiTheme theme;
};
inline constexpr std::array<ThemeChoice, 3> kThemeChoices{{
    {"☀ Light", UiTheme::Light},
    {"🌙 Dark", UiTheme::Dark},
    {"🖥 System", UiTheme::System},
}};

}  // namespace tamrix::ui::theme
