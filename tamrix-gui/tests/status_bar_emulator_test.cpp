// The status bar's Disconnect on the built-in emulator, in the whole window's records.
#include <gtest/gtest.h>

#include "app_support.hpp"
#include "headless_ui.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/connection_panel.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::no_sound_card;
using testing::AppHarness;
using ui::testing::HeadlessUi;

// The built-in emulator keyed, then Disconnect: the radio's Stop, with MOX off before it,
// reaches the emulator before the emulator is stopped.
TEST(BarOnTheEmulator, DisconnectWhileKeyedUnkeysTheEmulatorBeforeStoppingIt) {
  // The sink is set up before the app so that it has the keying lines already when the polls below
  // ask for them. Its filter takes info lines from both the emulator and the window.
  log::CaptureSink cap("tamrix_emu=info,tamrix_gui=info");
  HeadlessUi ui;
  AppHarness h;
  AppServices services = h.services();
  services.run_options.start_playback = no_sound_card;
  std::unique_ptr<App> app = h.make(std::move(services));
  const ImVec2 size{1200, 800};
  // Gives a frame body for either half of the test: the connection panel to start the emulator,
  // the status bar to disconnect. The choice is captured by value because the returned lambda
  // outlives the parameter.
  auto draw = [&](bool bar) {
    return [&, bar] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(size);
      ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
      if (bar)
        status_bar_area({app->session, app->connpanel, app->settings, app->rigctl, app->queues, app->runtime, app->repaint},
                        status_bar_inputs(app->session, app->frame_state.status, app->cw_reader, size));
      else
        top_connection_panel(app->connection_panel_records(), app->session.status->snapshot().connected);
      ImGui::End();
    };
  };
  ui.layout(draw(false));
  ASSERT_TRUE(ui.click("Emulator (Off)", draw(false)));
  // The frame body here draws only one area, so the poll calls take_handovers itself. Waiting for
  // radio_tx as well as the connected flag matters, as the next step dereferences it.
  ASSERT_TRUE(testing::eventually([&] {
    app->take_handovers();
    return app->session.status->snapshot().connected && app->session.radio_tx;
  }));
  ASSERT_TRUE(app->session.radio_tx->commands.try_send(types::RadioCommand{types::cmd::SetTune{true}}).ok());
  ASSERT_TRUE(testing::eventually([&] { return cap.contains("MOX -> true"); })) << "never keyed";

  // The bar needs its own layout first, since the frames so far held only the connection panel and
  // a click looks its item up by label.
  ui.layout(draw(true));
  ASSERT_TRUE(ui.click("Disconnect", draw(true)));
  EXPECT_FALSE(app->connpanel.emulator_task);
  EXPECT_TRUE(cap.contains("Emulator stopped on disconnect."));
  // The emulator logs from its own side, so its lines are polled for, while the window's effects
  // above are checked straight after the click.
  EXPECT_TRUE(testing::eventually([&] { return cap.contains("MOX -> false"); })) << "the emulator was left keyed";
  EXPECT_TRUE(testing::eventually([&] { return cap.contains("Client disconnected"); }))
      << "the stop datagram never reached the emulator";
  EXPECT_TRUE(app->session.task.join_for(60s).ok());
}

}  // namespace
}  // namespace tamrix::gui
