// The transmit meter block in a real window on the software rasteriser, kept as screenshots in
// the test artefacts folder: the ALC bar fills to what the radio reports, in dB for the console's
// own transmit processing and on the rig's own scale for a CAT transceiver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gl_host.hpp"
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::meters {
namespace {

std::filesystem::path artifacts() {
  const char* dir = std::getenv("TAMRIX_TEST_ARTIFACTS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(TAMRIX_TEST_ARTIFACTS_DIR);
}

bool same(const testing::Rgba& p, theme::Color c) {
  return testing::channel_distance({p[0], p[1], p[2], 0}, {c.r, c.g, c.b, 0}) <= 1;
}

// One bar as found on screen by its red zone: the zone is the last fifth of the bar.
struct BarOnScreen {
  int y = 0;  // a row through its middle
  float min_x = 0, width = 0;
};

std::vector<BarOnScreen> bars(const testing::Image& img, theme::Color over) {
  std::vector<BarOnScreen> out;
  int band_start = -1;
  std::optional<std::pair<int, int>> band_x;
  auto zone_in_row = [&](int y) -> std::optional<std::pair<int, int>> {
    int first = -1, last = -1;
    for (int x = 0; x < img.width; ++x)
      if (same(img.at(x, y), over)) {
        if (first < 0) first = x;
        last = x;
      }
    if (first < 0 || last - first < 10) return std::nullopt;
    return std::pair{first, last};
  };
  for (int y = 0; y <= img.height; ++y) {
    const auto zone = y < img.height ? zone_in_row(y) : std::nullopt;
    if (zone && band_start < 0) {
      band_start = y;
      band_x = zone;
    } else if (!zone && band_start >= 0) {
      const float len = static_cast<float>(band_x->second - band_x->first + 1);
      out.push_back({(band_start + y) / 2, static_cast<float>(band_x->first) - 4.0f * len, 5.0f * len});
      band_start = -1;
    }
  }
  return out;
}

// The filled share of the bar along its middle row (0 when nothing is filled).
double filled_share(const testing::Image& img, const BarOnScreen& bar, theme::Color fill) {
  int last = -1;
  for (int x = static_cast<int>(bar.min_x); x < static_cast<int>(bar.min_x + bar.width); ++x)
    if (same(img.at(x, bar.y), fill)) last = x;
  return last < 0 ? 0.0 : (last + 1 - bar.min_x) / bar.width;
}

TEST(MetersGl, AlcBarFillsToWhatTheRadioReports) {
  constexpr int kWidth = 600, kHeight = 200;
  auto host = testing::open_test_window(kWidth, kHeight);
  ASSERT_TRUE(host);
  const theme::ThemePalette& pal = theme::dark_palette();
  struct Case {
    const char* name;
    bool cat_alc;
    double alc_db;
    double share;
  };
  for (const Case& c : {Case{"meters-tx-alc-db", false, -6.0, meter_share(-6.0)},
                        // A CAT rig passes on 20 x its own 0..1 ALC meter: idle is an empty bar.
                        Case{"meters-tx-alc-cat-idle", true, 0.0, 0.0},
                        Case{"meters-tx-alc-cat-half", true, 10.0, 0.5}}) {
    MeterState state;
    state.cat_alc = c.cat_alc;
    const TxMeterReadings tx{.forward_w = 5, .reflected_w = 0.1, .swr = 1.2, .alc_db = c.alc_db, .mic_db = -400};
    auto frame = [&](FrameContext& fc) {
      theme::apply_theme(ImGui::GetCurrentContext(), types::UiTheme::Dark, theme::DesktopTheme::Unknown);
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({kWidth, kHeight});
      ImGui::Begin("meter", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      draw_s_meter(state, *fc.fonts, tx, {0.1, 0.2}, true, -85.0, 0.0);
      ImGui::End();
    };
    host->draw(frame);  // a new window shows from its second frame
    const testing::Image img = testing::draw_and_read(*host, frame);
    EXPECT_TRUE(testing::write_png(artifacts() / (std::string(c.name) + ".png"), img));

    const std::vector<BarOnScreen> found = bars(img, pal.meter_zone_over);
    ASSERT_EQ(found.size(), 2u) << c.name << ": the MIC and ALC bars";
    EXPECT_EQ(filled_share(img, found[0], pal.meter_fill), 0.0) << c.name << ": no microphone";
    EXPECT_NEAR(filled_share(img, found[1], pal.meter_fill), c.share, 0.02) << c.name;
  }
}

}  // namespace
}  // namespace tamrix::ui::meters
