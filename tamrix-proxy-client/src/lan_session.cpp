/*
 * Connects to a proxy on the local network without a hub: it builds a peer connection, posts the
 * complete offer to the proxy over HTTP and applies the SDP that comes back. Before that it picks
 * the local address that leads to the proxy, so that gathering can be limited to it. The HTTP
 * exchange and the opening of the channels have separate time limits.
 */
#include "tamrix/proxy_client/lan_session.hpp"

#include <fmt/format.h>

#include "http_exchange.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "soup_client.hpp"
#include "tamrix/proxy_protocol/broker.hpp"

namespace tamrix::proxy_client {

inline constexpr std::string_view kLanTarget = "tamrix_proxy_client::lan";

std::string OfferError::message() const {
  if (kind == Kind::Status) return fmt::format("proxy returned HTTP {}", status);
  return fmt::format("HTTP error: {}", detail);
}

std::string lan_offer_url(std::string_view proxy_url) {
  while (proxy_url.ends_with('/')) proxy_url.remove_suffix(1);
  return std::string(proxy_url) + "/api/offer";
}

// Cuts the host out of a URL step by step: after the scheme, "me@box:8443/a" becomes
// "me@box:8443", then "box:8443", then "box". A bracketed IPv6 host is handled before the port is
// cut, since it contains colons itself. A missing scheme or closing bracket gives an empty string.
std::string proxy_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    return close == std::string_view::npos ? std::string() : std::string(url.substr(1, close - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

// Addresses set by the caller win, and an empty host or a missing route leaves the list empty. The
// look-up can block.
TransportOptions lan_transport_options(std::string_view proxy_url, TransportOptions options) {
  if (!options.local_addresses.empty()) return options;
  const std::string host = proxy_host(proxy_url);
  if (host.empty()) return options;
  if (auto local = local_address_towards(host)) {
    options.local_addresses.push_back(*local);
  } else {
    TAMRIX_WARN(kLanTarget, "no route to the proxy's host {}: gathering on every interface", host);
  }
  return options;
}

runtime::Task<Result<std::string, OfferError>> exchange_lan_offer(std::string proxy_url, std::string offer_sdp,
                                                                   std::chrono::milliseconds limit) {
  proxy_protocol::SdpMessage offer{"offer", std::move(offer_sdp)};
  detail::HttpRequest req;
  req.method = "POST";
  req.url = lan_offer_url(proxy_url);
  req.json_body = offer.to_json();
  // The body is wanted just for a 2xx reply, as any other status is reported by its number alone.
  req.body_rule = detail::BodyRule::OnSuccess;
  req.log_target = kLanTarget;
  auto reply = co_await detail::exchange(std::move(req), limit);
  if (!reply) co_return Err{OfferError{OfferError::Kind::Http, 0, std::move(reply).error().text}};
  if (!detail::success(reply->status)) co_return Err{OfferError{OfferError::Kind::Status, reply->status, {}}};
  auto answer = proxy_protocol::SdpMessage::deserialize(
      std::span(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size()));
  if (!answer) co_return Err{OfferError{OfferError::Kind::Http, 0, detail::shown_text(answer.error().to_string())}};
  co_return std::move(answer->sdp);
}

runtime::Task<Result<Transport, TransportError>> connect_lan_transport(std::string proxy_url,
                                                                       std::vector<IceServerConfig> ice_servers,
                                                                       TransportOptions options, LanTiming timing) {
  // Blocking name look-up of the proxy's host: on the pool, not on a worker.
  if (options.local_addresses.empty()) {
    if (auto rt = runtime::RuntimeHandle::current()) {
      // Named, not a temporary of the co_await: g++ 12 destroys such captures twice.
      runtime::TaskHandle<TransportOptions> job =
          rt->spawn_blocking([url = proxy_url, o = options] { return lan_transport_options(url, o); });
      auto found = co_await std::move(job).join_async();
      // If the job fails, the options stay as they were and the connect goes on without a chosen
      // local address.
      if (found.ok()) options = std::move(found).value();
    } else {
      // With no runtime there is no pool to hand the look-up to, so it runs right here and may
      // block the caller.
      options = lan_transport_options(proxy_url, std::move(options));
    }
  }
  auto built = build_peer_connection(ice_servers, options);
  if (!built) co_return Err{std::move(built).error()};
  Transport t = std::move(built).value();
  auto offer = co_await create_offer_and_gather(t);
  if (!offer) co_return Err{std::move(offer).error()};
  // The offer is posted once, after gathering, so its SDP has to hold the candidates already.
  auto answer = co_await exchange_lan_offer(std::move(proxy_url), std::move(offer).value(), timing.offer_limit);
  if (!answer) co_return Err{TransportError{TransportError::Kind::Signaling, answer.error().message(), {}}};
  auto applied = co_await apply_answer(t, std::move(answer).value());
  if (!applied) co_return Err{std::move(applied).error()};
  co_return co_await wait_channels_open(std::move(t), timing.channel_limit);
}

}  // namespace tamrix::proxy_client
