/*
 * Reaches a proxy through a hub: one WebSocket carries JSON messages that ask for a session, take
 * the SDP offer there and bring the answer back, after which the peer connection carries on
 * without the hub. A connection has two halves, one on the GLib loop that owns the libsoup objects
 * and one held by the coroutine that reads events from a channel. Calls go to the loop as queued
 * closures, and their results return over one-shot channels. Opening and reading are bounded by
 * deadlines, while sending and closing wait just for their closure to run.
 */
#include "tamrix/proxy_client/hub.hpp"

#include <fmt/format.h>

#include <atomic>

#include "glib_call.hpp"
#include "soup_client.hpp"
#include "tamrix/base/json.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::proxy_client {

namespace {

using detail::on_glib_loop;
using detail::take_gerror;
namespace sm = proxy_protocol::server_msg;

// Unread hub messages are bounded too: a hub that floods while the offer is being made ends
// the exchange instead of growing memory.
constexpr std::size_t kMaxUnreadBytes = 8u << 20;

// What the loop tells the reader. The text is the JSON of a Text event or the reason of an Error,
// and stays empty for the two other kinds.
struct HubEvent {
  enum class Kind : std::uint8_t { Text, PeerClosed, Ended, Error };
  Kind kind = Kind::Text;
  std::string text;
};

// The loop's side of one connection; touched only on the GLib loop.
struct HubGlib {
  SoupSession* session = nullptr;
  SoupWebsocketConnection* conn = nullptr;
  GCancellable* cancel = g_cancellable_new();
  runtime::Sender<HubEvent> tx;  // dropped once the connection has ended
  // Bytes of text queued but not yet read. It is atomic because on_message adds on the loop while
  // hub_read_message subtracts on the reader's side, and shared because the reader's half can go
  // away before this object does.
  std::shared_ptr<std::atomic<std::size_t>> unread;
  runtime::OneShotSender<Result<void, BrokerError>> opened;
  // Together with released this decides when the object may be deleted. A pending connect holds a
  // raw pointer to it, so a release that comes during the connect has to wait for on_connected.
  bool connecting = false;
  bool released = false;
  // Set by hub_close, so that the closed signal that follows is not reported as the hub's own
  // close.
  bool we_closed = false;

  ~HubGlib() {
    if (conn) {
      // The handlers carry this object as a raw pointer, so they go first: the unref need not
      // destroy a connection that something else still references.
      g_signal_handlers_disconnect_by_data(conn, this);
      g_object_unref(conn);
    }
    if (session) g_object_unref(session);
    g_object_unref(cancel);
  }
  void emit(HubEvent e) {
    if (tx.valid()) (void)tx.try_send(std::move(e));
  }
  // Delivers a last event and drops the sender. As the callbacks test tx first, whichever of
  // overflow, error or close comes first is the one the reader learns of. Messages queued before
  // it are still read, in order.
  void end(HubEvent e) {
    emit(std::move(e));
    tx = {};
  }
};

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* g = static_cast<HubGlib*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT || !g->tx.valid()) return;  // binary messages are skipped
  gsize n = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(message, &n));
  // fetch_add returns the total before this message, hence the second n: with 7 MiB waiting, 2 MiB
  // more makes 9 and ends the exchange, and this message is not queued.
  if (g->unread->fetch_add(n) + n > kMaxUnreadBytes)
    return g->end({HubEvent::Kind::Error, "the hub sent more than 8 MiB of messages that were not read"});
  g->emit({HubEvent::Kind::Text, std::string(p, n)});
}

void on_error(SoupWebsocketConnection*, GError* err, gpointer data) {
  auto* g = static_cast<HubGlib*>(data);
  if (!g->tx.valid()) return;
  // A lost stream shows up as a different error depending on the layer that notices it. These
  // three become Ended, so the reader gets one plain wording in place of a library message.
  const bool ended = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
                     g_error_matches(err, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
                     g_error_matches(err, G_TLS_ERROR, G_TLS_ERROR_EOF);
  if (ended) return g->end({HubEvent::Kind::Ended, {}});
  g->end({HubEvent::Kind::Error, err && err->message ? err->message : "WebSocket error"});
}

void on_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto* g = static_cast<HubGlib*>(data);
  if (!g->tx.valid()) return;
  // A close code means the hub's close message arrived; none means the stream just ended.
  const bool peer_close = !g->we_closed && soup_websocket_connection_get_close_code(conn) != 0;
  g->end({peer_close ? HubEvent::Kind::PeerClosed : HubEvent::Kind::Ended, {}});
}

// Called both by the release and at the end of a connect. Whichever comes second deletes g, so a
// caller must not touch g afterwards.
void destroy_if_done(HubGlib* g) {
  if (g->released && !g->connecting) delete g;
}

// Ends the connect in one of three ways: a failure is reported to hub_open, a connection that
// arrives after the release is dropped along with g, and otherwise the size limit and handlers are
// set before success is reported. This is all one turn of the loop, so no message can be
// dispatched before its handler is attached.
void on_connected(GObject* src, GAsyncResult* res, gpointer data) {
  auto* g = static_cast<HubGlib*>(data);
  g->connecting = false;
  GError* err = nullptr;
  g->conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
  if (!g->conn) {
    // If hub_open has already given up, nobody takes the error and it has to be freed here.
    if (g->opened.is_closed() == false) (void)std::move(g->opened).send(Err{BrokerError::network(take_gerror(err))});
    else if (err) g_error_free(err);
    return destroy_if_done(g);
  }
  if (g->released) return destroy_if_done(g);
  soup_websocket_connection_set_max_incoming_payload_size(g->conn, BrokerConstants::kMaxHubMessage);
  g_signal_connect(g->conn, "message", G_CALLBACK(on_message), g);
  g_signal_connect(g->conn, "error", G_CALLBACK(on_error), g);
  g_signal_connect(g->conn, "closed", G_CALLBACK(on_closed), g);
  (void)std::move(g->opened).send(Result<void, BrokerError>{});
}

}  // namespace

// The coroutine's half of a connection. Once hub_open has queued the connect, the object behind
// glib is used just inside closures on the loop; this side does no more than pass the pointer
// along.
struct HubConnectionImpl {
  HubGlib* glib = nullptr;
  runtime::Receiver<HubEvent> rx;
  std::shared_ptr<std::atomic<std::size_t>> unread = std::make_shared<std::atomic<std::size_t>>(0);
  // Set when an ending has been read, so that later reads fail at once instead of waiting on the
  // channel.
  bool ended = false;

  ~HubConnectionImpl() {
    if (!glib) return;
    // Queued because the libsoup objects must be released on the loop. Closures of equal priority
    // run in the order they were added, so a send or close queued earlier still finds g alive.
    // Cancelling brings a pending connect to its end, and on_connected then deletes g.
    on_glib_loop([g = glib] {
      g_cancellable_cancel(g->cancel);
      g->released = true;
      g->tx = {};
      destroy_if_done(g);
    });
  }
};

// ---- messages ----

std::string to_json(const ClientToServer& m) {
  // The key "t" names the kind of message. Each alternative writes its own name there and then its
  // fields, so a new alternative needs a lambda here before the visit compiles.
  json::Writer w(json::Writer::Style::Compact);
  w.begin_object();
  w.key("t");
  std::visit(Overload{
                 [&](const client_msg::RequestSession& r) {
                   w.string("request_session");
                   w.key("protocol_version");
                   w.unsigned_integer(kHubProtocolVersion);
                   w.key("proxy_id");
                   w.string(r.proxy_id);
                   // Without a token the key is left out altogether. With one, expose writes it in
                   // the clear, so the returned text must be treated as a secret too.
                   if (r.auth_token) {
                     w.key("auth_token");
                     w.string(r.auth_token->expose());
                   }
                 },
                 [&](const client_msg::Offer& o) {
                   w.string("offer");
                   w.key("session_id");
                   w.string(o.session_id);
                   w.key("sdp");
                   w.string(o.sdp);
                 },
                 [&](const client_msg::Pong& p) {
                   w.string("pong");
                   w.key("nonce");
                   w.unsigned_integer(p.nonce);
                 },
             },
             m);
  w.end_object();
  return w.take();
}

// Strips every trailing slash, so that a base ending in several still gets exactly one before the
// path.
std::string hub_ws_url(std::string_view hub_url) {
  while (hub_url.ends_with('/')) hub_url.remove_suffix(1);
  return std::string(hub_url) + "/ws/client";
}

// ---- the connection ----

runtime::Task<Result<HubConnection, BrokerError>> hub_open(std::string url, BrokerConstants constants) {
  const std::chrono::milliseconds limit = constants.hub_open_limit;
  GError* err = nullptr;
  // The parsed URI and its http copy are plain GLib references, so each early return below has to
  // unref the one it still holds.
  GUri* parsed = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &err);
  if (!parsed) co_return Err{BrokerError::refused(take_gerror(err))};
  const std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
  const bool tls = g_ascii_strcasecmp(scheme.c_str(), "wss") == 0;
  if (!tls && g_ascii_strcasecmp(scheme.c_str(), "ws") != 0) {
    g_uri_unref(parsed);
    co_return Err{BrokerError::refused(
        fmt::format("unsupported URI scheme \"{}\": the hub is reached by ws:// or wss://", scheme))};
  }
  // The upgrade request itself is HTTP(S) to the same place.
  GUri* http = soup_uri_copy(parsed, SOUP_URI_SCHEME, tls ? "https" : "http", SOUP_URI_NONE);
  g_uri_unref(parsed);
  auto roots = detail::load_tls_roots(constants.root_certificates);
  if (!roots) {
    g_uri_unref(http);
    co_return Err{BrokerError::refused(std::move(roots).error())};
  }
  if (!ensure_glib_loop()) {
    g_uri_unref(http);
    co_return Err{BrokerError::network("no GLib main loop (GStreamer is not available)")};
  }

  auto impl = std::make_shared<HubConnectionImpl>();
  auto [tx, rx] = runtime::Channel<HubEvent>::unbounded();
  auto [otx, orx] = runtime::oneshot<Result<void, BrokerError>>();
  impl->rx = std::move(rx);
  auto* g = new HubGlib;
  g->tx = std::move(tx);
  g->unread = impl->unread;
  g->opened = std::move(otx);
  g->connecting = true;
  impl->glib = g;
  // From here the closure owns the http reference and g belongs to the loop. A failure further
  // down simply drops impl, whose destructor queues the cancel and release behind this closure.
  on_glib_loop([g, http, roots = std::move(roots).value()] {
    g->session = detail::new_soup_session(kHubTarget, roots);
    SoupMessage* msg = soup_message_new_from_uri(SOUP_METHOD_GET, http);
    g_uri_unref(http);
    soup_session_websocket_connect_async(g->session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, g->cancel,
                                         on_connected, g);
    g_object_unref(msg);
  });

  runtime::Deadline deadline = runtime::Deadline::after(limit);
  // The biased select looks at the connect result first, so a result that is ready at the same
  // moment as the deadline still counts.
  auto r = co_await runtime::select(runtime::biased, runtime::or_closed(orx.receiver()), deadline);
  if (r.index() != 0 || !r.template get<0>().has_value())
    co_return Err{BrokerError::network(fmt::format("the hub's WebSocket did not open within {}", duration_text(limit)))};
  auto opened = std::move(*r.template get<0>());
  if (!opened) co_return Err{std::move(opened).error()};
  co_return HubConnection(std::move(impl));
}

// Returns one hub message or an error. A timeout or a malformed message leaves the connection
// usable, so the caller may read again; a closed channel or an event other than Text sets ended
// for good.
runtime::Task<Result<proxy_protocol::ServerToClient, BrokerError>> hub_read_message(HubConnection& c,
                                                                                   runtime::Instant deadline) {
  static constexpr std::string_view kEnded = "hub connection ended unexpectedly";
  HubConnectionImpl& h = *c.impl();
  if (h.ended) co_return Err{BrokerError::network(std::string(kEnded))};
  runtime::Deadline limit(deadline);
  auto r = co_await runtime::select(runtime::biased, runtime::or_closed(h.rx), limit);
  if (r.index() != 0) co_return Err{BrokerError::network("timed out waiting for hub response")};
  auto& got = r.template get<0>();
  if (!got) {
    h.ended = true;
    co_return Err{BrokerError::network(std::string(kEnded))};
  }
  HubEvent e = std::move(*got);
  switch (e.kind) {
    case HubEvent::Kind::Text: {
      // Gives back exactly the bytes that on_message counted, and does so before parsing, so that
      // a malformed message leaves the unread total as well.
      h.unread->fetch_sub(e.text.size());
      auto m = proxy_protocol::ServerToClient::deserialize(e.text);
      if (!m) co_return Err{BrokerError::malformed(m.error().to_string())};
      co_return std::move(m).value();
    }
    case HubEvent::Kind::PeerClosed:
      h.ended = true;
      co_return Err{BrokerError::network("hub closed the connection")};
    case HubEvent::Kind::Ended:
      h.ended = true;
      co_return Err{BrokerError::network(std::string(kEnded))};
    case HubEvent::Kind::Error:
      h.ended = true;
      co_return Err{BrokerError::network(std::move(e.text))};
  }
  co_return Err{BrokerError::network(std::string(kEnded))};
}

// Success means that libsoup took the text while the socket was open, not that the hub received
// it. The JSON is built on the caller's side, so the loop gets finished text and a pointer that it
// alone uses.
runtime::Task<Result<void, BrokerError>> hub_send_message(HubConnection& c, ClientToServer m) {
  auto [tx, rx] = runtime::oneshot<Result<void, BrokerError>>();
  on_glib_loop([g = c.impl()->glib, text = to_json(m), tx = std::move(tx)]() mutable {
    if (!g->conn || soup_websocket_connection_get_state(g->conn) != SOUP_WEBSOCKET_STATE_OPEN) {
      (void)std::move(tx).send(Err{BrokerError::network("the hub's WebSocket is not open")});
      return;
    }
    soup_websocket_connection_send_text(g->conn, text.c_str());
    (void)std::move(tx).send(Result<void, BrokerError>{});
  });
  auto r = co_await rx.recv();
  // A closure that is destroyed without having run drops its sender, which ends this wait with no
  // value.
  if (!r) co_return Err{BrokerError::network("the GLib main loop is gone")};
  co_return std::move(*r);
}

// Waits until the close has been requested on the loop, not until the hub has confirmed it. On a
// socket that is no longer open it just sets the flag.
runtime::Task<void> hub_close(HubConnection& c) {
  auto [tx, rx] = runtime::oneshot<bool>();
  on_glib_loop([g = c.impl()->glib, tx = std::move(tx)]() mutable {
    g->we_closed = true;
    if (g->conn && soup_websocket_connection_get_state(g->conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(g->conn, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
    (void)std::move(tx).send(true);
  });
  (void)co_await rx.recv();
}

// ---- the exchange ----

namespace {

// Gives every hub failure the kind Hub, whatever kind the BrokerError had. The text may hold the
// hub's own words, which is why it passes through shown_text.
TransportError hub_error(const BrokerError& e) { return {TransportError::Kind::Hub, detail::shown_text(e.text), {}}; }

// A null progress and an empty callable both mean that nobody wants the stages, so neither is an
// error.
void report(const ProgressCallback& progress, ConnectStage s) {
  if (progress && *progress) (*progress)(s);
}

// What one wait is for; the other kinds that can come are answered or dropped.
enum class Awaited : std::uint8_t { SessionReady, Answer };

// Reads until the wanted message comes; a failed read or an Error message from the hub ends the
// wait early. The deadline is a fixed instant, so pings and dropped messages do not extend it. The
// session_id matters just for an Answer.
runtime::Task<Result<proxy_protocol::ServerToClient, TransportError>> wait_for(HubConnection& c, Awaited want,
                                                                               runtime::Instant deadline,
                                                                               std::string session_id) {
  for (;;) {
    auto m = co_await hub_read_message(c, deadline);
    if (!m) co_return Err{hub_error(std::move(m).error())};
    proxy_protocol::ServerToClient msg = std::move(m).value();
    if (const auto* p = std::get_if<sm::Ping>(&msg)) {
      ClientToServer pong = client_msg::Pong{p->nonce};
      auto sent = co_await hub_send_message(c, std::move(pong));
      if (!sent) co_return Err{hub_error(std::move(sent).error())};
      continue;
    }
    if (const auto* e = std::get_if<sm::Error>(&msg)) co_return Err{hub_error(BrokerError::refused(e->message))};
    if (want == Awaited::SessionReady && std::holds_alternative<sm::SessionReady>(msg)) co_return std::move(msg);
    if (want == Awaited::Answer) {
      if (const auto* a = std::get_if<sm::Answer>(&msg)) {
        // An answer for another session would put the wrong SDP on this peer connection, so it is
        // skipped and the wait goes on.
        if (a->session_id == session_id) co_return std::move(msg);
        TAMRIX_DEBUG(kHubTarget, "answer for session {} dropped: this session is {}", detail::shown_text(a->session_id),
                     detail::shown_text(session_id));
        continue;
      }
    }
    TAMRIX_DEBUG(kHubTarget, "hub message \"{}\" dropped while waiting",
                 std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::kTag); },
                            static_cast<const proxy_protocol::ServerToClient::variant&>(msg)));
  }
}

}  // namespace

// The order is fixed by what each step needs: SessionReady brings the ICE servers for building the
// peer connection and the session id that the offer must carry. An early return drops hub, and
// with it the WebSocket.
runtime::Task<Result<Transport, TransportError>> connect_hub_session(std::chrono::milliseconds data_channel_timeout,
                                                                     std::string hub_url, std::string proxy_id,
                                                                     std::optional<Secret> auth_token,
                                                                     ProgressCallback progress, HubOptions options) {
  report(progress, ConnectStage::ContactingHub);
  const std::string url = hub_ws_url(hub_url);
  // Checked before the hub is contacted, so a token is not sent to a URL that the check turns
  // down.
  if (auth_token && !detail::credentials_may_go_to(url))
    co_return Err{hub_error(BrokerError::refused(detail::clear_text_refused(url)))};
  auto opened = co_await hub_open(url, options.constants);
  if (!opened) co_return Err{hub_error(std::move(opened).error())};
  HubConnection hub = std::move(opened).value();

  report(progress, ConnectStage::RequestingSession);
  // Named locals as coroutine arguments throughout: g++ 12 destroys braced temporaries twice.
  ClientToServer request = client_msg::RequestSession{proxy_id, std::move(auth_token)};
  auto sent = co_await hub_send_message(hub, std::move(request));
  if (!sent) co_return Err{hub_error(std::move(sent).error())};
  const auto deadline_a = runtime::Clock::now() + options.constants.hub_wait;
  std::string no_session;
  auto ready_msg = co_await wait_for(hub, Awaited::SessionReady, deadline_a, std::move(no_session));
  if (!ready_msg) co_return Err{std::move(ready_msg).error()};
  auto ready = std::get<sm::SessionReady>(std::move(ready_msg).value());

  report(progress, ConnectStage::GatheringCandidates);
  auto built = build_peer_connection(ice_servers_from_broker(ready.ice_servers, options.default_stun_host),
                                     options.transport);
  if (!built) co_return Err{std::move(built).error()};
  Transport transport = std::move(built).value();
  auto offer = co_await create_offer_and_gather(transport);
  if (!offer) co_return Err{std::move(offer).error()};

  report(progress, ConnectStage::Negotiating);
  ClientToServer offer_msg = client_msg::Offer{ready.session_id, std::move(offer).value()};
  sent = co_await hub_send_message(hub, std::move(offer_msg));
  if (!sent) co_return Err{hub_error(std::move(sent).error())};
  // A fresh hub_wait that starts after the offer was sent, so time spent on gathering candidates
  // does not shorten the wait for the answer.
  const auto deadline_b = runtime::Clock::now() + options.constants.hub_wait;
  std::string session_id = ready.session_id;
  auto answer_msg = co_await wait_for(hub, Awaited::Answer, deadline_b, std::move(session_id));
  if (!answer_msg) co_return Err{std::move(answer_msg).error()};
  const auto answer = std::get<sm::Answer>(std::move(answer_msg).value());

  auto apply = apply_answer(transport, answer.sdp);
  auto applied = co_await std::move(apply);
  if (!applied) co_return Err{std::move(applied).error()};
  // The remaining work runs over the peer connection, so the hub is let go before the wait for the
  // channels.
  co_await hub_close(hub);

  report(progress, ConnectStage::EstablishingMediaLink);
  auto open = co_await wait_channels_open(std::move(transport), data_channel_timeout);
  if (!open) co_return Err{std::move(open).error()};
  co_return std::move(open).value();
}

}  // namespace tamrix::proxy_client
