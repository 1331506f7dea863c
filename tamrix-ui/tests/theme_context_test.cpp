#include "tamrix/ui/theme_context.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace tamrix::ui::theme {
namespace {

struct Context {
  ImGuiContext* ctx = ImGui::CreateContext();
  ~Context() { ImGui::DestroyContext(ctx); }
};

TEST(ThemeContext, PublishesThePaletteAndTheToolkitLook) {
  Context c;
  EXPECT_EQ(&theme_palette(c.ctx), &dark_palette());  // before the first apply

  ImGuiStyle light;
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
  ImGui::SetCurrentContext(a.ctx);
  EXPECT_EQ(&theme_palette(a.ctx), &light_palette());
}

}  // namespace
}  // namespace tamrix::ui::theme
