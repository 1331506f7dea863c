// The connection panel's emulator switch in the whole window's records: the emulator starts on
// loopback, the window connects to it, and a stop ends it.
#include <gtest/gtest.h>

#include "app_support.hpp"
#include "panel_on_app.hpp"
#include "headless_ui.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/connection_panel.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::no_sound_card;
using testing::AppHarness;
using testing::eventually;
using ui::testing::HeadlessUi;

class EmulatorSwitch : public ::testing::Test, protected testing::PanelOnApp {
 protected:
  EmulatorSwitch() {
    AppServices s = h.services();
    s.run_options.start_playback = no_sound_card;
    app = h.make(std::move(s));
  }
  // The emulator runs as a task of its own and would go on after a test that failed halfway. `app`
  // can be null, as one test resets it.
  ~EmulatorSwitch() override {
    if (app) stop_emulator(app->connpanel, "test over");
  }
};

// Gives 0 while no device is known, a value no bound port has, so callers can wait for anything
// else.
std::uint16_t port_of(const App& app) {
  const RadioStatus st = app.session.status->snapshot();
  return st.device ? st.device->addr.port : 0;
}

TEST_F(EmulatorSwitch, EmulatorStartsOnLoopbackConnectsAndStops) {
  log::CaptureSink cap("info");
  ui.layout(drawer());
  ASSERT_TRUE(click("Emulator (Off)"));
  ASSERT_TRUE(app->connpanel.emulator_task);
  EXPECT_EQ(app->settings.active_radio_key, "client|mac:02:aa:bb:cc:dd:ee");
  EXPECT_TRUE(std::holds_alternative<NetworkConnection>(app->session.connection));
  // The click only begins the connection, so the address is read once the status says connected.
  ASSERT_TRUE(eventually([&] { return app->session.status->snapshot().connected; }));
  const RadioStatus st = app->session.status->snapshot();
  ASSERT_TRUE(st.device);
  EXPECT_EQ(st.device->addr.ip_string(), "127.0.0.1");
  EXPECT_NE(st.device->addr.port, 0);
  EXPECT_EQ(connection_label(app->session), fmt::format("HermesLite (127.0.0.1:{})", st.device->addr.port));
  EXPECT_TRUE(cap.contains(fmt::format("Connecting to local emulator at 127.0.0.1:{}", st.device->addr.port)));

  frames();
  EXPECT_NE(ui.find("Emulator (On)"), nullptr);
  EXPECT_NE(ui.find("Emu Settings"), nullptr);
  ASSERT_TRUE(click("Emu Settings"));
  EXPECT_TRUE(app->connpanel.show_emulator_settings);

  ASSERT_TRUE(click("Emulator (On)"));
  // The stop takes effect in the click, but the button's text and the settings button change only
  // with the next frame.
  EXPECT_FALSE(app->connpanel.emulator_task);
  EXPECT_TRUE(cap.contains("Emulator stopped."));
  frames();
  EXPECT_NE(ui.find("Emulator (Off)"), nullptr);
  EXPECT_EQ(ui.find("Emu Settings"), nullptr);
}

TEST_F(EmulatorSwitch, EachStartBindsAFreshPort) {
  ui.layout(drawer());
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(click("Emulator (Off)"));
    // Connected and port are awaited together, so a 0 never gets into the list.
    ASSERT_TRUE(eventually([&] { return app->session.status->snapshot().connected && port_of(*app) != 0; }));
    ports.push_back(port_of(*app));
    frames();
    ASSERT_TRUE(click("Emulator (On)"));
    app->disconnect();
    // Waits for the old connection to go; otherwise the next round's wait could be met by it and
    // record the first port twice.
    ASSERT_TRUE(eventually([&] { return !app->session.status->snapshot().connected; }));
    frames();
  }
  EXPECT_NE(ports[0], ports[1]);
}

// The window closed while transmitting on its own emulator: the runtime stops with the close, and
// the emulator has taken the unkey before that.
TEST_F(EmulatorSwitch, TheWindowClosedWhileKeyedUnkeysItsEmulatorFirst) {
  log::CaptureSink cap("info");
  // The fixture's window was made without the runtime stop, and that choice is part of the
  // services handed to make(), so a new window is needed.
  app.reset();
  AppServices s = h.services();
  s.run_options.start_playback = no_sound_card;
  s.stop_runtime_at_close = true;  // as the product's close does
  app = h.make(std::move(s));
  ui.layout(drawer());
  ASSERT_TRUE(click("Emulator (Off)"));
  ASSERT_TRUE(eventually([&] {
    // No frames are drawn in this wait, so the handovers are taken by hand; radio_tx has to be
    // there before the tune command can be sent.
    app->take_handovers();
    return app->session.status->snapshot().connected && app->session.radio_tx;
  }));
  ASSERT_TRUE(app->session.radio_tx->commands.try_send(types::RadioCommand{types::cmd::SetTune{true}}).ok());
  // The emulator must have taken the key first, or the close would have nothing to unkey.
  ASSERT_TRUE(eventually([&] { return cap.contains("MOX -> true"); }));

  // The log is checked right after the reset with no wait, so the unkey must have reached the
  // emulator before the close returns.
  app.reset();
  EXPECT_TRUE(cap.contains("MOX -> false")) << "the emulator was stopped still keyed";
}

}  // namespace
}  // namespace tamrix::gui
