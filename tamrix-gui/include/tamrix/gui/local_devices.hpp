#pragma once
// The scan start of the connection panel: the radios configured on this computer become scan
// rows with placeholder addresses that carry their kind and position, beside whatever the
// discovery task finds on the network.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/devices/registry.hpp"
#include "tamrix/gui/log_target.hpp"
#include "tamrix/gui/scan_result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::gui {

// The position travels in one octet of the placeholder address.
inline constexpr std::size_t kLocalRecordsPerKind = 256;

// Six bytes as "00:1C:C0:A1:B2:C3".
std::string format_mac(const std::array<std::uint8_t, 6>& bytes);

// One row per configured radio, CAT, COMPOSITE, RTL, FLEX, at most kLocalRecordsPerKind of each
// (the rest are warned about). Each list is copied under its own lock.
ScanRows local_device_records(const devices::DeviceRegistry& registry);

using Ipv4Octets = std::array<std::uint8_t, 4>;
// Four decimal octets 0..255 joined by dots, nothing else.
std::optional<Ipv4Octets> parse_dotted_ipv4(std::string_view text);

// Starts the discovery task on `rt`: it sends its one result (the local rows first) on `result`.
// `target` is the address the panel parsed; it is probed as it stands.
using StartDiscovery = std::function<void(const runtime::RuntimeHandle& rt, runtime::OneShotSender<ScanResult> result,
                                          ScanRows local, std::optional<Ipv4Octets> target,
                                          std::optional<std::string> proxy)>;

struct ScanContext {
  std::string proxy_url;                       // as the panel edits it
  std::optional<runtime::RuntimeHandle> runtime;  // none when the runtime could not start
  StartDiscovery start_discovery;
  const devices::DeviceRegistry* registry = nullptr;  // null: the process-wide one
};

// Lists the local rows (none via a proxy) and starts the discovery task; returns the end its
// list arrives on. Without a runtime nothing starts and that end is closed at once.
runtime::OneShotReceiver<ScanResult> start_scan(const ScanContext& context, std::optional<Ipv4Octets> target,
                                              bool via_proxy);

}  // namespace tamrix::gui
