// Connect on a radio of the Cloud mode's proxy list in the whole window's records: the hub
// target is remembered for reconnects and a real hub attempt (GLib's networking) starts, on
// loopback where nothing listens.
#include <gtest/gtest.h>

#include "app_support.hpp"
#include "panel_on_app.hpp"
#include "connection_panel_rig.hpp"
#include "headless_ui.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/remote_session.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::AppHarness;
using testing::proxy_entry;
using ui::testing::HeadlessUi;

class CloudConnect : public ::testing::Test, protected testing::PanelOnApp {
 protected:
  CloudConnect() {
    AppServices s = h.services();
    s.remote = proxy_remote_service();
    app = h.make(std::move(s));
    app->connpanel.connection_mode = ConnectionMode::Cloud;
  }
  ~CloudConnect() override {
    if (app) app->disconnect();
  }
};

TEST_F(CloudConnect, AsksForAHubSessionWithTheTokenAsStored) {
  app->services.adjust_remote_start = [](ProxySessionInputs& in) {
    in.hub.transport = proxy_client::TransportOptions{{"127.0.0.1"}, 2000ms};
    in.hub.default_stun_host = "127.0.0.1";
  };
  app->settings.hub_url_text = " wss://127.0.0.1:1/hub ";  // nothing listens there
  app->settings.hub_token_text = Secret("  ");  // blanks: logged out, but sent along
  app->broker.proxies = {proxy_entry("p1", "Shack", true, {{"10.0.0.2:1024", "Hermes", "00:1c:c0:a2:13:dd"}})};
  ui.layout(drawer());
  ASSERT_TRUE(click("Connect"));
  const auto& target = app->session.pending_connect.target;
  ASSERT_TRUE(target.has_value());
  const auto* hub = std::get_if<types::remote_target::Hub>(&*target);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->hub_url, "wss://127.0.0.1:1/hub");
  EXPECT_EQ(hub->proxy_id, "p1");
  EXPECT_EQ(hub->target_addr, "10.0.0.2:1024");
  ASSERT_TRUE(hub->token.has_value());
  EXPECT_EQ(hub->token->expose(), "  ");
  EXPECT_EQ(app->session.pending_connect.attempts, 0u);
  EXPECT_FALSE(app->session.pending_connect.operator_disconnected);
  frames();
  EXPECT_TRUE(shown("Cancel")) << "the progress row shows the session's stages";

  app->settings.hub_token_text = Secret();
  ASSERT_TRUE(click("Connect"));
  const auto* bare = std::get_if<types::remote_target::Hub>(&*app->session.pending_connect.target);
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->token.has_value());
}

}  // namespace
}  // namespace tamrix::gui
