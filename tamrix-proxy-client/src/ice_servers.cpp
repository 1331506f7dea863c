/*
 * Turns the broker's ICE server list into the configuration for a peer connection, keeping only
 * plain STUN and non-TCP TURN URLs that do not use port 53. A server left without URLs is dropped,
 * and if none remain a single default STUN server takes their place, so the result is never empty.
 */
#include "tamrix/proxy_client/ice_servers.hpp"

namespace tamrix::proxy_client {

// The match is case-sensitive and "turns:" fails it. "turn:h:53?transport=udp" is refused for its
// port, while "turn:h:5349" passes because ":53" is neither at the end nor followed by a question
// mark.
bool usable_ice_url(std::string_view u) noexcept {
  const bool scheme = u.size() > 4 && (u.starts_with("stun:") ||
                                       (u.starts_with("turn:") && u.find("transport=tcp") == std::string_view::npos));
  const bool port = !u.ends_with(":53") && u.find(":53?") == std::string_view::npos;
  return scheme && port;
}

// Moves pos past the URL it returns, so repeated calls walk the list once.
std::optional<std::string> select_ice_url(const std::vector<std::string>& urls, std::size_t& pos) {
  while (pos < urls.size()) {
    const std::string& u = urls[pos++];
    if (usable_ice_url(u)) return u;
  }
  return std::nullopt;
}

std::vector<IceServerConfig> default_ice_servers_for(std::string_view stun_host) {
  std::string url = "stun:";
  url += stun_host;
  url += ':';
  url += kDefaultStunPort;
  return {IceServerConfig{{std::move(url)}, {}, {}}};
}

std::vector<IceServerConfig> default_ice_servers() { return default_ice_servers_for(kDefaultStunHost); }

std::vector<IceServerConfig> ice_servers_from_broker(const std::vector<proxy_protocol::IceServer>& servers,
                                                     std::string_view default_stun_host) {
  std::vector<IceServerConfig> out;
  for (const auto& s : servers) {
    IceServerConfig c;
    std::size_t pos = 0;
    while (auto u = select_ice_url(s.urls, pos)) c.urls.push_back(std::move(*u));
    if (c.urls.empty()) continue;
    c.username = s.username.value_or("");
    c.credential = s.credential.value_or("");
    out.push_back(std::move(c));
  }
  if (out.empty()) return default_ice_servers_for(default_stun_host);
  return out;
}

}  // namespace tamrix::proxy_client
