#pragma once
// A socket address (IPv4 or IPv6 with a port) as a plain value, so that headers need no asio.
#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::protocol {

struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes, network order
  std::uint16_t port = 0;

  static constexpr SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                 std::uint16_t port) {
    SocketAddr s;
    s.ip[0] = a;
    s.ip[1] = b;
    s.ip[2] = c;
    s.ip[3] = d;
    s.port = port;
    return s;
  }
  // The address as a host-order 32-bit number (IPv4 only).
  static constexpr SocketAddr v4_bits(std::uint32_t bits, std::uint16_t port) {
    return v4(static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
              static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits), port);
  }
  // "a.b.c.d:port" or "[v6]:port"; nothing when the text is not one of these.
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_v4() const noexcept { return family == Family::V4; }
  constexpr std::uint32_t bits_v4() const noexcept {
    return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
  }
  bool is_loopback() const noexcept;
  SocketAddr with_port(std::uint16_t p) const noexcept {
    SocketAddr s = *this;
    s.port = p;
    return s;
  }

  // The address alone ("10.0.0.7", "::1").
  std::string ip_string() const;
  // "10.0.0.7:1024", "[::1]:1024".
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace tamrix::protocol

template <>
struct fmt::formatter<tamrix::protocol::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const tamrix::protocol::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
