#pragma once
// The scan start of the connection panel: the radios configured on this computer become scan
// rows with placeholder addresses that carry their kind and position, beside whatever the
// discovery task finds on the network.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/devices/registry.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::gui {

inline constexpr const char* kAppTarget = "tamrix_gui::app";
// The position travels in one octet of the placeholder address.
inline constexpr std::size_t kLocalRecordsPerKind = 256;

using ScanRows = std::vector<protocol::GenericDevice>;

// Six bytes as "00:1C:C0:A1:B2:C3".
std::string format_mac(const std::array<std::uint8_t, 6>& bytes);

// One row per configured radio, CAT, COMPOSITE, RTL, FLEX, at most kLocalRecordsPerKind of each
// (the rest are warned about). Each list is copied under its own lock.
ScanRows local_device_records(const devices::DeviceRegistry& registry);

// The application's scan state that a scan resets.
struct ScanState {
  bool scanning = false;
  ScanRows results;
  std::optional<runtime::Receiver<ScanRows>> results_rx;  // the running scan's queue
};

// Starts the discovery task on `rt`: it sends its rows (the local ones included) on `results`.
using StartDiscovery = std::function<void(const runtime::RuntimeHandle& rt, runtime::Sender<ScanRows> results,
                                          ScanRows local, std::optional<std::string> target,
                                          std::optional<std::string> proxy)>;

struct ScanContext {
  std::string proxy_url;                       // as the panel edits it
  std::optional<runtime::RuntimeHandle> runtime;  // none when the runtime could not start
  StartDiscovery start_discovery;
  const devices::DeviceRegistry* registry = nullptr;  // null: the process-wide one
};

// Resets the scan, lists the local rows (none via a proxy) and starts the discovery task. Without
// a runtime nothing starts and the new queue is closed at once.
void list_local_devices(ScanState& state, const ScanContext& context, std::optional<std::array<std::uint8_t, 4>> target,
                        bool via_proxy);

}  // namespace tamrix::gui
