#pragma once
// A proxy on the local network: the console builds the peer connection itself and trades offer
// and answer with the proxy in one plain-HTTP request to "/api/offer".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/proxy_client/ice_servers.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::proxy_client {

struct OfferError {
  enum class Kind : std::uint8_t { Status, Http };
  Kind kind = Kind::Http;
  unsigned status = 0;  // Status
  std::string detail;   // Http: the client's error text
  // "proxy returned HTTP 404", "HTTP error: {}".
  std::string message() const;
};

struct LanTiming {
  std::chrono::milliseconds offer_limit{15000};  // the whole offer request: a silent proxy cannot hold the attempt
  std::chrono::milliseconds channel_limit{10000};  // for each data channel to open
};

// The base address with every trailing "/" removed, then "/api/offer".
std::string lan_offer_url(std::string_view proxy_url);

// The host part of an "http://" or "https://" address ("[::1]" without its brackets); empty
// when there is none.
std::string proxy_host(std::string_view proxy_url);

// Where a LAN session gathers: the addresses given, or else the one address of the interface
// this computer reaches the proxy's host on (loopback for a proxy on this computer), so that
// host candidates on that interface alone carry the session.
TransportOptions lan_transport_options(std::string_view proxy_url, TransportOptions options);

// POSTs {"type":"offer","sdp":...}; any 2xx reply whose body is an SdpMessage gives its sdp
// (its type is not looked at).
runtime::Task<Result<std::string, OfferError>> exchange_lan_offer(std::string proxy_url, std::string offer_sdp,
                                                                   std::chrono::milliseconds limit);

// Peer connection, offer, the exchange, the answer applied, both channels open. An exchange
// failure is a Signaling error carrying the OfferError's text. A LAN proxy needs no STUN or
// TURN server: callers pass none (`ice_servers` is used as given).
runtime::Task<Result<Transport, TransportError>> connect_lan_transport(std::string proxy_url,
                                                                       std::vector<IceServerConfig> ice_servers,
                                                                       TransportOptions options, LanTiming timing = {});

}  // namespace tamrix::proxy_client
