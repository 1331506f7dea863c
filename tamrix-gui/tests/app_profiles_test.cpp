// Profiles, reset, the rigctld control and the background tasks of the application record.
#include <gtest/gtest.h>

#include "app_support.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::AppHarness;

// Takes what is already queued and does not wait for more. The tests use it to empty the queue
// before an action, and again afterwards to collect what the action queued.
std::vector<types::RadioCommand> drain(runtime::Receiver<types::RadioCommand>& rx) {
  std::vector<types::RadioCommand> out;
  while (auto c = rx.try_recv()) out.push_back(std::move(c).value());
  return out;
}

TEST(Profiles, SaveAsTrimsAndRefusesBlanks) {
  log::CaptureSink cap("warn");
  AppHarness h;
  auto app = h.make();
  app->settings_form.profile_name_text = "   ";
  app->save_as_profile(app->settings_form.profile_name_text);
  EXPECT_EQ(cap.count("save_as_profile: refusing to save profile with empty name"), 1u);
  // Taking entry 0 also requires that start-up logged no warning ahead of this one.
  EXPECT_EQ(cap.entries().at(0).target, "tamrix_gui::settings");
  EXPECT_EQ(app->settings_form.profile_name_text, "   ");
  EXPECT_TRUE(app->settings.profile_names.empty());

  app->settings.view.frequency = 21074000;
  app->settings_form.profile_name_text = "  DX  ";
  // The argument is the form field itself, and a successful save empties that field, so the name
  // has to be taken from it before it is cleared.
  app->save_as_profile(app->settings_form.profile_name_text);
  EXPECT_TRUE(app->settings_form.profile_name_text.empty());
  EXPECT_EQ(app->settings.profile_names, std::vector<std::string>{"DX"});
  EXPECT_EQ(h.on_disk().profiles.at("DX").inner.frequency, 21074000u);
}

// A save that cannot reach the disk (here a folder stands where the temporary file goes) is
// not shown as a saved profile: the name stays in its field and the window says why.
TEST(Profiles, AProfileThatCannotBeWrittenIsNotShownAsSaved) {
  log::CaptureSink cap("warn");
  AppHarness h;
  auto app = h.make();
  // Outstanding store work is finished before the blocker appears, so the failure checked below
  // belongs to this save.
  AppHarness::store_wait(*app);
  const auto blocker = std::filesystem::path(h.settings_file().string() + ".tmp");
  std::filesystem::create_directories(blocker);
  app->settings_form.profile_name_text = "DX";
  app->save_as_profile(app->settings_form.profile_name_text);
  EXPECT_EQ(app->settings_form.profile_name_text, "DX");
  EXPECT_TRUE(app->settings.profile_names.empty());
  EXPECT_FALSE(app->settings.current_profile_name);
  // The problem text names both the profile and the settings file, not the temporary file that
  // caused the failure.
  EXPECT_EQ(app->settings.profile_problem, "Profile \"DX\" not saved: " + h.settings_file().string() + " could not be written");

  std::filesystem::remove(blocker);
  // The name was left in its field, so the same call can simply be repeated. Success now empties
  // the field and also removes the old problem text.
  app->save_as_profile(app->settings_form.profile_name_text);
  EXPECT_TRUE(app->settings_form.profile_name_text.empty());
  EXPECT_EQ(app->settings.profile_names, std::vector<std::string>{"DX"});
  EXPECT_EQ(app->settings.current_profile_name, "DX");
  EXPECT_TRUE(app->settings.profile_problem.empty());
}

TEST(Profiles, SwitchKeepsTheGlobalsQueuesTheDisplayAndClearsTheSyncFlag) {
  log::CaptureSink cap("warn");
  AppHarness h;
  PersistedRoot root;
  ProfileSettings contest;
  contest.inner.frequency = 3525000;
  contest.inner.spectrum_gamma = 1.5f;
  contest.inner.waterfall_palette = types::WaterfallPalette::Grayscale;
  contest.inner.rigctl_enabled = true;
  // The profile's rigctld values differ from the console's on purpose: switched on instead of off,
  // and 4700 instead of the default 4532. If they leaked through the switch, the checks below
  // would see them.
  contest.inner.rigctl_port = 4700;
  contest.hub_url = "wss://profile-copy.test";  // the global section wins
  root.profiles["contest"] = contest;
  root.global.hub_url = "wss://global.test";
  root.global.custom_ip = "10.1.1.1";
  h.write_settings(root);
  auto app = h.make();
  // Commands that start-up may have queued are removed first, so the four counted later come from
  // the switch.
  drain(app->queues.app_command_rx);
  app->settings.radio_state_sent = true;

  app->switch_profile("nope");
  EXPECT_TRUE(cap.contains("switch_profile: unknown profile nope"));
  // The flag is still set, so an unknown name is turned away before the record is changed.
  EXPECT_TRUE(app->settings.radio_state_sent);

  app->switch_profile("contest");
  EXPECT_EQ(app->settings.view.frequency, 3525000u);
  EXPECT_EQ(app->settings.hub_url_text, "wss://global.test");
  EXPECT_EQ(app->settings.custom_ip, "10.1.1.1");
  // The rigctld server is the console's: a profile's copy does not switch it.
  EXPECT_FALSE(app->settings.rigctl_enabled);
  EXPECT_EQ(app->settings.rigctl_port_text, "4532");
  EXPECT_FALSE(app->settings.radio_state_sent);
  EXPECT_EQ(app->settings.current_profile_name, "contest");
  const auto queued = drain(app->queues.app_command_rx);
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0], types::RadioCommand(types::cmd::SetWaterfallPalette{types::WaterfallPalette::Grayscale}));
  // The profile sets no smoothing, so 0.25 is the default value. The commands come in the same
  // order as when another radio is connected.
  EXPECT_EQ(queued[1], types::RadioCommand(types::cmd::SetSpectrumSmoothing{0.25f}));
  EXPECT_EQ(queued[2], types::RadioCommand(types::cmd::SetSpectrumGamma{1.5f}));
  EXPECT_TRUE(queued[3].is<types::cmd::SetAdcGainCalibration>());
  // The file may be written after switch_profile has returned, so the store is waited for before
  // the file is read.
  h.store_wait(*app);
  EXPECT_EQ(h.on_disk().active_profile_name, "contest");
}

TEST(Profiles, DeletingTheActiveProfileDropsItsName) {
  AppHarness h;
  PersistedRoot root;
  root.profiles["a"] = ProfileSettings{};
  root.profiles["b"] = ProfileSettings{};
  root.active_profile_name = "a";
  h.write_settings(root);
  auto app = h.make();
  EXPECT_EQ(app->settings.current_profile_name, "a");
  app->delete_profile("a");
  const PersistedRoot disk = h.on_disk();
  EXPECT_FALSE(disk.active_profile_name);
  EXPECT_FALSE(disk.profiles.contains("a"));
  // The other profile stays in the file, but it is not made active in place of the deleted one.
  EXPECT_TRUE(disk.profiles.contains("b"));
  EXPECT_EQ(app->settings.profile_names, std::vector<std::string>{"b"});
  EXPECT_FALSE(app->settings.current_profile_name);
}

TEST(Profiles, ResetGoesBackToTheDefaults) {
  log::CaptureSink cap("info");
  AppHarness h;
  auto app = h.make();
  // Each value is moved away from its default first, so a field that the reset forgets shows up in
  // the checks.
  app->settings.view.frequency = 28074000;
  app->settings.rigctl_enabled = true;
  app->settings.rigctl_port_text = "4999";
  app->settings.audio_output_device = "USB Audio";
  app->settings.radio_state_sent = true;
  app->reset_settings();
  EXPECT_TRUE(cap.contains("Resetting all settings to defaults"));
  EXPECT_EQ(app->settings.view.frequency, 7074000u);
  EXPECT_FALSE(app->settings.rigctl_enabled);
  EXPECT_EQ(app->settings.rigctl_port_text, "4532");
  EXPECT_FALSE(app->settings.audio_output_device);
  EXPECT_FALSE(app->settings.radio_state_sent);
}

// ---- the rigctld control of the frame ----

std::optional<std::uint16_t> running_port(const App& app) {
  // With no server running this gives nullopt, which compares unequal to any port, so a check
  // fails cleanly instead of reading an empty optional.
  if (!app.rigctl.running) return std::nullopt;
  return app.rigctl.running->port;
}

TEST(RigctlControl, StartRestartStopAndBadText) {
  log::CaptureSink cap("info");
  AppHarness h;
  auto app = h.make();
  app->update_rigctl_server();  // off: nothing
  EXPECT_TRUE(h.rigctl->starts.empty());

  app->settings.rigctl_enabled = true;
  // Outer blanks and a leading plus are accepted, so this text means port 4532.
  app->settings.rigctl_port_text = " +4532 ";
  app->update_rigctl_server();
  ASSERT_EQ(h.rigctl->starts.size(), 1u);
  EXPECT_EQ(running_port(*app), 4532);
  EXPECT_EQ(h.rigctl->starts[0].address, "127.0.0.1");  // loopback unless the settings say otherwise
  EXPECT_EQ(cap.count("rigctld server (re)started on port 4532"), 1u);
  app->update_rigctl_server();  // the same port: left running
  EXPECT_EQ(h.rigctl->starts.size(), 1u);

  // In turn these are above 65535, not all digits, zero, a sign without digits, negative and
  // empty. None of them is a usable port, so the server keeps running on 4532 and a half-typed
  // number does not cut off its clients.
  for (const char* bad : {"70000", "45a2", "0", "+", "-1", ""}) {
    app->settings.rigctl_port_text = bad;
    app->update_rigctl_server();
    EXPECT_EQ(running_port(*app), 4532) << bad;
  }
  EXPECT_EQ(h.rigctl->starts.size(), 1u);

  app->settings.rigctl_port_text = "4533";
  app->update_rigctl_server();
  ASSERT_EQ(h.rigctl->starts.size(), 2u);
  // Servers are numbered by their start, from 0. Moving from 4532 to 4533 ends number 0 and starts
  // number 1.
  EXPECT_TRUE(h.rigctl->aborted(0));
  EXPECT_EQ(running_port(*app), 4533);

  // A new listen address restarts the server there.
  app->settings.rigctl_listen_address = "127.0.0.2";
  app->update_rigctl_server();
  ASSERT_EQ(h.rigctl->starts.size(), 3u);
  EXPECT_TRUE(h.rigctl->aborted(1));
  EXPECT_EQ(h.rigctl->starts[2].address, "127.0.0.2");
  EXPECT_EQ(h.rigctl->starts[2].port, 4533);

  app->settings.rigctl_enabled = false;
  app->update_rigctl_server();
  EXPECT_TRUE(h.rigctl->aborted(2));
  EXPECT_FALSE(app->rigctl.running);
  EXPECT_FALSE(app->rigctl.server);
  // Three servers have been ended by now, but only switching off logs this message. The two
  // replacements did not.
  EXPECT_EQ(cap.count("rigctld server stopped"), 1u);
  h.store_wait(*app);
  EXPECT_FALSE(h.on_disk().global.hub_token.expose().size());  // a save happened and holds no token
}

TEST(RigctlControl, AServerThatCannotBindIsReportedOnceAndNotKept) {
  log::CaptureSink cap("warn");
  AppHarness h;
  h.rigctl->refuse = "Address already in use (os error 98)";
  auto app = h.make();
  app->settings.rigctl_enabled = true;
  app->settings.rigctl_port_text = "4532";
  // The three calls stand for three frames. The failed attempt has to be remembered, or each frame
  // would try to bind again and repeat the warning.
  for (int i = 0; i < 3; ++i) app->update_rigctl_server();
  EXPECT_EQ(h.rigctl->starts.size(), 1u);
  EXPECT_EQ(cap.count("Address already in use"), 1u);
  EXPECT_FALSE(app->rigctl.running);
  EXPECT_FALSE(app->rigctl.server);
  // Another port is tried again.
  app->settings.rigctl_port_text = "4540";
  app->update_rigctl_server();
  // The remembered failure belongs to the old settings, so a new port leads to a new attempt. The
  // service still refuses, and only the number of attempts is checked here.
  EXPECT_EQ(h.rigctl->starts.size(), 2u);
}

// ---- background tasks ----

TEST(Background, ProxyListNeedsATokenAndSecretsStayMasked) {
  // The lowest level is captured so that the search for the token at the end also covers the most
  // detailed messages.
  log::CaptureSink cap("trace");
  AppHarness h;
  auto app = h.make();
  // A token made of blanks counts as none. The refresh stops with a hint and opens no channel for
  // a reply.
  app->settings.hub_token_text = Secret("   ");
  app->refresh_proxy_list();
  EXPECT_EQ(app->settings.hub_status, "Log in (or paste an auth token) first");
  EXPECT_FALSE(app->broker.proxy_list_rx);

  app->settings.hub_token_text = Secret("tok-123");
  app->settings.hub_url_text = "  ";
  app->refresh_proxy_list();
  EXPECT_EQ(app->settings.hub_status, "Loading proxies…");
  ASSERT_TRUE(app->broker.proxy_list_rx);
  auto r = app->broker.proxy_list_rx->recv_for(60s);
  ASSERT_TRUE(r);
  // The outer result says that a reply arrived, and the inner one that the reply is an error. Both
  // have to be checked before the error is read.
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error().message(), kRemoteUnavailable);
  for (const auto& e : cap.entries()) EXPECT_EQ(e.message.find("tok-123"), std::string::npos) << e.message;
  EXPECT_EQ(default_hub_url("  "), kDefaultBrokerUrl);
  // Blanks around the address are removed here, when it is used. The text in the settings keeps
  // them, as the start-up test of the dispatcher shows.
  EXPECT_EQ(default_hub_url(" wss://b.test "), "wss://b.test");
}

TEST(Background, DeviceListsAreReadAgain) {
  AppHarness h;
  std::vector<audio::AudioDeviceInfo> outputs{{"Speakers", {48000}, 2, true}};
  AppServices s = h.services();
  // Both functions refer to the local list instead of copying it, so clearing the list later acts
  // like unplugging the device. The list is declared before the record and so outlives it.
  s.output_devices = [&] { return outputs; };
  s.input_devices = [&] { return outputs; };
  auto app = h.make(std::move(s));
  EXPECT_EQ(app->device_lists.playback_devices, std::vector<std::string>{"Speakers"});
  outputs.clear();  // unplugged
  app->refresh_device_lists();
  EXPECT_TRUE(app->device_lists.playback_devices.empty());
  EXPECT_TRUE(app->device_lists.capture_devices.empty());
}

TEST(Background, RigctlKeyerSlot) {
  auto slot = std::make_shared<RigctlKeyerSlot>();
  auto [ptx, prx] = runtime::Channel<types::PaddleEvent>::unbounded();
  auto [ctx, crx] = runtime::Channel<LocalKeyerCommand>::unbounded();
  // The slot must give back this same shared object, so the checks below compare pointers and not
  // contents.
  auto keyer = std::make_shared<const LocalKeyerHandle>(LocalKeyerHandle{ptx, ctx});
  App::set_rigctl_keyer(keyer, slot);
  EXPECT_EQ(slot->current(), keyer);
  // A null keyer empties the slot, so nothing of the previous keyer can still be reached through
  // it.
  App::set_rigctl_keyer(nullptr, slot);
  EXPECT_EQ(slot->current(), nullptr);
  App::set_rigctl_keyer(keyer, nullptr);  // no slot: nothing to do
}

}  // namespace
}  // namespace tamrix::gui
