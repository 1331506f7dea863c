#include <libudev.h>

#include <string_view>

#include "tamrix/devices/serial_host.hpp"

namespace tamrix::devices {

std::string SerialHostError::message() const {
  if (code == Code::NotInstalled) return "this app has no serial provider installed, so a CAT rig on a cable can't be opened here";
  return detail;
}

namespace serial_host {
namespace {

// The tty devices udev knows that sit on real hardware (a parent device), by device node.
std::optional<std::vector<std::string>> enumerate_with_udev() {
  udev* u = udev_new();
  if (!u) return std::nullopt;
  udev_enumerate* e = udev_enumerate_new(u);
  if (!e || udev_enumerate_add_match_subsystem(e, "tty") < 0 || udev_enumerate_scan_devices(e) < 0) {
    if (e) udev_enumerate_unref(e);
    udev_unref(u);
    return std::nullopt;
  }
  std::vector<std::string> ports;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
    if (!d) continue;
    const char* node = udev_device_get_devnode(d);
    // Virtual consoles and pseudo-terminals have no parent device; a legacy UART slot the
    // driver found no chip for reports type 0.
    const char* type = udev_device_get_sysattr_value(d, "type");
    const bool empty_uart_slot = type && std::string_view(type) == "0";
    if (node && udev_device_get_parent(d) && !empty_uart_slot) ports.emplace_back(node);
    udev_device_unref(d);
  }
  udev_enumerate_unref(e);
  udev_unref(u);
  return ports;
}

}  // namespace

std::vector<std::string> list_ports(const PortEnumerator& enumerate) {
  auto ports = enumerate ? enumerate() : enumerate_with_udev();
  return ports ? std::move(*ports) : std::vector<std::string>{};
}

}  // namespace serial_host
}  // namespace tamrix::devices
