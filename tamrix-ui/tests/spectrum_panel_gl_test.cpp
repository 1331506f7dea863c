// The spectrum panel in a real window on the software rasteriser: a screenshot of the panel fed
// with synthetic frames shows the dB grid, the receive passband and the receive marker at the
// columns the view maps them to, over the GPU panadapter and waterfall.
#include <gtest/gtest.h>

#include <algorithm>

#include "gl_host.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/spectrum/panel.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::spectrum {
namespace {

using testing::channel_distance;
using testing::Image;
using testing::Rgba;

constexpr int kWidth = 800, kHeight = 600;  // panadapter 800 × 300, waterfall below

Rgba over(theme::Color fg, theme::Color bg) {
  const float a = fg.a / 255.0f;
  auto ch = [a](int f, int b) { return static_cast<int>(std::lround(f * a + b * (1.0f - a))); };
  return {ch(fg.r, bg.r), ch(fg.g, bg.g), ch(fg.b, bg.b), 255};
}
Rgba rgba(theme::Color c) { return {c.r, c.g, c.b, 255}; }

// The panel on 7.074 MHz, USB 100 … 3000 Hz, fed with a quiet band and one strong carrier at
// 5 % of the width, as the window shows it.
Image draw_carrier_panel(WindowHost& host, const std::shared_ptr<GlSpectrumGpu>& gl) {
  SpectrumView view(std::make_shared<GpuSpectrumRenderer>(gl));
  set_palette(view, WaterfallPalette::Classic);
  PanelContext ctx;
  ctx.fonts = &host.fonts();
  ctx.paints = gl_paint_callbacks(gl);
  viewmodel::ViewState state;
  state.mode = types::Mode::USB;
  state.frequency = 7'074'000;
  state.filter_low = 100;
  state.filter_high = 3000;

  // 48 kHz around 7.074 MHz on 800 points: x = (f − 7 050 000)/60.
  std::vector<float> bins(2048, -125.0f);
  for (std::size_t k = 90; k < 115; ++k) bins[k] = -30.0f;
  std::optional<Instant> last;
  for (int i = 0; i < 8; ++i) {
    std::optional<SpectrumFrame> f = SpectrumFrame{bins, 7'074'000, 0, 48'000};
    intake_main(view, last, [&] { return std::exchange(f, std::nullopt); }, [] { return std::chrono::steady_clock::now(); });
    view.stats.skip = 0;
  }
  view.smoothing = 1.0f;

  Image img;
  for (int i = 0; i < 2; ++i) {  // a new toolkit window shows from its second frame
    img = testing::draw_and_read(host, [&](FrameContext&) {
      theme::apply_theme(ImGui::GetCurrentContext(), types::UiTheme::Dark);
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({kWidth, kHeight});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
      ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      ImGui::PopStyleVar();
      central_panel(ctx, true, false, state, view, nullptr);
      ImGui::End();
    });
  }
  return img;
}

const int kCarrierX = static_cast<int>((100.5 / 2047.0) * kWidth);

TEST(SpectrumPanelScreenshot, GridPassbandAndMarkerAtTheirColumns) {
  auto host = testing::open_test_window(kWidth, kHeight);
  ASSERT_TRUE(host);
  host->draw([](FrameContext&) {});
  host->present();
  auto made = GlSpectrumGpu::create();
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<GlSpectrumGpu> gl = made.value();
  {
    const Image img = draw_carrier_panel(*host, gl);
    const theme::ThemePalette& pal = theme::dark_palette();
    const Rgba bg = rgba(pal.spectrum_bg);

    // Plain backdrop away from every line and band.
    EXPECT_LE(channel_distance(img.at(200, 150), bg), 2);
    EXPECT_LE(channel_distance(img.at(600, 80), bg), 2);

    // The receive marker at x = 400: a 1-point line in the marker colour, nothing beside it.
    EXPECT_GE(img.at(400, 150)[0], 150);
    EXPECT_LE(channel_distance(img.at(397, 150), bg), 2);
    EXPECT_LE(img.at(403, 150)[0], 40);

    // The receive passband 7 074 100 … 7 077 000 is x 401.7 … 450.
    const Rgba band = over(pal.rx_passband, pal.spectrum_bg);
    EXPECT_LE(channel_distance(img.at(425, 150), band), 2);
    EXPECT_LE(channel_distance(img.at(447, 150), band), 2);
    EXPECT_LE(channel_distance(img.at(453, 150), bg), 2);

    // dB grid: −40, −60 and −80 dB lie at 300·(20, 40, 60)/110 points; each shows in column
    // 200 within a pixel of its place, and the rows half-way between are backdrop.
    for (float at : {300.0f * 20 / 110, 300.0f * 40 / 110, 300.0f * 60 / 110}) {
      int strongest = 0;
      for (int y = static_cast<int>(at) - 1; y <= static_cast<int>(at) + 1; ++y)
        strongest = std::max(strongest, channel_distance(img.at(200, y), bg));
      EXPECT_GE(strongest, 6) << at;
      EXPECT_LE(channel_distance(img.at(200, static_cast<int>(at) + 20), bg), 2) << at;
    }

    // The carrier: a bright trace top in the panadapter and a lit top row in the waterfall,
    // where the quiet band is dark.
    EXPECT_GE(channel_distance(img.at(kCarrierX, 302), rgba(pal.waterfall_floor)), 40);
    EXPECT_LE(channel_distance(img.at(600, 302), img.at(610, 302)), 2);
    EXPECT_GE(channel_distance(img.at(kCarrierX, 150), bg), 20);  // under the trace: the fill
  }
  gl.reset();
  host.reset();
}

// Windows opened one after another in one process, each with its own renderer dropped before
// its window as the application does: every one draws its panadapter and waterfall, not only
// the first.
TEST(SpectrumPanelScreenshot, EachWindowOfTheProcessDrawsItsOwnPanadapter) {
  const theme::ThemePalette& pal = theme::dark_palette();
  for (int window = 0; window < 3; ++window) {
    SCOPED_TRACE(window);
    auto host = testing::open_test_window(kWidth, kHeight);
    ASSERT_TRUE(host);
    auto made = GlSpectrumGpu::create();
    ASSERT_TRUE(made) << made.error();
    std::shared_ptr<GlSpectrumGpu> gl = made.value();
    const Image img = draw_carrier_panel(*host, gl);
    // The trace stands over the carrier and over nothing else; the waterfall's top row is lit there.
    EXPECT_GE(channel_distance(img.at(kCarrierX, 150), rgba(pal.spectrum_bg)), 20);
    EXPECT_LE(channel_distance(img.at(600, 80), rgba(pal.spectrum_bg)), 2);
    EXPECT_GE(channel_distance(img.at(kCarrierX, 302), rgba(pal.waterfall_floor)), 40);
    gl.reset();
    host.reset();
  }
}

}  // namespace
}  // namespace tamrix::ui::spectrum
