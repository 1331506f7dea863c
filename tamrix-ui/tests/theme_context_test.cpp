/*
 * Checks that applying a theme sets both the palette handed to widgets and the toolkit's own
 * style, and that each toolkit context keeps its own choice. The first two tests work on bare
 * contexts and compare palettes by address. The last draws the theme selector in a headless
 * window, clicks it and reads back the items' places and selection.
 */
#include "tamrix/ui/theme_context.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "headless_ui.hpp"

namespace tamrix::ui::theme {
namespace {

// Owns one toolkit context. CreateContext leaves an already current context current, so a nested
// one does not take over by being made.
struct Context {
  ImGuiContext* ctx = ImGui::CreateContext();
  ~Context() { ImGui::DestroyContext(ctx); }
};

TEST(ThemeContext, PublishesThePaletteAndTheToolkitLook) {
  Context c;
  EXPECT_EQ(&theme_palette(c.ctx), &dark_palette());  // before the first apply

  ImGuiStyle light;
  // The stock light and dark styles are filled into local copies, which gives the expected colours
  // without touching the context's style.
  ImGui::StyleColorsLight(&light);
  ImGuiStyle dark;
  ImGui::StyleColorsDark(&dark);
  auto window_bg = [&] { return ImGui::GetStyle().Colors[ImGuiCol_WindowBg]; };
  struct Case {
    UiTheme theme;
    DesktopTheme desktop;
    bool dark;
  };
  const Case cases[] = {
      {UiTheme::Light, DesktopTheme::Unknown, false}, {UiTheme::Dark, DesktopTheme::Light, true},
      {UiTheme::System, DesktopTheme::Light, false},  {UiTheme::System, DesktopTheme::Unknown, true},
  };
  for (const Case& k : cases) {
    apply_theme(c.ctx, k.theme, k.desktop);
    EXPECT_EQ(&theme_palette(c.ctx), k.dark ? &dark_palette() : &light_palette());
    // Without an argument the palette is that of the current context, here the same one.
    EXPECT_EQ(&theme_palette(), &theme_palette(c.ctx));
    const ImVec4 want = (k.dark ? dark : light).Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(window_bg().x, want.x);
    EXPECT_EQ(window_bg().w, want.w);
  }
}

TEST(ThemeContext, EachContextKeepsItsOwn) {
  Context a;
  apply_theme(a.ctx, UiTheme::Light);
  {
    Context b;
    EXPECT_EQ(&theme_palette(b.ctx), &dark_palette());
    apply_theme(b.ctx, UiTheme::Dark);
  }
  // The inner context is gone and may have been the current one, so the outer is made current
  // explicitly.
  ImGui::SetCurrentContext(a.ctx);
  EXPECT_EQ(&theme_palette(a.ctx), &light_palette());
}

TEST(ThemeSelector, ListsLightDarkSystemAndSetsTheClickedOne) {
  testing::HeadlessUi ui;
  UiTheme theme = UiTheme::Dark;
  bool changed = false;
  // The flag gathers over frames, because a click can take more than one and the change is
  // reported in just one of them.
  auto draw = [&] {
    ImGui::Begin("settings", nullptr, ImGuiWindowFlags_NoSavedSettings);
    changed |= theme_selector(theme);
    ImGui::End();
  };
  ui.layout(draw);
  const auto* light = ui.find("☀ Light");
  const auto* dark = ui.find("🌙 Dark");
  const auto* system = ui.find("🖥 System");
  ASSERT_TRUE(light && dark && system);
  // One row, left to right, none wider than its text (a full-width one reads as a header).
  EXPECT_EQ(light->min.y, dark->min.y);
  EXPECT_EQ(dark->min.y, system->min.y);
  EXPECT_LE(light->max.x, dark->min.x);
  EXPECT_LE(dark->max.x, system->min.x);
  EXPECT_LT(system->max.x, 400.0f);
  EXPECT_TRUE(dark->selected);
  EXPECT_FALSE(light->selected);
  ASSERT_TRUE(ui.click("🖥 System", draw));
  EXPECT_EQ(theme, UiTheme::System);
  EXPECT_TRUE(changed);
  // One more frame is drawn so that the items are laid out from the new theme value.
  ui.frame(draw);
  EXPECT_TRUE(ui.find("🖥 System")->selected);
}

}  // namespace
}  // namespace tamrix::ui::theme
