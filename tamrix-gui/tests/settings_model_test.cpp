#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_fs.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/persist.hpp"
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
  PersistedRoot on_disk() { return store.load_settings().root; }
};

}  // namespace

TEST(RadioKeys, Forms) {
  EXPECT_EQ(radio_key(" 00:1C:2D:3E:4F:50 ", "192.168.1.20", std::nullopt), "client|mac:00:1c:2d:3e:4f:50");
  EXPECT_EQ(radio_key("00:00:00:00:00:00", "192.168.1.20", std::nullopt), "client|addr:192.168.1.20");
  EXPECT_EQ(radio_key("", "192.168.1.20", std::string_view("10.0.0.7")), "server|addr:192.168.1.20|proxy:10.0.0.7");
  EXPECT_EQ(radio_key("-", "192.168.1.20", std::string_view("")), "server|addr:192.168.1.20");
  EXPECT_EQ(radio_key("00:1C:C0:A2:13:DD", "192.168.1.20", std::string_view("P")), "server|mac:00:1c:c0:a2:13:dd");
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
  store.save_settings(r);
  const std::string before = read_all(path);
  SettingsModel m2(store);
  m2.start_up();
  EXPECT_EQ(m2.view.frequency, 14074000u);
  EXPECT_EQ(m2.custom_ip, "10.9.8.7");  // the global value wins
  EXPECT_EQ(m2.rigctl_port_text, "4600");
  EXPECT_EQ(m2.proxy_config.link.bins, 2048u);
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

// A new session has no radio connected yet: what is changed before the first connect, and not yet
// saved in the background, is kept whether the same radio or another one is connected.
TEST_F(ModelFixture, ChangesBeforeTheFirstConnectOfASessionAreKept) {
  const std::string radio_a = "client|mac:02:aa:bb:cc:dd:ee";
  const std::string radio_b = "client|addr:192.168.1.21";
  PersistedRoot r;
  r.radios[radio_a] = ProfileSettings::default_settings();
  r.active_key = radio_a;
  store.save_settings(r);

  struct Case {
    std::string connect_to;
    bool nb_after_connect;
  };
  for (const Case& c : {Case{radio_a, true}, Case{radio_b, false}}) {
    SCOPED_TRACE(c.connect_to);
    store.save_settings(r);
    SettingsModel m(store);
    m.start_up();
    ASSERT_FALSE(m.view.nb_enabled);
    m.view.nb_enabled = true;  // the operator's click, a few frames before Connect
    m.connect(c.connect_to);
    EXPECT_EQ(m.view.nb_enabled, c.nb_after_connect);
    EXPECT_TRUE(on_disk().radios.at(radio_a).inner.nb_enabled);
  }
}

// A first start: what is set before the first radio is connected becomes that radio's; a second,
// new radio starts from the defaults.
TEST_F(ModelFixture, TheFirstRadioTakesWhatWasSetBeforeIt) {
  model.start_up();
  model.audio_output_device = std::string("USB Audio CODEC");
  model.view.tune_power = 25;
  model.view.adc_gain_calibration_db = -3.0;
  model.connect("client|mac:02:aa:bb:cc:dd:ee");
  EXPECT_EQ(model.audio_output_device, "USB Audio CODEC");
  EXPECT_EQ(model.view.tune_power, 25);
  EXPECT_EQ(model.view.adc_gain_calibration_db, -3.0);
  model.exit_save();
  const tamrix::viewmodel::Settings stored = on_disk().radios.at("client|mac:02:aa:bb:cc:dd:ee").inner;
  EXPECT_EQ(stored.audio_output_device, "USB Audio CODEC");
  EXPECT_EQ(stored.tune_power, 25);

  model.connect("client|addr:192.168.1.21");
  EXPECT_EQ(model.audio_output_device, std::nullopt);
  EXPECT_EQ(model.view.tune_power, tamrix::viewmodel::Settings::default_settings().tune_power);
}

// Profiles used before any radio was connected: a restart comes back in the active profile, and
// the exit save does not write the defaults over it.
TEST_F(ModelFixture, StartUpWithoutARadioRecordTakesTheActiveProfile) {
  model.start_up();
  model.view.spectrum_gamma = 2.0f;
  ASSERT_TRUE(model.save_as_profile("Rag"));
  model.view.spectrum_gamma = 1.5f;
  ASSERT_TRUE(model.save_as_profile("Contest"));
  model.switch_profile("Rag");
  model.exit_save();
  ASSERT_EQ(on_disk().active_key, std::nullopt);

  SettingsModel again(store);
  again.start_up();
  EXPECT_EQ(again.current_profile_name, "Rag");
  EXPECT_EQ(again.view.spectrum_gamma, 2.0f);
  again.exit_save();
  const PersistedRoot r = on_disk();
  EXPECT_EQ(r.profiles.at("Rag").inner.spectrum_gamma, 2.0f);
  EXPECT_EQ(r.profiles.at("Contest").inner.spectrum_gamma, 1.5f);
}

// A change made in the active profile just before another one is picked is not lost with the
// background save that had not run yet.
TEST_F(ModelFixture, SwitchingKeepsTheLastChangesOfTheProfileLeft) {
  model.start_up();
  model.connect("client|addr:1.1.1.1");
  ASSERT_TRUE(model.save_as_profile("Contest"));
  ASSERT_TRUE(model.save_as_profile("Rag"));
  model.view.nb_enabled = true;
  model.switch_profile("Contest");
  EXPECT_FALSE(model.view.nb_enabled);
  store.wait_idle();
  EXPECT_TRUE(on_disk().profiles.at("Rag").inner.nb_enabled);
  model.switch_profile("Rag");
  EXPECT_TRUE(model.view.nb_enabled);
}

// The display tab changes the palette unsent while no radio is connected; connecting the same
// radio again shows the panadapter in the palette the tab shows.
TEST_F(ModelFixture, ReconnectingTheSameRadioSendsTheDisplaySettingsShown) {
  model.start_up();
  model.connect("client|addr:192.168.1.20");
  sent.clear();
  model.view.waterfall_palette = WaterfallPalette::Volcano;
  model.view.spectrum_gamma = 2.0f;
  model.connect("client|addr:192.168.1.20");
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_TRUE(sent[0].is<cmd::SetWaterfallPalette>());
  EXPECT_EQ(sent[0].get_if<cmd::SetWaterfallPalette>()->value, WaterfallPalette::Volcano);
  ASSERT_TRUE(sent[2].is<cmd::SetSpectrumGamma>());
  EXPECT_FLOAT_EQ(sent[2].get_if<cmd::SetSpectrumGamma>()->value, 2.0f);
  EXPECT_EQ(model.view.waterfall_palette, WaterfallPalette::Volcano) << "the radio's record is not read again";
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

// The Profiles section lists what the model holds: a wipe that deleted the profiles with the
// file must not leave them listed (and one of them shown as active) until the next start.
TEST_F(ModelFixture, AWipeForgetsTheProfilesItDeleted) {
  model.start_up();
  ASSERT_TRUE(model.save_as_profile("Contest"));
  ASSERT_TRUE(model.save_as_profile("Field day"));
  ASSERT_EQ(model.profile_names.size(), 2u);
  model.wipe_settings();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(model.profile_names.empty());
  EXPECT_EQ(model.current_profile_name, std::nullopt);
  model.persist_settings();
  store.wait_idle();
  EXPECT_TRUE(on_disk().profiles.empty());
  EXPECT_EQ(on_disk().active_profile_name, std::nullopt);
}

TEST_F(ModelFixture, SlowBackgroundWriteThenConnectAndExit) {
  model.start_up();
  ffs.close_gate();
  model.view.frequency = 7100000;
  model.persist_settings();  // its write is stuck on a slow disk
  ffs.wait_for_blocked_write();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ffs.open_gate();
  });
  model.connect("client|addr:192.168.1.20");
  opener.join();
  EXPECT_EQ(on_disk().active_key, "client|addr:192.168.1.20");

  ffs.close_gate();
  model.view.frequency = 10136000;
  model.persist_settings();
  ffs.wait_for_blocked_write();
  std::thread opener2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ffs.open_gate();
  });
  model.view.frequency = 14074000;
  model.exit_save();  // waits for the pending write, then writes the state at exit
  opener2.join();
  const PersistedRoot r = on_disk();
  EXPECT_EQ(r.active_key, "client|addr:192.168.1.20");
  EXPECT_EQ(r.radios.at("client|addr:192.168.1.20").inner.frequency, 14074000u);
  EXPECT_EQ(ffs.landed().back(), read_all(path));
}

TEST_F(ModelFixture, SavesReplaceOnlyTheActiveEntriesAndGlobal) {
  PersistedRoot r;
  ProfileSettings other;
  other.inner.frequency = 3573000;
  r.radios["client|addr:10.0.0.2"] = other;
  r.profiles["Field day"] = other;
  store.save_settings(r);
  model.start_up();
  model.custom_ip = "10.0.0.9";
  model.view.frequency = 28074000;
  model.persist_settings();
  store.wait_idle();
  PersistedRoot after = on_disk();
  EXPECT_EQ(after.radios, r.radios);  // no selector set: only global changes
  EXPECT_EQ(after.profiles, r.profiles);
  EXPECT_EQ(after.global.custom_ip, "10.0.0.9");

  // Another radio's entry edited by hand while the console runs survives every later save.
  model.connect("client|addr:10.0.0.1");
  after = on_disk();
  after.radios["client|addr:10.0.0.2"].inner.frequency = 1840000;
  store.save_settings(after);
  model.persist_settings();
  model.save_as_profile("Mine");
  model.exit_save();
  after = on_disk();
  EXPECT_EQ(after.radios.at("client|addr:10.0.0.2").inner.frequency, 1840000u);
  EXPECT_EQ(after.profiles.at("Field day"), r.profiles.at("Field day"));
  EXPECT_EQ(after.radios.at("client|addr:10.0.0.1"), after.profiles.at("Mine"));
}

TEST_F(ModelFixture, TheLiveStateRoundTripsThroughTheFile) {
  model.start_up();
  model.connect("client|addr:192.168.1.20");
  model.view.frequency = 14074000;
  model.view.volume = 0.3f;
  model.custom_ip = "192.168.1.7";
  model.audio_output_device = "USB Audio";
  model.rigctl_enabled = true;
  model.rigctl_port_text = "4600";
  model.proxy_config = ProxyConfig{"10.0.0.3:9000", {2048, 20, ProxyAudioCodec::Opus32, false}};
  model.hub_url_text = "wss://hub/ws";
  model.hub_token_text = tamrix::Secret("tok");
  RtlConfig dongle;
  dongle.id = "rtl-0";  // as every entry has once the console has started
  model.local_radios.rtl.push_back(dongle);
  model.cw_reader_config = tamrix::types::CwReaderConfig{false, 12, 40, 0.25f};  // kept, not defaulted
  model.view.cw_reader_enabled = true;
  const ProfileSettings expected = model.snapshot_profile();
  EXPECT_EQ(expected.inner.cw_reader_config, (tamrix::types::CwReaderConfig{true, 12, 40, 0.25f}));
  model.exit_save();

  SettingsModel again(store);
  again.start_up();
  EXPECT_EQ(again.snapshot_profile(), expected) << fmt::format("{}\n{}", again.snapshot_profile(), expected);
  EXPECT_EQ(again.proxy_config, model.proxy_config);
  // The stream settings keep their names and forms in the file.
  const nlohmann::json radio = nlohmann::json::parse(read_all(path))["radios"]["client|addr:192.168.1.20"];
  EXPECT_EQ(radio["proxy_url"], "10.0.0.3:9000");
  EXPECT_EQ(radio["proxy_spectrum_bins"], 2048);
  EXPECT_EQ(radio["proxy_spectrum_rate_hz"], 20);
  EXPECT_EQ(radio["proxy_waterfall_enabled"], false);
  EXPECT_EQ(radio["proxy_audio_codec"], "Opus32");
  EXPECT_EQ(again.rigctl_port_text, "4600");
  EXPECT_EQ(again.audio_output_device, "USB Audio");
}

TEST_F(ModelFixture, CorruptFileAtStartUpIsReportedOnce) {
  std::filesystem::create_directories(tmp.path() + "/tamrix-gui");
  write_raw(path, "{\"radios\": 1}");
  model.start_up();
  ASSERT_TRUE(model.settings_load_error);
  EXPECT_EQ(model.settings_load_error->error, "invalid type: integer `1`, expected a map at line 1 column 12");
  EXPECT_EQ(model.settings_load_error->backup_path, path + ".corrupt.1700000000");
  EXPECT_FALSE(std::filesystem::exists(path));  // set aside, nothing written in its place
  model.wipe_settings();
  EXPECT_FALSE(model.settings_load_error);
}

TEST_F(ModelFixture, BlankProfileNameAndWipeWithoutAFile) {
  model.start_up();
  model.persist_settings();
  store.wait_idle();
  const std::string before = read_all(path);
  tamrix::log::CaptureSink cap("trace");
  EXPECT_FALSE(model.save_as_profile(" \t "));
  EXPECT_EQ(read_all(path), before);
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].target, "tamrix_gui::settings");

  std::filesystem::remove(path);
  cap.clear();
  model.wipe_settings();
  ASSERT_EQ(cap.entries().size(), 1u);  // only the announcement
  EXPECT_EQ(cap.entries()[0].target, "tamrix_gui::app");
  EXPECT_EQ(cap.entries()[0].message, "Wiping all settings (file + in-memory state)");
}

TEST_F(ModelFixture, ResetKeepsTheProxyAndBrokerFields) {
  model.start_up();
  model.proxy_config.proxy_url = "10.0.0.3:9000";
  model.hub_url_text = "wss://hub/ws";
  model.hub_token_text = tamrix::Secret("tok");
  model.audio_input_device = "Mic";
  model.rigctl_port_text = "4999";
  model.reset_to_defaults();
  store.wait_idle();
  EXPECT_EQ(model.proxy_config.proxy_url, "10.0.0.3:9000");
  EXPECT_EQ(model.hub_url_text, "wss://hub/ws");
  EXPECT_EQ(model.audio_input_device, std::nullopt);
  EXPECT_EQ(model.rigctl_port_text, "4532");
  EXPECT_EQ(on_disk().global.hub_url, "wss://hub/ws");
}

// The rigctld server's settings and the theme belong to the console: a file of an older version
// keeps them per radio, and the active radio's values become the console's.
TEST_F(ModelFixture, RigctldAndThemeFollowTheOperatorNotTheRadio) {
  PersistedRoot old;
  old.active_key = "client|addr:192.168.1.20";
  ProfileSettings first, second;
  first.inner.rigctl_enabled = true;
  first.inner.rigctl_port = 4600;
  first.inner.rigctl_listen_address = "0.0.0.0";
  first.inner.ui_theme = UiTheme::Light;
  second.inner.rigctl_enabled = false;  // a CAT radio's record, from before the server was on
  second.inner.ui_theme = UiTheme::Dark;
  old.radios["client|addr:192.168.1.20"] = first;
  old.radios["client|addr:192.168.1.21"] = second;
  std::string text = serialize(old);
  // As an older version wrote it: no console-wide keys in the global record.
  for (const char* key : {"rigctl_enabled", "rigctl_port", "rigctl_listen_address", "ui_theme"}) {
    nlohmann::json j = nlohmann::json::parse(text);
    j["global"].erase(key);
    text = j.dump(2);
  }
  store.write_settings_atomic(path, text);

  model.start_up();
  EXPECT_TRUE(model.rigctl_enabled);
  EXPECT_EQ(model.rigctl_port_text, "4600");
  EXPECT_EQ(model.rigctl_listen_address, "0.0.0.0");
  EXPECT_EQ(model.view.ui_theme, UiTheme::Light);

  // Connecting another radio keeps them, and the file holds them as the console's.
  model.connect("client|addr:192.168.1.21");
  EXPECT_TRUE(model.rigctl_enabled);
  EXPECT_EQ(model.rigctl_port_text, "4600");
  EXPECT_EQ(model.view.ui_theme, UiTheme::Light);
  model.persist_settings();
  store.wait_idle();
  PersistedRoot r = on_disk();
  EXPECT_EQ(r.global.rigctl_enabled, true);
  EXPECT_EQ(r.global.rigctl_port, 4600);
  EXPECT_EQ(r.global.rigctl_listen_address, "0.0.0.0");
  EXPECT_EQ(r.global.ui_theme, UiTheme::Light);
  // The per-radio copies stay readable by an older version.
  EXPECT_TRUE(r.radios.at("client|addr:192.168.1.21").inner.rigctl_enabled);

  // From now on the global values win over what a radio's record says.
  model.rigctl_port_text = "4601";
  model.view.ui_theme = UiTheme::Dark;
  model.connect("client|addr:192.168.1.20");
  EXPECT_EQ(model.rigctl_port_text, "4601");
  EXPECT_EQ(model.view.ui_theme, UiTheme::Dark);
  SettingsModel fresh{store, SettingsModel::Options{}};
  fresh.start_up();
  EXPECT_EQ(fresh.rigctl_port_text, "4601");
  EXPECT_EQ(fresh.view.ui_theme, UiTheme::Dark);
}

// A file from before entry ids: the unnamed CAT rig gets the id its record is stored under, the
// file is written with it, and the record's key no longer follows the port.
TEST_F(ModelFixture, EntriesWithoutAnIdAreGivenTheOneTheirRecordsUse) {
  PersistedRoot r;
  TraditionalConfig rig;
  rig.radio = "ic7300";
  rig.port = "/dev/ttyUSB0";
  r.global.local_radios.traditional = {rig};
  ProfileSettings rec;
  rec.inner.frequency = 3'525'000;
  r.radios["local|cat:ic7300-ttyusb0"] = rec;
  r.active_key = "local|cat:ic7300-ttyusb0";
  store.save_settings(r);

  SettingsModel m(store);
  m.start_up();
  ASSERT_EQ(m.local_radios.traditional.size(), 1u);
  EXPECT_EQ(m.local_radios.traditional[0].id, "ic7300-ttyusb0");
  EXPECT_EQ(m.view.frequency, 3'525'000u);
  store.wait_idle();
  const PersistedRoot disk = on_disk();
  ASSERT_EQ(disk.global.local_radios.traditional.size(), 1u);
  EXPECT_EQ(disk.global.local_radios.traditional[0].id, "ic7300-ttyusb0");
  EXPECT_TRUE(disk.radios.contains("local|cat:ic7300-ttyusb0"));

  // The adapter comes back as ttyUSB1: the same id, so the same record.
  m.local_radios.traditional[0].port = "/dev/ttyUSB1";
  EXPECT_EQ(tamrix::devices::traditional_entry_id(m.local_radios.traditional[0]), "ic7300-ttyusb0");
}
