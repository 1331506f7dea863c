#include "soup_client.hpp"

#include <fmt/format.h>

#include "tamrix/base/log.hpp"

namespace tamrix::proxy_client {

namespace {

struct LoggerTarget {
  std::string target;
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// libsoup prints header values as they are (a Basic credential even decoded): every header
// that can carry a credential is masked before the line reaches the log.
void print_soup_line(SoupLogger*, SoupLoggerLogLevel, char direction, const char* data, gpointer user) {
  const auto& target = static_cast<LoggerTarget*>(user)->target;
  std::string_view line = data ? data : "";
  for (std::string_view name : {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"}) {
    if (starts_with_nocase(line, name)) {
      TAMRIX_TRACE(target, "soup {} {} ***", direction, line.substr(0, name.size()));
      return;
    }
  }
  TAMRIX_TRACE(target, "soup {} {}", direction, line);
}

}  // namespace

namespace detail {

Result<TlsRoots, std::string> load_tls_roots(const std::string& pem_path) {
  if (pem_path.empty()) return TlsRoots{};
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(pem_path.c_str(), &err);
  if (!db) return Err{fmt::format("can't read the root certificates {}: {}", pem_path, take_gerror(err))};
  return TlsRoots(db, [](GTlsDatabase* d) { g_object_unref(d); });
}

std::string take_gerror(GError* e) {
  std::string s = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

SoupSession* new_soup_session(std::string_view log_target, const TlsRoots& roots) {
  SoupSession* s = soup_session_new();
  // The handshake carries nothing but the standard upgrade; compressed frames would also slip
  // past the message size limit.
  soup_session_remove_feature_by_type(s, SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
  if (roots) g_object_set(s, "tls-database", roots.get(), nullptr);
  if (log::enabled(log::Level::Trace, log_target)) {
    // Headers only: bodies carry the password and the token.
    SoupLogger* logger = soup_logger_new(SOUP_LOGGER_LOG_HEADERS);
    soup_logger_set_printer(logger, print_soup_line, new LoggerTarget{std::string(log_target)},
                            [](gpointer d) { delete static_cast<LoggerTarget*>(d); });
    soup_session_add_feature(s, SOUP_SESSION_FEATURE(logger));
    g_object_unref(logger);
  }
  return s;
}

bool credentials_may_go_to(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return true;  // not sent at all: the client refuses the address itself
  bool ok = false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "wss") == 0)) {
    ok = true;
  } else if (scheme && g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "ws") != 0) {
    ok = true;  // a scheme the client does not speak: refused there
  } else if (host) {
    if (g_ascii_strcasecmp(host, "localhost") == 0) {
      ok = true;
    } else if (GInetAddress* a = g_inet_address_new_from_string(host)) {
      ok = g_inet_address_get_is_loopback(a);
      g_object_unref(a);
    }
  }
  g_uri_unref(uri);
  return ok;
}

std::string clear_text_refused(std::string_view url) {
  return fmt::format("refusing to send credentials unencrypted to {}: use a wss:// or https:// broker address", url);
}

std::string shown_text(std::string_view text) {
  constexpr glong kMaxChars = 200;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out;
  if (g_utf8_strlen(valid, -1) <= kMaxChars) {
    out = valid;
  } else {
    const gchar* end = g_utf8_offset_to_pointer(valid, kMaxChars - 1);
    out.assign(valid, static_cast<std::size_t>(end - valid));
    out += "\u2026";
  }
  g_free(valid);
  return out;
}

}  // namespace detail
}  // namespace tamrix::proxy_client
