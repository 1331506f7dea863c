// The LAN path: the offer exchange against the loopback test server's canned replies, and the
// whole path against the aiortc stand-in serving "/api/devices" and "/api/offer" over HTTP.
#include <gtest/gtest.h>

#include "aiortc_peer.hpp"
#include "broker_server.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/proxy_client/lan_session.hpp"
#include "tamrix/proxy_client/session.hpp"
#include "tamrix/proxy_client/unified_discovery.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::AiortcProxy;
using tamrix::proxy_client::test::BrokerServer;

namespace {

struct Lan : ::testing::Test {
  runtime::Runtime rt = [] {
    auto r = runtime::Runtime::create();
    TAMRIX_CHECK(r.ok(), "runtime");
    return std::move(r).value();
  }();
  // The task's own result is handed back, errors included; only a task that does not finish in
  // time or cannot be joined trips the check.
  template <class T>
  T run(runtime::Task<T> task, std::chrono::seconds limit = 40s) {
    auto r = rt.handle().spawn(std::move(task)).join_for(limit);
    TAMRIX_CHECK(r.ok(), "task did not finish");
    return std::move(r).value();
  }
  static TransportOptions loopback() { return TransportOptions{{"127.0.0.1"}, 10000ms}; }
};

}  // namespace

TEST(LanOffer, UrlWithoutDoubledSlashes) {
  EXPECT_EQ(lan_offer_url("http://10.0.0.5:8080"), "http://10.0.0.5:8080/api/offer");
  EXPECT_EQ(lan_offer_url("http://10.0.0.5:8080///"), "http://10.0.0.5:8080/api/offer");
}

TEST(LanOffer, GathersOnTheInterfaceTheProxyIsOn) {
  // User info, port and brackets are stripped from the host. Without a scheme nothing is
  // recognised and the result is empty.
  EXPECT_EQ(proxy_host("http://127.0.0.1:8080/"), "127.0.0.1");
  EXPECT_EQ(proxy_host("https://user@proxy.lan"), "proxy.lan");
  EXPECT_EQ(proxy_host("http://[::1]:80/x"), "::1");
  EXPECT_EQ(proxy_host("127.0.0.1:8080"), "");
  // With no address given, the proxy's loopback host leads to gathering on loopback.
  EXPECT_EQ(lan_transport_options("http://127.0.0.1:8080/", {}).local_addresses, std::vector<std::string>{"127.0.0.1"});
  // Given addresses stand.
  EXPECT_EQ(lan_transport_options("http://127.0.0.1:8080/", TransportOptions{{"10.0.0.2"}}).local_addresses,
            std::vector<std::string>{"10.0.0.2"});
}

TEST_F(Lan, OfferExchangeOutcomes) {
  BrokerServer& server = BrokerServer::get();
  // The doubled slash at the end is deliberate: the path logged below shows that the exchange
  // trims it before adding its own.
  auto url = [&](std::string_view c) { return fmt::format("http://127.0.0.1:{}/{}//", server.http, c); };
  // 201 is success, and an answer whose type is not "answer" is taken all the same.
  auto created = run(exchange_lan_offer(url("offer_created"), "v=0\r\noffer", 5000ms));
  ASSERT_TRUE(created.ok()) << created.error().message();
  // What comes back is the SDP taken out of the reply, not the JSON around it.
  EXPECT_EQ(*created, "v=0\r\n");
  auto req = server.lines(R"(REQ {"case": "offer_created", )", 1);
  ASSERT_FALSE(req.empty());
  EXPECT_NE(req.back().find(R"("path": "/offer_created/api/offer")"), std::string::npos);
  EXPECT_NE(req.back().find(R"("content_type": "application/json")"), std::string::npos);
  // The body is a JSON string inside the JSON log line, so it is escaped twice: the line break in
  // the SDP is \r\n in the body and \\r\\n here.
  EXPECT_NE(req.back().find(R"(\"type\":\"offer\",\"sdp\":\"v=0\\r\\noffer\")"), std::string::npos) << req.back();

  auto missing = run(exchange_lan_offer(url("not_found"), "v=0", 5000ms));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "proxy returned HTTP 404");
  auto garbage = run(exchange_lan_offer(url("login_not_json"), "v=0", 5000ms));
  ASSERT_FALSE(garbage.ok());
  // A reply that cannot be parsed is reported under the same prefix as a transfer that fails.
  EXPECT_TRUE(garbage.error().message().starts_with("HTTP error: ")) << garbage.error().message();
  // A proxy that takes the request and never answers cannot hold the attempt.
  auto silent = run(exchange_lan_offer(url("silent"), "v=0", 300ms));
  ASSERT_FALSE(silent.ok());
  // The limit passed in, 300 ms, is the one named in the message.
  EXPECT_EQ(silent.error().message(), "HTTP error: no complete reply within 300ms");
}

TEST_F(Lan, DiscoverThenConnectToTheStandIn) {
  AiortcProxy proxy(AiortcProxy::Http{});
  const std::string base = fmt::format("http://127.0.0.1:{}/", proxy.http_port);
  auto listed = run(fetch_proxy_devices(base, std::nullopt));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // The session's target comes from the listing, so discovery and connection are shown to agree on
  // the address.
  const std::string target = (*listed)[0].addr;

  auto transport = run(connect_lan_transport(base, {}, loopback()));
  ASSERT_TRUE(transport.ok()) << display(transport.error());
  auto session = run(Session::connect(target, std::move(transport).value(), proxy_protocol::ProxyConfig{}));
  ASSERT_TRUE(session.ok()) << display(session.error());
  EXPECT_TRUE(proxy.wait_for([&](const nlohmann::json& j) {
    return j.value("t", "") == "line" && j.value("text", "") == "connect:" + target;
  }));
  auto offer = proxy.wait_for([](const nlohmann::json& j) { return j.value("path", "") == "/api/offer"; });
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(proxy.snapshot()[*offer]["type"], "offer");
  run(session.value()->close());

  // Switched only after the good connect, so the same URL now gets a refusal. The exchange's
  // message arrives with "signaling: " in front, unlike the hub's "hub signaling: ".
  proxy.tell("offerstatus:404");
  auto refused = run(connect_lan_transport(base, {}, loopback()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(display(refused.error()), "signaling: proxy returned HTTP 404");
}

// As the console connects to a LAN proxy: no STUN or TURN server, no interface named. The proxy
// on this computer is reached on loopback with host candidates alone, and the offer goes out
// without waiting for the gathering limit.
TEST_F(Lan, AProxyOnThisComputerConnectsWithHostCandidatesAlone) {
  AiortcProxy proxy(AiortcProxy::Http{});
  const std::string base = fmt::format("http://127.0.0.1:{}/", proxy.http_port);
  // Has to exist before the connect, or a gathering warning would go unseen and the check below
  // would pass for nothing.
  log::CaptureSink logs("info");
  const auto start = std::chrono::steady_clock::now();
  // Empty options leave the local address to be derived from the base URL.
  auto transport = run(connect_lan_transport(base, {}, TransportOptions{}));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(transport.ok()) << display(transport.error());
  // The time is only printed, since it depends on the machine; the missing gathering warning is
  // what is checked.
  std::fprintf(stderr, "LAN connect to the stand-in on loopback: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(logs.contains("ICE gathering didn't complete"));
  auto offer = proxy.wait_for([](const nlohmann::json& j) { return j.value("path", "") == "/api/offer"; });
  ASSERT_TRUE(offer.has_value());
  const nlohmann::json o = proxy.snapshot()[*offer];
  // Without this, an offer with no candidates would pass the loop below unchecked.
  ASSERT_FALSE(o["candidates"].empty());
  for (const auto& c : o["candidates"]) EXPECT_EQ(c, "127.0.0.1");
  EXPECT_EQ(o["max_message_size"], 65536);
}
