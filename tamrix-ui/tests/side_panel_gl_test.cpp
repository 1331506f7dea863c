// Each tab of the side settings panel in a real window on the software rasteriser, kept as a
// screenshot in the test artefacts folder for a reviewer's eye. The check here is only that the
// tab drew text over the background where its rows are.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gl_host.hpp"
#include "recording_sink.hpp"
#include "tamrix/ui/side_panel.hpp"
#include "tamrix/ui/tune_mic.hpp"

namespace tamrix::ui::side_panel {
namespace {

std::filesystem::path artifacts() {
  const char* dir = std::getenv("TAMRIX_TEST_ARTIFACTS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(TAMRIX_TEST_ARTIFACTS_DIR);
}

TEST(SidePanelScreenshots, EveryTab) {
  constexpr int kWidth = 900, kHeight = 560;
  auto host = testing::open_test_window(kWidth, kHeight);
  ASSERT_TRUE(host);
  ViewState view;
  view.mode = types::Mode::CWU;
  view.rf_gain_supported = view.tx_audio_gain_supported = true;
  view.rf_gain_min_db = -20;
  view.rf_gain_max_db = 10;
  view.nr_mode = types::NrMode::MultibandExpander;
  view.agc_mode = types::AgcMode::Fixed;
  view.eq_enabled = view.vox_enabled = true;
  testing::RecordingSink sink;
  tune_mic::TuneMicState tune;
  SidePanelHostState side;
  side.tx_loop_secs = 3.2f;
  side.voice_msg_saved = {true, false, true, false};
  side.last_rx_recording_path = "saved rx-1734600000000.wav";
  for (std::uint8_t tab = 0; tab < std::size(kTabLabels); ++tab) {
    view.settings_tab = tab;
    auto frame = [&](FrameContext& fc) {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({kWidth, kHeight});
      ImGui::Begin("side", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      SettingsPanelContext ctx{view, sink, true, 12.0, &tune, {}, &side, fc.fonts};
      draw_settings_panel(ctx);
      ImGui::End();
    };
    host->draw(frame);  // a new window is placed in its first frame
    host->present();
    const testing::Image img = testing::draw_and_read(*host, frame);
    std::string name(kTabLabels[tab]);
    for (char& c : name)
      if (c == '/' || c == ' ') c = '-';
    EXPECT_TRUE(testing::write_png(artifacts() / ("side-panel-" + name + ".png"), img)) << name;
    // Some bright text in the top rows of the tab.
    int bright = 0;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (img.at(x, y)[0] > 200 && img.at(x, y)[1] > 200) ++bright;
    EXPECT_GT(bright, 50) << name;
  }
}

}  // namespace
}  // namespace tamrix::ui::side_panel
