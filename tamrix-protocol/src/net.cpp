/*
 * Converts socket addresses to and from text and tests for loopback. The address bytes are kept in
 * network order, as the system's conversion calls read and write them, so no byte swapping is
 * needed.
 */
#include "tamrix/protocol/net.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tamrix::protocol {

// Both host and port are required, and the host must be a numeric address, as no name lookup is
// done.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  SocketAddr out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A port must follow the bracket, so a bare bracketed address is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.family = Family::V6;
  } else {
    // IPv6 without brackets ends up here too and is refused below, as its host part is not valid
    // IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing stops at the first character that is not a digit, so the end check is what refuses
  // "80x".
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  if (out.family == Family::V4) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    std::memcpy(out.ip.data(), &a, 4);
  } else {
    in6_addr a{};
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    std::memcpy(out.ip.data(), &a, 16);
  }
  return out;
}

// IPv4 counts every address starting with 127; IPv6 counts only ::1.
bool SocketAddr::is_loopback() const noexcept {
  if (is_v4()) return ip[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4())
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  else
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

// Brackets keep the port apart from the colons of an IPv6 address, in the form parse accepts.
std::string SocketAddr::to_string() const {
  if (is_v4()) return fmt::format("{}:{}", ip_string(), port);
  return fmt::format("[{}]:{}", ip_string(), port);
}

}  // namespace tamrix::protocol
