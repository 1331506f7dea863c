#pragma once
// The theme in effect for one GUI context: the toolkit's own dark or light look and the palette
// our drawing reads. Applied at start and again every frame, so a changed setting shows in the
// next frame. UI thread only.
#include "tamrix/ui/theme.hpp"

struct ImGuiContext;

namespace tamrix::ui::theme {

// The key the palette is kept under in the context.
inline constexpr const char* kPaletteKey = "tamrix_ui::theme::palette";

// Chooses the toolkit's built-in look and publishes the palette of `theme` in `ctx`. System
// follows `desktop` (the portal's preference, DesktopThemeWatcher) and is dark when it is Unknown.
void apply_theme(ImGuiContext* ctx, UiTheme theme, DesktopTheme desktop = DesktopTheme::Unknown);

// The palette last published in `ctx` (the current context when null); dark before the first
// apply_theme.
const ThemePalette& theme_palette(ImGuiContext* ctx = nullptr);

// The theme selector: the choices of kThemeChoices as selectable labels, the current one
// selected; a click sets `theme`, which the next apply_theme shows. True when it changed.
bool theme_selector(UiTheme& theme);

}  // namespace tamrix::ui::theme
