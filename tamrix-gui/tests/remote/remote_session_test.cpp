// A remote session from the window's side against the aiortc proxy stand-in on loopback: the
// LAN path to a completed session, the lost link, and a refused offer.
#include <gtest/gtest.h>

#include <algorithm>

#include "aiortc_peer.hpp"
#include "broker_server.hpp"
#include "fake_host.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/remote_session.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::gui;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::AiortcProxy;
namespace ev = radio::ev;

namespace {

// The task holds the session, so a close still running when a test's wait ends cannot outlive it.
runtime::Task<void> close_holding(std::shared_ptr<RemoteSession> session) { co_await session->close(); }

runtime::Task<void> wait_for_item(runtime::Receiver<int> rx) { (void)co_await rx.recv(); }

struct RemoteStart : ::testing::Test {
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  std::shared_ptr<audio::testing::FakeHost> host = [] {
    auto h = std::make_shared<audio::testing::FakeHost>();
    auto card = h->add("card");
    h->default_input = card;
    h->default_output = card;
    return h;
  }();
  std::pair<SessionSenders, SessionReceivers> queues = make_session_queues();
  std::shared_ptr<SharedRadioStatus> status = std::make_shared<SharedRadioStatus>();
  std::shared_ptr<CompletionSlot> completed = std::make_shared<CompletionSlot>();
  std::shared_ptr<SessionPhase> phase = std::make_shared<SessionPhase>();

  ProxySessionInputs inputs(const std::string& proxy_url) {
    ProxySessionInputs in;
    in.target = RemoteTarget{types::remote_target::Direct{proxy_url, "127.0.0.1:1024"}};
    in.window = queues.first;
    in.status = status;
    in.generation = next_session_generation();
    in.completed = completed;
    in.phase = phase;
    in.lan_ice_servers = {};
    in.lan_transport = proxy_client::TransportOptions{{"127.0.0.1"}, 10000ms};
    in.session_options.keepalive_period = 200ms;
    in.session_options.pong_silence_limit = 1500ms;
    in.audio_host = host;
    in.playback_changes = runtime::Channel<DeviceName>::unbounded().second;
    in.capture_changes = runtime::Channel<DeviceName>::unbounded().second;
    return in;
  }
  // The next event that is not a meter or a state report.
  std::optional<radio::RadioEvent> next_event(std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = queues.second.events.recv_for(100ms);
      if (r.ok()) return std::move(r).value();
    }
    return std::nullopt;
  }
  std::optional<CompletedSession> wait_completed(std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto c = completed->take()) return c;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

}  // namespace

TEST_F(RemoteStart, LanSessionCompletesThenALostLinkIsReported) {
  AiortcProxy proxy(AiortcProxy::Http{});
  rt.handle().spawn(run_proxy_session(inputs(fmt::format("http://127.0.0.1:{}//", proxy.http_port))));
  auto done = wait_completed();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(status->snapshot().connected);
  EXPECT_TRUE(done->session->alive());
  EXPECT_TRUE(proxy.wait_for([](const nlohmann::json& j) {
    return j.value("t", "") == "line" && j.value("text", "") == "connect:127.0.0.1:1024";
  }));
  // The window's commands reach the proxy through the session's queue.
  ASSERT_TRUE(done->radio_tx.commands.try_send(types::RadioCommand(types::cmd::SetRxFrequency{0, 7'050'000})).ok());
  const auto sent = proxy.wait_for([](const nlohmann::json& j) { return j.value("t", "") == "cmd"; });
  ASSERT_TRUE(sent.has_value());
  // A release raised on the window's lane goes out through the session's own.
  ASSERT_NE(done->radio_tx.safety, nullptr);
  done->radio_tx.safety->release_ptt();
  EXPECT_TRUE(proxy.wait_for(
      [](const nlohmann::json& j) { return j.value("t", "") == "cmd" && j["json"] == nlohmann::json::parse(R"({"SetPtt":false})"); },
      *sent + 1));

  proxy.kill_now();  // as a crash would: no goodbye
  std::optional<radio::RadioEvent> e;
  do e = next_event();
  while (e && !e->is<ev::Disconnected>());
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(status->snapshot().connected);
  // The window lets go of its keyer senders when it ends a session; the keyer then ends and the
  // close goes on.
  done->keyer_commands = {};
  done->paddles = {};
  (void)rt.handle().spawn(close_holding(done->session)).join_for(30s);
}

TEST_F(RemoteStart, ARefusedOfferGivesItsTextAndTheLinkLost) {
  AiortcProxy proxy(AiortcProxy::Http{});
  proxy.tell("offerstatus:404");
  rt.handle().spawn(run_proxy_session(inputs(fmt::format("http://127.0.0.1:{}", proxy.http_port))));
  auto text = next_event();
  ASSERT_TRUE(text && text->is<ev::StatusText>());
  EXPECT_EQ(text->get_if<ev::StatusText>()->text, "proxy connect: signaling: proxy returned HTTP 404");
  auto lost = next_event();
  ASSERT_TRUE(lost && lost->is<ev::Disconnected>());
  EXPECT_FALSE(completed->take().has_value());
  EXPECT_FALSE(status->snapshot().connected);
}

// Remote playback that cannot start ends the session: the proxy sees each peer connection it
// answered close again, so trying once more never leaves two sessions open.
TEST_F(RemoteStart, PlaybackThatCannotStartClosesTheSession) {
  AiortcProxy proxy(AiortcProxy::Http{});
  host->default_output = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    rt.handle().spawn(run_proxy_session(inputs(fmt::format("http://127.0.0.1:{}", proxy.http_port))));
    std::optional<radio::RadioEvent> e;
    do e = next_event();
    while (e && !e->is<ev::Disconnected>());
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(status->snapshot().connected);
    EXPECT_TRUE(proxy.wait_for(
        [&](const nlohmann::json& j) { return j.value("t", "") == "channel closed" && j.value("n", -1) == attempt; }, 0,
        60s))
        << "attempt " << attempt << " left its session open";
  }
  const auto reports = proxy.snapshot();
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const nlohmann::json& j) { return j.value("t", "") == "http" && j.value("path", "") == "/api/offer"; }),
            2);
  EXPECT_FALSE(completed->take().has_value());
}

// A keyer that something still feeds cannot hold a close up: it is stopped after a bound.
TEST_F(RemoteStart, ACloseStopsAKeyerThatWouldNotEnd) {
  auto [tx, rx] = runtime::Channel<int>::unbounded();
  runtime::TaskHandle<void> keyer = rt.handle().spawn(wait_for_item(std::move(rx)));
  auto remote = std::make_shared<ProxyRemoteSession>(nullptr, runtime::Sender<proxy_client::LocalKeyerCommand>{},
                                                     runtime::Sender<types::PaddleEvent>{}, keyer);
  ASSERT_TRUE(rt.handle().spawn(close_holding(remote)).join_for(30s).ok()) << "the close waited on the keyer";
  // The abort takes effect at the keyer's next suspension point.
  auto joined = keyer.join_for(30s);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), runtime::JoinError::Aborted);
  EXPECT_TRUE(tx.valid());
}

TEST_F(RemoteStart, ThroughTheHubWalksTheStagesAndNeverShowsTheToken) {
  proxy_client::test::BrokerServer& server = proxy_client::test::BrokerServer::get();
  log::CaptureSink capture("debug");
  ProxySessionInputs in = inputs("");
  in.target = RemoteTarget{types::remote_target::Hub{server.wss("e2e"), "p1", Secret("tok-hub-42"), "10.0.0.2:1024"}};
  in.hub.constants.root_certificates = server.ca();
  in.hub.transport = proxy_client::TransportOptions{{"127.0.0.1"}, 5000ms};
  in.hub.default_stun_host = "127.0.0.1";  // never a public server from a test
  // Each stage as the connection panel reads it.
  auto seen = std::make_shared<std::vector<int>>();
  auto seen_m = std::make_shared<std::mutex>();
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    int last = -1;
    while (!stop) {
      int v;
      {
        std::lock_guard lock(phase->lock);
        v = phase->value;
      }
      if (v != last) {
        std::lock_guard lock(*seen_m);
        seen->push_back(v);
        last = v;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // The watcher reads the starting stage before the attempt can move it.
  while ([&] {
    std::lock_guard lock(*seen_m);
    return seen->empty();
  }())
    std::this_thread::sleep_for(1ms);
  rt.handle().spawn(run_proxy_session(std::move(in)));
  auto done = wait_completed();
  // The watcher samples every millisecond; let it see the stage the attempt ended on.
  const int last_stage = [&] {
    std::lock_guard lock(phase->lock);
    return phase->value;
  }();
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    std::lock_guard lock(*seen_m);
    if (!seen->empty() && seen->back() == last_stage) break;
  }
  stop = true;
  watcher.join();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(status->snapshot().connected);
  {
    std::lock_guard lock(*seen_m);
    // From "Connecting…" the stages only move forward and end at "Starting radio…" (the window
    // takes the session from there).
    ASSERT_GE(seen->size(), 2u);
    EXPECT_EQ(seen->front(), static_cast<int>(kSessionPhaseIdle));
    EXPECT_TRUE(std::is_sorted(seen->begin() + 1, seen->end())) << ::testing::PrintToString(*seen);
    EXPECT_EQ(seen->back(), 5) << ::testing::PrintToString(*seen);
  }
  EXPECT_FALSE(capture.contains("tok-hub-42"));
  // The window lets go of its keyer senders when it ends a session; the keyer then ends and the
  // close goes on.
  done->keyer_commands = {};
  done->paddles = {};
  (void)rt.handle().spawn(close_holding(done->session)).join_for(30s);
}
