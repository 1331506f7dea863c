// The banners, the emulator window, the meter block and the control strip as the frame shows them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "frame_support.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/gui/main_panels.hpp"

namespace tamrix::gui {
namespace {

using testing::FrameRig;

// Frames with the window's fonts, as the window host gives them.
struct PanelsRig : FrameRig {
  // Tall enough that the side panel's tabs are in view without scrolling it.
  explicit PanelsRig(const std::function<void(testing::AppHarness&, AppServices&)>& before = {}) : FrameRig(before) {
    ui.io().DisplaySize = {1200, 1600};
  }
  bool emulator_open = false;
  void frame() {
    ui.frame([&] {
      ui::FrameContext fc{{}, keys_down, false, ImVec2(1200, 1600), ui::RepaintHandle{}, &ui.fonts()};
      app->update(fc);
      app->emulator_window.draw(fc, app->emulator_settings.get(), emulator_open);
    });
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  bool click(std::string_view label) {
    const auto* item = ui.find(label);
    if (item == nullptr) return false;
    ui.mouse_move(item->center());
    ui.mouse_button(0, true);
    frame();
    ui.mouse_button(0, false);
    frame();
    return true;
  }
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
};

TEST(MainPanels, SwrTripAndStatusBannersUntilTheirButtons) {
  PanelsRig rig;
  rig.app->frame_state.swr_trip = frame::SwrTripInfo{3.04, 3.0};
  rig.app->session.status_text = "Radio run error: 50% of %s";
  rig.frames(2);
  EXPECT_TRUE(rig.shown("\u26a0  TX cut: SWR 3.0 > 3.0"));
  EXPECT_TRUE(rig.shown("Error: Radio run error: 50% of %s"));

  ASSERT_TRUE(rig.click("Reset"));
  EXPECT_FALSE(rig.app->frame_state.swr_trip);
  rig.frame();
  EXPECT_FALSE(rig.shown("\u26a0  TX cut: SWR 3.0 > 3.0"));
  ASSERT_TRUE(rig.click("Dismiss"));
  EXPECT_FALSE(rig.app->session.status_text);
}

TEST(MainPanels, AStatusTheOperatorAskedForIsPlainText) {
  PanelsRig rig;
  rig.app->session.status_notice = "Disconnected";
  rig.frames(2);
  EXPECT_TRUE(rig.shown("Disconnected"));
  EXPECT_FALSE(rig.shown("Error: Disconnected"));
  ASSERT_TRUE(rig.click("Dismiss"));
  EXPECT_FALSE(rig.app->session.status_notice);
}

// A full disk does not pass unseen: the first failed save is shown with its reason, once until
// a save succeeds again.
TEST(MainPanels, AFailedSaveIsShownUntilASaveSucceeds) {
  PanelsRig rig;
  const std::string told = "The settings could not be saved: could not write " + rig.h.settings_file().string() +
                           ".tmp: No space left on device (os error 28)";
  auto save = [&] {
    rig.app->settings.persist_settings();
    rig.app->settings.exit_save();  // and wait for the background write
    rig.frames(2);
  };
  save();
  EXPECT_FALSE(rig.app->session.status_notice);
  rig.h.fs.disk_full = true;
  save();
  EXPECT_TRUE(rig.shown(told));
  ASSERT_TRUE(rig.click("Dismiss"));
  save();
  EXPECT_FALSE(rig.shown(told)) << "told again while the disk is still full";
  rig.h.fs.disk_full = false;
  save();
  rig.h.fs.disk_full = true;
  save();
  EXPECT_TRUE(rig.shown(told));
}

// A wipe that leaves the file in place is said: the old settings would come back at the next
// start, their secrets with them.
TEST(MainPanels, AWipeThatCannotRemoveTheFileIsShown) {
  PanelsRig rig;
  rig.app->settings.persist_settings();
  rig.app->settings.exit_save();
  ASSERT_TRUE(std::filesystem::exists(rig.h.settings_file()));
  rig.h.fs.remove_refused = true;
  rig.app->wipe_settings();
  rig.frames(2);
  EXPECT_TRUE(rig.shown("The settings could not be wiped: could not remove " + rig.h.settings_file().string() +
                        ": Permission denied (os error 13)"));
  EXPECT_TRUE(std::filesystem::exists(rig.h.settings_file()));
  ASSERT_TRUE(rig.click("Dismiss"));
  rig.frames(2);
  EXPECT_FALSE(rig.app->session.status_notice) << "told again without another wipe";

  rig.h.fs.remove_refused = false;
  rig.app->wipe_settings();
  rig.frames(2);
  EXPECT_FALSE(rig.app->session.status_notice);
  EXPECT_FALSE(std::filesystem::exists(rig.h.settings_file()));
}

TEST(MainPanels, WipeAndDismissInOneFrameWipeFirst) {
  PanelsRig rig([](testing::AppHarness& h, AppServices&) { h.write_text("{ not json"); });
  App& app = *rig.app;
  ASSERT_TRUE(app.settings.settings_load_error);
  rig.frames(2);
  EXPECT_TRUE(rig.shown("Defaults are active."));
  app.settings.view.frequency = 21'074'000;
  std::filesystem::create_directories(rig.h.settings_file().parent_path());
  rig.h.write_text("{}");

  serve_load_error_requests(app.settings, [&] { app.wipe_settings(); }, true, true);
  EXPECT_FALSE(std::filesystem::exists(rig.h.settings_file()));  // wiped
  EXPECT_EQ(app.settings.view.frequency, viewmodel::ViewState{}.frequency);
  EXPECT_FALSE(app.settings.settings_load_error);  // then dismissed
  rig.frame();
  EXPECT_FALSE(rig.shown("Defaults are active."));
}

TEST(MainPanels, EmulatorWindowWritesTheNoiseAndCloses) {
  PanelsRig rig;
  rig.emulator_open = true;
  rig.frames(2);
  EXPECT_TRUE(rig.shown("Signal Generator Settings"));
  EXPECT_DOUBLE_EQ(rig.app->emulator_settings->read().noise_level, 1e-4);
  const auto* slider = rig.ui.find("Noise");
  ASSERT_NE(slider, nullptr);
  rig.ui.mouse_move({slider->min.x + 2, slider->center().y});
  rig.ui.mouse_button(0, true);
  rig.frame();
  rig.ui.mouse_button(0, false);
  rig.frame();
  EXPECT_LT(rig.app->emulator_window.noise_fraction, 1e-4);
  EXPECT_DOUBLE_EQ(rig.app->emulator_settings->read().noise_level, rig.app->emulator_window.noise_fraction);
  ASSERT_TRUE(rig.click("Close"));
  EXPECT_FALSE(rig.emulator_open);
}

TEST(MainPanels, ConnectedFrameShowsTheMeterBlockAndTheStrip) {
  PanelsRig rig;
  rig.open_session();
  rig.app->session.status->update([](RadioStatus& s) {
    s.rx_meter = {-85.0, 0.5, 0.0};
    s.dsp_load = {0.12, 0.0};
  });
  rig.frames(3);
  EXPECT_TRUE(rig.shown("RX: 12.00%"));  // the S-meter panel beside the spectrum
  EXPECT_TRUE(rig.shown("Band:"));       // the strip's band row
  EXPECT_TRUE(rig.app->main_panels.meter.has_reading);
  EXPECT_GT(rig.app->main_panels.strip_height, 0.0f);
}

// A CAT rig (alone or as a composite's transmitter) reports its ALC as its own 0..1 meter: the
// ALC row shows it on that scale; the other radios' ALC stays a level in dB.
TEST(MainPanels, MeterBlockTakesACatRigsAlcAsItsOwnReading) {
  PanelsRig rig;
  rig.open_session();
  struct Case {
    std::optional<LocalRadioKind> local;  // none: an HPSDR radio on the network
    bool cat_alc;
  };
  for (const Case& c : {Case{LocalRadioKind::Cat, true}, Case{LocalRadioKind::Composite, true},
                        Case{LocalRadioKind::Rtl, false}, Case{std::nullopt, false}}) {
    if (c.local)
      rig.app->session.connection = LocalDeviceConnection{*c.local};
    else
      rig.app->session.connection = NetworkConnection{};
    rig.frame();
    EXPECT_EQ(rig.app->main_panels.meter.cat_alc, c.cat_alc) << (c.local ? static_cast<int>(*c.local) : -1);
  }
}

TEST(MainPanels, StripCopiesWhatTheRadioReports) {
  PanelsRig rig;
  rig.open_session();
  frame::DisplayRecord& d = rig.app->frame_state.display;
  d.capabilities.flags.has_split = false;
  d.rf_gain_pct = 70;
  d.rx_only_bands = {{0, 30'000'000}};
  d.rx_frequency = 7'074'000;
  rig.frames(2);
  viewmodel::ViewState& v = rig.app->settings.view;
  EXPECT_FALSE(v.split_supported);
  EXPECT_EQ(v.rf_gain_pct, 70);
  EXPECT_FALSE(v.band_tx_allowed);
  v.rf_gain_pct = 30;  // the operator's change survives the same report
  rig.frames(2);
  EXPECT_EQ(v.rf_gain_pct, 30);
}

TEST(MainPanels, SidePanelTabsUnderTheStripAndTheRecorderBehindThem) {
  PanelsRig rig;
  rig.open_session();
  rig.frames(3);
  EXPECT_TRUE(rig.shown("Noise reduction & filters"));  // DSP-RX first
  ASSERT_TRUE(rig.click("Filter"));
  rig.frames(1);
  EXPECT_TRUE(rig.shown("TX Low:"));
  ASSERT_TRUE(rig.click("Monitor/Rec"));
  rig.frames(1);
  ASSERT_TRUE(rig.click("Record RX##side_rx_rec"));
  rig.frames(3);
  EXPECT_TRUE(rig.app->recorder_frame.rx_recording.has_value());
  EXPECT_TRUE(rig.app->main_panels.side_panel.rx_recording);
  ASSERT_TRUE(rig.click("Stop RX rec##side_rx_rec"));
  rig.frames(3);
  EXPECT_FALSE(rig.app->recorder_frame.rx_recording.has_value());
  ASSERT_TRUE(rig.app->main_panels.side_panel.last_rx_recording_path.has_value());
  EXPECT_EQ(rig.app->main_panels.side_panel.last_rx_recording_path->rfind("saved rx-", 0), 0u);
}

}  // namespace
}  // namespace tamrix::gui
