// Remote radios in the record's frames against the aiortc proxy stand-in on loopback: connect,
// tune, lose the link (the stand-in killed), count down, get it back (restarted on its port),
// and a start completing after the operator's disconnect.
#include <gtest/gtest.h>

#include "aiortc_peer.hpp"
#include "fake_host.hpp"
#include "frame_support.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/remote_session.hpp"
#include "tamrix/types/command.hpp"

using namespace tamrix;
using namespace tamrix::gui;
using namespace tamrix::gui::testing;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::AiortcProxy;

namespace {

class AvailableRemote final : public RemoteService {
 public:
  bool available() const override { return true; }
  bool start_proxy_session(const runtime::RuntimeHandle&, const RemoteTarget&, std::function<void(std::uint8_t)>) override {
    return false;
  }
  runtime::Task<void> list_proxies(std::string, Secret, ui::RepaintHandle, runtime::Sender<ProxyListResult>) override {
    co_return;
  }
};

struct RemoteWindow : ::testing::Test {
  std::shared_ptr<audio::testing::FakeHost> host = [] {
    auto h = std::make_shared<audio::testing::FakeHost>();
    auto card = h->add("card");
    h->default_input = card;
    h->default_output = card;
    return h;
  }();
  const std::uint16_t port = free_loopback_port();
  std::unique_ptr<AiortcProxy> proxy = std::make_unique<AiortcProxy>(AiortcProxy::Http{port});
  FrameRig rig{[](AppHarness&, AppServices& s) { s.remote = std::make_shared<AvailableRemote>(); }};

  void SetUp() override {
    set_remote_start_adjuster([host = host](ProxySessionInputs& in) {
      in.lan_ice_servers = {};
      in.lan_transport = proxy_client::TransportOptions{{"127.0.0.1"}, 10000ms};
      in.session_options.keepalive_period = 200ms;
      in.session_options.pong_silence_limit = 1500ms;
      in.audio_host = host;
    });
  }
  void TearDown() override {
    rig.app->disconnect();
    set_remote_start_adjuster({});
  }
  protocol::GenericDevice proxied() const {
    protocol::GenericDevice d;
    d.source = protocol::GenericDevice::Source::Proxy;
    d.proxy_url = fmt::format("http://127.0.0.1:{}/", port);
    d.addr = "127.0.0.1:1024";
    return d;
  }
  bool remote_up() {
    rig.frame();
    return std::holds_alternative<RemoteConnection>(rig.app->session.connection);
  }
};

}  // namespace

TEST_F(RemoteWindow, ConnectTuneLoseAndGetItBack) {
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  EXPECT_TRUE(rig.app->session.remote_session != nullptr);
  // The keyer controls now reach the session's local keyer.
  ASSERT_NE(rig.app->session.local_keyer, nullptr);
  EXPECT_TRUE(rig.app->session.local_keyer->command_tx.try_send(keyer_cmd::SetEnabled{true}).ok());
  ASSERT_TRUE(rig.app->session.radio_tx.has_value());
  ASSERT_TRUE(rig.app->session.radio_tx->commands.try_send(types::RadioCommand(types::cmd::SetRxFrequency{0, 7'050'000})).ok());
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) { return j.value("t", "") == "cmd"; }));
  // The receive passband reaches the session's microphone path each frame.
  rig.app->settings.view.filter_low = 300;
  rig.app->settings.view.filter_high = 2700;
  rig.frame();
  auto* remote = dynamic_cast<ProxyRemoteSession*>(rig.app->session.remote_session.get());
  ASSERT_NE(remote, nullptr);
  const proxy_client::MicPassband band = remote->session()->mic_passband()->load();
  EXPECT_EQ(band.low, 300);
  EXPECT_EQ(band.high, 2700);
  EXPECT_EQ(band.pitch, rig.app->settings.view.cw_pitch);
  // A changed configuration is sent to the running session.
  rig.app->settings.proxy_config.spectrum_rate_hz = 20;
  rig.frame();
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) {
    const std::string text = j.value("text", "");
    return j.value("t", "") == "line" && text.starts_with("proxy:config:") && text.find("rate=20") != std::string::npos;
  }));

  proxy->kill_now();
  ASSERT_TRUE(eventually(
      [&] {
        rig.frame();
        const auto& t = rig.app->session.status_text;
        return t && t->starts_with("Connection lost. Reconnecting (attempt 1, next in ");
      },
      60s));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.app->session.connection));
  EXPECT_FALSE(rig.app->session.status->snapshot().connected);
  EXPECT_EQ(rig.app->session.local_keyer, nullptr);

  proxy = std::make_unique<AiortcProxy>(AiortcProxy::Http{port});
  rig.clock += 2100ms;  // past the first delay, which is at most 2 s
  log::CaptureSink cap("info");
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  EXPECT_TRUE(cap.contains("Proxy reconnect attempt 1 → "));
  EXPECT_TRUE(cap.contains("Proxy reconnect succeeded"));
  EXPECT_FALSE(rig.app->session.status_text.has_value());
  EXPECT_EQ(rig.app->session.pending_connect.attempts, 0u);
}

TEST_F(RemoteWindow, ARefusedOfferShowsWhyAndDisconnectDiscardsALateStart) {
  proxy->tell("offerstatus:404");
  log::CaptureSink errors("error");
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return errors.contains("proxy Session::connect failed: signaling: proxy returned HTTP 404");
  }));
  // The failure counts as a lost link: the next attempt is scheduled.
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->session.pending_connect.pending;
  }));

  proxy->tell("offerstatus:200");
  log::CaptureSink info("info");
  rig.app->connect_selected_device(proxied());
  rig.app->disconnect();  // before the start can complete
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return info.contains("Discarding completed reconnect — operator disconnected mid-flight");
  }));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.app->session.connection));
}
