// The settings window on the software rasteriser with every section open: kept as a PNG among
// the test artefacts, and checked for the reset button's alert fill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <stb/stb_image_write.h>

#include "gl_host.hpp"
#include "recording_sink.hpp"
#include "tamrix/ui/settings_window.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::settings_window {
namespace {

// An empty variable counts as unset. Without that check the path would be empty and the PNG would
// land in whatever directory the test was started from.
std::filesystem::path artifacts() {
  const char* dir = std::getenv("TAMRIX_TEST_ARTIFACTS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(TAMRIX_TEST_ARTIFACTS_DIR);
}

TEST(SettingsWindowScreenshot, EverySectionOpen) {
  constexpr int kW = 720, kH = 2600;
  auto host = testing::open_test_window(kW, kH);
  ASSERT_TRUE(host);
  viewmodel::ViewState view;
  view.tx_audio_gain_supported = true;
  SettingsForm form;
  form.audio_outputs = {{"Speakers", true}, {"USB Codec", false}};
  form.audio_inputs = {{"USB Codec", false}};
  form.profile_names = {"Contest", "Portable"};
  form.active_profile = "Contest";
  form.rigctl_enabled = true;
  form.rigctl_status = "Not listening: port 4532 is already in use";
  KeyerUiState keyer{{"/dev/ttyUSB0"}, {"MIDI Mix 20:0"}};
  controls::MidiLearnState learn;
  SettingsWindowState state;
  const RadioFacts radio{.connected = true};
  testing::RecordingSink sink;
  testing::Image img;
  for (int i = 0; i < 3; ++i) {  // a new window shows from its second frame
    img = testing::draw_and_read(*host, [&](FrameContext& fc) {
      theme::apply_theme(ImGui::GetCurrentContext(), types::UiTheme::Dark, theme::DesktopTheme::Unknown);
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({static_cast<float>(kW), static_cast<float>(kH)});
      ImGui::Begin("Settings", nullptr, ImGuiWindowFlags_NoDecoration);
      // ImGui keeps a header's open state in the window's storage under the ID of its label. The
      // IDs depend on the current window, so this must come after Begin, and before the body so
      // that the headers read the value in this same frame.
      for (const char* s : {"Profiles", "Remote proxy", "CAT Control (rigctld)", "Appearance", "Spectrum", "Audio Devices",
                            "DSP Pipeline", "Calibration", "Filter Settings", "TX Options", "CW Keyer", "System"})
        ImGui::GetStateStorage()->SetInt(ImGui::GetID(s), 1);
      settings_window_body({view, form, keyer, learn, state, radio, sink, std::chrono::steady_clock::now(), fc.fonts});
      ImGui::End();
    });
  }
  ASSERT_EQ(img.width, kW);
  // stb_image_write does not create directories, so on a fresh checkout the write below would fail
  // without this.
  std::filesystem::create_directories(artifacts());
  const auto shot = artifacts() / "settings-window.png";
  EXPECT_NE(stbi_write_png(shot.c_str(), img.width, img.height, 4, img.rgba.data(), img.width * 4), 0) << shot;
  std::fprintf(stderr, "screenshot: %s\n", shot.c_str());

  const theme::Color alert = theme::dark_palette().alert_red;
  bool reset_fill = false;
  // The search stops at the first match. The pixel's own alpha is put into the expected colour so
  // that alpha adds nothing to the distance, and a distance of 1 leaves room for rounding in the
  // rasteriser. The theme is forced to dark above, so the dark palette is the right one to compare
  // with.
  for (int y = 0; y < img.height && !reset_fill; ++y)
    for (int x = 0; x < img.width && !reset_fill; ++x)
      reset_fill = testing::channel_distance(img.at(x, y), {alert.r, alert.g, alert.b, img.at(x, y)[3]}) <= 1;
  EXPECT_TRUE(reset_fill);
  EXPECT_TRUE(sink.empty());  // drawing alone sends nothing
}

}  // namespace
}  // namespace tamrix::ui::settings_window
