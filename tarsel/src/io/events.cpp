/*
 * Runs one background thread that waits on a shared epoll instance for all registered devices.
 * Each registration packs a device id and a tag into the event data; the loop unpacks them, looks
 * the device up and either reaps a finished URB or handles expired deadlines. An expired deadline
 * just asks the kernel to cancel the URB, which then completes through the reaping path. Each
 * device's deadlines are guarded by its deadline_mutex and mirrored in its timer descriptor, which
 * must be rearmed after a change.
 */
#include "io/events.hpp"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tamrix/base/check.hpp"
#include "tamrix/base/log.hpp"
#include "transfer/transfer.hpp"

namespace tamrix::usb {
namespace {

using detail::Clock;
using detail::kDeviceTarget;

// Written once, inside the call_once, and read by the loop and by registration.
int g_epoll = -1;
std::once_flag g_epoll_once;

void handle_node(detail::DeviceInner& dev) {
  TAMRIX_DEBUG(kDeviceTarget, "Handling events for device {}", dev.id);
  void* reaped = nullptr;
  // Takes at most one URB per event and does not block. On success the kernel writes back the
  // address of the URB that was submitted.
  const int r = dev.backend->ioctl(dev.fd, USBDEVFS_REAPURBNDELAY, &reaped);
  if (r >= 0) {
    auto* urb = static_cast<usbdevfs_urb*>(reaped);
    auto* t = static_cast<detail::Transfer*>(urb->usercontext);
    TAMRIX_DEBUG(kDeviceTarget, "URB {} for ep {:x} completed, status={} actual_length={}", reaped, urb->endpoint,
                 urb->status, urb->actual_length);
    // The deadline goes before the transfer is completed, so the timer cannot later discard a URB
    // that is already finished. After a time-out the entry is already gone, and the erase does
    // nothing.
    if (t->deadline) {
      std::unique_lock lock(dev.deadline_mutex);
      dev.deadlines.erase({*t->deadline, reinterpret_cast<std::uintptr_t>(urb)});
      rearm_device_timer(dev, Clock::now(), std::move(lock));
    }
    detail::complete_transfer(t);
    return;
  }
  // No finished URB was waiting.
  if (r == -EAGAIN) return;
  if (r == -ENODEV) {
    TAMRIX_DEBUG(kDeviceTarget, "Device {} disconnected", dev.id);
    // A disconnected node would keep reporting events and spin the loop, so it is taken out of
    // epoll.
    events_unregister(dev.fd);
    return;
  }
  TAMRIX_ERROR(kDeviceTarget, "Unexpected error {} from REAPURBNDELAY", std::strerror(-r));
}

void handle_timer(detail::DeviceInner& dev) {
  TAMRIX_DEBUG(kDeviceTarget, "Handling timeouts for device {}", dev.id);
  const auto now = Clock::now();
  std::uint64_t expirations = 0;
  // Reading clears the expiry count; otherwise the timer descriptor stays readable and wakes the
  // loop again.
  [[maybe_unused]] const ssize_t n = ::read(dev.timer_fd, &expirations, sizeof expirations);
  std::unique_lock lock(dev.deadline_mutex);
  // Entries sort by time first, so the loop can stop at the first deadline still ahead.
  while (!dev.deadlines.empty() && dev.deadlines.begin()->first <= now) {
    const std::uintptr_t urb = dev.deadlines.begin()->second;
    dev.deadlines.erase(dev.deadlines.begin());
    // A failure is just logged, since the URB may have finished on its own and be waiting to be
    // reaped.
    const int r = dev.backend->ioctl(dev.fd, USBDEVFS_DISCARDURB, reinterpret_cast<void*>(urb));
    if (r >= 0) TAMRIX_DEBUG(kDeviceTarget, "Cancelled URB {} after timeout", reinterpret_cast<void*>(urb));
    else TAMRIX_DEBUG(kDeviceTarget, "Failed to cancel timed out URB {}: {}", reinterpret_cast<void*>(urb), std::strerror(-r));
  }
  rearm_device_timer(dev, now, std::move(lock));
}

void start_thread() {
  g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll < 0) return;
  try {
    std::thread t([] { events_loop(); });
    ::pthread_setname_np(t.native_handle(), "tarsel-events");
    // Nothing joins this thread; it serves the whole process.
    t.detach();
  } catch (const std::system_error& e) {
    detail::fatal(fmt::format("failed to start the tarsel-events thread: {}", e.what()));
  }
}

}  // namespace

Result<void, Error> events_thread_start(int fd, std::uint64_t tag, std::size_t device_id, std::uint32_t events) {
  // A failed creation is remembered; every later registration reports it too.
  static int create_errno = 0;
  std::call_once(g_epoll_once, [] {
    start_thread();
    if (g_epoll < 0) create_errno = errno;
  });
  if (g_epoll < 0) return Err{Error::logged("failed to initialize epoll", static_cast<std::uint32_t>(create_errno), ErrorKind::Other)};
  epoll_event ev{};
  ev.events = events;
  // The low three bits hold the tag, so it must be below 8. Id 5 with tag 1 packs to 41, and the
  // loop gets back 41 & 7 = 1 and 41 >> 3 = 5.
  ev.data.u64 = (static_cast<std::uint64_t>(device_id) << 3) | tag;
  if (::epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
    return Err{Error::logged("failed to add epoll watch", static_cast<std::uint32_t>(errno), ErrorKind::Other)};
  return {};
}

void events_unregister(int fd) {
  if (g_epoll >= 0) ::epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

// The caller passes in its held lock on deadline_mutex, so the earliest deadline cannot change
// before the timer is set.
void rearm_device_timer(detail::DeviceInner& dev, Clock::time_point now, std::unique_lock<std::mutex> lock) {
  // Left at zero when no deadlines remain, which disarms the timer.
  itimerspec spec{};
  if (!dev.deadlines.empty()) {
    const auto earliest = dev.deadlines.begin()->first;
    // A deadline already past gets 1 ns, because a zero wait would disarm the timer instead of
    // firing it.
    std::chrono::nanoseconds wait = earliest > now ? earliest - now : std::chrono::nanoseconds(1);
    TAMRIX_DEBUG(kDeviceTarget, "Next timeout in {}ns", wait.count());
    // A far deadline (no real time-out) is capped; the timer just fires again later.
    constexpr auto kMax = std::chrono::hours(24 * 365);
    if (wait > kMax) wait = kMax;
    spec.it_value.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
  }
  if (::timerfd_settime(dev.timer_fd, 0, &spec, nullptr) != 0)
    TAMRIX_ERROR(kDeviceTarget, "Failed to set timerfd: {}", std::strerror(errno));
  lock.unlock();
}

void events_loop() {
  epoll_event events[4];
  for (;;) {
    const int n = ::epoll_wait(g_epoll, events, 4, -1);
    if (n < 0) {
      // A signal merely interrupted the wait.
      if (errno == EINTR) continue;
      detail::fatal(fmt::format("epoll::wait failed: {}", std::strerror(errno)));
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[i].data.u64;
      const std::uint64_t tag = data & 7;
      const std::size_t id = static_cast<std::size_t>(data >> 3);
      if (tag != kWatchNode && tag != kWatchTimer) detail::fatal("Invalid event data");
      // The shared pointer keeps the device alive while its event is handled. Looking up an id
      // rather than storing a pointer lets an event for a closed device be skipped.
      std::shared_ptr<detail::DeviceInner> dev = detail::registry_lookup(id);
      if (!dev) continue;
      if (tag == kWatchNode) handle_node(*dev);
      else handle_timer(*dev);
      // Dropping the reference here may close the device.
    }
  }
}

}  // namespace tamrix::usb
