#pragma once
// The Icom network protocol's packets: the 16-byte stream header and its stream-level packets
// (proto), and the control stream's login, token, capability and connection packets (control).
// Pure functions; the sockets and the sequence live in IcomStream and the connect.
//
//   auto login = control::encode_login(local, remote, seq, token_req, "ham", Secret("pw"), "tamrix", table);
//   auto radios = control::parse_capabilities(datagram);
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/secret.hpp"

namespace tamrix::cat::icom_net {

enum class IcomPacketType : std::uint16_t {
  Data = 0,
  Retransmit = 1,
  AreYouThere = 3,
  IAmHere = 4,
  Disconnect = 5,
  AreYouReady = 6,
  Ping = 7,
};

inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::size_t kPingLen = 21;

// The protocol's fixed substitution table for user names and passwords (indices 0 to 158).
struct CredentialTable {
  static constexpr std::size_t kSize = 159;
  std::array<std::uint8_t, kSize> bytes{};
};

// The table embedded at build time (the protocol's own unless the build supplied another); kept
// optional so that callers and tests can run a connect without one.
std::optional<CredentialTable> credential_table();

namespace proto {

struct Header {
  std::uint32_t len = 0;
  std::uint16_t type = 0;
  std::uint16_t seq = 0;
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
};

// A zero-filled packet of `len` (>= 16) bytes with the header at its start.
std::vector<std::uint8_t> encode_header(std::uint32_t len, std::uint16_t type, std::uint16_t seq, std::uint32_t sender,
                                        std::uint32_t receiver);
// None for fewer than 16 bytes.
std::optional<Header> read_header(std::span<const std::uint8_t> packet) noexcept;
std::vector<std::uint8_t> encode_ping(std::uint16_t seq, std::uint32_t sender, std::uint32_t receiver, bool reply,
                                      std::uint32_t time_value);
// The text at `offset` (at most `max` bytes, clipped to `len` and to the packet), up to the
// first zero byte, invalid UTF-8 replaced by U+FFFD.
std::string read_cstr(std::span<const std::uint8_t> packet, std::size_t len, std::size_t offset, std::size_t max);
// Wall-clock milliseconds since midnight UTC; 0 before the epoch.
std::uint32_t ms_since_midnight();
std::uint32_t ms_since_midnight(std::chrono::system_clock::time_point now);

// Little- and big-endian field access inside a packet; reads outside it give 0.
std::uint16_t le16(std::span<const std::uint8_t> p, std::size_t at) noexcept;
std::uint32_t le32(std::span<const std::uint8_t> p, std::size_t at) noexcept;
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) noexcept;
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) noexcept;
void put_le16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) noexcept;
void put_le32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) noexcept;
void put_be16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) noexcept;
void put_be32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) noexcept;

}  // namespace proto

namespace control {

enum class RequestKind : std::uint8_t { Login = 0, SessionEnd = 1, AfterLogin = 2, StreamRequest = 3, Renewal = 5 };

inline constexpr std::size_t kLoginLen = 128;
inline constexpr std::size_t kLoginReplyLen = 96;
inline constexpr std::size_t kTokenLen = 64;
inline constexpr std::size_t kConnInfoLen = 144;
inline constexpr std::size_t kStatusLen = 80;
inline constexpr std::size_t kRecordLen = 102;
inline constexpr std::uint32_t kRejectedCredentials = 0xFEFFFFFF;
inline constexpr std::uint32_t kRefused = 0xFFFFFFFF;
inline constexpr std::uint16_t kIdFormB = 0x8010;

// The 16-byte field of a user name or password: at most 16 bytes of `text` substituted.
std::array<std::uint8_t, 16> substitute(const CredentialTable& table, std::string_view text) noexcept;

// Offsets 16 to 31 of a control request.
void encode_inner_header(std::span<std::uint8_t> packet, RequestKind kind, std::uint16_t inner_seq,
                         std::uint16_t token_request_id, std::uint32_t token) noexcept;

std::vector<std::uint8_t> encode_login(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                       std::uint16_t token_request_id, std::string_view user, const Secret& password,
                                       std::string_view client, const CredentialTable& table);

std::vector<std::uint8_t> encode_token(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                       std::uint16_t token_request_id, std::uint32_t token, RequestKind kind);

// One radio of a capabilities packet.
struct IcomRadioInfo {
  std::array<std::uint8_t, 16> id{};
  std::uint16_t id_form = 0;           // 0x8010: id form B
  std::array<std::uint8_t, 6> short_id{};
  std::string name;
  std::string name2;
  std::uint16_t unknown80 = 0;
  std::uint8_t civ_addr = 0;
  std::uint16_t unknown83 = 0;
  std::uint16_t tx_capability = 0;      // transmit audio only when >= 2
  std::uint32_t unknown90 = 0;
};

// The records of a capabilities packet: whole records inside the datagram only, and no more
// than it states. Empty below 66 bytes or with a count of 0.
std::vector<IcomRadioInfo> parse_capabilities(std::span<const std::uint8_t> datagram);
// A capabilities packet: its length field is the datagram's size, at least 168, and 66 plus
// whole records.
bool is_capabilities(std::span<const std::uint8_t> datagram) noexcept;

struct IcomConnInfoRequest {
  std::string radio_name;
  std::string user_name;
  std::uint32_t token = 0;
  std::uint32_t rx_rate = 48000;
  std::uint32_t tx_rate = 48000;
  std::uint32_t value132 = 150;
  std::uint16_t inner_seq = 0;
  std::uint16_t token_request_id = 0;
  std::uint16_t civ_port = 0;
  std::uint16_t audio_port = 0;
  std::uint8_t rx_codec = 4;
  std::uint8_t tx_codec = 4;
  bool id_form_a = true;
  std::array<std::uint8_t, 16> id{};       // form A
  std::array<std::uint8_t, 6> short_id{};  // form B
  std::uint8_t rx_enable = 1;
  std::uint8_t tx_enable = 1;

  // The request for `radio`: transmit only when wanted and the radio's word is at least 2.
  static IcomConnInfoRequest for_radio(const IcomRadioInfo& radio, std::string user_name, std::uint32_t token,
                                       std::uint16_t inner_seq, std::uint16_t token_request_id,
                                       std::uint16_t civ_port, std::uint16_t audio_port, bool transmit_wanted);
};

std::vector<std::uint8_t> encode_conninfo(std::uint32_t local_id, std::uint32_t remote_id,
                                          const IcomConnInfoRequest& request, const CredentialTable& table);

// (sub-second nanoseconds cut to 16 bits) XOR (the counter's previous value), low bit set.
std::uint16_t token_request_id(std::uint32_t subsec_nanos, std::uint16_t counter_prev) noexcept;
// As above from the wall clock and the process-wide counter (0xC1A5, advanced by 0x9E37).
std::uint16_t new_token_request_id();

}  // namespace control
}  // namespace tamrix::cat::icom_net
