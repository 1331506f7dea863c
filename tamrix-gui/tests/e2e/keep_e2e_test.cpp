// What the operator sets survives closing the console and starting it again, in the real window
// on the built-in emulator: the settings file holds what the window showed at the close, the
// next start shows it before any radio is connected, connecting keeps it, and the radio is
// told it.
#include <gtest/gtest.h>

#include <fstream>

#include "console_harness.hpp"
#include "tamrix/base/json_record.hpp"
#include "tamrix/gui/settings_file.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The stored part of a view state, one key a line, so that a failure names the keys that differ;
// the band memories by band, as the text writes a hash map in no fixed order.
std::string stored_text(const viewmodel::SharedSettings& shared) {
  viewmodel::Settings s = viewmodel::Settings::default_settings();
  static_cast<viewmodel::SharedSettings&>(s) = shared;
  s.band_memories_v2.clear();
  std::string text = json::to_json(s);
  for (const auto& [band, memory] : std::map<std::string, types::BandMemory>(shared.band_memories_v2.begin(),
                                                                              shared.band_memories_v2.end()))
    text += fmt::format("\n{}: A {} B {} split {} mode {}", band, memory.vfo_a_freq, memory.vfo_b_freq, memory.split,
                        types::name(memory.mode));
  return text;
}

viewmodel::SharedSettings shared_of(const viewmodel::ViewState& v) { return static_cast<const viewmodel::SharedSettings&>(v); }

// A while of frames with the radio talking, so that its reports after the connect have landed.
void settle(Console& c, int frames = 300) {
  for (int i = 0; i < frames; ++i) c.frame();
}

TEST(KeptSettings, WhatTheOperatorSetIsBackAfterARestartAndSentToTheRadio) {
  ConfigFolder config;
  log::CaptureSink log("debug");
  viewmodel::SharedSettings at_close;
  {
    Console c(log);
    ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
    App& app = c.app();
    viewmodel::ViewState& v = app.settings.view;
    // Set before the first radio is connected: those become that radio's.
    v.volume = 0.8;
    v.rx_attenuation = 12;
    v.tune_step_idx = 2;
    v.cw_pitch = 650;
    v.nr_mode = types::NrMode::Nr2;
    v.nr_reduction = 3.0;
    v.nb_enabled = true;
    v.nb_threshold = 0.5;
    v.anf_enabled = true;
    v.agc_mode = types::AgcMode::Fast;
    v.agc_target_db = -20.0f;
    v.tx_drive = 100;
    v.mic_gain_db = 5.0;
    v.eq_enabled = true;
    v.eq_mid_db = 3.0;
    v.monitor_volume_pct = 30.0f;
    v.keyer_config.speed_wpm = 28;
    v.keyer_config.macros[0] = "CQ TEST DE N0CALL";
    v.keyer_config.macros[7] = "TU 73";
    v.waterfall_palette = types::WaterfallPalette::Viridis;
    v.spectrum_gamma = 1.4f;
    v.spectrum_smoothing = 0.5f;
    v.ui_theme = types::UiTheme::Light;
    ASSERT_NO_FATAL_FAILURE(switch_emulator_on(c, log));
    // Then in the window, with the pointer: a band, a mode, split.
    ASSERT_TRUE(c.click("20m"));
    ASSERT_TRUE(c.frames_until([&] { return v.frequency == 14074000u; })) << v.frequency;
    // The mode at once, before the radio has answered the band.
    ASSERT_TRUE(c.click("mode_select"));
    ASSERT_TRUE(c.click("LSB"));
    ASSERT_EQ(v.mode, types::Mode::LSB);
    ASSERT_TRUE(c.click("SPLIT"));
    ASSERT_TRUE(v.split);
    ASSERT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_mode == types::Mode::LSB; }));
    settle(c);
    at_close = shared_of(v);
    c.close();  // the window's close button
  }
  // The file holds what the window showed, the current band's memory added.
  auto loaded = SettingsStore(config.settings().string(), real_file_system()).load_settings();
  ASSERT_FALSE(loaded.error.has_value());
  ASSERT_TRUE(loaded.root.active_key.has_value());
  ASSERT_TRUE(loaded.root.radios.contains(*loaded.root.active_key));
  const viewmodel::SharedSettings saved = loaded.root.radios.at(*loaded.root.active_key).inner;
  at_close.band_memories_v2 = saved.band_memories_v2;
  at_close.current_band_id = saved.current_band_id;
  EXPECT_EQ(stored_text(saved), stored_text(at_close));
  EXPECT_EQ(saved.current_band_id, "20m");
  EXPECT_EQ(saved.keyer_config.macros[0], "CQ TEST DE N0CALL");

  log.clear();
  {
    Console c(log);
    ASSERT_TRUE(c.ok());
    App& app = c.app();
    EXPECT_EQ(stored_text(shared_of(app.settings.view)), stored_text(saved)) << "as started, before a radio";
    ASSERT_NO_FATAL_FAILURE(switch_emulator_on(c, log));
    ASSERT_TRUE(c.frames_until([&] {
      const auto& d = app.frame_state.display;
      return d.rx_mode == saved.mode && d.rx_frequency == saved.frequency;
    })) << "the radio was not tuned to what was kept\n" << dump(log);
    settle(c);
    EXPECT_EQ(stored_text(shared_of(app.settings.view)), stored_text(saved)) << "after the connect";
    EXPECT_TRUE(app.frame_state.display.vfo.split);
    EXPECT_TRUE(log.contains("[RX] Attenuation set to 12 dB")) << dump(log);
    EXPECT_TRUE(log.contains("CW pitch set to 650 Hz")) << dump(log);
    c.close();
  }
}

// A settings file cut off in the middle of a write, found at the start: the window says so and
// where the old file went, the old bytes are kept there whatever is saved afterwards, and the
// connection panel's "Wipe all settings" asks before it deletes anything.
TEST(KeptSettings, AHalfWrittenFileIsReportedAndKeptAndTheWipeAsksFirst) {
  ConfigFolder config;
  log::CaptureSink log("info");
  const std::string half = R"({"radios": {"client|mac:02:aa:bb:cc:dd:ee": {"inner": {"frequency": 14074000, "mo)";
  std::filesystem::create_directories(config.settings().parent_path());
  { std::ofstream(config.settings(), std::ios::binary) << half; }
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };

  Console c(log);
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  ASSERT_TRUE(app.settings.settings_load_error);
  const auto backup = app.settings.settings_load_error->backup_path;
  ASSERT_TRUE(backup);
  EXPECT_EQ(read(*backup), half);
  EXPECT_TRUE(log.contains("Backed up to " + *backup)) << dump(log);
  // The banner shows it until dismissed; saves meanwhile leave the old bytes where they went.
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("Dismiss") != nullptr; }, 300)) << c.items().labels();
  for (int i = 0; i < 130; ++i) c.frame();  // two background saves
  EXPECT_EQ(read(*backup), half);
  ASSERT_TRUE(c.click("Dismiss"));
  EXPECT_FALSE(app.settings.settings_load_error);

  app.settings.view.volume = 0.9;
  app.persist_settings();
  app.store->wait_idle();
  ASSERT_TRUE(std::filesystem::exists(config.settings()));
  // Asked, and cancelled: nothing goes.
  ASSERT_TRUE(c.click("Wipe all settings"));
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("Confirm wipe") != nullptr; }, 300));
  EXPECT_TRUE(std::filesystem::exists(config.settings()));
  EXPECT_EQ(app.settings.view.volume, 0.9);
  ASSERT_TRUE(c.click("Cancel##wipe"));
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("Wipe all settings") != nullptr; }, 300));
  EXPECT_TRUE(std::filesystem::exists(config.settings()));
  EXPECT_EQ(app.settings.view.volume, 0.9);
  // Asked, and confirmed: the file and what the window held go; the set-aside file stays.
  ASSERT_TRUE(c.click("Wipe all settings"));
  ASSERT_TRUE(c.click("Confirm wipe"));
  EXPECT_TRUE(log.contains("Wiping all settings (file + in-memory state)"));
  EXPECT_FALSE(std::filesystem::exists(config.settings()));
  EXPECT_EQ(app.settings.view.volume, viewmodel::ViewState::default_state().volume);
  EXPECT_EQ(read(*backup), half);
  c.close();
}

}  // namespace
}  // namespace tamrix::gui
