#pragma once
// One discovery request of the connection panel: the HPSDR radios that answer on the local
// network and the radios a proxy reports at "/api/devices", searched at the same time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/json.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/interfaces.hpp"
#include "tamrix/protocol/net.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::json {
struct RecordSpec;
}

namespace tamrix::proxy_client {

inline constexpr std::string_view kDiscoveryTarget = "tamrix_proxy_client::unified_discovery";

// One radio as a proxy reports it; the object form or the five values as an array.
struct DeviceInfo {
  std::string hw_type;
  std::string protocol;
  std::string addr;
  std::uint8_t firmware_version = 0;
  std::string mac;
  static const json::RecordSpec& json_record();
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

  // The "/api/devices" body: one faulty element fails the whole list.
  static Result<std::vector<DeviceInfo>, json::Error> deserialize_list(std::span<const std::uint8_t> body);
};

// What the search reaches outside; tests replace them so nothing is ever broadcast. Empty
// entries take the product's own (list_interfaces, targeted_discovery, discover_radios_on).
struct LanSearch {
  using Found = std::vector<protocol::DiscoveredDevice>;
  std::function<std::optional<std::vector<protocol::InterfaceEntry>>()> interfaces;
  std::function<runtime::Task<Found>(protocol::SocketAddr address, runtime::Duration listen)> at_address;
  std::function<runtime::Task<Found>(std::optional<std::vector<protocol::InterfaceEntry>> interfaces,
                                     runtime::Duration listen)>
      on_interfaces;
  runtime::Duration listen = std::chrono::seconds(2);     // what the window's discovery listens
  std::chrono::milliseconds proxy_limit{5000};            // the whole "/api/devices" exchange
};

// base (trailing "/" removed) + "/api/devices", with "?ip=" and the text percent-encoded.
Result<std::string, protocol::ProxyQueryError> proxy_devices_url(std::string_view proxy_url,
                                                                 const std::optional<std::string>& ip);

runtime::Task<Result<std::vector<DeviceInfo>, protocol::ProxyQueryError>> fetch_proxy_devices(
    std::string proxy_url, std::optional<std::string> ip, std::chrono::milliseconds limit = std::chrono::seconds(5));

protocol::GenericDevice proxy_device(DeviceInfo info, const std::string& proxy_url);

struct DiscoveredLists {
  std::vector<protocol::GenericDevice> local;
  std::vector<protocol::GenericDevice> proxy;
  // The logged text of a proxy query that failed, for the window; none when the proxy answered,
  // even with no radios.
  std::optional<std::string> proxy_failure;
};

// Never fails: a search that fails is logged and gives an empty list. No listening time: no
// LAN search; no proxy URL: no HTTP request.
runtime::Task<DiscoveredLists> unified_discovery(LanSearch search, std::optional<runtime::Duration> listen,
                                                 std::optional<std::string> proxy_url,
                                                 std::optional<protocol::SocketAddr> address,
                                                 std::optional<std::string> address_text);

}  // namespace tamrix::proxy_client
