#include <gtest/gtest.h>

#include <filesystem>

#include "fake_fs.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/settings_model.hpp"

using namespace tamrix::gui;
using namespace tamrix::gui::testing;
using namespace tamrix::types;

namespace {

struct ModelFixture : ::testing::Test {
  TempDir tmp;
  FaultyFs ffs;
  std::string path = tmp.path() + "/tamrix-gui/settings.json";
  SettingsStore store{path, ffs};
  std::vector<RadioCommand> sent;
  SettingsModel model{store, SettingsModel::Options{"wss://broker.example/ws"}};

  void SetUp() override {
    model.app_command_tx = [this](RadioCommand c) { sent.push_back(std::move(c)); };
  }
  PersistedRoot on_disk() { return store.load().root; }
};

}  // namespace

TEST(RadioKeys, Forms) {
  EXPECT_EQ(radio_key(" 00:1C:2D:3E:4F:50 ", "192.168.1.20", std::nullopt), "client|mac:00:1c:2d:3e:4f:50");
  EXPECT_EQ(radio_key("00:00:00:00:00:00", "192.168.1.20", std::nullopt), "client|addr:192.168.1.20");
  EXPECT_EQ(radio_key("", "192.168.1.20", std::string_view("10.0.0.7")), "server|addr:192.168.1.20|proxy:10.0.0.7");
}

TEST(KeymapCompletion, PaddleKeysFollowTheKeyer) {
  Keymap k;
  k.entries.push_back(KeymapEntry{Action::of(ActionKind::CwDit), Trigger::key(KeyCode::Z), std::nullopt});
  k.entries.push_back(KeymapEntry{Action::of(ActionKind::CwDah), Trigger::key(KeyCode::X, {true, false, false, false}),
                                  std::nullopt});
  KeyerConfig keyer;
  keyer.dit_key = U'Q';
  keyer.dash_key = U'w';
  complete_keymap(k, keyer);
  EXPECT_EQ(k.entries.size(), 70u);
  EXPECT_EQ(k.find(Action::of(ActionKind::CwDit))->primary, Trigger::key(KeyCode::Q));
  EXPECT_EQ(k.find(Action::of(ActionKind::CwDah))->primary, Trigger::key(KeyCode::X, {true, false, false, false}));
}

TEST_F(ModelFixture, StartUpReadsTheActiveRadioAndWritesNothing) {
  model.start_up();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(model.hub_url_text, "wss://broker.example/ws");
  EXPECT_EQ(model.keymap.entries.size(), 70u);

  PersistedRoot r;
  ProfileSettings rec;
  rec.inner.frequency = 14074000;
  rec.inner.mode = Mode::USB;
  rec.inner.rigctl_port = 4600;
  rec.proxy_spectrum_bins = 2048;
  r.radios["client|addr:1.2.3.4"] = rec;
  r.active_key = "client|addr:1.2.3.4";
  r.active_profile_name = "Dx";
  r.profiles["Dx"] = rec;
  r.global.custom_ip = "10.9.8.7";
  r.global.hub_url = "wss://mine/ws";
  store.save(r);
  const std::string before = read_all(path);
  SettingsModel m2(store);
  m2.start_up();
  EXPECT_EQ(m2.view.frequency, 14074000u);
  EXPECT_EQ(m2.custom_ip, "10.9.8.7");  // the global value wins
  EXPECT_EQ(m2.rigctl_port_text, "4600");
  EXPECT_EQ(m2.proxy_config.spectrum_bins, 2048u);
  EXPECT_EQ(m2.hub_url_text, "wss://mine/ws");
  EXPECT_EQ(m2.profile_names, std::vector<std::string>{"Dx"});
  EXPECT_EQ(m2.current_profile_name, "Dx");
  EXPECT_EQ(read_all(path), before);
}

TEST_F(ModelFixture, BackgroundPersistThenConnectKeepsTheNewKey) {
  model.start_up();
  model.view.frequency = 7100000;
  model.persist_settings();
  model.connect("client|addr:192.168.1.20");
  EXPECT_EQ(model.active_radio_key, "client|addr:192.168.1.20");
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].is<cmd::SetWaterfallPalette>());
  EXPECT_TRUE(sent[3].is<cmd::SetAdcGainCalibration>());
  model.view.frequency = 3573000;
  model.persist_settings();
  store.wait_idle();
  PersistedRoot r = on_disk();
  EXPECT_EQ(r.active_key, "client|addr:192.168.1.20");
  EXPECT_EQ(r.radios.at("client|addr:192.168.1.20").inner.frequency, 3573000u);

  // Connecting another radio stores the first one's state under its key.
  model.view.frequency = 3600000;
  model.connect("client|addr:192.168.1.21");
  r = on_disk();
  EXPECT_EQ(r.radios.at("client|addr:192.168.1.20").inner.frequency, 3600000u);
  EXPECT_EQ(r.active_key, "client|addr:192.168.1.21");
  EXPECT_EQ(model.view.frequency, 7074000u);  // a radio without a record gets the defaults
}

TEST_F(ModelFixture, ProfilesSaveSwitchDelete) {
  tamrix::log::CaptureSink cap("warn");
  model.start_up();
  EXPECT_FALSE(model.save_as_profile("   "));
  EXPECT_TRUE(cap.contains("save_as_profile: refusing to save profile with empty name"));
  EXPECT_FALSE(std::filesystem::exists(path));

  model.view.frequency = 21074000;
  EXPECT_TRUE(model.save_as_profile("  Contest  "));
  EXPECT_EQ(model.current_profile_name, "Contest");
  EXPECT_EQ(model.profile_names, std::vector<std::string>{"Contest"});
  PersistedRoot r = on_disk();
  EXPECT_EQ(r.active_profile_name, "Contest");
  EXPECT_EQ(r.profiles.at("Contest").inner.frequency, 21074000u);
  EXPECT_EQ(r.profiles.at("Contest").inner.current_band_id, "15m");

  model.view.frequency = 7074000;
  model.switch_profile("Nope");
  EXPECT_TRUE(cap.contains("switch_profile: unknown profile Nope"));
  model.switch_profile("Contest");
  EXPECT_EQ(model.view.frequency, 21074000u);
  store.wait_idle();

  model.delete_profile("Contest");
  r = on_disk();
  EXPECT_TRUE(r.profiles.empty());
  EXPECT_EQ(r.active_profile_name, std::nullopt);
  EXPECT_EQ(model.current_profile_name, std::nullopt);
  EXPECT_TRUE(model.profile_names.empty());
}

TEST_F(ModelFixture, PersistWithBothSelectorsAndExit) {
  model.start_up();
  model.connect("client|addr:1.1.1.1");
  model.save_as_profile("P");
  model.view.frequency = 18100000;
  model.hub_token_text = tamrix::Secret("tok-999");
  model.persist_settings();
  model.view.frequency = 18110000;
  model.exit_save();
  PersistedRoot r = on_disk();
  EXPECT_EQ(r.radios.at("client|addr:1.1.1.1"), r.profiles.at("P"));
  EXPECT_EQ(r.radios.at("client|addr:1.1.1.1").inner.frequency, 18110000u);
  EXPECT_EQ(r.global.hub_token.expose(), "tok-999");
}

TEST_F(ModelFixture, ResetAndWipe) {
  tamrix::log::CaptureSink cap("trace");
  model.start_up();
  model.connect("client|addr:1.1.1.1");
  model.view.frequency = 50313000;
  model.hub_url_text = "wss://x";
  model.local_radios.rtl.push_back(RtlConfig{});
  model.reset_to_defaults();
  store.wait_idle();
  EXPECT_TRUE(cap.contains("Resetting all settings to defaults"));
  EXPECT_EQ(model.view.frequency, 7074000u);
  EXPECT_EQ(model.view.filter_low, -400);
  EXPECT_EQ(model.active_radio_key, "client|addr:1.1.1.1");  // kept by a reset
  EXPECT_EQ(on_disk().radios.at("client|addr:1.1.1.1").inner.frequency, 7074000u);

  sent.clear();
  model.persist_settings();  // pending while the wipe runs: must not bring the file back
  model.wipe_settings();
  store.wait_idle();
  EXPECT_TRUE(cap.contains("Wiping all settings (file + in-memory state)"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(model.active_radio_key, std::nullopt);
  EXPECT_TRUE(model.hub_url_text.empty());
  EXPECT_TRUE(model.local_radios.empty());
  EXPECT_EQ(model.proxy_config, ProxyConfig{});
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_FALSE(model.settings_load_error);
  model.persist_settings();
  store.wait_idle();
  EXPECT_TRUE(std::filesystem::exists(path));  // the next save writes a fresh file
}
