#pragma once
// The one process-wide thread that collects finished URBs and enforces control deadlines.
#include <cstdint>
#include <mutex>

#include "platform/linux_usbfs/device_inner.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/tarsel/error.hpp"

namespace tamrix::usb {

inline constexpr std::uint64_t kWatchNode = 1;   // the usbfs node: finished URBs to reap
inline constexpr std::uint64_t kWatchTimer = 2;  // the device's deadline timer

// Adds a watch with data (id << 3) | tag, creating the epoll instance and starting the
// "tarsel-events" thread on first use.
Result<void, Error> events_thread_start(int fd, std::uint64_t tag, std::size_t device_id, std::uint32_t events);
void events_unregister(int fd);
// Points the device's timer at its earliest deadline; releases the deadline lock.
void rearm_device_timer(detail::DeviceInner& device, detail::Clock::time_point now,
                        std::unique_lock<std::mutex> deadline_lock);
[[noreturn]] void events_loop();

}  // namespace tamrix::usb
