#pragma once
// The WebRTC connection to a proxy: one data-channel-only peer connection with "tamrix-control"
// (ordered, reliable, text) and "tamrix-media" (ordered, no retransmission, binary). This side
// always offers. GStreamer stays out of this header.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/proxy_client/ice_servers.hpp"
#include "tamrix/proxy_protocol/control.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::proxy_client {

inline constexpr std::string_view kTransportTarget = "tamrix_proxy_client::transport";
inline constexpr std::string_view kControlLabel = "tamrix-control";
inline constexpr std::string_view kMediaLabel = "tamrix-media";
inline constexpr std::size_t kIncomingCapacity = 1024;

// Starts the process's one GLib main-loop thread ("glib-main") and initialises GStreamer; later
// calls return at once. False when GStreamer or webrtcbin is missing.
bool ensure_glib_loop();

struct TransportError {
  enum class Kind : std::uint8_t { Signaling, WebRtc, DataChannelTimeout, SendFailed, Hub };
  Kind kind = Kind::WebRtc;
  std::string text;                       // all kinds but DataChannelTimeout
  std::chrono::milliseconds waited{0};    // DataChannelTimeout
  friend bool operator==(const TransportError&, const TransportError&) = default;

  static TransportError webrtc(std::string t) { return {Kind::WebRtc, std::move(t), {}}; }
  static TransportError send_failed(std::string t) { return {Kind::SendFailed, std::move(t), {}}; }
  static TransportError timeout(std::chrono::milliseconds d) { return {Kind::DataChannelTimeout, {}, d}; }
};
std::string display(const TransportError& e);

// What the session's connection code reports: a transport error, or a queue of the session gone.
struct ChannelClosed {
  friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};
using SessionError = std::variant<TransportError, ChannelClosed>;
std::string display(const SessionError& e);
// A duration in its short debug form: "10s", "250ms", "1.5s".
std::string duration_text(std::chrono::milliseconds d);

// A received binary message, kept in the stack's reference-counted buffer (no copy).
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(void* gbytes_adopted) noexcept : b_(gbytes_adopted) {}
  SharedBytes(const SharedBytes& o) noexcept;
  SharedBytes& operator=(const SharedBytes& o) noexcept;
  SharedBytes(SharedBytes&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  SharedBytes& operator=(SharedBytes&& o) noexcept;
  ~SharedBytes();
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> bytes() const noexcept;

 private:
  void* b_ = nullptr;  // GBytes*
};

struct IncomingText { std::string text; };
struct IncomingBinary { SharedBytes data; };
using IncomingMessage = std::variant<IncomingText, IncomingBinary>;

// The largest message either channel takes, announced in the offer ("a=max-message-size").
inline constexpr std::size_t kMaxMessageBytes = 65536;

// A host name to one numeric address; none when it does not resolve.
using HostResolver = std::function<std::optional<std::string>(const std::string& host)>;
// The system's resolver (getaddrinfo), IPv4 first.
std::optional<std::string> resolve_host(const std::string& host);

// Which interfaces the ICE agent may gather on. Empty: every interface (a remote proxy).
// Tests give {"127.0.0.1"}: nothing leaves loopback.
struct TransportOptions {
  std::vector<std::string> local_addresses;
  std::chrono::milliseconds gather_limit{10000};
  // How STUN and TURN host names are looked up before gathering; empty: resolve_host.
  HostResolver resolve;
};

// The local address this computer reaches `host` from (the interface the ICE agent must gather
// on for a proxy there, loopback included); none when the host does not resolve or is unreachable.
std::optional<std::string> local_address_towards(const std::string& host);

// The offer with "a=max-message-size:{kMaxMessageBytes}" in its application section (after
// "a=sctp-port"), unless it carries one already.
std::string with_max_message_size(std::string sdp);

struct TransportImpl;

class Transport {
 public:
  Transport() = default;
  explicit Transport(std::shared_ptr<TransportImpl> impl) : impl_(std::move(impl)) {}
  TransportImpl* impl() const noexcept { return impl_.get(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  std::shared_ptr<TransportImpl> impl_;
};

Result<Transport, TransportError> build_peer_connection(const std::vector<IceServerConfig>& ice_servers,
                                                        const TransportOptions& options = {});
runtime::Task<Result<std::string, TransportError>> create_offer_and_gather(Transport& t);
// Sets the proxy's answer; the stack's reply is awaited without holding a worker.
runtime::Task<Result<void, TransportError>> apply_answer(Transport& t, std::string sdp);

enum class Channel : std::uint8_t { Control, Media };
runtime::Task<Result<void, TransportError>> wait_channel_open(Transport& t, Channel ch,
                                                              std::chrono::milliseconds timeout);
// Control, then media, each with the full timeout; the transport comes back only on success.
runtime::Task<Result<Transport, TransportError>> wait_channels_open(Transport t, std::chrono::milliseconds timeout);

bool is_open(const Transport& t);
bool peer_lost(const Transport& t);
Result<void, TransportError> send_control_text(const Transport& t, std::string_view text);
Result<void, TransportError> send_media_bytes(const Transport& t, std::span<const std::uint8_t> bytes);
// The one reader of everything received on both channels; nothing once the queue has closed.
runtime::Receiver<IncomingMessage>& incoming(Transport& t);
runtime::Task<std::optional<IncomingMessage>> recv(Transport& t);
// The transport reads as closed at once (sends fail, is_open is false); the channels and the peer
// connection are let go of on the runtime's blocking pool when called on a runtime thread.
void close(Transport& t);
// Sends the "proxy:config:" line once; a refused send is logged at warn.
runtime::Task<void> send_proxy_config(Transport t, proxy_protocol::ProxyConfig config);

// The TURN URI handed to webrtcbin ("turn://user:pass@host:port", credentials percent-escaped)
// and the same with the credentials hidden, for logs.
std::string turn_uri(std::string_view url, std::string_view user, std::string_view credential, bool redacted);
// "stun:host:port" becomes "stun://host:port"; anything else is returned unchanged.
std::string stun_uri(std::string_view url);

}  // namespace tamrix::proxy_client
