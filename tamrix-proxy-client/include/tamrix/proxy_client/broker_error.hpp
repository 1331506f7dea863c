#pragma once
// Why a broker call or a hub exchange failed: the kind a caller branches on (retry, sign in
// again, give up) and the text the operator is shown.
#include <cstdint>
#include <string>
#include <utility>

namespace tamrix::proxy_client {

struct BrokerError {
  enum class Kind : std::uint8_t {
    Network,    // no complete exchange: resolve, connect, TLS, time limit, size limit, connection ended
    Status,     // the broker answered with a status other than 2xx
    Refused,    // not sent (an unusable address, credentials that would go in the clear) or declined by the hub
    Malformed,  // a reply or hub message that does not read as what was asked for
  };
  Kind kind = Kind::Network;
  unsigned status = 0;  // Status: the HTTP status
  std::string text;     // shown as it is

  static BrokerError network(std::string t) { return {Kind::Network, 0, std::move(t)}; }
  static BrokerError refused(std::string t) { return {Kind::Refused, 0, std::move(t)}; }
  static BrokerError malformed(std::string t) { return {Kind::Malformed, 0, std::move(t)}; }
  static BrokerError http_status(unsigned status, std::string t) { return {Kind::Status, status, std::move(t)}; }

  const std::string& message() const { return text; }
};

}  // namespace tamrix::proxy_client
