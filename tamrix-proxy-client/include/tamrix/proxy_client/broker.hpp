#pragma once
// The broker's account calls over HTTPS: log in, log out, list the proxies of the account and
// claim a proxy with its pairing code. One exchange per call on a client of its own, bounded in
// time and size; nothing is kept between calls. libsoup stays out of this header.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/base/secret.hpp"
#include "tamrix/proxy_client/broker_error.hpp"
#include "tamrix/proxy_protocol/broker.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::proxy_client {

inline constexpr std::string_view kBrokerTarget = "tamrix_proxy_client::broker";

// Limits of the broker and hub exchanges, and the certificates they trust; tests shorten the
// times and trust the CA they made.
struct BrokerConstants {
  static constexpr std::size_t kMaxBody = 4u << 20;        // one broker reply body
  static constexpr std::size_t kMaxHubMessage = 1u << 20;  // one hub message

  std::chrono::milliseconds http_limit{15000};  // a whole HTTP exchange: resolve, connect, TLS, request, body
  std::chrono::milliseconds hub_open_limit{15000};  // opening the hub's WebSocket
  std::chrono::milliseconds hub_wait{30000};        // for "session_ready", and again for "answer"
  // A PEM file whose certificates alone are trusted; empty: the system's store. One that cannot
  // be read refuses the exchange.
  std::string root_certificates;
};

// "wss://h/" -> "https://h", "ws://h" -> "http://h"; white space and every trailing "/" removed,
// anything else unchanged.
std::string hub_http_base(std::string_view broker_url);
// Trimmed and upper-cased (full Unicode case mapping).
std::string normalize_claim_code(std::string_view code);

using LoginOutcome = Result<proxy_protocol::LoginResult, BrokerError>;
using ProxyListOutcome = Result<std::vector<proxy_protocol::ProxyListEntry>, BrokerError>;
using ClaimOutcome = Result<void, BrokerError>;
using LogoutOutcome = Result<void, BrokerError>;

runtime::Task<LoginOutcome> hub_login(std::string broker_url, std::string identifier, Secret password,
                                      BrokerConstants constants = {});
runtime::Task<LogoutOutcome> hub_logout(std::string broker_url, Secret token, BrokerConstants constants = {});
runtime::Task<ProxyListOutcome> hub_list_proxies(std::string broker_url, Secret token, BrokerConstants constants = {});
runtime::Task<ClaimOutcome> hub_claim(std::string broker_url, Secret token, std::string code,
                                      BrokerConstants constants = {});

// The window's one-shot tasks: the outcome goes on `result` (a refused send is ignored: a newer
// request replaced this one), then `repaint` is called. Log-out reports nothing.
using RepaintRequest = std::function<void()>;
runtime::Task<void> hub_login_task(std::string broker_url, std::string identifier, Secret password,
                                   runtime::Sender<LoginOutcome> result, RepaintRequest repaint,
                                   BrokerConstants constants = {});
runtime::Task<void> hub_logout_task(std::string broker_url, Secret token, BrokerConstants constants = {});
runtime::Task<void> hub_list_proxies_task(std::string broker_url, Secret token, runtime::Sender<ProxyListOutcome> result,
                                          RepaintRequest repaint, BrokerConstants constants = {});
runtime::Task<void> hub_claim_task(std::string broker_url, Secret token, std::string code,
                                   runtime::Sender<ClaimOutcome> result, RepaintRequest repaint,
                                   BrokerConstants constants = {});

}  // namespace tamrix::proxy_client
