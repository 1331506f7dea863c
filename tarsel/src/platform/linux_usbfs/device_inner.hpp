#pragma once
// The state behind `usb::Device` and `usb::Interface` handles.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tamrix/tarsel/backend.hpp"

namespace tamrix::usb::detail {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as timerfd uses

inline constexpr const char* kDeviceTarget = "tarsel::platform::linux_usbfs::device";

struct DeviceInner {
  std::shared_ptr<UsbfsBackend> backend;
  std::vector<std::uint8_t> descriptors;
  std::optional<std::filesystem::path> sysfs_path;
  std::size_t id = static_cast<std::size_t>(-1);
  int fd = -1;
  int timer_fd = -1;
  std::atomic<std::uint8_t> active_configuration{0};
  // Control transfers in flight: (deadline, URB address), earliest first.
  std::mutex deadline_mutex;
  std::set<std::pair<Clock::time_point, std::uintptr_t>> deadlines;
  std::atomic<bool> zero_copy_failed{false};

  DeviceInner() = default;
  DeviceInner(const DeviceInner&) = delete;
  DeviceInner& operator=(const DeviceInner&) = delete;
  ~DeviceInner();
};

struct InterfaceInner {
  std::shared_ptr<DeviceInner> device;
  std::uint8_t number = 0;
  bool reattach = false;
  // Guards the endpoint mask and the alternate setting.
  std::mutex mutex;
  std::uint32_t endpoints_in_use = 0;
  std::uint8_t alternate_setting = 0;

  ~InterfaceInner();
};

// The process-wide table of open devices: weak references, ids reused most recent first.
std::size_t registry_insert(const std::shared_ptr<DeviceInner>& device);
void registry_remove(std::size_t id);
std::shared_ptr<DeviceInner> registry_lookup(std::size_t id);

// Bit of an endpoint address in an interface's endpoints_in_use.
constexpr std::uint32_t endpoint_bit(std::uint8_t address) noexcept {
  return 1u << (((address & 0x0Fu) * 2u) + ((address & 0x80u) ? 1u : 0u));
}

}  // namespace tamrix::usb::detail
