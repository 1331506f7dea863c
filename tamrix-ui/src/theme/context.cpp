#include "tamrix/ui/theme_context.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::theme {

namespace {

struct Published {
  const ThemePalette* palette = nullptr;
  bool dark_look = true;  // the look the context's style holds now
};

// Keyed by context; an entry goes with its context through a shutdown hook, so a later context
// at the same address starts from the dark default again.
std::mutex g_mutex;
std::unordered_map<const ImGuiContext*, Published> g_published;

void forget_context(ImGuiContext* ctx, ImGuiContextHook*) {
  std::lock_guard lock(g_mutex);
  g_published.erase(ctx);
}

}  // namespace

void apply_theme(ImGuiContext* ctx, UiTheme theme, DesktopTheme desktop) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  if (ctx == nullptr) return;
  const ThemePalette& palette = palette_for(theme, desktop);
  bool restyle = false;
  {
    std::lock_guard lock(g_mutex);
    auto [it, fresh] = g_published.try_emplace(ctx);
    if (fresh) {
      ImGuiContextHook hook;
      hook.Type = ImGuiContextHookType_Shutdown;
      hook.Callback = &forget_context;
      ImGui::AddContextHook(ctx, &hook);
      restyle = true;  // the look of a context we have not seen is unknown
    }
    restyle = restyle || it->second.dark_look != palette.dark;
    it->second.palette = &palette;
    it->second.dark_look = palette.dark;
  }
  if (restyle) {
    // The built-in looks, unchanged; only our own drawing reads the palette.
    if (palette.dark) {
      ImGui::StyleColorsDark(&ctx->Style);
    } else {
      ImGui::StyleColorsLight(&ctx->Style);
    }
  }
}

const ThemePalette& theme_palette(ImGuiContext* ctx) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  std::lock_guard lock(g_mutex);
  auto it = g_published.find(ctx);
  return it != g_published.end() && it->second.palette ? *it->second.palette : dark_palette();
}

bool theme_selector(UiTheme& theme) {
  bool changed = false;
  bool first = true;
  // One row of choices each as wide as its text: stacked full-width, the chosen one looked like
  // the section header below it.
  for (const ThemeChoice& c : kThemeChoices) {
    if (!first) ImGui::SameLine();
    first = false;
    std::string scratch;
    const std::string_view shown = ui::display_text(c.label, scratch);
    const ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
    if (ui::selectable(c.label, theme == c.theme, true, size) && theme != c.theme) {
      theme = c.theme;
      changed = true;
    }
  }
  return changed;
}

}  // namespace tamrix::ui::theme
