#pragma once
// Transfer records: one URB with its buffer, handed between the caller and the event thread.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/linux_usbfs/device_inner.hpp"
#include "tamrix/tarsel/transfer.hpp"

namespace tamrix::usb::detail {

static_assert(sizeof(usbdevfs_urb) == 56, "the URB layout assumes 64-bit Linux");
static_assert(sizeof(usbdevfs_iso_packet_desc) == 12);

// The thread to wake when a transfer of this notifier completes.
struct Notifier {
  std::mutex mutex;
  std::condition_variable cv;

  void wake() {
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }
};

enum class TransferState : std::uint8_t { Idle = 0, Pending = 1, Abandoned = 2 };

struct Transfer {
  std::optional<Clock::time_point> deadline;  // control transfers only
  usbdevfs_urb* urb = nullptr;
  std::uint32_t packet_capacity = 0;
  std::uint32_t requested_len = 0;
  bool rejected = false;   // never offered to the kernel; its buffer comes back as it went in
  TransferBuffer buffer;   // attached while submitted
  std::atomic<TransferState> state{TransferState::Idle};
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<DeviceInner> device;  // a transfer in flight keeps its device open
};

// Bytes of a URB with n packet descriptors (8-aligned); overflows are fatal.
std::size_t urb_layout(std::size_t packets);

Transfer* new_transfer(std::shared_ptr<DeviceInner> device, std::uint8_t urb_type, std::uint8_t endpoint,
                       std::shared_ptr<Notifier> notifier);
// Gives the URB room for exactly n packet descriptors.
void reserve_packets(Transfer& t, std::uint32_t packets);
void free_transfer(Transfer* t) noexcept;

// Hands the transfer to the kernel. A control transfer with a time-out gets its deadline.
// Failures complete the transfer at once with the OS error as its status.
void submit_transfer(Transfer* t, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
// The event thread's half: the kernel has returned the URB.
void complete_transfer(Transfer* t);
// True when the transfer has finished (is Idle).
bool poll_transfer(const Transfer* t);
// The caller lets go: freed now if finished, else abandoned to the event thread.
void drop_transfer(Transfer* t) noexcept;
// Detaches the buffer of a finished transfer into its completion.
Completion take_completion(Transfer& t, bool in, std::uint32_t iso_packet_size);

// Fatal with a formatted text.
[[noreturn]] void fatal(const std::string& text);

}  // namespace tamrix::usb::detail
