/*
 * Runs two device searches side by side, one over the LAN by UDP and one by asking a proxy over
 * HTTP, and returns their rows in separate lists. Both kinds of row end up as
 * protocol::GenericDevice. The LAN half is spawned as its own task while the caller's coroutine
 * awaits the proxy half, and then the LAN task is joined. Neither half's failure discards the
 * other's rows: a proxy failure comes back as text beside them, a failed LAN task is only logged.
 */
#include "tamrix/proxy_client/unified_discovery.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "http_exchange.hpp"
#include "soup_client.hpp"
#include "tamrix/base/json_record.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::proxy_client {

namespace {

using protocol::ProxyQueryError;
using ProxyOutcome = Result<std::vector<DeviceInfo>, ProxyQueryError>;

ProxyQueryError rejected(std::string text) { return {ProxyQueryError::Kind::UrlRejected, std::move(text), 0}; }
ProxyQueryError http_error(std::string text) { return {ProxyQueryError::Kind::Http, std::move(text), 0}; }

// Fills only the hooks the caller left unset, so a caller can replace one and keep the rest.
// lan_half calls the hooks without checking them, so this has to run first.
LanSearch with_defaults(LanSearch s) {
  if (!s.interfaces) s.interfaces = [] { return protocol::list_interfaces(); };
  if (!s.at_address)
    s.at_address = [](protocol::SocketAddr address, runtime::Duration listen) {
      return protocol::targeted_discovery(address, listen);
    };
  if (!s.on_interfaces)
    s.on_interfaces = [](std::optional<std::vector<protocol::InterfaceEntry>> interfaces, runtime::Duration listen) {
      return protocol::discover_radios_on(std::move(interfaces), listen);
    };
  return s;
}

// No listen time means no LAN search, and the result is empty.
runtime::Task<std::vector<protocol::GenericDevice>> lan_half(LanSearch search, std::optional<runtime::Duration> listen,
                                                             std::optional<protocol::SocketAddr> address) {
  std::vector<protocol::GenericDevice> rows;
  if (!listen) co_return rows;
  // The protocol runs log their own failures and give nothing for a failed generation.
  std::vector<protocol::DiscoveredDevice> found;
  // A given address takes precedence: its port is replaced by the discovery port, and the
  // interfaces are not listed at all.
  if (address)
    found = co_await search.at_address(address->with_port(protocol::kDiscoveryPort), *listen);
  else
    found = co_await search.on_interfaces(search.interfaces(), *listen);
  rows.reserve(found.size());
  for (const protocol::DiscoveredDevice& d : found) rows.push_back(protocol::GenericDevice::from_discovered(d));
  co_return rows;
}

// An empty failure means the proxy answered or none was asked; empty rows alone don't tell a
// failed query from a proxy without devices.
struct ProxyHalf {
  std::vector<protocol::GenericDevice> rows;
  std::optional<std::string> failure;
};

runtime::Task<ProxyHalf> proxy_half(std::optional<std::string> proxy_url, std::optional<std::string> ip,
                                    std::chrono::milliseconds limit) {
  ProxyHalf half;
  if (!proxy_url) co_return half;
  // The URL is passed as a copy because the failure text and each row still need it; ip is not
  // used again and can be moved.
  auto listed = co_await fetch_proxy_devices(*proxy_url, std::move(ip), limit);
  if (!listed) {
    std::string text = fmt::format("proxy discovery against {} failed: {}", *proxy_url, listed.error().message());
    TAMRIX_WARN(kDiscoveryTarget, "{}", text);
    half.failure = std::move(text);
    co_return half;
  }
  half.rows.reserve(listed->size());
  for (DeviceInfo& d : *listed) half.rows.push_back(proxy_device(std::move(d), *proxy_url));
  co_return half;
}

}  // namespace

const json::RecordSpec& DeviceInfo::json_record() {
  using json::field;
  static const json::FieldSpec fields[] = {
      field<&DeviceInfo::hw_type>("hw_type"),
      field<&DeviceInfo::protocol>("protocol"),
      field<&DeviceInfo::addr>("addr"),
      field<&DeviceInfo::firmware_version>("firmware_version"),
      field<&DeviceInfo::mac>("mac"),
  };
  static const json::RecordSpec spec{"DeviceInfo", "struct DeviceInfo", fields};
  return spec;
}

// All or nothing: a body that fails to parse, or to read as a list of records, gives the error and
// no partial list.
Result<std::vector<DeviceInfo>, json::Error> DeviceInfo::deserialize_list(std::span<const std::uint8_t> body) {
  auto node = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!node) return Err{std::move(node).error()};
  std::vector<DeviceInfo> v;
  auto r = json::Codec<std::vector<DeviceInfo>>::read(*node, v);
  if (!r) return Err{std::move(r).error()};
  return v;
}

Result<std::string, ProxyQueryError> proxy_devices_url(std::string_view proxy_url, const std::optional<std::string>& ip) {
  std::string_view base = proxy_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return Err{rejected("empty URL")};
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return Err{rejected(fmt::format("must start with http:// or https://: {}", base))};
  std::string url = std::string(base) + "/api/devices";
  if (ip) {
    // The operator's text goes into the query as one value: it cannot add parameters or a path.
    gchar* escaped = g_uri_escape_string(ip->c_str(), nullptr, FALSE);
    url += "?ip=";
    url += escaped;
    g_free(escaped);
  }
  return url;
}

// A bad URL returns before any request is made. Exchange failures and unreadable bodies both
// become Http errors; a non-success reply becomes a Status error.
runtime::Task<ProxyOutcome> fetch_proxy_devices(std::string proxy_url, std::optional<std::string> ip,
                                                std::chrono::milliseconds limit) {
  auto url = proxy_devices_url(proxy_url, ip);
  if (!url) co_return Err{std::move(url).error()};
  detail::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url).value();
  req.body_rule = detail::BodyRule::OnSuccess;
  req.log_target = kDiscoveryTarget;
  auto reply = co_await detail::exchange(std::move(req), limit);
  if (!reply) co_return Err{http_error(std::move(reply).error().text)};
  // The text stays empty here, as the status code carries the information.
  if (!detail::success(reply->status))
    co_return Err{ProxyQueryError{ProxyQueryError::Kind::Status, {}, static_cast<std::uint16_t>(reply->status)}};
  auto list = DeviceInfo::deserialize_list(
      std::span(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size()));
  // The parser's message is shortened to at most 200 characters, since it ends up in the log and
  // in proxy_failure.
  if (!list) co_return Err{http_error(detail::shown_text(list.error().to_string()))};
  co_return std::move(list).value();
}

// proxy_url is stored as the caller gave it, without the slash trimming done for the request.
protocol::GenericDevice proxy_device(DeviceInfo info, const std::string& proxy_url) {
  protocol::GenericDevice g;
  g.hw_type = std::move(info.hw_type);
  g.protocol = std::move(info.protocol);
  g.addr = std::move(info.addr);
  g.mac = std::move(info.mac);
  g.source = protocol::GenericDevice::Source::Proxy;
  g.proxy_url = proxy_url;
  g.firmware_version = info.firmware_version;
  return g;
}

// address steers the LAN half and address_text becomes the proxy's ip filter; nothing here checks
// that they agree.
runtime::Task<DiscoveredLists> unified_discovery(LanSearch search, std::optional<runtime::Duration> listen,
                                                 std::optional<std::string> proxy_url,
                                                 std::optional<protocol::SocketAddr> address,
                                                 std::optional<std::string> address_text) {
  search = with_defaults(std::move(search));
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "discovery runs on the runtime");
  // Read before search is moved into the LAN task.
  const auto limit = search.proxy_limit;
  // The LAN half runs as a task of its own while this one asks the proxy.
  auto lan = rt->spawn(lan_half(std::move(search), listen, address));
  DiscoveredLists out;
  ProxyHalf proxy = co_await proxy_half(std::move(proxy_url), std::move(address_text), limit);
  out.proxy = std::move(proxy.rows);
  out.proxy_failure = std::move(proxy.failure);
  // Reached even when the proxy fails, because proxy_half returns its failure as a value.
  auto local = co_await std::move(lan).join_async();
  if (local.ok())
    out.local = std::move(local).value();
  else
    TAMRIX_WARN(kDiscoveryTarget, "local UDP discovery failed: {}", runtime::to_string(local.error()));
  co_return out;
}

}  // namespace tamrix::proxy_client
