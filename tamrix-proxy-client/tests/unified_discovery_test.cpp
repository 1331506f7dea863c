// The proxy half against the loopback test server (plain HTTP, as a proxy on the LAN serves it),
// the LAN half through injected searches: nothing is ever broadcast.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker_server.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/proxy_client/unified_discovery.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::BrokerServer;
using Kind = protocol::ProxyQueryError::Kind;

namespace {

struct Discovery : ::testing::Test {
  runtime::Runtime rt = [] {
    auto r = runtime::Runtime::create();
    TAMRIX_CHECK(r.ok(), "runtime");
    return std::move(r).value();
  }();
  BrokerServer& server = BrokerServer::get();

  std::string http(std::string_view c) const { return fmt::format("http://127.0.0.1:{}/{}", server.http, c); }
  template <class T>
  T run(runtime::Task<T> task, std::chrono::seconds limit = 20s) {
    auto r = rt.handle().spawn(std::move(task)).join_for(limit);
    TAMRIX_CHECK(r.ok(), "task did not finish");
    return std::move(r).value();
  }
  nlohmann::json request_of(std::string_view c) {
    auto l = server.lines(fmt::format(R"(REQ {{"case": "{}", )", c), 1);
    if (l.empty()) return {};
    return nlohmann::json::parse(fmt::format(R"({{"case": "{}", {})", c, l.back()));
  }
};

protocol::DiscoveredDevice radio(std::uint8_t host) {
  protocol::DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(127, 0, 0, host, 1024);
  d.mac = {0x02, 0, 0, 0, 0, host};
  return d;
}

// A LAN search that records how it was asked and answers with one radio.
struct FakeLan {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  LanSearch search() const {
    LanSearch s;
    s.interfaces = [] { return std::optional<std::vector<protocol::InterfaceEntry>>{}; };
    s.at_address = [calls = calls](protocol::SocketAddr a, runtime::Duration) -> runtime::Task<LanSearch::Found> {
      calls->push_back("at " + a.to_string());
      co_return LanSearch::Found{radio(9)};
    };
    s.on_interfaces = [calls = calls](std::optional<std::vector<protocol::InterfaceEntry>>,
                                      runtime::Duration) -> runtime::Task<LanSearch::Found> {
      calls->push_back("interfaces");
      co_return LanSearch::Found{radio(8)};
    };
    s.proxy_limit = 1500ms;
    return s;
  }
};

}  // namespace

TEST(ProxyDevicesUrl, BaseSchemeAndQuery) {
  struct Case {
    const char* url;
    std::optional<std::string> ip;
    const char* want;  // the URL, or the rejection text
    bool ok;
  };
  const Case cases[] = {
      {"http://10.0.0.5:8080", std::nullopt, "http://10.0.0.5:8080/api/devices", true},
      {"https://p.example///", std::nullopt, "https://p.example/api/devices", true},
      {"http://p", "192.168.1.20", "http://p/api/devices?ip=192.168.1.20", true},
      // The operator's text stays one query value.
      {"http://p", "1.2.3.4&x=/../y #z", "http://p/api/devices?ip=1.2.3.4%26x%3D%2F..%2Fy%20%23z", true},
      {"/", std::nullopt, "empty URL", false},
      {"", std::nullopt, "empty URL", false},
      {"p.example:8080", std::nullopt, "must start with http:// or https://: p.example:8080", false},
      {"HTTP://p//", std::nullopt, "must start with http:// or https://: HTTP://p", false},
  };
  for (const Case& c : cases) {
    auto r = proxy_devices_url(c.url, c.ip);
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().kind, Kind::UrlRejected);
      EXPECT_EQ(r.error().message(), fmt::format("proxy URL rejected: {}", c.want));
    }
  }
}

TEST_F(Discovery, ProxyListBothFormsInOrder) {
  auto r = run(fetch_proxy_devices(http("devices") + "///", std::string("10.0.0.7")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (DeviceInfo{"Hermes", "Protocol 1", "10.0.0.7:1024", 33, "00:1c:c0:a2:13:dd"}));
  EXPECT_EQ((*r)[1], (DeviceInfo{"Orion", "Protocol 2", "10.0.0.8:1024", 21, "00:1c:c0:a2:13:de"}));
  auto req = request_of("devices");
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["path"], "/devices/api/devices");
  EXPECT_EQ(req["query"], "ip=10.0.0.7");
}

TEST_F(Discovery, FailuresOfTheProxyHalf) {
  struct Case {
    const char* c;
    Kind kind;
    const char* text_start;
  };
  const Case cases[] = {
      {"not_found", Kind::Status, "proxy returned HTTP 404"},
      {"devices_no_mac", Kind::Http, "HTTP error: missing field `mac`"},
      {"devices_fw300", Kind::Http, "HTTP error: invalid value: integer `300`"},
      {"devices_dup", Kind::Http, "HTTP error: duplicate field `hw_type`"},
      {"list_object", Kind::Http, "HTTP error: invalid type: map"},
  };
  for (const Case& c : cases) {
    auto r = run(fetch_proxy_devices(http(c.c), std::nullopt));
    ASSERT_FALSE(r.ok()) << c.c;
    EXPECT_EQ(r.error().kind, c.kind) << c.c;
    EXPECT_TRUE(r.error().message().starts_with(c.text_start)) << c.c << ": " << r.error().message();
  }
  auto empty = run(fetch_proxy_devices(http("list_empty"), std::nullopt));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(Discovery, LocalRowsFirstAndAFailedProxyLeavesThemIntact) {
  FakeLan lan;
  {
    auto lists = run(unified_discovery(lan.search(), 2s, http("devices"), std::nullopt, std::nullopt));
    ASSERT_EQ(lists.local.size(), 1u);
    EXPECT_EQ(lists.local[0].source, protocol::GenericDevice::Source::Local);
    EXPECT_TRUE(lists.local[0].discovered.has_value());
    ASSERT_EQ(lists.proxy.size(), 2u);
    EXPECT_EQ(lists.proxy[0].source, protocol::GenericDevice::Source::Proxy);
    EXPECT_EQ(lists.proxy[0].proxy_url, http("devices"));
    EXPECT_EQ(lists.proxy[1].hw_type, "Orion");
    EXPECT_EQ(lists.proxy[1].firmware_version, 21);
    EXPECT_EQ(lists.proxy_failure, std::nullopt);
  }
  {
    // A proxy with no radios is an answer, not a failure.
    auto lists = run(unified_discovery(lan.search(), 10ms, http("list_empty"), std::nullopt, std::nullopt));
    EXPECT_TRUE(lists.proxy.empty());
    EXPECT_EQ(lists.proxy_failure, std::nullopt);
  }
  {
    // A proxy that never answers costs its time limit; the LAN rows still come back.
    log::CaptureSink cap("warn");
    auto lists = run(unified_discovery(lan.search(), 10ms, http("silent"), std::nullopt, std::nullopt));
    EXPECT_EQ(lists.local.size(), 1u);
    EXPECT_TRUE(lists.proxy.empty());
    const std::string said = fmt::format("proxy discovery against {} failed: HTTP error: ", http("silent"));
    EXPECT_TRUE(cap.contains(said));
    ASSERT_TRUE(lists.proxy_failure);
    EXPECT_TRUE(lists.proxy_failure->starts_with(said)) << *lists.proxy_failure;
    EXPECT_TRUE(cap.contains(*lists.proxy_failure));  // the window says what the log says
  }
  {
    log::CaptureSink cap("warn");
    auto lists = run(unified_discovery(lan.search(), 10ms, std::string("/"), std::nullopt, std::nullopt));
    EXPECT_TRUE(lists.proxy.empty());
    EXPECT_TRUE(cap.contains("proxy discovery against / failed: proxy URL rejected: empty URL"));
    EXPECT_EQ(lists.proxy_failure, "proxy discovery against / failed: proxy URL rejected: empty URL");
  }
  EXPECT_EQ(*lan.calls, (std::vector<std::string>{"interfaces", "interfaces", "interfaces", "interfaces"}));
}

TEST_F(Discovery, AnAddressGivesOneProbeAndTheSameTextToTheProxy) {
  FakeLan lan;
  auto lists = run(unified_discovery(lan.search(), 10ms, http("devices"), protocol::SocketAddr::v4(127, 0, 0, 5, 0),
                                     std::string("127.0.0.5")));
  EXPECT_EQ(*lan.calls, (std::vector<std::string>{"at 127.0.0.5:1024"}));
  EXPECT_EQ(lists.proxy.size(), 2u);
  EXPECT_EQ(request_of("devices")["query"], "ip=127.0.0.5");
  // No listening time, no proxy: nothing searched, nothing asked.
  FakeLan idle;
  auto none = run(unified_discovery(idle.search(), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(none.local.empty());
  EXPECT_TRUE(none.proxy.empty());
  EXPECT_TRUE(idle.calls->empty());
}
