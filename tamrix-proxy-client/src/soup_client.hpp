#pragma once
// What the broker's HTTP calls and the hub's WebSocket share: how a libsoup session is made
// (root certificates, no WebSocket extensions, a header logger that masks credentials), the
// clear-text rule, and the shortening of texts from the broker before an operator sees them.
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <string_view>

#include "tamrix/base/result.hpp"

namespace tamrix::proxy_client::detail {

// The certificates a connection trusts; null: the system's store.
using TlsRoots = std::shared_ptr<GTlsDatabase>;
// Those of a PEM file; an empty path gives the system's store. The error names the file and
// gives the TLS library's text.
Result<TlsRoots, std::string> load_tls_roots(const std::string& pem_path);

// On the GLib loop only. The caller owns the reference.
SoupSession* new_soup_session(std::string_view log_target, const TlsRoots& roots);

// True when `url` is encrypted (https, wss) or names a loopback host: the only places a
// password or a token may be sent to.
bool credentials_may_go_to(std::string_view url);
std::string clear_text_refused(std::string_view url);

// Text from the broker for the operator: valid UTF-8, at most 200 characters.
std::string shown_text(std::string_view text);

std::string take_gerror(GError* e);

}  // namespace tamrix::proxy_client::detail
