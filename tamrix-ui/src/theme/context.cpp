#include <imgui.h>
#include <imgui_internal.h>

#include <mutex>
#include <unordered_map>

#include "tamrix/ui/theme.hpp"

namespace tamrix::ui::theme {

namespace {

// The toolkit has no context-wide user storage: the palette is kept per context here and
// dropped by a shutdown hook, so a later context at the same address starts afresh.
struct Published {
  std::mutex mutex;
  std::unordered_map<ImGuiContext*, const ThemePalette*> palettes;
};

Published& published() {
  static Published p;
  return p;
}

const ImGuiID kPaletteKey = ImHashStr("tamrix_ui::theme::palette");

void forget_context(ImGuiContext* ctx, ImGuiContextHook*) {
  Published& p = published();
  std::lock_guard lock(p.mutex);
  p.palettes.erase(ctx);
}

}  // namespace

void apply_theme(ImGuiContext* ctx, UiTheme theme, DesktopTheme desktop) noexcept {
  if (ctx == nullptr) return;
  const ThemePalette& palette = palette_for(theme, desktop);
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx);
  if (palette.dark) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
  ImGui::SetCurrentContext(prev);

  Published& p = published();
  std::lock_guard lock(p.mutex);
  auto [it, inserted] = p.palettes.try_emplace(ctx, &palette);
  it->second = &palette;
  if (inserted) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Owner = kPaletteKey;
    hook.Callback = &forget_context;
    ImGui::AddContextHook(ctx, &hook);
  }
}

const ThemePalette& theme_palette(ImGuiContext* ctx) noexcept {
  Published& p = published();
  std::lock_guard lock(p.mutex);
  const auto it = p.palettes.find(ctx);
  return it == p.palettes.end() ? dark_palette() : *it->second;
}

const ThemePalette& theme_palette() noexcept { return theme_palette(ImGui::GetCurrentContext()); }

}  // namespace tamrix::ui::theme
