/*
 * Merges hand-made result lists from the two protocol generations and checks which records survive
 * and in what order. A failed generation is passed in as an error result, so no socket is needed:
 * the other list must still come through, with a warning naming the side that failed.
 */
#include "tamrix/protocol/discovery.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"

namespace tamrix::protocol {
namespace {

DiscoveredDevice dev(std::uint8_t mac_last, HpsdrProtocol p, std::uint8_t host) {
  DiscoveredDevice d;
  d.mac = {0, 0x1C, 0xC0, 0, 0, mac_last};
  d.protocol = p;
  d.addr = SocketAddr::v4(192, 168, 1, host, 1024);
  d.board = HpsdrBoard::Hermes;
  return d;
}

TEST(MergeDiscovery, ProtocolOneFirstOnePerMac) {
  const auto p1a = dev(1, HpsdrProtocol::Protocol1, 10);
  const auto p1b = dev(2, HpsdrProtocol::Protocol1, 11);
  const auto p2dup = dev(1, HpsdrProtocol::Protocol2, 12);
  const auto p2only = dev(3, HpsdrProtocol::Protocol2, 13);
  log::CaptureSink cap("warn");
  // p2dup shares MAC 1 with p1a, so it is dropped although its host is 12 rather than 10: identity
  // is the MAC, not the address.
  auto merged = merge_discovery_results(DiscoveryResult(std::vector{p1a, p1b}), DiscoveryResult(std::vector{p2dup, p2only}));
  EXPECT_EQ(merged, (std::vector{p1a, p1b, p2only}));
  EXPECT_EQ(cap.entries().size(), 0u);

  const DiscoveryResult failed = Err{ProtocolError::io("Failed to bind any discovery sockets")};
  merged = merge_discovery_results(failed, DiscoveryResult(std::vector{p2dup}));
  EXPECT_EQ(merged, std::vector{p2dup});
  EXPECT_TRUE(cap.contains("Protocol 1 discovery failed: IO error: Failed to bind any discovery sockets"));
  merged = merge_discovery_results(DiscoveryResult(std::vector{p1a}), failed);
  EXPECT_EQ(merged, std::vector{p1a});
  EXPECT_TRUE(cap.contains("Protocol 2 discovery failed: IO error: Failed to bind any discovery sockets"));
  // Two failures give an empty list rather than an error.
  EXPECT_TRUE(merge_discovery_results(failed, failed).empty());
  for (const auto& e : cap.entries()) EXPECT_EQ(e.target, "tamrix_radio::radio");
}

}  // namespace
}  // namespace tamrix::protocol
