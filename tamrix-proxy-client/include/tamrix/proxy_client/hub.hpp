#pragma once
// Signalling a session with a broker-listed proxy over the hub's WebSocket ("/ws/client"):
// ask for the session, answer pings, offer, take the answer, then wait for the data channels.
// libsoup stays out of this header.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tamrix/base/result.hpp"
#include "tamrix/base/secret.hpp"
#include "tamrix/proxy_client/broker.hpp"
#include "tamrix/proxy_client/broker_error.hpp"
#include "tamrix/proxy_client/connect_stage.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/proxy_protocol/broker.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::proxy_client {

inline constexpr std::string_view kHubTarget = "tamrix_proxy_client::hub";
inline constexpr std::uint32_t kHubProtocolVersion = 3;

using ProgressCallback = std::shared_ptr<const std::function<void(ConnectStage)>>;

// What the console sends the hub: compact JSON, "t" first.
namespace client_msg {
struct RequestSession {
  std::string proxy_id;
  std::optional<Secret> auth_token;  // left out of the message when absent
};
struct Offer {
  std::string session_id;
  std::string sdp;
};
struct Pong {
  std::uint64_t nonce = 0;
};
}  // namespace client_msg
using ClientToServer = std::variant<client_msg::RequestSession, client_msg::Offer, client_msg::Pong>;
std::string to_json(const ClientToServer& m);

// The hub URL without its trailing "/" characters, followed by "/ws/client".
std::string hub_ws_url(std::string_view hub_url);

struct HubConnectionImpl;
class HubConnection {
 public:
  HubConnection() = default;
  explicit HubConnection(std::shared_ptr<HubConnectionImpl> impl) : impl_(std::move(impl)) {}
  HubConnectionImpl* impl() const noexcept { return impl_.get(); }

 private:
  std::shared_ptr<HubConnectionImpl> impl_;  // released: the connection is dropped
};

// Opens the WebSocket at `url` ("ws" or "wss") within the open limit, trusting the constants'
// root certificates; the error carries the client's text.
runtime::Task<Result<HubConnection, BrokerError>> hub_open(std::string url, BrokerConstants constants);
// The next hub message, or why there is none. A message already received is returned even
// when the deadline has passed.
runtime::Task<Result<proxy_protocol::ServerToClient, BrokerError>> hub_read_message(HubConnection& c,
                                                                                   runtime::Instant deadline);
runtime::Task<Result<void, BrokerError>> hub_send_message(HubConnection& c, ClientToServer m);
// Sends a close message without a status code; nothing is read afterwards.
runtime::Task<void> hub_close(HubConnection& c);

struct HubOptions {
  TransportOptions transport;  // tests: gather on loopback only
  std::string default_stun_host = std::string(kDefaultStunHost);
  BrokerConstants constants;
};

// One attempt; every signalling failure is a Hub error ("hub signaling: ..."), the transport's
// own errors pass unchanged.
runtime::Task<Result<Transport, TransportError>> connect_hub_session(std::chrono::milliseconds data_channel_timeout,
                                                                     std::string hub_url, std::string proxy_id,
                                                                     std::optional<Secret> auth_token,
                                                                     ProgressCallback progress, HubOptions options = {});

}  // namespace tamrix::proxy_client
