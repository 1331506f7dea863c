#pragma once
// One UDP conversation with a networked Icom radio: sequence numbers, the retransmit buffer,
// received-gap tracking, the stream-level packets and the handshake.
//
//   auto s = IcomStream::bind();                    // 0.0.0.0:0; local_id from the port
//   s->connect(radio_ip, 50001);                    // only the radio is heard from now on
//   co_await s->handshake(5s);
//   s->send_tracked(packet);                        // stamped, kept for retransmission
//   auto ev = s->handle_packet(std::move(datagram)); // Data, IAmHere, Ready, Disconnect, Consumed
//
// IcomStreamState is the same without a socket: it says what to send, and tests drive it alone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/cat/icom_net.hpp"
#include "tamrix/runtime/fd_watch.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::cat::icom_net {

// The network layer's own failures. Each code's message is its fixed text, and it compares
// equal to the I/O error kind it stands for (`code == std::errc::timed_out`).
enum class IcomNetErrc : int {
  HandshakeTimedOut = 1,
  HandshakeDisconnected,
  InvalidCredentials,
  NoLoginResponse,
  RadioDisconnected,
  ConnectionFailure,
  SessionDropped,
  StatusBeforeCapabilities,
  NoStreamStatus,
  NoCredentialTable,
};
const std::error_category& icom_net_category() noexcept;
inline std::error_code make_error_code(IcomNetErrc e) noexcept { return {static_cast<int>(e), icom_net_category()}; }

// An I/O error of the network layer, with a fixed text where the protocol gives one.
struct IcomIoError {
  std::error_code code;
  std::string_view text;  // static; empty: the code's own message
  std::string message() const { return text.empty() ? code.message() : std::string(text); }
};
template <class T>
using IcomResult = Result<T, IcomIoError>;
inline IcomIoError net_error(IcomNetErrc e) { return IcomIoError{make_error_code(e), {}}; }

struct IcomStreamEvent {
  enum Kind : std::uint8_t { Data, IAmHere, Ready, Disconnect, Consumed };
  Kind kind = Consumed;
  std::vector<std::uint8_t> packet;  // Data: the whole datagram, header included
};

struct IcomStreamConstants {
  static constexpr std::size_t kRetransmitKept = 500;
  static constexpr std::size_t kMaxMissing = 50;
  static constexpr std::uint16_t kMaxGap = 50;
  static constexpr std::uint8_t kRequestPasses = 4;
  static constexpr std::size_t kRecvBuffer = 4096;
  runtime::Duration idle_after = std::chrono::milliseconds(95);
  runtime::Duration handshake_resend = std::chrono::milliseconds(500);
};

class IcomStreamState {
 public:
  using Packet = std::vector<std::uint8_t>;

  IcomStreamState(std::uint32_t local_id, runtime::Instant now, IcomStreamConstants constants = {})
      : local_id_(local_id), last_sent_(now), constants_(constants) {}

  // Stamps seq, sender and receiver, keeps a copy (500 at most; a sequence wrap empties the
  // buffer) and returns the bytes to send. The packet must hold at least 16 bytes.
  Packet track(Packet packet, runtime::Instant now);
  // A tracked idle packet when 95 ms have passed since the last tracked send.
  std::optional<Packet> idle(runtime::Instant now);
  // One request pass over the missing numbers: at most one packet.
  std::optional<Packet> retransmit_request();
  // Stream-level handling of one datagram from the radio; `replies` gets what to send back,
  // in order.
  IcomStreamEvent handle(Packet datagram, std::vector<Packet>& replies);

  Packet are_you_there() const;
  Packet are_you_ready() const;
  Packet disconnect() const;
  Packet ping(std::uint32_t time_value) const;

  std::uint32_t local_id() const noexcept { return local_id_; }
  std::uint32_t remote_id() const noexcept { return remote_id_; }
  std::uint16_t next_seq() const noexcept { return next_seq_; }
  std::optional<std::uint16_t> last_rx_seq() const noexcept { return last_rx_seq_; }
  runtime::Instant last_sent() const noexcept { return last_sent_; }
  const std::map<std::uint16_t, std::uint8_t>& missing() const noexcept { return missing_; }
  const std::map<std::uint16_t, Packet>& retransmit_buffer() const noexcept { return retransmit_; }
  bool i_am_here() const noexcept { return i_am_here_; }
  bool ready() const noexcept { return ready_; }

 private:
  void track_rx(std::uint16_t seq);
  void serve_retransmit(std::span<const std::uint8_t> d, std::uint32_t len, std::uint16_t seq,
                        std::vector<Packet>& replies) const;
  Packet bare(IcomPacketType type, std::uint16_t seq) const;

  std::uint32_t local_id_;
  std::uint32_t remote_id_ = 0;
  std::uint16_t next_seq_ = 1;
  std::optional<std::uint16_t> last_rx_seq_;
  runtime::Instant last_sent_;
  std::map<std::uint16_t, std::uint8_t> missing_;
  std::map<std::uint16_t, Packet> retransmit_;
  bool i_am_here_ = false;
  bool ready_ = false;
  IcomStreamConstants constants_;
};

// A random 16-bit id with the low bit set.
std::uint32_t new_local_id();

class IcomStream {
 public:
  using Packet = IcomStreamState::Packet;
  using ClockFn = std::function<runtime::Instant()>;

  // Binds 0.0.0.0:0.
  static IcomResult<IcomStream> bind(IcomStreamConstants constants = {}, ClockFn clock = {});

  IcomStream(IcomStream&&) noexcept;
  IcomStream& operator=(IcomStream&&) noexcept;
  ~IcomStream();

  std::uint16_t local_port() const noexcept { return local_port_; }
  // The socket's descriptor (-1 when moved from); it stays the stream's.
  int native_handle() const noexcept;
  IcomStreamState& state() noexcept { return state_; }
  const IcomStreamState& state() const noexcept { return state_; }

  // Only the radio at ip:port is heard from then on; whatever arrived before is dropped.
  IcomResult<void> connect(std::uint32_t ipv4, std::uint16_t port);
  // One datagram from the radio (datagrams from anyone else are dropped).
  runtime::Task<IcomResult<std::size_t>> recv(std::span<std::uint8_t> buffer);
  // As recv without waiting: none when nothing from the radio is there.
  IcomResult<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer);
  // Readiness of the socket, for waiting beside other sources.
  runtime::FdWatch& watch() noexcept;
  IcomResult<void> send_raw(std::span<const std::uint8_t> bytes);
  IcomResult<void> send_tracked(Packet packet);
  IcomResult<void> send_idle();
  IcomResult<void> send_are_you_there() { return send_raw(state_.are_you_there()); }
  IcomResult<void> send_are_you_ready() { return send_raw(state_.are_you_ready()); }
  IcomResult<void> send_disconnect() { return send_raw(state_.disconnect()); }
  IcomResult<void> send_ping();
  IcomResult<void> request_retransmit();
  IcomResult<IcomStreamEvent> handle_packet(Packet datagram);
  // AreYouThere every 500 ms, AreYouReady after IAmHere, until the radio says ready.
  runtime::Task<IcomResult<void>> handshake(runtime::Duration timeout);

  struct Socket;

 private:
  IcomStream(std::unique_ptr<Socket> socket, std::uint16_t port, IcomStreamConstants constants, ClockFn clock);
  runtime::Instant now() const { return clock_ ? clock_() : runtime::Clock::now(); }

  std::unique_ptr<Socket> socket_;
  std::uint16_t local_port_ = 0;
  IcomStreamConstants constants_;
  ClockFn clock_;
  IcomStreamState state_;
};

// The local port of a bound socket.
IcomResult<std::uint16_t> local_port(int fd);

}  // namespace tamrix::cat::icom_net

template <>
struct std::is_error_code_enum<tamrix::cat::icom_net::IcomNetErrc> : std::true_type {};
