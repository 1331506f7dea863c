/*
 * Checks the discovery layer with hand-built byte strings: probe contents, board code tables, the
 * reply parsers of both protocols, and the texts shown for devices, errors and addresses. The two
 * reply builders produce valid layouts, and each test varies one field or the length to find where
 * a parser starts to refuse. Expected values repeat the constants planted by the builders, such as
 * firmware 72 or 19, so changing a builder means changing the checks that read it.
 */
#include "tamrix/protocol/device.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamrix::protocol {
namespace {

// The port differs on purpose from the 1024 expected in parsed devices: the parsers keep the
// sender's IP but not its port.
const SocketAddr kSource = SocketAddr::v4(10, 0, 0, 7, 50000);

// Layout: two magic bytes, status, MAC from byte 3, firmware at 9, board code at 10, protocol
// marker at 11, receiver count at 20. The length must be at least 12, as those bytes are written
// unchecked; the receiver count is left out of replies of 20 bytes or fewer.
std::vector<std::uint8_t> p1_reply(std::size_t len, std::uint8_t status, std::uint8_t board, std::uint8_t marker,
                                   std::uint8_t receivers = 4) {
  std::vector<std::uint8_t> r(len, 0);
  r[0] = 0xEF;
  r[1] = 0xFE;
  r[2] = status;
  const std::uint8_t mac[6] = {0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x05};
  std::copy(mac, mac + 6, r.begin() + 3);
  r[9] = 72;
  r[10] = board;
  r[11] = marker;
  if (len > 20) r[20] = receivers;
  return r;
}

// Here four zero bytes take the place of the magic, which moves status to byte 4, the MAC to 5,
// the board code to 11 and firmware to 13. The length must be at least 14.
std::vector<std::uint8_t> p2_reply(std::size_t len, std::uint8_t status, std::uint8_t board) {
  std::vector<std::uint8_t> r(len, 0);
  r[4] = status;
  const std::uint8_t mac[6] = {0x00, 0x1C, 0xC0, 0x11, 0x22, 0x33};
  std::copy(mac, mac + 6, r.begin() + 5);
  r[11] = board;
  r[13] = 19;
  if (len > 20) r[20] = 5;
  return r;
}

TEST(Probes, Bytes) {
  auto p1 = build_discovery_probe();
  ASSERT_EQ(p1.size(), 63u);
  EXPECT_EQ(p1[0], 0xEF);
  EXPECT_EQ(p1[1], 0xFE);
  EXPECT_EQ(p1[2], 0x02);
  for (std::size_t i = 3; i < p1.size(); ++i) EXPECT_EQ(p1[i], 0) << i;
  auto p2 = build_protocol2_probe();
  ASSERT_EQ(p2.size(), 60u);
  // The probe is all zeros but for the 0x02 at byte 4, the same offset where a protocol-2 reply
  // carries its status.
  for (std::size_t i = 0; i < p2.size(); ++i) EXPECT_EQ(p2[i], i == 4 ? 0x02 : 0) << i;
}

TEST(BoardTables, BothGenerations) {
  struct Case {
    std::uint8_t code;
    HpsdrBoard p1, p2;
  };
  // The same code can name different boards: 4 is Angelia in protocol 1 but Orion in protocol 2,
  // and 10 is OrionMkII or Saturn. Codes without a board keep their number inside the unknown
  // value.
  const Case cases[] = {
      {0, HpsdrBoard::Atlas, HpsdrBoard::Atlas},
      {1, HpsdrBoard::Hermes, HpsdrBoard::Hermes},
      {2, HpsdrBoard::HermesII, HpsdrBoard::HermesII},
      {3, HpsdrBoard::unknown(3), HpsdrBoard::Angelia},
      {4, HpsdrBoard::Angelia, HpsdrBoard::Orion},
      {5, HpsdrBoard::Orion, HpsdrBoard::OrionMkII},
      {6, HpsdrBoard::HermesLite, HpsdrBoard::HermesLite},
      {7, HpsdrBoard::unknown(7), HpsdrBoard::unknown(7)},
      {9, HpsdrBoard::unknown(9), HpsdrBoard::unknown(9)},
      {10, HpsdrBoard::OrionMkII, HpsdrBoard::Saturn},
      {11, HpsdrBoard::SaturnMkII, HpsdrBoard::SaturnMkII},
      {12, HpsdrBoard::Saturn, HpsdrBoard::unknown(12)},
      {13, HpsdrBoard::unknown(13), HpsdrBoard::unknown(13)},
      {255, HpsdrBoard::unknown(255), HpsdrBoard::unknown(255)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board_from_protocol1_code(c.code), c.p1) << int(c.code);
    EXPECT_EQ(board_from_protocol2_code(c.code), c.p2) << int(c.code);
  }
  EXPECT_EQ(HpsdrBoard::unknown(3).label(), "Unknown(3)");
  EXPECT_NE(HpsdrBoard::unknown(3), HpsdrBoard::unknown(4));
  // The emulator's board code is the inverse of the protocol-1 table.
  for (unsigned code = 0; code < 256; ++code) {
    // Covers all 256 codes, so no two may map to the same board, and unknown boards must give back
    // the number they were made from.
    auto b = board_from_protocol1_code(static_cast<std::uint8_t>(code));
    EXPECT_EQ(protocol1_code(b), code);
  }
}

TEST(DiscoveryReply, Protocol1ParseTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool accepted;
    HpsdrBoard board;
    HpsdrProtocol protocol;
    std::uint8_t receivers;
  };
  auto short_magic = p1_reply(60, 2, 6, 0);
  short_magic[1] = 0xFF;
  auto bad_first = p1_reply(60, 2, 6, 0);
  bad_first[0] = 0xEE;
  // The length rows pin both edges: 19 bytes is refused, 20 is accepted with one receiver assumed,
  // and 21 is the first length where byte 20 is read. A count of zero sent by the radio is kept as
  // zero. Marker 1 switches to the protocol-2 table, so code 10 becomes Saturn instead of
  // OrionMkII.
  const Case cases[] = {
      {"20 bytes: one receiver", p1_reply(20, 2, 6, 0), true, HpsdrBoard::HermesLite, HpsdrProtocol::Protocol1, 1},
      {"21 bytes: byte 20", p1_reply(21, 2, 6, 0, 4), true, HpsdrBoard::HermesLite, HpsdrProtocol::Protocol1, 4},
      {"zero receivers", p1_reply(60, 2, 6, 0, 0), true, HpsdrBoard::HermesLite, HpsdrProtocol::Protocol1, 0},
      {"19 bytes", p1_reply(19, 2, 6, 0), false, {}, {}, 0},
      {"bad magic", short_magic, false, {}, {}, 0},
      {"bad first byte", bad_first, false, {}, {}, 0},
      {"status 1", p1_reply(60, 1, 6, 0), false, {}, {}, 0},
      {"status 4", p1_reply(60, 4, 6, 0), false, {}, {}, 0},
      {"status 3 streaming", p1_reply(60, 3, 1, 0), true, HpsdrBoard::Hermes, HpsdrProtocol::Protocol1, 4},
      {"marker 1 code 10", p1_reply(60, 2, 10, 1), true, HpsdrBoard::Saturn, HpsdrProtocol::Protocol2, 4},
      {"marker 0 code 10", p1_reply(60, 2, 10, 0), true, HpsdrBoard::OrionMkII, HpsdrProtocol::Protocol1, 4},
      {"code 3", p1_reply(60, 2, 3, 0), true, HpsdrBoard::unknown(3), HpsdrProtocol::Protocol1, 4},
  };
  for (const auto& c : cases) {
    auto d = parse_discovery_reply(c.bytes, kSource);
    ASSERT_EQ(d.has_value(), c.accepted) << c.name;
    // Rejected rows carry placeholder board and protocol values, which must not be compared.
    if (!d) continue;
    EXPECT_EQ(d->board, c.board) << c.name;
    EXPECT_EQ(d->protocol, c.protocol) << c.name;
    EXPECT_EQ(d->receivers, c.receivers) << c.name;
    EXPECT_EQ(d->addr, SocketAddr::v4(10, 0, 0, 7, 1024)) << c.name;
    EXPECT_EQ(d->firmware, 72) << c.name;
    EXPECT_EQ(d->status, c.bytes[2]) << c.name;
    EXPECT_EQ(format_mac_lower(d->mac), "00:1c:c0:a2:13:05") << c.name;
  }
}

TEST(DiscoveryReply, Protocol2ParseTable) {
  auto not_zero = p2_reply(60, 2, 3);
  not_zero[2] = 1;
  // Twenty bytes is too short here, although the protocol-1 parser accepts it; the 21-byte reply
  // below passes.
  EXPECT_FALSE(parse_protocol2_reply(p2_reply(20, 2, 3), kSource));
  EXPECT_FALSE(parse_protocol2_reply(not_zero, kSource));
  EXPECT_FALSE(parse_protocol2_reply(p2_reply(60, 4, 3), kSource));
  // A reply in the other protocol's format must be refused, so one radio is not read as both
  // kinds.
  EXPECT_FALSE(parse_protocol2_reply(p1_reply(60, 2, 6, 0), kSource));
  auto d = parse_protocol2_reply(p2_reply(21, 3, 3), kSource);
  ASSERT_TRUE(d);
  // Code 3 shows which table was used: protocol 1 has no board for it.
  EXPECT_EQ(d->board, HpsdrBoard::Angelia);
  EXPECT_EQ(d->protocol, HpsdrProtocol::Protocol2);
  EXPECT_EQ(d->firmware, 19);
  EXPECT_EQ(d->receivers, 5);
  EXPECT_EQ(d->status, 3);
  EXPECT_EQ(d->addr.to_string(), "10.0.0.7:1024");
  EXPECT_EQ(format_mac_lower(d->mac), "00:1c:c0:11:22:33");
}

TEST(DisplayTexts, DeviceErrorsAndListEntry) {
  DiscoveredDevice d;
  d.addr = SocketAddr::v4(192, 168, 1, 20, 1024);
  d.mac = {0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x05};
  d.board = HpsdrBoard::HermesLite;
  d.firmware = 72;
  d.receivers = 4;
  d.protocol = HpsdrProtocol::Protocol1;
  EXPECT_EQ(fmt::format("{}", d),
            "HermesLite at 192.168.1.20:1024 (MAC=00:1c:c0:a2:13:05, FW=72, RXs=4, Protocol 1)");

  auto g = GenericDevice::from_discovered(d);
  EXPECT_EQ(g.hw_type, "HermesLite");
  EXPECT_EQ(g.protocol, "Protocol 1");
  EXPECT_EQ(g.addr, "192.168.1.20:1024");
  // The list entry shows the MAC in upper case, whereas the formatted device text above uses lower
  // case.
  EXPECT_EQ(g.mac, "00:1C:C0:A2:13:05");
  EXPECT_EQ(g.source, GenericDevice::Source::Local);
  ASSERT_TRUE(g.discovered);
  EXPECT_EQ(*g.discovered, d);
  EXPECT_EQ(g.firmware_version, 72);

  using K = ProtocolError::Kind;
  EXPECT_EQ(fmt::format("{}", ProtocolError::io("Failed to bind any discovery sockets")),
            "IO error: Failed to bind any discovery sockets");
  EXPECT_EQ(ProtocolError::of(K::NoDevicesFound).message(), "no devices found");
  EXPECT_EQ(ProtocolError::of(K::NotConnected).message(), "not connected");
  EXPECT_EQ(ProtocolError::invalid_packet("status_stream already taken").message(),
            "invalid packet: status_stream already taken");
  EXPECT_EQ(ProtocolError::of(K::Timeout).message(), "timeout");
  EXPECT_EQ(ProtocolError::of(K::ConnectionLost).message(), "connection lost");
  // The last field is the HTTP status. It appears in the text for Kind::Status alone, so the zeros
  // in the other two kinds stay hidden.
  EXPECT_EQ((ProxyQueryError{ProxyQueryError::Kind::UrlRejected, "empty URL", 0}).message(), "proxy URL rejected: empty URL");
  EXPECT_EQ((ProxyQueryError{ProxyQueryError::Kind::Http, "timed out", 0}).message(), "HTTP error: timed out");
  EXPECT_EQ((ProxyQueryError{ProxyQueryError::Kind::Status, "", 503}).message(), "proxy returned HTTP 503");
}

TEST(SocketAddr, ParseAndPrint) {
  auto a = SocketAddr::parse("127.0.0.5:1024");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, SocketAddr::v4(127, 0, 0, 5, 1024));
  EXPECT_TRUE(a->is_loopback());
  // IPv6 needs the brackets to set the address apart from the port, and printing puts them back.
  auto b = SocketAddr::parse("[::1]:80");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->to_string(), "[::1]:80");
  // A port is required, it must fit in 16 bits (70000 is above 65535), and host names are refused,
  // not looked up.
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4"));
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:70000"));
  EXPECT_FALSE(SocketAddr::parse("host:1"));
}

}  // namespace
}  // namespace tamrix::protocol
