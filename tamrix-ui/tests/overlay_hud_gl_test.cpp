/*
 * Draws the HUD row and a status dot into an 800 by 120 GL window, reads the frame back and
 * compares sampled pixels with each theme's palette. An item observer records where each labelled
 * item was drawn, and the checks use those rectangles to choose which pixels to sample. Rectangles
 * and image therefore have to come from the same last frame of a theme, and the palette the checks
 * compare with has to be that of the theme applied inside the frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "gl_host.hpp"
#include "tamrix/ui/overlay_hud.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::hud {
namespace {

using testing::draw_and_read;
using testing::open_test_window;
using testing::Rgba;

// A label seen again replaces its earlier rectangle, so after several frames the map holds the
// positions of the last one.
struct Rects final : ItemObserver {
  std::map<std::string, std::pair<ImVec2, ImVec2>> items;
  void on_item(const DrawnItem& item) override { items[std::string(item.label)] = {item.min, item.max}; }
};

// Both helpers set alpha to 0, so only the three colour channels can add to a distance between
// their results.
Rgba rgb(theme::Color c) { return {c.r, c.g, c.b, 0}; }
Rgba rgb_of(const Rgba& p) { return {p[0], p[1], p[2], 0}; }

// The closest any pixel inside the rectangle comes to the colour.
int nearest(const testing::Image& img, std::pair<ImVec2, ImVec2> r, theme::Color c) {
  // A rectangle that covers no whole pixel returns this 255, which fails an upper-limit check
  // instead of passing it.
  int best = 255;
  for (int y = static_cast<int>(r.first.y); y < static_cast<int>(r.second.y); ++y)
    for (int x = static_cast<int>(r.first.x); x < static_cast<int>(r.second.x); ++x)
      best = std::min(best, testing::channel_distance(rgb_of(img.at(x, y)), rgb(c)));
  return best;
}

// The row on screen: pill fills and text in their state's colours, the link dot blended with
// its health's alpha, the status dot opaque, in both themes.
TEST(OverlayHudGl, PillsAndDotsTakeThePaletteColours) {
  auto host = open_test_window(800, 120);
  ASSERT_TRUE(host);
  for (types::UiTheme t : {types::UiTheme::Dark, types::UiTheme::Light}) {
    const ThemePalette& pal = t == types::UiTheme::Dark ? theme::dark_palette() : theme::light_palette();
    viewmodel::ViewState view;
    view.nb_enabled = true;
    view.agc_mode = AgcMode::Fixed;
    viewmodel::NullSink sink;
    std::optional<Clock::time_point> anim;
    Rects rects;
    // The observer is put back before the first ASSERT below, because a failed ASSERT leaves the
    // test at once and the host's context would keep a pointer to the dead `rects`.
    ItemObserver* prev = set_item_observer(host->imgui_context(), &rects);
    testing::Image img;
    for (int i = 0; i < 3; ++i) {
      img = draw_and_read(*host, [&](FrameContext&) {
        theme::apply_theme(ImGui::GetCurrentContext(), t, theme::DesktopTheme::Unknown);
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({800, 120});
        ImGui::Begin("status", nullptr, ImGuiWindowFlags_NoDecoration);
        HudInputs in = hud_inputs(view, sink, theme::theme_palette(), anim);
        in.fonts = &host->fonts();
        // With the second leg unset the row shows a single dot labelled "client ↔ radio", the
        // label looked up below.
        in.links = {LinkHealth::Down, std::nullopt};
        overlay_hud(in);
        status_dot(true, "Radio", theme::theme_palette());
        ImGui::End();
      });
    }
    set_item_observer(host->imgui_context(), prev);
    for (const char* label : {"NB", "ANF", "AGC·Fix", "client ↔ radio: down", "Radio"})
      ASSERT_TRUE(rects.items.count(label)) << label;

    const auto fill_at = [&](const char* label) {
      const auto r = rects.items[label];
      // Three pixels in from the left edge at mid-height, to hit the fill and not the text.
      return rgb_of(img.at(static_cast<int>(r.first.x) + 3, static_cast<int>((r.first.y + r.second.y) / 2)));
    };
    EXPECT_LE(testing::channel_distance(fill_at("NB"), rgb(pal.pill_ok.bg)), 1);
    EXPECT_LE(testing::channel_distance(fill_at("ANF"), rgb(pal.pill_neutral.bg)), 1);
    EXPECT_LE(testing::channel_distance(fill_at("AGC·Fix"), rgb(pal.pill_warn.bg)), 1);
    // Thin antialiased glyphs may hold no pixel of the full text colour, hence the wide tolerance
    // of 40.
    EXPECT_LE(nearest(img, rects.items["NB"], pal.pill_ok.text), 40) << "pill text";

    // A down link: its colour at 0.55 alpha over the window's background, whatever the pulse.
    const auto dot = rects.items["client ↔ radio: down"];
    const int cx = static_cast<int>((dot.first.x + dot.second.x) / 2);
    const int cy = static_cast<int>((dot.first.y + dot.second.y) / 2);
    const Rgba bg = rgb_of(img.at(cx, static_cast<int>(dot.first.y) - 3));
    const theme::Color down = pal.link_down;
    // 0.55 · 255 = 140.25, cut to 140. For a background channel of 20 and a dot channel of 220
    // this expects 20 · 0.451 + 220 · 0.549, about 129.
    const double a = 140 / 255.0;
    const Rgba expect{static_cast<int>(bg[0] * (1 - a) + down.r * a), static_cast<int>(bg[1] * (1 - a) + down.g * a),
                      static_cast<int>(bg[2] * (1 - a) + down.b * a), 0};
    EXPECT_LE(testing::channel_distance(rgb_of(img.at(cx, cy)), expect), 3);

    // The status dot sits left of its label.
    const auto label = rects.items["Radio"];
    const Rgba lamp = rgb_of(img.at(static_cast<int>(label.first.x) - 10, static_cast<int>(label.first.y) + 5));
    EXPECT_LE(testing::channel_distance(lamp, rgb(pal.ok_green)), 1);
  }
}

}  // namespace
}  // namespace tamrix::ui::hud
