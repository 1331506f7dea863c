/*
 * Keeps the control session with the radio going over one IcomStream. next_packet waits for a
 * single data packet up to a deadline, while run takes the whole object over and loops until
 * shutdown, an error or a disconnect. Both loops must keep passing datagrams to handle_packet,
 * since that is where pings and retransmit requests get answered. Both also send idles, pings and
 * retransmit requests on timers, and run adds the token renewal through send_token.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/cat/icom_net_client.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::cat::icom_net {
namespace {
constexpr const char* kTarget = "tamrix_cat::icom_net::control_stream";
}

IcomControlStream::IcomControlStream(IcomStream stream, std::uint16_t request_id, const IcomNetConstants& constants)
    : token_request_id(request_id), stream_(std::move(stream)), constants_(constants) {}

runtime::Task<IcomResult<std::optional<IcomControlStream::Packet>>> IcomControlStream::next_packet(
    runtime::Instant deadline) {
  // These timers start anew on each call, and a new interval's first tick is due at once, so a
  // call that has to wait soon sends a ping.
  runtime::Interval idle_iv(constants_.idle), ping_iv(constants_.ping);
  // Built once outside the loop, so traffic that yields no data packet cannot push the deadline
  // back.
  runtime::Deadline until(deadline);
  std::vector<std::uint8_t> buf(IcomStreamConstants::kRecvBuffer);
  for (;;) {
    auto r = co_await runtime::select(runtime::fd_readable(stream_.watch()), idle_iv, ping_iv, until);
    switch (r.index()) {
      case 0: {
        auto got = stream_.try_recv(buf);
        if (!got) co_return Err{got.error()};
        // Readable does not promise a packet: try_recv drops datagrams from other senders and may
        // come back empty.
        if (!*got) break;
        auto ev = stream_.handle_packet(Packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got)));
        if (!ev) co_return Err{ev.error()};
        if (ev->kind == IcomStreamEvent::Data) co_return std::optional<Packet>(std::move(ev->packet));
        if (ev->kind == IcomStreamEvent::Disconnect) co_return Err{net_error(IcomNetErrc::RadioDisconnected)};
        break;
      }
      case 1:
        if (auto s = stream_.send_idle(); !s) co_return Err{s.error()};
        // A lost reply is only ever had again by asking for it.
        if (auto s = stream_.request_retransmit(); !s) co_return Err{s.error()};
        break;
      case 2:
        if (auto s = stream_.send_ping(); !s) co_return Err{s.error()};
        break;
      // An empty optional means the deadline passed; it is not an error.
      default: co_return std::optional<Packet>{};
    }
  }
}

IcomResult<void> IcomControlStream::send_token(control::RequestKind kind) {
  const auto& st = stream_.state();
  auto sent = stream_.send_tracked(
      control::encode_token(st.local_id(), st.remote_id(), inner_seq, token_request_id, token, kind));
  // The inner number moves on only after a successful send, so a failed request's number is used
  // again by the next one.
  if (sent) ++inner_seq;
  return sent;
}

// The session end must go out before the disconnect. Failures are ignored, as the stream is being
// given up anyway.
void IcomControlStream::end_session() {
  (void)send_token(control::RequestKind::SessionEnd);
  (void)stream_.send_disconnect();
}

// Taking self by value puts the stream and the stop source in the coroutine frame, so the
// references below stay valid across every suspension.
runtime::Task<void> IcomControlStream::run(IcomControlStream self) {
  const IcomNetConstants& c = self.constants_;
  IcomStream& stream = self.stream_;
  runtime::Interval ping_iv(c.ping), idle_iv(c.idle), rtx_iv(c.retransmit), renew_iv(c.renewal);
  (void)renew_iv.poll_tick();  // the first renewal is one period away
  const runtime::StopToken shutdown = self.shutdown.token();
  std::vector<std::uint8_t> buf(IcomStreamConstants::kRecvBuffer);

  for (bool running = true; running;) {
    auto r = co_await runtime::select(shutdown, runtime::fd_readable(stream.watch()), ping_iv, idle_iv, rtx_iv,
                                      renew_iv);
    switch (r.index()) {
      case 0: running = false; break;
      case 1: {
        auto got = stream.try_recv(buf);
        if (!got) {
          TAMRIX_WARN(kTarget, "Icom-net: control socket error: {}", got.error().message());
          running = false;
          break;
        }
        if (!*got) break;
        auto ev = stream.handle_packet(IcomStream::Packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got)));
        if (!ev) {
          TAMRIX_WARN(kTarget, "Icom-net: control handle error: {}", ev.error().message());
          running = false;
        } else if (ev->kind == IcomStreamEvent::Disconnect) {
          TAMRIX_INFO(kTarget, "Icom-net: control radio disconnected");
          running = false;
        } else if (ev->kind == IcomStreamEvent::Data && ev->packet.size() == control::kTokenLen &&
                   proto::le32(ev->packet, 48) == control::kRefused) {
          // Only a packet of exactly the token length with the refusal code at byte 48 ends the
          // session; other data packets are read and dropped here.
          TAMRIX_ERROR(kTarget, "Icom-net: token renewal rejected — session expired; tearing down for reconnect");
          running = false;
        }
        break;
      }
      // A failed send in these three cases is tolerated, whereas a failed renewal below ends the
      // loop.
      case 2: (void)stream.send_ping(); break;
      case 3: (void)stream.send_idle(); break;
      case 4: (void)stream.request_retransmit(); break;
      case 5:
        if (!self.send_token(control::RequestKind::Renewal)) running = false;
        break;
      default: running = false; break;
    }
  }
  // When the loop ended through an error or disconnect, nobody has asked for a stop yet; this
  // passes the end on to other holders of the token.
  self.shutdown.request_stop();
  self.end_session();
  TAMRIX_DEBUG(kTarget, "Icom-net: control stream closed");
}

}  // namespace tamrix::cat::icom_net
