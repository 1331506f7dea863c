/*
 * Checks the theme tables and rules that need no toolkit context: which palette a theme and
 * desktop setting lead to, sample colours from both palettes, the order of the switch button and
 * the entries of the selector. The functions are called directly and their results compared with
 * fixed values, so a deliberate change to a colour or label has to be made here as well.
 */
#include "tamrix/ui/theme.hpp"

#include <gtest/gtest.h>

namespace tamrix::ui::theme {
namespace {

TEST(Theme, PalettesForEachThemeAndDesktop) {
  struct Case {
    UiTheme theme;
    DesktopTheme desktop;
    bool dark;
  };
  // An explicit Dark or Light wins over the opposite desktop setting; just System follows the
  // desktop.
  const Case cases[] = {
      {UiTheme::Dark, DesktopTheme::Light, true},      {UiTheme::Light, DesktopTheme::Dark, false},
      {UiTheme::System, DesktopTheme::Light, false},   {UiTheme::System, DesktopTheme::Dark, true},
      {UiTheme::System, DesktopTheme::Unknown, true},  // nothing reported: the dark fallback
  };
  for (const auto& c : cases) {
    const ThemePalette& p = palette_for(c.theme, c.desktop);
    // Comparing addresses shows that palette_for returns one of the two shared palettes, not an
    // equal copy.
    EXPECT_EQ(&p, c.dark ? &dark_palette() : &light_palette());
    EXPECT_EQ(p.dark, c.dark);
  }
}

TEST(Theme, ColoursAsTabled) {
  const auto& d = dark_palette();
  const auto& l = light_palette();
  EXPECT_EQ(d.spectrum_bg, (Color{0x0a, 0x0a, 0x14, 0xff}));
  EXPECT_EQ(l.spectrum_bg, (Color{0xf6, 0xf7, 0xfa, 0xff}));
  EXPECT_EQ(d.waterfall_floor, (Color{0, 0, 0, 0xff}));
  EXPECT_EQ(l.waterfall_floor, (Color{0xfa, 0xfa, 0xfc, 0xff}));
  EXPECT_EQ(d.text, (Color{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(l.link_down, (Color{0xc8, 0x32, 0x32, 0xff}));
  // Eight-digit colours carry their alpha, not premultiplied.
  EXPECT_EQ(d.tx_passband, (Color{0xff, 0x8c, 0x00, 0x14}));
  // Alpha 0xd6 is 214 of 255; premultiplied, the red 0xf6 (246) would have been about 206.
  EXPECT_EQ(l.hud_bg, (Color{0xf6, 0xf8, 0xfb, 0xd6}));
  EXPECT_EQ(d.monitor_grid, (Color{0x64, 0x64, 0x64, 0x3c}));
  EXPECT_EQ(l.link_outline, (Color{0x28, 0x2c, 0x34, 0x5a}));
  // A pill takes two colours of three components each, the darker first in the dark palette and
  // the lighter first in the light one.
  EXPECT_EQ(d.pill_ok, (PillColors{{0x22, 0x44, 0x22}, {0x88, 0xee, 0x88}}));
  EXPECT_EQ(l.pill_neutral, (PillColors{{0xe2, 0xe2, 0xec}, {0x5a, 0x64, 0x78}}));
  EXPECT_EQ(l.pill_alert, (PillColors{{0xf6, 0xd8, 0xd2}, {0xaa, 0x2a, 0x1e}}));
}

TEST(Theme, SwitchCyclesBackToTheStart) {
  EXPECT_EQ(theme_switch_entry(UiTheme::Dark).icon, "🌙");
  EXPECT_EQ(theme_switch_entry(UiTheme::Light).tooltip, "Theme: Light — click for System");
  EXPECT_EQ(theme_switch_entry(UiTheme::System).icon, "🖥");
  // Three steps from Dark visit Light and System and end on Dark again, so repeated clicks reach
  // every theme.
  UiTheme t = UiTheme::Dark;
  const UiTheme seen[] = {UiTheme::Light, UiTheme::System, UiTheme::Dark};
  for (UiTheme want : seen) {
    t = next_theme(t);
    EXPECT_EQ(t, want);
  }
}

// The selector's order, Light first, differs from the order in which the switch steps on from
// Dark.
TEST(Theme, SelectorListsLightDarkSystem) {
  EXPECT_EQ(kThemeChoices[0].label, "☀ Light");
  EXPECT_EQ(kThemeChoices[0].theme, UiTheme::Light);
  EXPECT_EQ(kThemeChoices[1].label, "🌙 Dark");
  EXPECT_EQ(kThemeChoices[2].label, "🖥 System");
  EXPECT_EQ(kThemeChoices[2].theme, UiTheme::System);
}

}  // namespace
}  // namespace tamrix::ui::theme
