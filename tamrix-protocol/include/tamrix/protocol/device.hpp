#pragma once
// What one discovery exchange puts on the wire and in memory: probes, reply parsers, board
// identification, the discovered-radio record and the errors of the protocol layer.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/protocol/net.hpp"

namespace tamrix::protocol {

// Every discovery datagram goes to this port, and every radio is addressed at it.
inline constexpr std::uint16_t kDiscoveryPort = 1024;

struct HpsdrBoard {
  enum class Kind : std::uint8_t { Atlas, Hermes, HermesII, Angelia, Orion, OrionMkII, HermesLite, Saturn, SaturnMkII, Unknown };

  Kind kind = Kind::Unknown;
  std::uint8_t code = 0;  // the raw board code; meaningful for Unknown only

  static const HpsdrBoard Atlas, Hermes, HermesII, Angelia, Orion, OrionMkII, HermesLite, Saturn, SaturnMkII;
  static constexpr HpsdrBoard unknown(std::uint8_t c) { return HpsdrBoard{Kind::Unknown, c}; }

  bool is_hermes_lite() const noexcept { return kind == Kind::HermesLite; }
  // "HermesLite", "Unknown(3)".
  std::string label() const;

  friend constexpr bool operator==(const HpsdrBoard& a, const HpsdrBoard& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::Unknown || a.code == b.code);
  }
};
inline constexpr HpsdrBoard HpsdrBoard::Atlas{HpsdrBoard::Kind::Atlas, 0};
inline constexpr HpsdrBoard HpsdrBoard::Hermes{HpsdrBoard::Kind::Hermes, 0};
inline constexpr HpsdrBoard HpsdrBoard::HermesII{HpsdrBoard::Kind::HermesII, 0};
inline constexpr HpsdrBoard HpsdrBoard::Angelia{HpsdrBoard::Kind::Angelia, 0};
inline constexpr HpsdrBoard HpsdrBoard::Orion{HpsdrBoard::Kind::Orion, 0};
inline constexpr HpsdrBoard HpsdrBoard::OrionMkII{HpsdrBoard::Kind::OrionMkII, 0};
inline constexpr HpsdrBoard HpsdrBoard::HermesLite{HpsdrBoard::Kind::HermesLite, 0};
inline constexpr HpsdrBoard HpsdrBoard::Saturn{HpsdrBoard::Kind::Saturn, 0};
inline constexpr HpsdrBoard HpsdrBoard::SaturnMkII{HpsdrBoard::Kind::SaturnMkII, 0};

HpsdrBoard board_from_protocol1_code(std::uint8_t code) noexcept;
HpsdrBoard board_from_protocol2_code(std::uint8_t code) noexcept;
// The inverse of the protocol-1 table (an unknown board gives its own code).
std::uint8_t protocol1_code(HpsdrBoard board) noexcept;
// How many receivers a board can run (1 for an unknown board).
std::uint8_t receiver_count(HpsdrBoard board) noexcept;

enum class HpsdrProtocol : std::uint8_t { Protocol1, Protocol2 };
// "Protocol 1", "Protocol 2".
const char* protocol_label(HpsdrProtocol p) noexcept;

using MacAddress = std::array<std::uint8_t, 6>;
// "00:1c:c0:a2:13:05" (lower case) or "00:1C:C0:A2:13:05" (upper case).
std::string format_mac_lower(const MacAddress& mac);
std::string format_mac_upper(const MacAddress& mac);

struct DiscoveredDevice {
  SocketAddr addr;  // the reply's source address, port 1024
  MacAddress mac{};
  HpsdrBoard board;
  std::uint8_t firmware = 0;
  std::uint8_t receivers = 0;
  HpsdrProtocol protocol = HpsdrProtocol::Protocol1;
  std::uint8_t status = 0;

  // "HermesLite at 192.168.1.20:1024 (MAC=00:1c:c0:a2:13:05, FW=72, RXs=4, Protocol 1)".
  std::string to_string() const;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// Probes: 63 bytes (EF FE 02, zeros) and 60 bytes (only byte 4 = 0x02).
std::vector<std::uint8_t> build_discovery_probe();
std::vector<std::uint8_t> build_protocol2_probe();

// Pure reply parsers: the received bytes and the datagram's source address.
std::optional<DiscoveredDevice> parse_discovery_reply(std::span<const std::uint8_t> bytes, const SocketAddr& source);
std::optional<DiscoveredDevice> parse_protocol2_reply(std::span<const std::uint8_t> bytes, const SocketAddr& source);

using ProbeBuilder = std::vector<std::uint8_t> (*)();
using ReplyParser = std::optional<DiscoveredDevice> (*)(std::span<const std::uint8_t>, const SocketAddr&);

// The error of the protocol layer.
struct ProtocolError {
  enum class Kind : std::uint8_t { Io, NoDevicesFound, NotConnected, InvalidPacket, Timeout, ConnectionLost };

  Kind kind = Kind::Io;
  std::string detail;  // Io: the I/O error's own text; InvalidPacket: the text
  int os_error = 0;    // Io: the system error number, 0 for an error of kind other

  static ProtocolError io(std::string text, int os_error = 0) { return {Kind::Io, std::move(text), os_error}; }
  static ProtocolError invalid_packet(std::string text) { return {Kind::InvalidPacket, std::move(text), 0}; }
  static ProtocolError of(Kind k) { return {k, {}, 0}; }

  // "IO error: {}", "no devices found", "not connected", "invalid packet: {}", "timeout",
  // "connection lost".
  std::string message() const;
};

// The error of asking a remote proxy for its device list.
struct ProxyQueryError {
  enum class Kind : std::uint8_t { UrlRejected, Http, Status };

  Kind kind = Kind::Http;
  std::string detail;        // UrlRejected: the text; Http: the HTTP client's error text
  std::uint16_t status = 0;  // Status: the HTTP status code

  // "proxy URL rejected: {}", "HTTP error: {}", "proxy returned HTTP {}".
  std::string message() const;
};

// One entry of the window's device list.
struct GenericDevice {
  enum class Source : std::uint8_t { Local, Proxy, Attached };

  std::string hw_type;
  std::string protocol;
  std::string addr;
  std::string mac;
  Source source = Source::Local;
  std::string proxy_url;  // Proxy: the proxy's address exactly as configured
  std::optional<DiscoveredDevice> discovered;  // a Local entry always carries one
  std::uint8_t firmware_version = 0;

  // A radio found on the local network.
  static GenericDevice from_discovered(const DiscoveredDevice& d);
};

}  // namespace tamrix::protocol

template <>
struct fmt::formatter<tamrix::protocol::HpsdrBoard> : fmt::formatter<std::string_view> {
  auto format(const tamrix::protocol::HpsdrBoard& b, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(b.label(), ctx);
  }
};
template <>
struct fmt::formatter<tamrix::protocol::HpsdrProtocol> : fmt::formatter<std::string_view> {
  auto format(tamrix::protocol::HpsdrProtocol p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tamrix::protocol::protocol_label(p), ctx);
  }
};
template <>
struct fmt::formatter<tamrix::protocol::DiscoveredDevice> : fmt::formatter<std::string_view> {
  auto format(const tamrix::protocol::DiscoveredDevice& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<tamrix::protocol::ProtocolError> : fmt::formatter<std::string_view> {
  auto format(const tamrix::protocol::ProtocolError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<tamrix::protocol::ProxyQueryError> : fmt::formatter<std::string_view> {
  auto format(const tamrix::protocol::ProxyQueryError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
