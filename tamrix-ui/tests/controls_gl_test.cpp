#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gl_host.hpp"
#include "tamrix/ui/controls/control_bar.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls {
namespace {

using testing::draw_and_read;
using testing::open_test_window;
using testing::Rgba;

struct Rects final : ItemObserver {
  std::map<std::string, std::pair<ImVec2, ImVec2>> items;
  void on_item(const DrawnItem& item) override { items[std::string(item.label)] = {item.min, item.max}; }
};

using viewmodel::NullSink;

// Colour channels only: the framebuffer's alpha is the blend's, not the palette's.
bool same(const Rgba& p, theme::Color c) {
  return testing::channel_distance({p[0], p[1], p[2], 0}, {c.r, c.g, c.b, 0}) <= 1;
}

// Whether some pixel of the rectangle shows the colour exactly (text is anti-aliased at its edges).
bool any_pixel(const testing::Image& img, std::pair<ImVec2, ImVec2> r, theme::Color c) {
  for (int y = static_cast<int>(r.first.y) + 1; y < static_cast<int>(r.second.y) - 1; ++y)
    for (int x = static_cast<int>(r.first.x) + 1; x < static_cast<int>(r.second.x) - 1; ++x)
      if (same(img.at(x, y), c)) return true;
  return false;
}

// The bar on screen: active toggles in their palette fills, the readout in its colour, in both
// themes.
TEST(ControlBarGl, FillsAndReadoutTakeThePaletteColours) {
  auto host = open_test_window(900, 300);
  ASSERT_TRUE(host);
  for (types::UiTheme t : {types::UiTheme::Dark, types::UiTheme::Light}) {
    const theme::ThemePalette& pal = t == types::UiTheme::Dark ? theme::dark_palette() : theme::light_palette();
    ViewState view;
    view.split = true;
    view.dual_watch = true;
    view.band_tx_allowed = true;
    NullSink sink;
    Rects rects;
    ItemObserver* prev = set_item_observer(host->imgui_context(), &rects);
    testing::Image img;
    for (int i = 0; i < 3; ++i) {  // a new window shows from its second frame
      img = draw_and_read(*host, [&](FrameContext&) {
        theme::apply_theme(ImGui::GetCurrentContext(), t, theme::DesktopTheme::Unknown);
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({900, 300});
        ImGui::Begin("bar", nullptr, ImGuiWindowFlags_NoDecoration);
        const Layout layout = layout_for(host->fonts(), false);
        mode_row(view, layout, sink, true, false);
        vfo_bar(view, layout, sink, true);
        ImGui::End();
      });
    }
    set_item_observer(host->imgui_context(), prev);
    for (const char* label : {"SPLIT", "DW", "RX###txrx", "  7.074.000", "B:   7.074.000"})
      ASSERT_TRUE(rects.items.count(label)) << label;
    const auto split = rects.items["SPLIT"];
    EXPECT_TRUE(same(img.at(static_cast<int>(split.first.x) + 2, static_cast<int>(split.first.y) + 2), pal.split_fill));
    const auto dw = rects.items["DW"];
    EXPECT_TRUE(same(img.at(static_cast<int>(dw.first.x) + 2, static_cast<int>(dw.first.y) + 2), pal.ok_green));
    const auto rx = rects.items["RX###txrx"];
    EXPECT_TRUE(same(img.at(static_cast<int>(rx.first.x) + 2, static_cast<int>(rx.first.y) + 2), pal.rx_fill));
    EXPECT_TRUE(any_pixel(img, rects.items["SPLIT"], pal.text)) << "text on a filled button";
    EXPECT_TRUE(any_pixel(img, rects.items["  7.074.000"], pal.freq_text));
    EXPECT_TRUE(any_pixel(img, rects.items["B:   7.074.000"], pal.other_vfo_text));
    // An inactive toggle keeps the toolkit's own fill.
    const auto rev = rects.items["REV"];
    EXPECT_FALSE(same(img.at(static_cast<int>(rev.first.x) + 2, static_cast<int>(rev.first.y) + 2), pal.rev_fill));
  }
}

}  // namespace
}  // namespace tamrix::ui::controls
