/*
 * Reads what the proxy sends until the channel closes or pongs stay away too long, and sorts it
 * into the session's sinks. Text is tried as a pong, which updates the round-trip time and rearms
 * the silence limit; binary frames are decoded into audio, spectrum or events. Media is dropped
 * when its queue is full, while events wait for room and so hold up the reading. LinkLost is the
 * last event sent.
 */
#include "tamrix/proxy_client/session_task.hpp"

#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/base/variant.hpp"
#include "tamrix/proxy_protocol/control.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::proxy_client {

namespace fe = proxy_protocol::frame_event;

// Only a link event is passed on; the other alternatives give an empty result.
std::optional<ProxyEvent> to_proxy_event(proxy_protocol::FrameEvent&& ev) {
  return std::visit(
      [](auto&& e) -> std::optional<ProxyEvent> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (is_alternative_v<E, proxy_protocol::LinkEvent>) {
          return ProxyEvent(std::move(e));
        } else {
          return std::nullopt;
        }
      },
      std::move(ev));
}

namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// True for a well-formed pong.
bool handle_text(const std::string& text, SessionSinks& s) {
  auto rtt = proxy_protocol::handle_proxy_text(text, ms_since(s.session_start));
  if (rtt && s.rtt_ms) s.rtt_ms->store(*rtt, std::memory_order_relaxed);
  if (rtt && s.pongs) {
    const std::uint64_t n = proxy_protocol::parse_pong(text).value_or(0);
    std::uint64_t seen = s.pongs->highest.load(std::memory_order_relaxed);
    // Raises the stored number but never lowers it: with 5000 stored, a pong of 4000 changes
    // nothing and 5001 replaces it. This comes before the bell, so a woken waiter finds the new
    // number.
    while (n > seen && !s.pongs->highest.compare_exchange_weak(seen, n, std::memory_order_release)) {
    }
    (void)s.pongs->bell.try_send(1);
  }
  return rtt.has_value();
}

runtime::Task<void> handle_binary(proxy_protocol::Bytes frame, proxy_protocol::MediaDecoders& dec, SessionSinks& s) {
  proxy_protocol::FrameEvent ev = proxy_protocol::decode_media_frame(frame, dec);
  if (auto* a = std::get_if<fe::Audio>(&ev)) {
    (void)s.audio.try_send(std::move(a->samples));
  } else if (auto* a2 = std::get_if<fe::AudioSecondary>(&ev)) {
    (void)s.audio_second.try_send(std::move(a2->samples));
  } else if (auto* sp = std::get_if<fe::Spectrum>(&ev)) {
    (void)s.spectrum.try_send(std::move(sp->frame));
  } else if (std::holds_alternative<fe::UnknownKind>(ev) || std::holds_alternative<fe::DecodeError>(ev)) {
    proxy_protocol::log_undecodable(ev);
  } else if (auto pe = to_proxy_event(std::move(ev))) {
    (void)co_await s.events.send(std::move(*pe));
  }
}

}  // namespace

runtime::Task<void> session_task(runtime::Receiver<IncomingMessage> incoming, SessionSinks sinks) {
  proxy_protocol::MediaDecoders decoders;
  // A limit of zero or less turns the watch off, and the loop then ends only when the channel
  // closes.
  const bool watch = sinks.pong_silence_limit.count() > 0;
  runtime::Deadline silence(runtime::Instant::max());
  if (watch) silence = runtime::Deadline::after(sinks.pong_silence_limit);
  for (;;) {
    std::optional<IncomingMessage> msg;
    if (watch) {
      // Messages are looked at before the deadline, so a pong already queued when the time runs
      // out still counts.
      auto r = co_await runtime::select(runtime::biased, runtime::or_closed(incoming), silence);
      if (r.index() == 1) {
        TAMRIX_INFO(kSessionTarget, "no pong from the proxy for {}; link lost", duration_text(sinks.pong_silence_limit));
        break;
      }
      msg = std::move(r).get<0>();
    } else {
      msg = co_await incoming.recv();
    }
    if (!msg) break;
    if (auto* t = std::get_if<IncomingText>(&*msg)) {
      // Only a well-formed pong rearms the limit; audio or spectrum frames alone do not keep the
      // link alive.
      if (handle_text(t->text, sinks) && watch) silence.reset(runtime::Deadline::after(sinks.pong_silence_limit).when());
    } else {
      co_await handle_binary(std::get<IncomingBinary>(*msg).data.bytes(), decoders, sinks);
    }
  }
  (void)co_await sinks.events.send(proxy_event::LinkLost{});
}

}  // namespace tamrix::proxy_client
