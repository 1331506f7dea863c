/*
 * Builds the discovery probes, turns raw reply bytes into device records, and renders records and
 * errors as text. Each reply parser first rejects datagrams by length and leading bytes, then
 * looks the board code up in one of two tables and points the source address at the discovery
 * port. A finished record can then be flattened into the strings of a device list entry. The
 * functions share only constant tables, so they may be called in any order.
 */
#include "tamrix/protocol/device.hpp"

#include <algorithm>

namespace tamrix::protocol {

namespace {
using K = HpsdrBoard::Kind;

// The position is the wire code, so the unknown entries must stay to keep later boards in place.
// protocol1_code spells out the inverse by hand and must change together with this table.
constexpr HpsdrBoard kProtocol1Table[] = {
    HpsdrBoard::Atlas,     HpsdrBoard::Hermes,     HpsdrBoard::HermesII,   HpsdrBoard::unknown(3),
    HpsdrBoard::Angelia,   HpsdrBoard::Orion,      HpsdrBoard::HermesLite, HpsdrBoard::unknown(7),
    HpsdrBoard::unknown(8), HpsdrBoard::unknown(9), HpsdrBoard::OrionMkII, HpsdrBoard::SaturnMkII,
    HpsdrBoard::Saturn,
};
// Numbered differently from the protocol-1 table: code 10 is Saturn here but OrionMkII there.
constexpr HpsdrBoard kProtocol2Table[] = {
    HpsdrBoard::Atlas,      HpsdrBoard::Hermes,     HpsdrBoard::HermesII,  HpsdrBoard::Angelia,
    HpsdrBoard::Orion,      HpsdrBoard::OrionMkII,  HpsdrBoard::HermesLite, HpsdrBoard::unknown(7),
    HpsdrBoard::unknown(8), HpsdrBoard::unknown(9), HpsdrBoard::Saturn,    HpsdrBoard::SaturnMkII,
};

std::string format_mac(const MacAddress& mac, const char* byte_format) {
  std::string s;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i) s += ':';
    // The format arrives as a parameter, so it needs fmt::runtime to bypass the compile-time
    // check.
    s += fmt::format(fmt::runtime(byte_format), mac[i]);
  }
  return s;
}

// A reply sent from port 50000 is still recorded with port 1024.
SocketAddr at_discovery_port(const SocketAddr& source) { return source.with_port(kDiscoveryPort); }
}  // namespace

std::string HpsdrBoard::label() const {
  switch (kind) {
    case K::Atlas: return "Atlas";
    case K::Hermes: return "Hermes";
    case K::HermesII: return "HermesII";
    case K::Angelia: return "Angelia";
    case K::Orion: return "Orion";
    case K::OrionMkII: return "OrionMkII";
    case K::HermesLite: return "HermesLite";
    case K::Saturn: return "Saturn";
    case K::SaturnMkII: return "SaturnMkII";
    case K::Unknown: break;
  }
  return fmt::format("Unknown({})", code);
}

HpsdrBoard board_from_protocol1_code(std::uint8_t code) noexcept {
  // Codes past the table keep their number, so 13 becomes Unknown(13).
  return code < std::size(kProtocol1Table) ? kProtocol1Table[code] : HpsdrBoard::unknown(code);
}

HpsdrBoard board_from_protocol2_code(std::uint8_t code) noexcept {
  return code < std::size(kProtocol2Table) ? kProtocol2Table[code] : HpsdrBoard::unknown(code);
}

// Gives protocol-1 numbering even for a board found through protocol 2: a Saturn that reported 10
// comes back as 12.
std::uint8_t protocol1_code(HpsdrBoard board) noexcept {
  switch (board.kind) {
    case K::Atlas: return 0;
    case K::Hermes: return 1;
    case K::HermesII: return 2;
    case K::Angelia: return 4;
    case K::Orion: return 5;
    case K::OrionMkII: return 10;
    case K::HermesLite: return 6;
    case K::Saturn: return 12;
    case K::SaturnMkII: return 11;
    case K::Unknown: break;
  }
  return board.code;
}

// The reply parsers do not use this table; they store the count the radio reports, which may
// differ.
std::uint8_t receiver_count(HpsdrBoard board) noexcept {
  switch (board.kind) {
    case K::Atlas: return 2;
    case K::Hermes: return 4;
    case K::HermesII: return 4;
    case K::Angelia: return 5;
    case K::Orion: return 5;
    case K::OrionMkII: return 8;
    case K::HermesLite: return 2;
    case K::Saturn: return 10;
    case K::SaturnMkII: return 10;
    case K::Unknown: break;
  }
  return 1;
}

const char* protocol_label(HpsdrProtocol p) noexcept {
  return p == HpsdrProtocol::Protocol1 ? "Protocol 1" : "Protocol 2";
}

std::string format_mac_lower(const MacAddress& mac) { return format_mac(mac, "{:02x}"); }
std::string format_mac_upper(const MacAddress& mac) { return format_mac(mac, "{:02X}"); }

std::string DiscoveredDevice::to_string() const {
  return fmt::format("{} at {} (MAC={}, FW={}, RXs={}, {})", board.label(), addr.to_string(), format_mac_lower(mac),
                     firmware, receivers, protocol_label(protocol));
}

std::vector<std::uint8_t> build_discovery_probe() {
  std::vector<std::uint8_t> p(63, 0);
  p[0] = 0xEF;
  p[1] = 0xFE;
  p[2] = 0x02;
  return p;
}

std::vector<std::uint8_t> build_protocol2_probe() {
  std::vector<std::uint8_t> p(60, 0);
  p[4] = 0x02;
  return p;
}

std::optional<DiscoveredDevice> parse_discovery_reply(std::span<const std::uint8_t> b, const SocketAddr& source) {
  // Twenty bytes cover every fixed field read below; byte 20 is optional, and without it the
  // receiver count is 1.
  if (b.size() < 20) return std::nullopt;
  if (b[0] != 0xEF || b[1] != 0xFE) return std::nullopt;
  if (b[2] != 0x02 && b[2] != 0x03) return std::nullopt;
  DiscoveredDevice d;
  d.receivers = b.size() > 20 ? b[20] : 1;
  d.firmware = b[9];
  std::copy_n(b.begin() + 3, 6, d.mac.begin());
  // Byte 11 picks the table, so a reply in this format can still yield a protocol-2 record.
  if (b[11] == 0) {
    d.board = board_from_protocol1_code(b[10]);
    d.protocol = HpsdrProtocol::Protocol1;
  } else {
    d.board = board_from_protocol2_code(b[10]);
    d.protocol = HpsdrProtocol::Protocol2;
  }
  d.status = b[2];
  d.addr = at_discovery_port(source);
  return d;
}

std::optional<DiscoveredDevice> parse_protocol2_reply(std::span<const std::uint8_t> b, const SocketAddr& source) {
  // One byte more than the other parser needs, because byte 20 is read unconditionally here.
  if (b.size() < 21) return std::nullopt;
  // Four leading zeros exclude the EF FE header, so no datagram is accepted by both parsers.
  if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0) return std::nullopt;
  if (b[4] != 0x02 && b[4] != 0x03) return std::nullopt;
  DiscoveredDevice d;
  std::copy_n(b.begin() + 5, 6, d.mac.begin());
  d.firmware = b[13];
  d.receivers = b[20];
  d.board = board_from_protocol2_code(b[11]);
  d.protocol = HpsdrProtocol::Protocol2;
  d.status = b[4];
  d.addr = at_discovery_port(source);
  return d;
}

std::string ProtocolError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("IO error: {}", detail);
    case Kind::NoDevicesFound: return "no devices found";
    case Kind::NotConnected: return "not connected";
    case Kind::InvalidPacket: return fmt::format("invalid packet: {}", detail);
    case Kind::Timeout: return "timeout";
    case Kind::ConnectionLost: return "connection lost";
  }
  // Reached only when kind holds a value outside the enum.
  return "unknown error";
}

std::string ProxyQueryError::message() const {
  switch (kind) {
    case Kind::UrlRejected: return fmt::format("proxy URL rejected: {}", detail);
    case Kind::Http: return fmt::format("HTTP error: {}", detail);
    case Kind::Status: return fmt::format("proxy returned HTTP {}", status);
  }
  return "unknown error";
}

GenericDevice GenericDevice::from_discovered(const DiscoveredDevice& d) {
  GenericDevice g;
  g.hw_type = d.board.label();
  g.protocol = protocol_label(d.protocol);
  g.addr = d.addr.to_string();
  // Upper case here, while DiscoveredDevice::to_string prints lower case, so the two texts do not
  // compare equal for a MAC with letters.
  g.mac = format_mac_upper(d.mac);
  g.source = Source::Local;
  // The full record travels along, so the address and MAC need not be parsed back from the
  // strings.
  g.discovered = d;
  g.firmware_version = d.firmware;
  return g;
}

}  // namespace tamrix::protocol
