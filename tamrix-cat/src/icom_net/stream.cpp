/*
 * Carries Icom-net packets over a connected, non-blocking UDP socket and adds numbering, loss
 * repair and liveness. IcomStreamState does no I/O: it numbers outgoing packets, keeps copies for
 * resending, notes gaps in what arrives and turns a datagram into an event plus replies.
 * IcomStream owns the socket and moves bytes between it and that state. The order is bind,
 * connect, handshake, then repeated try_recv and handle_packet with periodic pings, idles and
 * retransmit requests. Replies leave inside handle_packet, so a caller that stops receiving also
 * stops answering the radio.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/icom_stream.hpp"
#include "sub_stream.hpp"
#include "tamrix/runtime/fd_watch.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::cat::icom_net {

using namespace proto;

namespace {
constexpr const char* kTarget = "tamrix_cat::icom_net::stream";
constexpr std::uint16_t kType(IcomPacketType t) { return static_cast<std::uint16_t>(t); }
std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Gives the protocol's own failures a std::error_code identity, with a text for logs and a
// portable condition for comparisons.
struct NetCategory final : std::error_category {
  const char* name() const noexcept override { return "icom-net"; }
  std::string message(int v) const override {
    switch (static_cast<IcomNetErrc>(v)) {
      case IcomNetErrc::HandshakeTimedOut: return "handshake timed out";
      case IcomNetErrc::HandshakeDisconnected: return "radio disconnected during handshake";
      case IcomNetErrc::InvalidCredentials: return "invalid username/password";
      case IcomNetErrc::NoLoginResponse: return "no login response";
      case IcomNetErrc::RadioDisconnected: return "radio disconnected";
      case IcomNetErrc::ConnectionFailure: return "radio reported connection failure (reboot/wait)";
      case IcomNetErrc::SessionDropped: return "radio disconnected the session";
      case IcomNetErrc::StatusBeforeCapabilities: return "status before capabilities";
      case IcomNetErrc::NoStreamStatus: return "no stream status";
      case IcomNetErrc::NoCredentialTable:
        return "this build has no Icom network credential table, so it cannot log in to a network radio";
    }
    return "unknown Icom network error";
  }
  // Lets callers test against std::errc without knowing this category: HandshakeTimedOut, for
  // instance, compares equal to std::errc::timed_out.
  std::error_condition default_error_condition(int v) const noexcept override {
    switch (static_cast<IcomNetErrc>(v)) {
      case IcomNetErrc::HandshakeTimedOut:
      case IcomNetErrc::NoLoginResponse:
      case IcomNetErrc::NoStreamStatus: return std::errc::timed_out;
      case IcomNetErrc::HandshakeDisconnected:
      case IcomNetErrc::RadioDisconnected:
      case IcomNetErrc::SessionDropped: return std::errc::connection_reset;
      case IcomNetErrc::InvalidCredentials: return std::errc::permission_denied;
      case IcomNetErrc::ConnectionFailure: return std::errc::connection_refused;
      case IcomNetErrc::StatusBeforeCapabilities: return std::errc::bad_message;
      case IcomNetErrc::NoCredentialTable: return std::errc::operation_not_supported;
    }
    return {v, *this};
  }
};

}  // namespace

const std::error_category& icom_net_category() noexcept {
  // Error categories are compared by address, so there must be exactly one instance.
  static const NetCategory category;
  return category;
}

// The number is the caller's and does not come from next_seq_, so these packets use up no sequence
// number and are not kept for resending.
IcomStreamState::Packet IcomStreamState::bare(IcomPacketType type, std::uint16_t seq) const {
  return encode_header(kHeaderLen, kType(type), seq, local_id_, remote_id_);
}

IcomStreamState::Packet IcomStreamState::are_you_there() const { return bare(IcomPacketType::AreYouThere, 0); }
IcomStreamState::Packet IcomStreamState::are_you_ready() const { return bare(IcomPacketType::AreYouReady, 1); }
IcomStreamState::Packet IcomStreamState::disconnect() const { return bare(IcomPacketType::Disconnect, 0); }
IcomStreamState::Packet IcomStreamState::ping(std::uint32_t time_value) const {
  // Pings bypass track as well and carry sequence 0.
  return encode_ping(0, local_id_, remote_id_, false, time_value);
}

// Overwrites bytes 6 to 15 with the current number and ids, so builders may leave those at 0.
// Packets that the radio may ask for again have to pass through here.
IcomStreamState::Packet IcomStreamState::track(Packet p, runtime::Instant now) {
  if (p.size() < kHeaderLen) p.resize(kHeaderLen);  // every builder gives 16 or more
  put_le16(p, 6, next_seq_);
  put_le32(p, 8, local_id_);
  put_le32(p, 12, remote_id_);
  // Stored after the header is complete, so a resend is byte for byte what went out first.
  retransmit_[next_seq_] = p;
  while (retransmit_.size() > IcomStreamConstants::kRetransmitKept) retransmit_.erase(retransmit_.begin());
  ++next_seq_;
  if (next_seq_ == 0) retransmit_.clear();
  last_sent_ = now;
  return p;
}

std::optional<IcomStreamState::Packet> IcomStreamState::idle(runtime::Instant now) {
  // Only track updates last_sent_, so pings and resent packets do not count as activity and do not
  // hold back an idle.
  if (now - last_sent_ < constants_.idle_after) return std::nullopt;
  return track(encode_header(kHeaderLen, kType(IcomPacketType::Data), 0, 0, 0), now);
}

std::optional<IcomStreamState::Packet> IcomStreamState::retransmit_request() {
  std::vector<std::uint16_t> ask;
  for (auto it = missing_.begin(); it != missing_.end();) {
    // The mapped value counts how often a number has been asked for. After kRequestPasses requests
    // it is given up, so a packet the radio no longer has is not requested for ever.
    if (it->second >= IcomStreamConstants::kRequestPasses) {
      it = missing_.erase(it);
      continue;
    }
    ++it->second;
    ask.push_back(it->first);
    ++it;
  }
  if (ask.empty()) return std::nullopt;
  // One missing number travels in the header's own sequence field, with no body.
  if (ask.size() == 1) return bare(IcomPacketType::Retransmit, ask[0]);
  // Several numbers take four bytes each, every number written twice: 7 and 9 give a 24-byte
  // packet whose body reads 7 7 9 9.
  auto p = encode_header(static_cast<std::uint32_t>(kHeaderLen + 4 * ask.size()), kType(IcomPacketType::Retransmit), 0,
                         local_id_, remote_id_);
  for (std::size_t i = 0; i < ask.size(); ++i) {
    put_le16(p, 16 + 4 * i, ask[i]);
    put_le16(p, 18 + 4 * i, ask[i]);
  }
  return p;
}

void IcomStreamState::track_rx(std::uint16_t s) {
  // A late or resent packet fills its gap here, whatever the rest of the function decides.
  const bool was_missing = missing_.erase(s) > 0;
  if (!last_rx_seq_) {
    last_rx_seq_ = s;
    return;
  }
  // A duplicate or a gap filler must not move last_rx_seq_; moving it back would make the next
  // regular packet look like a new gap.
  if (s == *last_rx_seq_ || was_missing) return;
  // The 16-bit difference works across the wrap: from 65534 to 1 is 3, which marks 65535 and 0 as
  // missing.
  const auto d = static_cast<std::uint16_t>(s - *last_rx_seq_);
  if (d >= 1 && d <= IcomStreamConstants::kMaxGap) {
    // emplace leaves an existing entry alone, so its request count is not reset.
    for (auto n = static_cast<std::uint16_t>(*last_rx_seq_ + 1); n != s; ++n) missing_.emplace(n, 0);
  } else {
    // A jump beyond kMaxGap is treated as a new numbering, not as loss: nothing is requested and
    // counting goes on from s.
    missing_.clear();
  }
  last_rx_seq_ = s;
  // With too many holes the whole list is abandoned, which bounds both memory and the size of a
  // request.
  if (missing_.size() > IcomStreamConstants::kMaxMissing) missing_.clear();
}

void IcomStreamState::serve_retransmit(std::span<const std::uint8_t> d, std::uint32_t len, std::uint16_t seq,
                                       std::vector<Packet>& replies) const {
  std::vector<std::uint16_t> asked;
  // Mirrors the two forms built by retransmit_request: a bare header asks for the number in its
  // sequence field, a longer packet lists them in the body.
  if (len <= kHeaderLen) {
    asked.push_back(seq);
  } else {
    // Reads every two bytes, so the doubled entries 7 7 9 9 arrive as four numbers; sorting and
    // unique reduce them to 7 and 9, and each packet is resent once.
    for (std::size_t at = 16; at + 2 <= d.size(); at += 2) asked.push_back(le16(d, at));
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  }
  for (std::uint16_t n : asked) {
    if (auto it = retransmit_.find(n); it != retransmit_.end()) {
      replies.push_back(it->second);
    } else {
      replies.push_back(bare(IcomPacketType::Data, n));  // gone: the radio stops waiting for it
    }
  }
}

// Replies are only collected, and the caller has to send them. A malformed datagram or one that
// needs no action yields a default event.
IcomStreamEvent IcomStreamState::handle(Packet d, std::vector<Packet>& replies) {
  auto h = read_header(d);
  // The length field must agree with what arrived: never read past the datagram on its word.
  if (!h || h->len != d.size()) return {};
  // The radio's id is taken from the first non-zero sender and then kept; until that point
  // outgoing packets carry 0 as receiver.
  if (remote_id_ == 0 && h->sender != 0) remote_id_ = h->sender;
  switch (h->type) {
    case kType(IcomPacketType::Data):
      track_rx(h->seq);
      // A header-only data packet still counts for gap detection but gives the caller nothing to
      // read.
      if (h->len > kHeaderLen) return {IcomStreamEvent::Data, std::move(d)};
      return {};
    case kType(IcomPacketType::Retransmit): serve_retransmit(d, h->len, h->seq, replies); return {};
    case kType(IcomPacketType::IAmHere): i_am_here_ = true; return {IcomStreamEvent::IAmHere, {}};
    case kType(IcomPacketType::Disconnect): return {IcomStreamEvent::Disconnect, {}};
    case kType(IcomPacketType::AreYouReady): ready_ = true; return {IcomStreamEvent::Ready, {}};
    case kType(IcomPacketType::Ping):
      // Byte 16 is 0 in a request. Answering only those keeps the two ends from replying to each
      // other's replies; sequence and time value are echoed unchanged.
      if (d.size() >= kPingLen && d[16] == 0) replies.push_back(encode_ping(h->seq, local_id_, remote_id_, true, le32(d, 17)));
      return {};
    default:
      // An unknown type with a body is handled like data. Without a body it is ignored and leaves
      // the sequence tracking alone.
      if (h->len > kHeaderLen) {
        track_rx(h->seq);
        return {IcomStreamEvent::Data, std::move(d)};
      }
      return {};
  }
}

std::uint32_t new_local_id() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  // The result is odd and lies between 1 and 0xFFFF, so it is never 0, the value handle treats as
  // an id not yet known.
  return (std::uniform_int_distribution<std::uint32_t>(0, 0xFFFF)(gen)) | 1u;
}

// A non-blocking UDP socket and the peer it is connected to.
struct IcomStream::Socket {
  int fd = -1;
  std::optional<sockaddr_in> peer;
  std::unique_ptr<runtime::FdWatch> watch;
  ~Socket() {
    // The watch goes first, so it never refers to a closed descriptor, whose number the system may
    // hand out again.
    watch.reset();
    if (fd >= 0) ::close(fd);
  }
};

IcomResult<std::uint16_t> local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t n = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n) != 0) return Err{IcomIoError{errno_code(errno), {}}};
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return Err{IcomIoError{std::make_error_code(std::errc::address_family_not_supported), {}}};
}

// Members are initialised in the order the class declares them, so clock_ must be declared before
// state_, which reads it here; the clock parameter has been moved from by then.
IcomStream::IcomStream(std::unique_ptr<Socket> socket, std::uint16_t port, IcomStreamConstants constants, ClockFn clock)
    : socket_(std::move(socket)),
      local_port_(port),
      constants_(constants),
      clock_(std::move(clock)),
      state_(port, clock_ ? clock_() : runtime::Clock::now(), constants) {}

// A moved-from stream has no socket and reports -1.
int IcomStream::native_handle() const noexcept { return socket_ ? socket_->fd : -1; }

// The move operations and destructor are defaulted at this point because Socket is a complete type
// only here.
IcomStream::IcomStream(IcomStream&&) noexcept = default;
IcomStream& IcomStream::operator=(IcomStream&&) noexcept = default;
IcomStream::~IcomStream() = default;

IcomResult<IcomStream> IcomStream::bind(IcomStreamConstants constants, ClockFn clock) {
  auto s = std::make_unique<Socket>();
  s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return Err{IcomIoError{errno_code(errno), {}}};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose a free port, which local_port reads back below. On an early
  // return the Socket destructor closes the descriptor.
  any.sin_port = 0;
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return Err{IcomIoError{errno_code(errno), {}}};
  auto port = icom_net::local_port(s->fd);
  if (!port) return Err{port.error()};
  s->watch = std::make_unique<runtime::FdWatch>(s->fd);
  // The id is (third octet << 24) | (fourth octet << 16) | port; for 0.0.0.0 just the port.
  return IcomStream(std::move(s), *port, constants, std::move(clock));
}

IcomResult<void> IcomStream::connect(std::uint32_t ipv4, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ipv4);
  to.sin_port = htons(port);
  if (::connect(socket_->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return Err{IcomIoError{errno_code(errno), {}}};
  }
  socket_->peer = to;
  // A bound socket may have queued datagrams long before this; none of them is an answer.
  std::uint8_t scratch[1];
  // One byte of buffer is enough, since a datagram is removed whole whatever the buffer size. The
  // loop ends at the first error, normally EAGAIN on an empty queue.
  while (::recv(socket_->fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
  return {};
}

// Never blocks and has three outcomes: a size, an empty optional when nothing is waiting, or an
// error.
IcomResult<std::optional<std::size_t>> IcomStream::try_recv(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t n = sizeof from;
    const ssize_t got = ::recvfrom(socket_->fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::optional<std::size_t>{};
      return Err{IcomIoError{errno_code(e), {}}};
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
    // Address and port must both match the connected peer. Before connect there is no peer, so
    // every datagram is dropped.
    const bool from_radio = socket_->peer && from.ss_family == AF_INET &&
                            in->sin_addr.s_addr == socket_->peer->sin_addr.s_addr &&
                            in->sin_port == socket_->peer->sin_port;
    if (!from_radio) {
      TAMRIX_TRACE(kTarget, "dropping a {}-byte datagram from another sender", got);
      // Goes on reading, so a stray datagram does not hide one from the radio queued behind it.
      continue;
    }
    return std::optional<std::size_t>{static_cast<std::size_t>(got)};
  }
}

runtime::FdWatch& IcomStream::watch() noexcept { return *socket_->watch; }

// Tries the socket before waiting, so a queued datagram is returned without suspending. The buffer
// must outlive the coroutine.
runtime::Task<IcomResult<std::size_t>> IcomStream::recv(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto r = try_recv(buffer);
    if (!r) co_return Err{r.error()};
    if (*r) co_return **r;
    co_await socket_->watch->readable();
  }
}

IcomResult<void> IcomStream::send_raw(std::span<const std::uint8_t> bytes) {
  for (;;) {
    if (::send(socket_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return {};
    // Only an interrupted call is repeated; every other failure, a full send buffer included, goes
    // back to the caller.
    if (errno == EINTR) continue;
    return Err{IcomIoError{errno_code(errno), {}}};
  }
}

// The packet is numbered and stored before sending, so after a failed send its number is used up
// but the copy can still serve a retransmit request.
IcomResult<void> IcomStream::send_tracked(Packet packet) { return send_raw(state_.track(std::move(packet), now())); }

IcomResult<void> IcomStream::send_idle() {
  auto p = state_.idle(now());
  // Nothing due counts as success.
  if (!p) return {};
  return send_raw(*p);
}

IcomResult<void> IcomStream::send_ping() { return send_raw(state_.ping(ms_since_midnight())); }

IcomResult<void> IcomStream::request_retransmit() {
  auto p = state_.retransmit_request();
  if (!p) return {};
  return send_raw(*p);
}

IcomResult<IcomStreamEvent> IcomStream::handle_packet(Packet datagram) {
  std::vector<Packet> replies;
  IcomStreamEvent ev = state_.handle(std::move(datagram), replies);
  // Replies go out before the event is returned; if one fails, the caller gets the error and the
  // event is lost.
  for (const Packet& r : replies) {
    auto sent = send_raw(r);
    if (!sent) return Err{sent.error()};
  }
  return ev;
}

// Asks "are you there" until IAmHere arrives, then "are you ready" until Ready. Datagrams may be
// lost, so the open question is repeated on each resend tick until the timeout.
runtime::Task<IcomResult<void>> IcomStream::handshake(runtime::Duration timeout) {
  runtime::Deadline deadline = runtime::Deadline::after(timeout);
  if (auto r = send_are_you_there(); !r) co_return r;
  runtime::Interval resend(constants_.handshake_resend);
  (void)resend.poll_tick();  // the first tick is due at once
  std::vector<std::uint8_t> buf(IcomStreamConstants::kRecvBuffer);
  for (;;) {
    // The listed order is also the priority: the deadline comes first, so steady incoming traffic
    // cannot hold off the timeout.
    auto r = co_await runtime::select(runtime::biased, deadline, resend, runtime::fd_readable(*socket_->watch));
    if (r.index() == 0) co_return Err{net_error(IcomNetErrc::HandshakeTimedOut)};
    if (r.index() == 1) {
      IcomResult<void> sent;
      if (!state_.i_am_here()) {
        sent = send_are_you_there();
      } else if (!state_.ready()) {
        sent = send_are_you_ready();
      }
      if (!sent) co_return sent;
      continue;
    }
    auto got = try_recv(buf);
    if (!got) co_return Err{got.error()};
    if (!*got) continue;
    auto ev = handle_packet(Packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got)));
    if (!ev) co_return Err{ev.error()};
    switch (ev->kind) {
      case IcomStreamEvent::IAmHere:
        // Asks the second question at once instead of waiting for the next tick.
        if (auto s = send_are_you_ready(); !s) co_return s;
        break;
      case IcomStreamEvent::Ready: co_return IcomResult<void>{};
      case IcomStreamEvent::Disconnect:
        co_return Err{net_error(IcomNetErrc::HandshakeDisconnected)};
      default: break;
    }
  }
}

// Does one non-blocking read for a caller's loop. It returns teardown when the stream is finished,
// data when there is a packet to process, and neither when the loop should just go on. Failures
// are logged here, so callers need only act on the result.
ReadyDatagram read_ready_datagram(IcomStream& stream, std::vector<std::uint8_t>& buf, const char* target,
                                  std::string_view label, std::string_view what) {
  auto got = stream.try_recv(buf);
  if (!got) {
    TAMRIX_WARN(target, "{}: {} socket error: {}", label, what, got.error().message());
    return {.teardown = true};
  }
  if (!*got) return {};
  auto ev = stream.handle_packet(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got)));
  if (!ev) {
    TAMRIX_WARN(target, "{}: {} handle error: {}", label, what, ev.error().message());
    return {.teardown = true};
  }
  if (ev->kind == IcomStreamEvent::Disconnect) {
    TAMRIX_INFO(target, "{}: {} radio disconnected", label, what);
    return {.teardown = true};
  }
  if (ev->kind != IcomStreamEvent::Data) return {};
  return {.data = std::move(*ev)};
}

}  // namespace tamrix::cat::icom_net
