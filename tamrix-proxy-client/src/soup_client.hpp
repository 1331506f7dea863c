#pragma once
// What the broker's HTTP calls and the hub's WebSocket share: how a libsoup session is made
// (root certificates, no WebSocket extensions, a header logger that masks credentials), the
// clear-text rule, and the shortening of texts from the broker before an operator sees them.
#include <libsoup/soup.h>

#include <string>
#include <string_view>

namespace tamrix::proxy_client::detail {

// On the GLib loop only. The caller owns the reference.
SoupSession* new_soup_session(std::string_view log_target);

// True when `url` is encrypted (https, wss) or names a loopback host: the only places a
// password or a token may be sent to.
bool credentials_may_go_to(std::string_view url);
std::string clear_text_refused(std::string_view url);

// Text from the broker for the operator: valid UTF-8, at most 200 characters.
std::string shown_text(std::string_view text);

std::string take_gerror(GError* e);

}  // namespace tamrix::proxy_client::detail
