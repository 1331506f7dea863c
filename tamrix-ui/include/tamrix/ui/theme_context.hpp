#pragma once
// The theme in effect for one GUI context: the toolkit's own dark or light look and the palette
// our drawing reads. Applied at start and again every frame, so a changed setting shows in the
// next frame. UI thread only.
#include "tamrix/ui/theme.hpp"

struct ImGuiContext;

namespace tamrix::ui::theme {

// The key the palette is kept under in the context.
inline constexpr const char* kPaletteKey = "tamrix_ui::theme::palette";

// Chooses the toolkit's built-in look and publishes the palette of `theme` in `ctx`. The window
// system reports no desktop theme here, so System takes the dark fallback unless told otherwise.
void apply_theme(ImGuiContext* ctx, UiTheme theme, DesktopTheme desktop = DesktopTheme::Unknown);

// The palette last published in `ctx` (the current context when null); dark before the first
// apply_theme.
const ThemePalette& theme_palette(ImGuiContext* ctx = nullptr);

}  // namespace tamrix::ui::theme
