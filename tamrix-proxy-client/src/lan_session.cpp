#include "tamrix/proxy_client/lan_session.hpp"

#include <fmt/format.h>

#include "http_exchange.hpp"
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

runtime::Task<Result<std::string, OfferError>> exchange_lan_offer(std::string proxy_url, std::string offer_sdp,
                                                                   std::chrono::milliseconds limit) {
  proxy_protocol::SdpMessage offer{"offer", std::move(offer_sdp)};
  detail::HttpRequest req;
  req.method = "POST";
  req.url = lan_offer_url(proxy_url);
  req.json_body = offer.to_json();
  req.body_rule = detail::BodyRule::OnSuccess;
  req.log_target = kLanTarget;
  auto reply = co_await detail::exchange(std::move(req), limit);
  if (!reply) co_return Err{OfferError{OfferError::Kind::Http, 0, std::move(reply).error()}};
  if (!detail::success(reply->status)) co_return Err{OfferError{OfferError::Kind::Status, reply->status, {}}};
  auto answer = proxy_protocol::SdpMessage::deserialize(
      std::span(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size()));
  if (!answer) co_return Err{OfferError{OfferError::Kind::Http, 0, detail::shown_text(answer.error().to_string())}};
  co_return std::move(answer->sdp);
}

runtime::Task<Result<Transport, TransportError>> connect_lan_transport(std::string proxy_url,
                                                                       std::vector<IceServerConfig> ice_servers,
                                                                       TransportOptions options, LanTiming timing) {
  auto built = build_peer_connection(ice_servers, options);
  if (!built) co_return Err{std::move(built).error()};
  Transport t = std::move(built).value();
  auto offer = co_await create_offer_and_gather(t);
  if (!offer) co_return Err{std::move(offer).error()};
  auto answer = co_await exchange_lan_offer(std::move(proxy_url), std::move(offer).value(), timing.offer_limit);
  if (!answer) co_return Err{TransportError{TransportError::Kind::Signaling, answer.error().message(), {}}};
  auto applied = co_await apply_answer(t, std::move(answer).value());
  if (!applied) co_return Err{std::move(applied).error()};
  co_return co_await wait_channels_open(std::move(t), timing.channel_limit);
}

}  // namespace tamrix::proxy_client
