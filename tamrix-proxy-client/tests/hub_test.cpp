// Hub signalling against a scripted hub (aiohttp on loopback), and end to end through it to the
// aiortc proxy stand-in.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "broker_server.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/proxy_client/hub.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::BrokerServer;

namespace {

// Runs connect_hub_session on a real runtime against a scripted hub, where the last part of the
// URL picks the scenario the hub plays. A test compares the returned transport or the displayed
// error with the expected one, then reads back what the server logged under that scenario's name.
// The server is one instance shared by all the tests, so its log is emptied before each of them.
// The progress callback collects the stages as numbers, and tests read them only after the connect
// has returned.
struct Hub : ::testing::Test {
  // A member initializer returns a value, so gtest's ASSERT macros cannot be used here; the check
  // stands in for them.
  runtime::Runtime rt = [] {
    auto r = runtime::Runtime::create();
    TAMRIX_CHECK(r.ok(), "runtime");
    return std::move(r).value();
  }();
  BrokerServer& server = BrokerServer::get();
  std::mutex m;
  std::vector<int> stages;
  ProgressCallback progress = std::make_shared<const std::function<void(ConnectStage)>>([this](ConnectStage s) {
    std::lock_guard lock(m);
    stages.push_back(static_cast<int>(s));
  });

  // Scenarios such as "error" and "pings" are played by several tests; lines left from an earlier
  // test would satisfy a later lookup.
  void SetUp() override { server.clear(); }

  static HubOptions options(std::chrono::milliseconds wait = 5000ms) {
    HubOptions o;
    o.transport = TransportOptions{{"127.0.0.1"}, 5000ms};
    o.default_stun_host = "127.0.0.1";  // never a public server from a test
    o.constants.hub_wait = wait;
    o.constants.root_certificates = BrokerServer::get().ca();
    return o;
  }
  // The 60 s join is longer than the hub wait and the channel limit together, so a timeout inside
  // the session comes back as its own error and only a real hang trips the check.
  Result<Transport, TransportError> connect(std::string url, std::optional<Secret> token = Secret("tok-hub-42"),
                                            HubOptions o = options(), std::chrono::milliseconds channels = 10000ms) {
    auto r = rt.handle()
                 .spawn(connect_hub_session(channels, std::move(url), "p1", std::move(token), progress, std::move(o)))
                 .join_for(60s);
    TAMRIX_CHECK(r.ok(), "connect_hub_session did not finish");
    return std::move(r).value();
  }
  // A connect that succeeds yields "connected", so a comparison with an expected error fails with
  // readable text.
  std::string failure(std::string url, HubOptions o = options()) {
    auto r = connect(std::move(url), Secret("tok-hub-42"), std::move(o));
    if (r.ok()) return "connected";
    return display(r.error());
  }
};

}  // namespace

TEST(HubMessages, WrittenCompactTagFirst) {
  // Whole strings are compared, which fixes the key order and shows that a missing token leaves
  // the key out rather than writing null.
  EXPECT_EQ(to_json(client_msg::RequestSession{"p1", std::nullopt}),
            R"({"t":"request_session","protocol_version":3,"proxy_id":"p1"})");
  EXPECT_EQ(to_json(client_msg::RequestSession{"p\"1", Secret("tok")}),
            R"({"t":"request_session","protocol_version":3,"proxy_id":"p\"1","auth_token":"tok"})");
  EXPECT_EQ(to_json(client_msg::Offer{"s1", "v=0\r\n"}), R"({"t":"offer","session_id":"s1","sdp":"v=0\r\n"})");
  EXPECT_EQ(to_json(client_msg::Pong{17}), R"({"t":"pong","nonce":17})");
  EXPECT_EQ(hub_ws_url("wss://h/"), "wss://h/ws/client");
  EXPECT_EQ(hub_ws_url("wss://h///"), hub_ws_url("wss://h"));
}

TEST_F(Hub, EndToEndThroughTheHubToTheProxy) {
  // Trace level has to be on before connecting: the upgrade headers are looked for in this log,
  // and the token's absence is checked against the fullest output.
  log::CaptureSink capture("debug,tamrix_proxy_client=trace");
  auto r = connect(server.wss("e2e"));
  ASSERT_TRUE(r.ok()) << display(r.error());
  Transport t = std::move(r).value();
  EXPECT_TRUE(is_open(t));
  // Stage 4 is reported once the answer is in, not once the channels are open: "no_answer" stops
  // at 3, while "dead_proxy" still reaches 4.
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(send_control_text(t, "through the hub").ok());
  auto echo = incoming(t).recv_for(10s);
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(std::get<IncomingText>(echo.value()).text, "through the hub");

  // The lines come back with the given prefix cut off, so each entry is the bare message as the
  // hub received it.
  const auto ws = server.lines("WS e2e ", 4);
  ASSERT_EQ(ws.size(), 4u);
  EXPECT_EQ(ws[0], R"({"t":"request_session","protocol_version":3,"proxy_id":"p1","auth_token":"tok-hub-42"})");
  EXPECT_EQ(ws[1], R"({"t":"pong","nonce":17})");
  EXPECT_TRUE(ws[2].starts_with(R"({"t":"offer","session_id":"s-1","sdp":"v=0)")) << ws[2];
  // This is 2^64 - 1: a nonce read as a signed number or as a double would not come back with the
  // same digits.
  EXPECT_EQ(ws[3], R"({"t":"pong","nonce":18446744073709551615})");
  // The close message carries no status code.
  EXPECT_EQ(server.lines("WSCLOSE e2e ", 1), (std::vector<std::string>{"0"}));
  // The broker's STUN server was the one used; the wrong session's answer was dropped.
  EXPECT_FALSE(server.lines("STUN", 1).empty());
  EXPECT_TRUE(capture.contains("answer for session another-session dropped: this session is s-1"));
  EXPECT_FALSE(capture.contains("tok-hub-42"));
  EXPECT_TRUE(capture.contains("Upgrade: websocket"));  // libsoup's header log was on

  // libsoup 2 never comes into the process beside libsoup 3.
  std::ifstream maps("/proc/self/maps");
  // Read after the whole session has run, so libraries loaded on demand along the way are mapped
  // by now. The two libsoup versions cannot share a process, and GStreamer's soup plugin could
  // bring in the older one.
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("libsoup-2.4"), std::string::npos);
  EXPECT_EQ(all.find("libgstsoup"), std::string::npos);
}

TEST_F(Hub, EveryFailureIsAHubSignalingError) {
  // Each pair is a scenario and its full error text. The columns count from 1: in a message
  // starting {"t":"pong" the closing quote of the tag is character 11, which is the column
  // reported for the unknown tag.
  const std::pair<std::string, std::string> cases[] = {
      {"error", "hub signaling: proxy p1 is offline"},
      {"close", "hub signaling: hub closed the connection"},
      {"malformed", "hub signaling: syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 21"},
      {"unknown_tag", "hub signaling: unknown variant `pong`, expected one of `session_ready`, `answer`, `error`, `ping` at line 1 column 11"},
      {"urls_string", "hub signaling: invalid type: string \"stun:127.0.0.1:1\", expected a sequence at line 1 column 85"},
      {"trailing", "hub signaling: syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 24"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(failure(server.wss(c)), want) << c;
  // Entry 0 is the session request, so entry 1 is the reply to a ping sent ahead of the error.
  EXPECT_EQ(server.lines("WS error ", 2).at(1), R"({"t":"pong","nonce":5})");

  // The stream ends without a close message.
  EXPECT_EQ(failure(server.ws("drop")), "hub signaling: hub connection ended unexpectedly");
  // A message over 1 MiB: the WebSocket's own error.
  const std::string huge = failure(server.wss("huge"));
  // The rest of the wording belongs to the WebSocket library, so only the prefix and the name of
  // the exceeded limit are matched.
  EXPECT_TRUE(huge.starts_with("hub signaling: ")) << huge;
  EXPECT_NE(huge.find("max-incoming-payload-size"), std::string::npos) << huge;
  // The hub's text shown cut to 200 characters.
  const std::string long_error = failure(server.wss("long_error"));
  // Counted in characters, not bytes. The cut applies to the hub's text alone: 15 characters of
  // prefix plus 200 give 215.
  EXPECT_EQ(g_utf8_strlen(long_error.c_str(), -1), static_cast<glong>(std::string_view("hub signaling: ").size()) + 200);
  // An answer the stack refuses is the transport's own error.
  EXPECT_EQ(failure(server.wss("bad_answer")), "webrtc: answer is not an SDP with an application section");
}

TEST_F(Hub, PingsAreAnsweredButDoNotExtendTheWait) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(server.wss("pings"), options(1000ms)), "hub signaling: timed out waiting for hub response");
  // The hub wait is 1 s; if each ping restarted it, the attempt would outlast this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  const auto pongs = server.lines("WS pings ", 6);
  ASSERT_GE(pongs.size(), 6u);
  // Entry 0 is the request, so entry i answers ping i - 1: entry 1 has nonce 0 and entry 5 has
  // nonce 4. Doubled braces are fmt's escape for a literal one.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(pongs[i], fmt::format(R"({{"t":"pong","nonce":{}}})", i - 1));
  // Only an answer for another session: dropped, and the wait for the answer runs out.
  stages.clear();
  // The stages were cleared just before, so what is compared below belongs to this attempt alone.
  EXPECT_EQ(failure(server.wss("no_answer"), options(1500ms)), "hub signaling: timed out waiting for hub response");
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Hub, AddressesAndCertificates) {
  EXPECT_EQ(failure(fmt::format("https://127.0.0.1:{}/e2e", server.https)),
            "hub signaling: unsupported URI scheme \"https\": the hub is reached by ws:// or wss://");
  // A token never goes out in the clear, except to this computer.
  const std::string clear = failure("ws://hub.example/x");
  // The host is under a reserved name that does not resolve, so this text shows the refusal comes
  // before any lookup or connection.
  EXPECT_NE(clear.find("refusing to send credentials unencrypted"), std::string::npos) << clear;
  EXPECT_EQ(failure(server.ws("error")), "hub signaling: proxy p1 is offline");
  // Without a token the request carries none.
  auto r = connect(server.wss("error"), std::nullopt);
  ASSERT_FALSE(r.ok());
  // The prefix ends after the tag, so the remainder must match to the closing brace, with no room
  // for a token. The "error" scenario already ran above with a token, hence two lines are asked
  // for and the last one is taken.
  EXPECT_EQ(server.lines("WS error {\"t\":\"request_session\"", 2).back(), R"(,"protocol_version":3,"proxy_id":"p1"})");
  // The system's roots do not know the test CA: refused.
  HubOptions system_roots = options();
  // An empty list stands for the system's own roots.
  system_roots.constants.root_certificates.clear();
  const std::string tls = failure(server.wss("error"), system_roots);
  EXPECT_NE(tls.find("certificate"), std::string::npos) << tls;
  // Nothing listening.
  EXPECT_TRUE(failure("ws://127.0.0.1:1/x").starts_with("hub signaling: "));
}

TEST_F(Hub, AfterTheAnswerTheCloseGoesOutEvenWhenTheChannelsNeverOpen) {
  // The last argument limits how long the channels may take to open; the hub exchange itself
  // completes.
  auto r = connect(server.wss("dead_proxy"), Secret("t"), options(), 1000ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()), "DataChannel did not open within 1s");
  EXPECT_EQ(server.lines("WSCLOSE dead_proxy ", 1), (std::vector<std::string>{"0"}));
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Hub, AbandonedAttemptDropsTheConnection) {
  auto task = rt.handle().spawn(connect_hub_session(10000ms, server.wss("pings"), "p1", std::nullopt, progress, options()));
  // Waiting for these lines puts the abort in the middle of the wait for the hub, with the
  // connection up.
  ASSERT_EQ(server.lines("WS pings ", 3).size(), 3u);  // the request and two pongs
  task.abort();
  // The end of the connection is awaited first; only then does a look at the close log that does
  // not wait prove anything.
  EXPECT_EQ(server.lines("WSEND pings", 1).size(), 1u);
  EXPECT_TRUE(server.lines("WSCLOSE pings", 0, 0ms).empty());  // dropped, not closed
}
