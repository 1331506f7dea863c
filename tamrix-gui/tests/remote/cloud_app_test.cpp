// A radio through the broker in the record's frames: sign in on the loopback HTTPS broker, the
// proxy list arrives, a claim, Connect on the listed radio, the hub hands the session to the
// aiortc proxy stand-in and the session comes up in the window; no secret reaches the log, and
// the token is kept only in the private settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "broker_server.hpp"
#include "fake_host.hpp"
#include "frame_support.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/remote_session.hpp"

using namespace tamrix;
using namespace tamrix::gui;
using namespace tamrix::gui::testing;
using namespace std::chrono_literals;

namespace {

struct CloudWindow : ::testing::Test {
  std::shared_ptr<audio::testing::FakeHost> host = [] {
    auto h = std::make_shared<audio::testing::FakeHost>();
    auto card = h->add("card");
    h->default_input = card;
    h->default_output = card;
    return h;
  }();
  proxy_client::test::BrokerServer& server = proxy_client::test::BrokerServer::get();
  FrameRig rig{[](AppHarness&, AppServices& s) {
    s.broker_root_certificates = proxy_client::test::BrokerServer::get().ca();
    s.remote = nullptr;  // the product's, trusting the same
  }};

  void SetUp() override {
    server.clear();  // the broker's request lines of earlier tests in this process
    rig.app->services.adjust_remote_start = [host = host](ProxySessionInputs& in) {
      in.hub.transport = proxy_client::TransportOptions{{"127.0.0.1"}, 10000ms};
      in.hub.default_stun_host = "127.0.0.1";  // never a public server from a test
      in.session_options.keepalive_period = 200ms;
      in.session_options.pong_silence_limit = 1500ms;
      in.audio_host = host;
    };
  }
  void TearDown() override {
    rig.app->disconnect();
  }
  std::function<void()> drawer() {
    return [this] {
      ui::FrameContext fc{{}, rig.keys_down, false, ImVec2(1200, 800), ui::RepaintHandle{}};
      rig.app->update(fc);
    };
  }
  bool click(std::string_view label) { return rig.ui.click(label, drawer()); }
  bool until(const std::function<bool()>& cond) {
    return eventually(
        [&] {
          rig.frame();
          return cond();
        },
        60s);
  }
};

}  // namespace

TEST_F(CloudWindow, SignInListClaimAndConnectThroughTheHub) {
  log::CaptureSink capture("debug");
  App& app = *rig.app;
  app.connpanel.connection_mode = ConnectionMode::Cloud;
  app.settings.hub_url_text = server.wss("console");
  rig.frames(2);

  app.broker.hub_user = "k1abc";
  app.broker.hub_password = Secret("pw-console-secret");
  ASSERT_TRUE(click("Log in"));
  ASSERT_TRUE(until([&] { return app.settings.hub_status == "2 proxy(ies)"; })) << app.settings.hub_status;
  EXPECT_EQ(app.settings.hub_token_text.expose(), "tok-console-1");
  EXPECT_TRUE(app.broker.hub_password.empty());
  rig.frame();
  EXPECT_NE(rig.ui.find("Signed in ✓"), nullptr);
  EXPECT_NE(rig.ui.find("Shack  [owner]"), nullptr);
  EXPECT_NE(rig.ui.find("    test-hw @ 10.0.0.2:1024"), nullptr);
  EXPECT_NE(rig.ui.find("p2…  [guest] — offline"), nullptr);
  const auto login = server.lines(R"(REQ {"case": "console", "method": "POST", "path": "/console/api/auth/login")", 1);
  ASSERT_EQ(login.size(), 1u);
  const auto listed = server.lines(R"(REQ {"case": "console", "method": "GET", "path": "/console/api/proxies")", 1);
  ASSERT_FALSE(listed.empty());
  EXPECT_NE(listed.back().find(R"("authorization": "Bearer tok-console-1")"), std::string::npos) << listed.back();

  app.settings.pairing_code_text = " ab-12 ";
  ASSERT_TRUE(click("Claim proxy"));
  ASSERT_TRUE(until([&] { return app.settings.hub_status == "2 proxy(ies)" && app.settings.pairing_code_text.empty(); }))
      << app.settings.hub_status;
  const auto claimed = server.lines(R"(REQ {"case": "console", "method": "POST", "path": "/console/api/claim")", 1);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_NE(claimed[0].find(R"(\"code\":\"AB-12\")"), std::string::npos) << claimed[0];

  // The token lands in the private settings file only.
  AppHarness::store_wait(app);
  struct stat st {};
  ASSERT_EQ(::stat(rig.h.settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(rig.h.on_disk().global.hub_token.expose(), "tok-console-1");

  rig.frame();
  ASSERT_TRUE(click("Connect"));
  // The progress row follows the hub's stages until the session is taken.
  std::set<std::string> stages;
  ASSERT_TRUE(until([&] {
    for (std::uint8_t s = 0; s < kSessionPhaseIdle; ++s)
      if (rig.ui.find(session_stage_text(s))) stages.insert(std::string(session_stage_text(s)));
    return std::holds_alternative<RemoteConnection>(app.session.connection);
  }));
  EXPECT_FALSE(stages.empty());
  EXPECT_TRUE(stages.contains("Connecting…") || stages.contains("Contacting hub…")) << ::testing::PrintToString(stages);
  EXPECT_NE(app.session.remote_session, nullptr);
  EXPECT_TRUE(app.session.status->snapshot().connected);
  const auto ws = server.lines("WS console ", 1);
  ASSERT_FALSE(ws.empty());
  EXPECT_NE(ws[0].find(R"("proxy_id":"p1")"), std::string::npos) << ws[0];
  // The window's commands reach the proxy through the session.
  ASSERT_TRUE(app.session.radio_tx.has_value());
  EXPECT_TRUE(app.session.radio_tx->commands.try_send(types::RadioCommand(types::cmd::SetRxFrequency{0, 7'050'000})).ok());
  // The connected window has left the connection panel for the status bar.
  rig.frame();
  EXPECT_EQ(rig.ui.find("Log out"), nullptr);

  app.disconnect();
  rig.frame();
  app.connpanel.connection_mode = ConnectionMode::Cloud;
  rig.frames(2);
  ASSERT_TRUE(click("Log out"));
  EXPECT_TRUE(app.settings.hub_token_text.empty());
  EXPECT_FALSE(server.lines(R"(REQ {"case": "console", "method": "POST", "path": "/console/api/auth/logout")", 1).empty());
  AppHarness::store_wait(app);
  EXPECT_TRUE(rig.h.on_disk().global.hub_token.empty());

  EXPECT_FALSE(capture.contains("pw-console-secret"));
  EXPECT_FALSE(capture.contains("tok-console-1"));
}

// The link through the hub drops and the hub refuses the token it came up with. The operator
// logs out and pastes a new token: the next attempt goes with that one, never the old.
TEST_F(CloudWindow, AReconnectGoesWithTheTokenHeldNow) {
  log::CaptureSink capture("debug");
  App& app = *rig.app;
  app.connpanel.connection_mode = ConnectionMode::Cloud;
  app.settings.hub_url_text = server.wss("expiry");
  app.settings.hub_token_text = Secret("tok-expiry-old");
  rig.frames(2);
  ASSERT_TRUE(click("Refresh proxies"));
  ASSERT_TRUE(until([&] { return app.settings.hub_status == "2 proxy(ies)"; })) << app.settings.hub_status;
  rig.frame();
  ASSERT_TRUE(click("Connect"));
  ASSERT_TRUE(until([&] { return std::holds_alternative<RemoteConnection>(app.session.connection); }));

  // The stand-in closes the session two seconds after it came up.
  ASSERT_TRUE(until([&] {
    const auto& t = app.session.status_text;
    return t && t->starts_with("Connection lost. Reconnecting (attempt 1, next in ");
  }));
  rig.clock += 2100ms;
  ASSERT_TRUE(until([&] {
    const auto& t = app.session.status_text;
    return app.session.pending_connect.attempts == 2 && t &&
           t->ends_with("Last attempt failed: proxy connect: hub signaling: token expired");
  })) << app.session.status_text.value_or("");

  rig.frame();
  ASSERT_TRUE(click("Log out"));
  EXPECT_TRUE(app.settings.hub_token_text.empty());
  app.settings.hub_token_text = Secret("tok-expiry-new");
  rig.clock += 4100ms;
  ASSERT_TRUE(until([&] { return std::holds_alternative<RemoteConnection>(app.session.connection); }))
      << app.session.status_text.value_or("");
  const auto requests = server.lines(R"(WS expiry {"t":"request_session")", 3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find(R"("auth_token":"tok-expiry-old")"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find(R"("auth_token":"tok-expiry-old")"), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find(R"("auth_token":"tok-expiry-new")"), std::string::npos) << requests[2];
  EXPECT_FALSE(capture.contains("tok-expiry"));
}
