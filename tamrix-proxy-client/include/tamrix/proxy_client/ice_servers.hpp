#pragma once
// ICE servers for the peer connection: the broker's list, filtered to the URLs the WebRTC
// stack can use, or the built-in default.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/proxy_protocol/broker.hpp"

namespace tamrix::proxy_client {

// The one place that names the default STUN server; settings and tests pass their own host
// to default_ice_servers_for.
inline constexpr std::string_view kDefaultStunHost = "stun.l.google.com";
inline constexpr std::string_view kDefaultStunPort = "19302";

// An ICE server as the peer-connection builder takes it; absent texts are empty.
struct IceServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServerConfig&, const IceServerConfig&) = default;
};

// stun: URLs, and turn: URLs that do not ask for TCP transport, unless they name port 53
// (a final ":53" or ":53?"). Byte-wise and case-sensitive.
bool usable_ice_url(std::string_view url) noexcept;

// The next usable URL at or after `pos`, with `pos` moved past it; none when no more is.
std::optional<std::string> select_ice_url(const std::vector<std::string>& urls, std::size_t& pos);

// One server: "stun:<host>:19302", no credentials.
std::vector<IceServerConfig> default_ice_servers();
std::vector<IceServerConfig> default_ice_servers_for(std::string_view stun_host);

// The broker's servers in its order, each with its usable URLs; servers with none are dropped,
// and an empty result becomes the default list.
std::vector<IceServerConfig> ice_servers_from_broker(const std::vector<proxy_protocol::IceServer>& servers,
                                                     std::string_view default_stun_host = kDefaultStunHost);

}  // namespace tamrix::proxy_client
