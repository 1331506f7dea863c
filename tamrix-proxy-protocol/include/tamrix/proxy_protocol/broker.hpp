#pragma once
// The broker's signalling messages (WebSocket "/ws/client") and the JSON records of the broker
// API and the LAN proxy's offer exchange. Read strictly: members by exact name, unknown ones
// skipped, a repeated or missing required member an error, any fault rejecting the whole text.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/base/secret.hpp"

namespace tamrix::proxy_protocol {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;    // null and absent are both no value
  std::optional<std::string> credential;
  static const json::RecordSpec& json_record();
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

namespace server_msg {
struct SessionReady {
  static constexpr std::string_view kTag = "session_ready";
  std::string session_id;
  std::vector<IceServer> ice_servers;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};
struct Answer {
  static constexpr std::string_view kTag = "answer";
  std::string session_id;
  std::string sdp;
  static const json::RecordSpec& json_record();
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Error {
  static constexpr std::string_view kTag = "error";
  std::string message;
  static const json::RecordSpec& json_record();
  friend bool operator==(const Error&, const Error&) = default;
};
struct Ping {
  static constexpr std::string_view kTag = "ping";
  std::uint64_t nonce = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const Ping&, const Ping&) = default;
};
}  // namespace server_msg

// Internally tagged by the member "t", which may stand anywhere in the object.
struct ServerToClient : std::variant<server_msg::SessionReady, server_msg::Answer, server_msg::Error, server_msg::Ping> {
  using variant::variant;
  // One message; also accepts the positional form ["tag", field, ...]. Only whitespace may
  // follow the value.
  static Result<ServerToClient, json::Error> deserialize(std::string_view text);
  // Compact, "t" first.
  std::string to_json() const;
};

// Writes {"t":"<tag>", fields...} compactly: the form of every message the console sends.
std::string write_tagged(std::string_view tag, const json::RecordSpec& spec, const void* record);

struct RadioInfo {
  std::string addr;
  std::string hw_type;
  std::string mac;
  static const json::RecordSpec& json_record();
  friend bool operator==(const RadioInfo&, const RadioInfo&) = default;
};

struct ProxyListEntry {
  std::string proxy_id;
  std::optional<std::string> name;
  std::string role;
  std::optional<std::string> public_role;
  bool via_public = false;
  bool online = false;
  std::vector<RadioInfo> radios;
  static const json::RecordSpec& json_record();
  friend bool operator==(const ProxyListEntry&, const ProxyListEntry&) = default;

  // The "/api/proxies" body: one array of entries; one faulty entry fails the whole list.
  static Result<std::vector<ProxyListEntry>, json::Error> deserialize(std::span<const std::uint8_t> body);
};

struct SdpMessage {
  std::string type;
  std::string sdp;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SdpMessage&, const SdpMessage&) = default;

  static Result<SdpMessage, json::Error> deserialize(std::span<const std::uint8_t> body);
  // {"type":"offer","sdp":"..."}
  std::string to_json() const;
};

struct LoginResult {
  Secret token;
  bool email_verified = false;
  std::string status;
  static const json::RecordSpec& json_record();

  static Result<LoginResult, json::Error> deserialize(std::span<const std::uint8_t> body);
};

}  // namespace tamrix::proxy_protocol
