#pragma once
// One HTTP exchange on libsoup, bounded in time and body size: the one HTTP client of the
// remote side (broker account calls, the proxy's device list, the LAN offer).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamrix/base/result.hpp"
#include "tamrix/proxy_client/broker.hpp"
#include "tamrix/proxy_client/broker_error.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::proxy_client::detail {

enum class BodyRule : std::uint8_t { Always, OnFailure, OnSuccess, Never };

inline bool success(unsigned status) { return status >= 200 && status <= 299; }

struct HttpReply {
  unsigned status = 0;
  std::string body;
};
// Any reply, whatever its status, is a value; the error is a Network or Refused one.
using HttpResult = Result<HttpReply, BrokerError>;

// Built as a named local before the co_await: g++ 12 destroys a braced temporary argument of a
// coroutine twice.
struct HttpRequest {
  const char* method = "GET";
  std::string url;
  std::optional<std::string> bearer;  // none: no Authorization header
  std::string json_body;  // empty: none
  BodyRule body_rule = BodyRule::Always;
  std::string_view log_target = kBrokerTarget;
  std::string root_certificates;  // a PEM file; empty: the system's store
};

// http or https only; no redirects followed; bodies up to BrokerConstants::kMaxBody. Root
// certificates that cannot be read refuse the exchange.
runtime::Task<HttpResult> exchange(HttpRequest req, std::chrono::milliseconds limit);

}  // namespace tamrix::proxy_client::detail
