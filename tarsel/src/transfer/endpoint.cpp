/*
 * Queues transfers on one USB endpoint through usbfs and hands their results back in submission
 * order. submit attaches the buffer to a URB record, appends it to pending and passes it to the
 * kernel; wait_next_complete looks only at the front record, so a later transfer that finishes
 * early waits its turn. A collected record is parked in idle for the next submit. Cancelling only
 * asks the kernel to give URBs back, so cancelled transfers stay queued until they are collected
 * or the endpoint is destroyed.
 */
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstring>

#include "tamrix/base/check.hpp"
#include "tamrix/base/log.hpp"
#include "transfer/endpoint_impl.hpp"

namespace tamrix::usb {
namespace {

constexpr const char* kTarget = "tarsel::device";
constexpr std::uint32_t kIsoPackets = 8;

std::uint8_t urb_type(TransferType t) {
  switch (t) {
    case TransferType::Control: return USBDEVFS_URB_TYPE_CONTROL;
    case TransferType::Isochronous: return USBDEVFS_URB_TYPE_ISO;
    case TransferType::Bulk: return USBDEVFS_URB_TYPE_BULK;
    case TransferType::Interrupt: break;
  }
  return USBDEVFS_URB_TYPE_INTERRUPT;
}

// Runs from newest to oldest, so that no later transfer gets its turn on the wire while an earlier
// one is withdrawn. A discard also fails for a transfer that has already finished or was rejected,
// which is why a failure is only logged.
void cancel_pending(Endpoint::Impl& ep) {
  detail::DeviceInner& dev = ep.device();
  for (auto it = ep.pending.rbegin(); it != ep.pending.rend(); ++it) {
    usbdevfs_urb* urb = (*it)->urb;
    const int r = dev.backend->ioctl(dev.fd, USBDEVFS_DISCARDURB, urb);
    if (r >= 0) TAMRIX_DEBUG(detail::kDeviceTarget, "Requested cancellation of URB {}", static_cast<void*>(urb));
    else TAMRIX_DEBUG(detail::kDeviceTarget, "Failed to cancel URB {}: {}", static_cast<void*>(urb), std::strerror(-r));
  }
}

}  // namespace

Endpoint::Impl::~Impl() {
  if (!pending.empty()) {
    TAMRIX_DEBUG(detail::kDeviceTarget, "Dropping endpoint {:02x} with {} pending transfers", state->address,
                 pending.size());
    // Must come before the drops below: once dropped, a record may be freed at any moment, and its
    // URB pointer could no longer be read.
    cancel_pending(*this);
  }
  for (detail::Transfer* t : pending) detail::drop_transfer(t);
  if (idle) detail::free_transfer(idle);
}

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

std::uint8_t Endpoint::address() const { return impl_->state->address; }
TransferType Endpoint::transfer_type() const { return impl_->state->type; }
std::uint16_t Endpoint::max_packet_size() const { return impl_->max_packet_size; }
std::size_t Endpoint::pending() const { return impl_->pending.size(); }

TransferBuffer Endpoint::allocate(std::size_t len) {
  TAMRIX_CHECK(len <= UINT32_MAX, "length overflow");
  detail::DeviceInner& dev = impl_->device();
  // One failed mapping switches the whole device to heap buffers, which saves a futile attempt on
  // later calls.
  if (!dev.zero_copy_failed.load(std::memory_order_relaxed)) {
    int error = 0;
    if (void* p = dev.backend->map(dev.fd, len, &error)) {
      TransferBuffer b;
      b.ptr_ = static_cast<std::uint8_t*>(p);
      b.capacity_ = b.requested_len_ = static_cast<std::uint32_t>(len);
      b.allocation_ = Allocation::Mapped;
      b.backend_ = dev.backend;
      return b;
    }
    if (!dev.zero_copy_failed.exchange(true))
      TAMRIX_WARN(detail::kDeviceTarget,
                  "Failed to allocate zero-copy buffer of length {} for endpoint {}: {}. Falling back to copied "
                  "buffers for this device.",
                  len, impl_->state->address, std::strerror(error));
  }
  return TransferBuffer::heap(len);
}

void Endpoint::submit(TransferBuffer buffer) {
  Impl& ep = *impl_;
  detail::Transfer* t = ep.idle;
  ep.idle = nullptr;
  if (!t) t = detail::new_transfer(ep.state->iface->device, urb_type(ep.state->type), ep.state->address, ep.state->notifier);

  const bool in = ep.in();
  const std::uint32_t mps = ep.max_packet_size;
  bool reject = false;
  // With a packet size of 512, 1024 bytes pass and 1000 are refused (488 left over). The zero test
  // stands before the modulo to prevent a division by zero.
  if ((ep.state->type == TransferType::Bulk || ep.state->type == TransferType::Interrupt) && in &&
      (buffer.requested_len() == 0 || mps == 0 || buffer.requested_len() % mps != 0)) {
    TAMRIX_WARN(kTarget,
                "Submitting transfer with length {} which is not a multiple of max packet size {} on IN endpoint {:02x}",
                buffer.requested_len(), mps, ep.state->address);
    reject = true;
  } else if (ep.state->type == TransferType::Isochronous) {
    const std::uint64_t need = static_cast<std::uint64_t>(kIsoPackets) * mps;
    // The kernel writes into an IN buffer, so its room counts; an OUT buffer must already hold the
    // data.
    const std::uint32_t have = in ? buffer.capacity() : buffer.len();
    if (have < need) {
      TAMRIX_WARN(kTarget, "Isochronous transfer of {} x {} needs a {} byte buffer, got {} {} on endpoint {:02x}",
                  kIsoPackets, mps, need, in ? "capacity" : "length", have, ep.state->address);
      reject = true;
    }
  }

  usbdevfs_urb* urb = t->urb;
  urb->buffer = buffer.data();
  urb->actual_length = 0;
  urb->buffer_length = static_cast<int>(in ? buffer.requested_len() : buffer.len());
  t->requested_len = buffer.requested_len();
  // The move passes on the pointer and not the bytes, so the address stored in the URB stays
  // valid.
  t->buffer = std::move(buffer);

  if (reject) {
    // Never offered to the kernel: an Idle transfer counts as finished and comes back in order.
    urb->status = EINVAL;
    t->rejected = true;
    ep.pending.push_back(t);
    return;
  }
  if (ep.state->type == TransferType::Isochronous) {
    detail::reserve_packets(*t, kIsoPackets);
    // reserve_packets may have replaced the URB, so the old pointer must not be used.
    urb = t->urb;
    urb->number_of_packets = static_cast<int>(kIsoPackets);
    urb->buffer_length = static_cast<int>(kIsoPackets * mps);
    for (std::uint32_t i = 0; i < kIsoPackets; ++i) {
      urb->iso_frame_desc[i].length = mps;
      urb->iso_frame_desc[i].actual_length = 0;
      urb->iso_frame_desc[i].status = 0;
    }
    ep.iso_packet_size = mps;
  }
  urb->status = 0;
  ep.pending.push_back(t);
  detail::submit_transfer(t);
}

std::optional<Completion> Endpoint::wait_next_complete(std::chrono::nanoseconds timeout) {
  Impl& ep = *impl_;
  TAMRIX_CHECK(!ep.pending.empty(), "no transfer pending");
  const auto start = detail::Clock::now();
  // Adding a huge timeout to start would overflow, so such a wait has no deadline at all.
  const bool unlimited = timeout >= detail::Clock::time_point::max() - start;
  const auto until = unlimited ? detail::Clock::time_point::max() : start + timeout;
  detail::Transfer* t = ep.pending.front();
  detail::Notifier& n = *ep.state->notifier;
  {
    // wake() takes this mutex before notifying, so a completion between the poll and the wait
    // can't be missed.
    std::unique_lock lock(n.mutex);
    while (!detail::poll_transfer(t)) {
      // Comes after the poll: a zero timeout still collects a finished transfer, and on nullopt
      // the transfer stays queued.
      if (detail::Clock::now() - start >= timeout) return std::nullopt;
      if (unlimited) n.cv.wait(lock);
      else n.cv.wait_until(lock, until);
    }
  }
  ep.pending.pop_front();
  Completion c = detail::take_completion(*t, ep.in(), ep.iso_packet_size);
  if (ep.idle) detail::free_transfer(ep.idle);
  ep.idle = t;
  return c;
}

void Endpoint::cancel_all() {
  if (!impl_->pending.empty()) cancel_pending(*impl_);
}

}  // namespace tamrix::usb
