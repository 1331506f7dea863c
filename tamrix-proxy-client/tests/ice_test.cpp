// Pure URL filtering: nothing here contacts a STUN server.
#include <gtest/gtest.h>

#include "tamrix/proxy_client/ice_servers.hpp"

using namespace tamrix::proxy_client;
using tamrix::proxy_protocol::IceServer;

// Checks how STUN and TURN URLs are chosen, from the rule for a single URL, through a walk over
// one list, to the broker's whole server list with its fallback.
TEST(IceSelection, UrlRule) {
  struct Case {
    std::string_view url;
    bool usable;
  };
  // Accepted are lower-case "stun:" and "turn:" only. Port 53 and transport=tcp rule a URL out,
  // while an unknown query does not.
  const Case cases[] = {
      {"stun:stun.example.net:3478", true},
      {"stun:stun.example.net:53", false},
      {"turn:relay.example.net:53?transport=udp", false},
      {"turn:relay.example.net:5349", true},
      {"stun:h:5349?x", true},
      {"turn:relay.example.net:3478?transport=udp", true},
      {"turn:relay.example.net:3478?transport=tcp", false},
      {"stuns:stun.example.net:5349", false},
      {"turns:relay.example.net:5349", false},
      {"STUN:stun.example.net:3478", false},
      {"Turn:relay.example.net:3478", false},
      {"stun:", true},  // five bytes: the rule only asks for more than four
      {"turn", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_ice_url(c.url), c.usable) << c.url;
}

TEST(IceSelection, SelectWalksTheList) {
  const std::vector<std::string> urls{"stuns:a:1", "stun:b:3478", "turn:c:53", "turn:d:3478"};
  // The position is the caller's and moves past what was examined: index 0 is skipped and 1
  // returned, leaving 2; then 2 is skipped and 3 returned, leaving 4, the end, where it stays.
  std::size_t pos = 0;
  EXPECT_EQ(select_ice_url(urls, pos), "stun:b:3478");
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(select_ice_url(urls, pos), "turn:d:3478");
  EXPECT_EQ(select_ice_url(urls, pos), std::nullopt);
  EXPECT_EQ(pos, 4u);
}

TEST(IceSelection, BrokerListOrDefault) {
  const auto fallback = default_ice_servers_for("stun.test.invalid");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0], (IceServerConfig{{"stun:stun.test.invalid:19302"}, "", ""}));
  ASSERT_EQ(default_ice_servers().size(), 1u);
  EXPECT_TRUE(default_ice_servers()[0].urls[0].ends_with(":19302"));
  EXPECT_TRUE(default_ice_servers()[0].urls[0].starts_with("stun:"));

  EXPECT_EQ(ice_servers_from_broker({}, "stun.test.invalid"), fallback);
  // A list with servers but no usable URL counts as empty.
  EXPECT_EQ(ice_servers_from_broker({IceServer{{"turns:x:5349", "stun:y:53"}, "u", "p"}}, "stun.test.invalid"), fallback);

  // URLs are filtered within each server and keep their order. A server left with none is dropped
  // along with its credentials, and absent credentials become empty strings.
  const std::vector<IceServer> broker{
      IceServer{{"stun:a:3478", "turn:b:3478?transport=tcp", "turn:c:3478"}, std::nullopt, std::nullopt},
      IceServer{{"stuns:z:1"}, "dropped", "dropped"},
      IceServer{{"turn:d:3478"}, "user", ""},
  };
  const std::vector<IceServerConfig> want{
      {{"stun:a:3478", "turn:c:3478"}, "", ""},
      {{"turn:d:3478"}, "user", ""},
  };
  EXPECT_EQ(ice_servers_from_broker(broker, "stun.test.invalid"), want);
}
