// The settings window on the application record: its buttons, the profile requests on a
// temporary configuration folder read back from settings.json, the reset, the band editor and
// the rigctld switch and port reached by a loopback client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app_support.hpp"
#include "frame_support.hpp"
#include "headless_ui.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/settings_window.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/settings_window.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::AppHarness;
using testing::eventually;
using ui::testing::HeadlessUi;

class SettingsWindowTest : public ::testing::Test {
 protected:
  explicit SettingsWindowTest(AppServices (*tweak)(AppHarness&) = nullptr)
      : app(tweak ? h.make(tweak(h)) : h.make()) {
    app->connpanel.show_settings = true;
    ui.layout(drawer());
  }

  void draw() {
    ui::FrameContext fc{{}, keys_down, false, size, ui::RepaintHandle{}, &ui.fonts()};
    App& a = *app;
    a.settings_window.draw(fc, {a.settings, a.settings_form, a.keys.learn, a.connpanel.show_settings,
                                a.keys.window_open, {connected, false, true}, *sink, std::chrono::steady_clock::now(),
                                a.services.serial_ports, a.services.midi_inputs});
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }
  void frame() { ui.frame(drawer()); }
  void click(std::string_view label) {
    ASSERT_TRUE(ui.click(label, drawer())) << label;
    frame();
  }
  void open(std::string_view header) {
    const auto* it = ui.find(header);
    ASSERT_NE(it, nullptr) << header;
    if (!it->selected) click(header);
  }
  void type_text(std::string_view field, std::string_view typed) {
    ASSERT_TRUE(ui.click(field, drawer())) << field;
    ui.io().KeyCtrl = true;
    ui.press_key(GLFW_KEY_A, drawer());  // select all, so that the text replaces it
    ui.io().KeyCtrl = false;
    ui.type(typed);
    frame();
    ui.press_key(GLFW_KEY_ENTER, drawer());
    frame();
  }

  HeadlessUi ui{{1200, 2400}};
  AppHarness h;
  std::unique_ptr<App> app;
  std::unique_ptr<viewmodel::CommandSink> sink = app->command_sink();
  std::set<int> keys_down;
  ImVec2 size{1200, 2400};
  bool connected = false;
};

TEST_F(SettingsWindowTest, ButtonsOpenTheOtherWindowsAndTheBandEditorSaves) {
  click("⌨ Keybindings…");
  EXPECT_TRUE(app->keys.window_open);
  click("📻 Bands…");
  EXPECT_TRUE(app->settings_window.band_editor_open);
  frame();
  ASSERT_NE(ui.find("➕ Add band"), nullptr);
  const std::size_t bands = app->settings.view.band_table.bands.size();
  click("➕ Add band");
  ASSERT_EQ(app->settings.view.band_table.bands.size(), bands + 1);
  h.store_wait(*app);
  const PersistedRoot disk = h.on_disk();
  ASSERT_EQ(disk.global.band_table.bands.size(), bands + 1);
  EXPECT_EQ(disk.global.band_table.bands.back().name, "New band");
}

TEST_F(SettingsWindowTest, ProfilesSaveSwitchAndDeleteOnDisk) {
  open("Profiles");
  app->settings.view.frequency = 3525000;
  type_text("##settings_profile_name", "  Contest  ");
  click("Save profile");
  EXPECT_TRUE(app->settings_form.profile_name_text.empty());
  PersistedRoot disk = h.on_disk();
  ASSERT_TRUE(disk.profiles.contains("Contest"));
  EXPECT_EQ(disk.profiles.at("Contest").inner.frequency, 3525000u);
  EXPECT_EQ(disk.active_profile_name, "Contest");
  struct stat st{};
  ASSERT_EQ(::stat(h.settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A second profile becomes the active one; the first stays as it was.
  app->settings.view.frequency = 14074000;
  type_text("##settings_profile_name", "Portable");
  click("Save profile");
  disk = h.on_disk();
  EXPECT_EQ(disk.active_profile_name, "Portable");
  EXPECT_EQ(disk.profiles.at("Contest").inner.frequency, 3525000u);

  click("##settings_profile_picker");
  click("Contest");
  EXPECT_EQ(app->settings.view.frequency, 3525000u);
  EXPECT_EQ(app->settings.current_profile_name, "Contest");
  h.store_wait(*app);
  EXPECT_EQ(h.on_disk().active_profile_name, "Contest");

  click("Delete");
  h.store_wait(*app);
  disk = h.on_disk();
  EXPECT_FALSE(disk.profiles.contains("Contest"));
  EXPECT_TRUE(disk.profiles.contains("Portable"));
  EXPECT_FALSE(disk.active_profile_name);
  frame();
  ASSERT_NE(ui.find("##settings_profile_picker"), nullptr);
  EXPECT_EQ(app->settings.profile_names, std::vector<std::string>{"Portable"});
  EXPECT_FALSE(app->settings.current_profile_name);
}

// The confirmed reset acts also without a radio; the saved profile that was active keeps its
// values and is no longer the active one.
TEST_F(SettingsWindowTest, ResetLeavesSavedProfilesAlone) {
  log::CaptureSink cap("info");
  app->settings.view.frequency = 3525000;
  ASSERT_TRUE(app->settings.save_as_profile("Contest"));
  frame();
  click("Reset All Settings");
  EXPECT_EQ(app->settings.view.frequency, 3525000u);  // not before the confirmation
  click("Confirm reset");
  EXPECT_TRUE(cap.contains("Resetting all settings to defaults"));
  EXPECT_EQ(app->settings.view.frequency, 7074000u);
  EXPECT_FALSE(app->settings.current_profile_name);
  h.store_wait(*app);
  const PersistedRoot disk = h.on_disk();
  EXPECT_EQ(disk.profiles.at("Contest").inner.frequency, 3525000u);
  EXPECT_FALSE(disk.active_profile_name);
}

TEST_F(SettingsWindowTest, ProxyChangesAreSaved) {
  ASSERT_TRUE(app->settings.save_as_profile("Remote"));
  open("Remote proxy");
  click("##proxy_rate");
  click("6 Hz");
  EXPECT_EQ(app->settings.proxy_config.link.rate, 6u);
  h.store_wait(*app);
  EXPECT_EQ(h.on_disk().profiles.at("Remote").proxy_spectrum_rate_hz, 6u);
}

// ---- rigctld through the window, with the real server ----

AppServices real_rigctl(AppHarness& h) {
  AppServices s = h.services();
  s.rigctl = rigctl_server_service();
  return s;
}

// Connects to 127.0.0.1:port, sends a frequency query and returns the first reply line (empty
// when nothing listens).
std::string ask_frequency(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, "f\n", 2, MSG_NOSIGNAL);
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  }
  ::close(fd);
  return line;
}

class SettingsRigctlTest : public SettingsWindowTest {
 protected:
  SettingsRigctlTest() : SettingsWindowTest(real_rigctl) {}
  // One frame of the window, then the server brought in line as the frame does.
  void settle() {
    frame();
    app->update_rigctl_server();
  }
};

TEST_F(SettingsRigctlTest, SwitchPortAndRefusedText) {
  log::CaptureSink cap("info");
  open("CAT Control (rigctld)");
  const std::uint16_t first = testing::free_loopback_port();
  type_text("##rigctl_port", fmt::format("+{}", first));
  click("Enable rigctld server");
  settle();
  ASSERT_TRUE(app->rigctl.running);
  EXPECT_EQ(app->rigctl.running->port, first);
  frame();  // the state the server reached shows in the next frame
  EXPECT_NE(ui.find(fmt::format("Listening on 127.0.0.1:{}", first)), nullptr);
  EXPECT_FALSE(ask_frequency(first).empty());

  const std::uint16_t second = testing::free_loopback_port();
  type_text("##rigctl_port", fmt::format("{}", second));
  settle();
  EXPECT_EQ(app->rigctl.running->port, second);
  EXPECT_TRUE(eventually([&] { return ask_frequency(first).empty(); }, 10s));
  EXPECT_FALSE(ask_frequency(second).empty());

  for (const char* bad : {"0", "70000", "45a2"}) {
    type_text("##rigctl_port", bad);
    settle();
    EXPECT_NE(ui.find("Not a port: enter a number from 1 to 65535"), nullptr) << bad;
    EXPECT_EQ(app->rigctl.running->port, second) << bad;
  }
  EXPECT_FALSE(ask_frequency(second).empty());

  click("Enable rigctld server");
  settle();
  EXPECT_FALSE(app->rigctl.running);
  EXPECT_TRUE(eventually([&] { return ask_frequency(second).empty(); }, 10s));
  EXPECT_TRUE(cap.contains("rigctld server stopped"));
}

// A listening socket of another program on the port.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  PortHolder() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd); }
};

TEST_F(SettingsRigctlTest, APortInUseShowsWhyNotListening) {
  PortHolder other;
  ASSERT_NE(other.port, 0);
  open("CAT Control (rigctld)");
  type_text("##rigctl_port", fmt::format("{}", other.port));
  click("Enable rigctld server");
  settle();
  frame();
  EXPECT_FALSE(app->rigctl.server);
  const std::string why = fmt::format("port {} is already in use", other.port);
  EXPECT_NE(ui.find("Not listening: " + why), nullptr);
  EXPECT_EQ(ui.find(fmt::format("Listening on 127.0.0.1:{}", other.port)), nullptr);
  // Once in the status line too.
  EXPECT_EQ(app->session.status_notice, "rigctld server not started: " + why);
  app->session.status_notice.reset();
  settle();
  EXPECT_FALSE(app->session.status_notice.has_value());
  // A free port starts it, and the section says where it listens.
  const std::uint16_t free = testing::free_loopback_port();
  type_text("##rigctl_port", fmt::format("{}", free));
  settle();
  frame();
  ASSERT_TRUE(app->rigctl.server);
  EXPECT_NE(ui.find(fmt::format("Listening on 127.0.0.1:{}", free)), nullptr);
  EXPECT_EQ(ui.find("Not listening: " + why), nullptr);
}

TEST_F(SettingsRigctlTest, ATypedPortRestartsTheServerOnce) {
  open("CAT Control (rigctld)");
  const std::uint16_t first = testing::free_loopback_port();
  type_text("##rigctl_port", fmt::format("{}", first));
  click("Enable rigctld server");
  settle();
  ASSERT_TRUE(app->rigctl.running);
  log::CaptureSink cap("info");
  // Key by key, a frame and the server's upkeep after each: nothing restarts while typing.
  const std::string second = fmt::format("{}", testing::free_loopback_port());
  ASSERT_TRUE(ui.click("##rigctl_port", drawer()));
  ui.io().KeyCtrl = true;
  ui.press_key(GLFW_KEY_A, drawer());
  ui.io().KeyCtrl = false;
  for (char c : second) {
    ui.type(std::string(1, c));
    settle();
    EXPECT_EQ(app->rigctl.running->port, first) << c;
  }
  EXPECT_EQ(cap.count("rigctld server (re)started on port"), 0u);
  ui.press_key(GLFW_KEY_ENTER, drawer());
  settle();
  EXPECT_EQ(fmt::format("{}", app->rigctl.running->port), second);
  EXPECT_EQ(cap.count("rigctld server (re)started on port"), 1u);
}

// ---- in the whole frame, with a session ----

TEST(SettingsInTheFrame, StatusBarOpensItAndItsControlsReachTheRadio) {
  testing::FrameRig rig;
  rig.open_session(true);
  auto draw = [&] {
    ui::FrameContext fc{{}, rig.keys_down, false, ImVec2(1200, 800), ui::RepaintHandle{}};
    rig.app->update(fc);
  };
  rig.frames(3);
  rig.sent();
  ASSERT_TRUE(rig.ui.click("⚙ Settings", draw));
  EXPECT_TRUE(rig.app->connpanel.show_settings);
  rig.frames(2);
  ASSERT_TRUE(rig.ui.click("TX Options", draw));
  rig.frame();
  rig.ui.io().KeyCtrl = true;
  ASSERT_TRUE(rig.ui.click("##tune_power", draw));
  rig.ui.io().KeyCtrl = false;
  rig.frame();
  rig.ui.type("42");
  rig.frame();
  rig.ui.press_key(GLFW_KEY_ENTER, draw);
  rig.frame();
  EXPECT_EQ(rig.app->settings.view.tune_power, 42);
  const std::vector<types::RadioCommand> sent = rig.sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), types::RadioCommand(types::cmd::SetTunePower{42})), 1);

  // The palette goes to the application, which hands it to the display.
  ASSERT_TRUE(rig.ui.click("##spectrum_palette", draw));
  rig.frame();
  ASSERT_TRUE(rig.ui.click("Volcano", draw));
  rig.frames(2);
  EXPECT_EQ(rig.app->settings.view.waterfall_palette, types::WaterfallPalette::Volcano);
  for (const types::RadioCommand& c : rig.sent()) EXPECT_FALSE(c.is<types::cmd::SetWaterfallPalette>());

  // Without the open flag the window is gone.
  rig.app->connpanel.show_settings = false;
  rig.frame();
  EXPECT_EQ(rig.ui.find("TX Options"), nullptr);
}

// Before the first connection: the connection panel offers Settings, and from it the key
// bindings and the band list; a setting the radio holds is drawn disabled and says why. Both
// window sizes.
TEST(SettingsInTheFrame, WithoutARadioSettingsKeyBindingsAndBandsAreOffered) {
  for (const ImVec2 size : {ImVec2(1200, 800), ImVec2(800, 600)}) {
    SCOPED_TRACE(size.x);
    testing::FrameRig rig(size);
    App& app = *rig.app;
    const auto draw = rig.drawer();
    rig.frames(2);
    const ui::testing::ObservedItem* button = rig.ui.find("⚙ Settings");
    ASSERT_NE(button, nullptr);
    EXPECT_LE(button->max.x, size.x);
    ASSERT_TRUE(rig.ui.click("⚙ Settings", draw));
    EXPECT_TRUE(app.connpanel.show_settings);
    rig.frames(2);
    ASSERT_NE(rig.ui.find("Profiles"), nullptr);

    // A radio's own setting: disabled, with the reason on hover.
    ASSERT_TRUE(rig.ui.click("Spectrum", draw));  // folded, so the next sections are in view
    rig.frame();
    ASSERT_TRUE(rig.ui.click("Filter Settings", draw));
    rig.frames(2);
    const ui::testing::ObservedItem* low = rig.ui.find("##rx_low");
    ASSERT_NE(low, nullptr);
    EXPECT_FALSE(low->enabled);
    rig.ui.mouse_move(low->center());
    rig.frames(2);
    EXPECT_NE(rig.ui.find(ui::settings_window::kNeedsRadioHover), nullptr);

    ASSERT_TRUE(rig.ui.click("📻 Bands…", draw));
    rig.frames(2);
    EXPECT_TRUE(app.settings_window.band_editor_open);
    EXPECT_NE(rig.ui.find("➕ Add band"), nullptr);
    app.settings_window.band_editor_open = false;  // it lies over the settings window
    rig.frames(2);
    ASSERT_TRUE(rig.ui.click("⌨ Keybindings…", draw));
    EXPECT_TRUE(app.keys.window_open);
  }
}

// The question names what the reset reaches (the shared band list among it), and the reset
// output and input devices reach the audio at once.
TEST(SettingsInTheFrame, ResetNamesWhatItResetsAndAppliesTheDevicesAtOnce) {
  testing::FrameRig rig;
  rig.open_session(true);
  App& app = *rig.app;
  auto draw = [&] {
    ui::FrameContext fc{{}, rig.keys_down, false, ImVec2(1200, 800), ui::RepaintHandle{}};
    app.update(fc);
  };
  app.settings.audio_output_device = std::string("Old speaker");
  app.settings.audio_input_device = std::string("Old microphone");
  app.connpanel.show_settings = true;
  rig.frames(3);
  rig.sent();
  ASSERT_TRUE(rig.ui.click("Reset All Settings", draw));
  rig.frame();
  const ui::testing::ObservedItem* question = rig.ui.find(ui::settings_window::kResetQuestion);
  ASSERT_NE(question, nullptr);
  EXPECT_NE(ui::settings_window::kResetQuestion.find("band list shared by every radio"), std::string_view::npos);
  ASSERT_TRUE(rig.ui.click("Confirm reset", draw));
  EXPECT_EQ(app.settings.audio_output_device, std::nullopt);
  const std::vector<types::RadioCommand> sent = rig.sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), types::RadioCommand(types::cmd::SetAudioOutputDevice{std::nullopt})), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), types::RadioCommand(types::cmd::SetAudioInputDevice{std::nullopt})), 1);
}

}  // namespace
}  // namespace tamrix::gui
