#include "tamrix/proxy_client/broker.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "glib_call.hpp"
#include "http_exchange.hpp"
#include "soup_client.hpp"
#include "tamrix/base/json.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::proxy_client {

namespace {

using detail::on_glib_loop;
using detail::shown_text;
using detail::take_gerror;

}  // namespace

namespace detail {


// Lives on the GLib loop from the send to the last callback.
struct HttpOp {
  SoupSession* session = nullptr;
  SoupMessage* msg = nullptr;
  GCancellable* cancel = nullptr;
  GInputStream* stream = nullptr;
  unsigned status = 0;
  BodyRule rule = BodyRule::Always;
  std::string body;
  runtime::OneShotSender<HttpResult> done;

  ~HttpOp() {
    if (stream) g_object_unref(stream);
    if (msg) g_object_unref(msg);
    if (session) g_object_unref(session);
    if (cancel) g_object_unref(cancel);
  }
};

void finish(HttpOp* op, HttpResult r) {
  (void)std::move(op->done).send(std::move(r));
  delete op;
}

void on_read(GObject* src, GAsyncResult* res, gpointer data) {
  auto* op = static_cast<HttpOp*>(data);
  GError* err = nullptr;
  GBytes* b = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
  if (!b) {
    // A failure reply whose text cannot be read counts as one without text.
    if (!success(op->status) && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(err);
      return finish(op, HttpReply{op->status, {}});
    }
    return finish(op, Err{BrokerError::network(take_gerror(err))});
  }
  gsize n = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
  if (n == 0) {
    g_bytes_unref(b);
    return finish(op, HttpReply{op->status, std::move(op->body)});
  }
  if (op->body.size() + n > BrokerConstants::kMaxBody) {
    g_bytes_unref(b);
    return finish(op, Err{BrokerError::network("reply body larger than 4 MiB")});
  }
  op->body.append(p, n);
  g_bytes_unref(b);
  g_input_stream_read_bytes_async(op->stream, 64 * 1024, G_PRIORITY_DEFAULT, op->cancel, on_read, op);
}

void on_sent(GObject* src, GAsyncResult* res, gpointer data) {
  auto* op = static_cast<HttpOp*>(data);
  GError* err = nullptr;
  op->stream = soup_session_send_finish(SOUP_SESSION(src), res, &err);
  if (!op->stream) return finish(op, Err{BrokerError::network(take_gerror(err))});
  op->status = soup_message_get_status(op->msg);
  const bool read = op->rule == BodyRule::Always || (op->rule == BodyRule::OnFailure && !success(op->status)) ||
                    (op->rule == BodyRule::OnSuccess && success(op->status));
  if (!read) return finish(op, HttpReply{op->status, {}});
  g_input_stream_read_bytes_async(op->stream, 64 * 1024, G_PRIORITY_DEFAULT, op->cancel, on_read, op);
}

// Cancels the exchange on the loop however the waiting task ends (done, timed out, aborted).
struct CancelOnExit {
  GCancellable* c;
  ~CancelOnExit() {
    on_glib_loop([c = c] {
      g_cancellable_cancel(c);
      g_object_unref(c);
    });
  }
};

runtime::Task<HttpResult> exchange(HttpRequest req, std::chrono::milliseconds limit) {
  GError* err = nullptr;
  GUri* uri = g_uri_parse(req.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &err);
  if (!uri) co_return Err{BrokerError::refused(take_gerror(err))};
  const char* scheme = g_uri_get_scheme(uri);
  if (!scheme || (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0)) {
    g_uri_unref(uri);
    co_return Err{BrokerError::refused(fmt::format("unsupported URI scheme in {}", req.url))};
  }
  auto roots = load_tls_roots(req.root_certificates);
  if (!roots) {
    g_uri_unref(uri);
    co_return Err{BrokerError::refused(std::move(roots).error())};
  }
  if (!ensure_glib_loop()) {
    g_uri_unref(uri);
    co_return Err{BrokerError::network("no GLib main loop (GStreamer is not available)")};
  }

  auto [tx, rx] = runtime::oneshot<HttpResult>();
  GCancellable* cancel = g_cancellable_new();
  CancelOnExit guard{G_CANCELLABLE(g_object_ref(cancel))};
  on_glib_loop([req = std::move(req), uri, cancel, tx = std::move(tx), roots = std::move(roots).value()]() mutable {
    auto* op = new HttpOp;
    op->cancel = cancel;
    op->rule = req.body_rule;
    op->done = std::move(tx);
    op->session = detail::new_soup_session(req.log_target, roots);
    op->msg = soup_message_new_from_uri(req.method, uri);
    g_uri_unref(uri);
    // A redirect would take the credentials elsewhere, perhaps in the clear: it counts as a failure.
    soup_message_add_flags(op->msg, SOUP_MESSAGE_NO_REDIRECT);
    if (req.bearer) {
      const std::string value = "Bearer " + *req.bearer;
      soup_message_headers_replace(soup_message_get_request_headers(op->msg), "Authorization", value.c_str());
    }
    if (!req.json_body.empty()) {
      GBytes* b = g_bytes_new(req.json_body.data(), req.json_body.size());
      soup_message_set_request_body_from_bytes(op->msg, "application/json", b);
      g_bytes_unref(b);
    }
    soup_session_send_async(op->session, op->msg, G_PRIORITY_DEFAULT, op->cancel, on_sent, op);
  });

  runtime::Deadline deadline = runtime::Deadline::after(limit);
  auto r = co_await runtime::select(runtime::biased, runtime::or_closed(rx.receiver()), deadline);
  if (r.index() == 0 && r.template get<0>().has_value()) co_return std::move(*r.template get<0>());
  co_return Err{BrokerError::network(fmt::format("no complete reply within {}", duration_text(limit)))};
}

}  // namespace detail

namespace {

using detail::BodyRule;
using detail::exchange;
using detail::HttpReply;
using detail::HttpRequest;
using detail::success;

// The reader's texts quote the broker's values: shortened like every text from the broker.
BrokerError malformed(const json::Error& e) { return BrokerError::malformed(shown_text(e.to_string())); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

BrokerError status_error(const HttpReply& r) {
  return BrokerError::http_status(r.status, fmt::format("HTTP {}: {}", r.status, shown_text(r.body)));
}

BrokerError refused(std::string_view url) { return BrokerError::refused(detail::clear_text_refused(url)); }

}  // namespace

std::string hub_http_base(std::string_view broker_url) {
  std::string_view s = trim_unicode(broker_url);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.starts_with("wss://")) return "https://" + std::string(s.substr(6));
  if (s.starts_with("ws://")) return "http://" + std::string(s.substr(5));
  return std::string(s);
}

std::string normalize_claim_code(std::string_view code) {
  const std::string_view t = trim_unicode(code);
  gchar* up = g_utf8_strup(t.data(), static_cast<gssize>(t.size()));
  std::string out = up;
  g_free(up);
  return out;
}

runtime::Task<LoginOutcome> hub_login(std::string broker_url, std::string identifier, Secret password,
                                      BrokerConstants constants) {
  const std::string url = hub_http_base(broker_url) + "/api/auth/login";
  if (!detail::credentials_may_go_to(url)) co_return Err{refused(url)};
  json::Writer w(json::Writer::Style::Compact);
  w.begin_object();
  w.key("identifier");
  w.string(identifier);
  w.key("password");
  w.string(password.expose());
  w.end_object();
  HttpRequest req{"POST", url, std::nullopt, w.take(), BodyRule::Always};
  req.root_certificates = constants.root_certificates;
  auto reply = co_await exchange(std::move(req), constants.http_limit);
  if (!reply) co_return Err{std::move(reply).error()};
  if (!success(reply->status)) {
    std::string text = shown_text(reply->body);
    if (text.empty()) text = fmt::format("HTTP {}", reply->status);
    co_return Err{BrokerError::http_status(reply->status, std::move(text))};
  }
  auto login = proxy_protocol::LoginResult::deserialize(bytes_of(reply->body));
  if (!login) co_return Err{malformed(login.error())};
  co_return std::move(login).value();
}

runtime::Task<LogoutOutcome> hub_logout(std::string broker_url, Secret token, BrokerConstants constants) {
  const std::string url = hub_http_base(broker_url) + "/api/auth/logout";
  if (!detail::credentials_may_go_to(url)) co_return Err{refused(url)};
  HttpRequest req{"POST", url, token.expose(), {}, BodyRule::Never};
  req.root_certificates = constants.root_certificates;
  auto reply = co_await exchange(std::move(req), constants.http_limit);
  if (!reply) co_return Err{std::move(reply).error()};
  if (!success(reply->status)) co_return Err{BrokerError::http_status(reply->status, fmt::format("HTTP {}", reply->status))};
  co_return LogoutOutcome{};
}

runtime::Task<ProxyListOutcome> hub_list_proxies(std::string broker_url, Secret token, BrokerConstants constants) {
  const std::string url = hub_http_base(broker_url) + "/api/proxies";
  if (!detail::credentials_may_go_to(url)) co_return Err{refused(url)};
  HttpRequest req{"GET", url, token.expose(), {}, BodyRule::Always};
  req.root_certificates = constants.root_certificates;
  auto reply = co_await exchange(std::move(req), constants.http_limit);
  if (!reply) co_return Err{std::move(reply).error()};
  if (!success(reply->status)) co_return Err{status_error(*reply)};
  auto list = proxy_protocol::ProxyListEntry::deserialize(bytes_of(reply->body));
  if (!list) co_return Err{malformed(list.error())};
  co_return std::move(list).value();
}

runtime::Task<ClaimOutcome> hub_claim(std::string broker_url, Secret token, std::string code, BrokerConstants constants) {
  const std::string url = hub_http_base(broker_url) + "/api/claim";
  if (!detail::credentials_may_go_to(url)) co_return Err{refused(url)};
  json::Writer w(json::Writer::Style::Compact);
  w.begin_object();
  w.key("code");
  w.string(normalize_claim_code(code));
  w.end_object();
  HttpRequest req{"POST", url, token.expose(), w.take(), BodyRule::OnFailure};
  req.root_certificates = constants.root_certificates;
  auto reply = co_await exchange(std::move(req), constants.http_limit);
  if (!reply) co_return Err{std::move(reply).error()};
  if (!success(reply->status)) co_return Err{status_error(*reply)};
  co_return ClaimOutcome{};
}

namespace {
template <class T>
void deliver(const runtime::Sender<T>& result, T outcome, const RepaintRequest& repaint) {
  if (result.valid()) (void)result.try_send(std::move(outcome));
  if (repaint) repaint();
}
}  // namespace

runtime::Task<void> hub_login_task(std::string broker_url, std::string identifier, Secret password,
                                   runtime::Sender<LoginOutcome> result, RepaintRequest repaint, BrokerConstants constants) {
  auto r = co_await hub_login(std::move(broker_url), std::move(identifier), std::move(password), constants);
  deliver(result, std::move(r), repaint);
}

runtime::Task<void> hub_logout_task(std::string broker_url, Secret token, BrokerConstants constants) {
  (void)co_await hub_logout(std::move(broker_url), std::move(token), constants);
}

runtime::Task<void> hub_list_proxies_task(std::string broker_url, Secret token, runtime::Sender<ProxyListOutcome> result,
                                          RepaintRequest repaint, BrokerConstants constants) {
  auto r = co_await hub_list_proxies(std::move(broker_url), std::move(token), constants);
  deliver(result, std::move(r), repaint);
}

runtime::Task<void> hub_claim_task(std::string broker_url, Secret token, std::string code,
                                   runtime::Sender<ClaimOutcome> result, RepaintRequest repaint,
                                   BrokerConstants constants) {
  auto r = co_await hub_claim(std::move(broker_url), std::move(token), std::move(code), constants);
  deliver(result, std::move(r), repaint);
}

}  // namespace tamrix::proxy_client
