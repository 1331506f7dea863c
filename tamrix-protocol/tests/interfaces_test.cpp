/*
 * Turns a list of network interfaces into paired bind and destination addresses for discovery.
 * Entry i of one vector belongs to entry i of the other, so both must keep the same length and
 * order. Most cases use made-up lists; the last reads the real interfaces of the host.
 */
#include "tamrix/protocol/interfaces.hpp"

#include <gtest/gtest.h>

namespace tamrix::protocol {
namespace {

const SocketAddr kAll = SocketAddr::v4(255, 255, 255, 255, 1024);
const SocketAddr kWildcard = SocketAddr::v4(0, 0, 0, 0, 0);

InterfaceEntry v4(const char* name, SocketAddr a, std::optional<SocketAddr> b = std::nullopt) {
  return InterfaceEntry{name, a, b};
}

TEST(InterfaceTargets, OneOrTwoPerIpv4EntryInListOrder) {
  SocketAddr v6;
  v6.family = SocketAddr::Family::V6;
  v6.ip[15] = 5;
  // Loopback and IPv6 entries give no target. An entry with a broadcast address gives two, the
  // limited broadcast first, and wg0 without one gives a single target. The repeated name eth0 is
  // not merged, since each address needs its own socket.
  std::vector<InterfaceEntry> list = {
      v4("lo", SocketAddr::v4(127, 0, 0, 1, 0)),
      v4("eth0", SocketAddr::v4(192, 168, 1, 5, 0), SocketAddr::v4(192, 168, 1, 255, 0)),
      {"eth0", v6, std::nullopt},
      v4("wg0", SocketAddr::v4(10, 8, 0, 2, 0)),
      v4("eth0", SocketAddr::v4(192, 168, 2, 5, 0), SocketAddr::v4(192, 168, 2, 255, 0)),
  };
  auto t = interface_targets(list);
  const std::vector<SocketAddr> bind = {SocketAddr::v4(192, 168, 1, 5, 0), SocketAddr::v4(192, 168, 1, 5, 0),
                                        SocketAddr::v4(10, 8, 0, 2, 0), SocketAddr::v4(192, 168, 2, 5, 0),
                                        SocketAddr::v4(192, 168, 2, 5, 0)};
  // The listed broadcast addresses have port 0; the destination must get port 1024 instead.
  const std::vector<SocketAddr> dest = {kAll, SocketAddr::v4(192, 168, 1, 255, 1024), kAll, kAll,
                                        SocketAddr::v4(192, 168, 2, 255, 1024)};
  EXPECT_EQ(t.bind, bind);
  EXPECT_EQ(t.destination, dest);
}

TEST(InterfaceTargets, WildcardFallback) {
  // No list, an empty list and a list with loopback alone all count as nothing usable, so one
  // wildcard socket is used instead of none.
  for (const auto& list : {std::optional<std::vector<InterfaceEntry>>{},
                           std::optional<std::vector<InterfaceEntry>>{std::vector<InterfaceEntry>{}},
                           std::optional<std::vector<InterfaceEntry>>{
                               {v4("lo", SocketAddr::v4(127, 0, 0, 1, 0), SocketAddr::v4(127, 255, 255, 255, 0))}}}) {
    auto t = interface_targets(list);
    EXPECT_EQ(t.bind, std::vector<SocketAddr>{kWildcard});
    EXPECT_EQ(t.destination, std::vector<SocketAddr>{kAll});
  }
}

TEST(InterfaceTargets, SystemListHasLoopback) {
  auto list = list_interfaces();
  ASSERT_TRUE(list);
  bool loopback = false;
  for (const auto& e : *list) loopback |= e.address.is_v4() && e.address.is_loopback();
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace tamrix::protocol
