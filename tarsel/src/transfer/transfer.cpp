/*
 * Manages transfer buffers and the life of a URB record shared by its owner and the event thread.
 * Control passes through one atomic state: submit_transfer turns Idle into Pending,
 * complete_transfer turns it back and wakes the waiter, and drop_transfer marks a record Abandoned
 * so that a later completion frees it. Each of these changes is an exchange that looks at the
 * previous state, so the two sides can race without a lock and just one of them frees the record.
 * take_completion empties an Idle record for reuse.
 */
#include "transfer/transfer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "io/events.hpp"
#include "tamrix/base/check.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::usb {

// ---- TransferBuffer ----------------------------------------------------------------------

TransferBuffer TransferBuffer::heap(std::size_t len) {
  TAMRIX_CHECK(len <= UINT32_MAX, "length overflow");
  TransferBuffer b;
  // malloc(0) may give null; a one-byte block keeps "no buffer" and "empty buffer" apart.
  b.ptr_ = static_cast<std::uint8_t*>(std::malloc(len == 0 ? 1 : len));
  TAMRIX_CHECK(b.ptr_ != nullptr, "out of memory for a transfer buffer");
  b.capacity_ = static_cast<std::uint32_t>(len);
  b.requested_len_ = static_cast<std::uint32_t>(len);
  b.allocation_ = Allocation::Heap;
  return b;
}

// Gives up its own memory first, then leaves the source null, so that the source's release does
// nothing. A self-move is skipped, as release would otherwise destroy the very memory to be kept.
TransferBuffer& TransferBuffer::operator=(TransferBuffer&& o) noexcept {
  if (this != &o) {
    release();
    ptr_ = std::exchange(o.ptr_, nullptr);
    len_ = std::exchange(o.len_, 0);
    requested_len_ = std::exchange(o.requested_len_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    allocation_ = std::exchange(o.allocation_, Allocation::Heap);
    backend_ = std::move(o.backend_);
  }
  return *this;
}

void TransferBuffer::release() noexcept {
  if (!ptr_) return;
  // A mapping is returned to the backend it came from with its full capacity, whatever the used or
  // requested length.
  if (allocation_ == Allocation::Mapped) backend_->unmap(ptr_, capacity_);
  else std::free(ptr_);
  ptr_ = nullptr;
  backend_.reset();
}

void TransferBuffer::append(std::span<const std::uint8_t> bytes) {
  // Compared with the room left and not as a sum that could wrap; append and set_len keep len_
  // within capacity_, so the subtraction can't go below zero. With capacity 64 and 60 bytes used,
  // 4 more fit and 5 are fatal.
  TAMRIX_CHECK(bytes.size() <= static_cast<std::size_t>(capacity_ - len_), "length exceeds capacity");
  if (!bytes.empty()) std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
  len_ += static_cast<std::uint32_t>(bytes.size());
}

void TransferBuffer::set_len(std::uint32_t len) {
  TAMRIX_CHECK(len <= capacity_, "length exceeds capacity");
  len_ = len;
}

void TransferBuffer::set_requested_len(std::uint32_t len) {
  TAMRIX_CHECK(len <= capacity_, "length exceeds capacity");
  requested_len_ = len;
}

}  // namespace tamrix::usb

namespace tamrix::usb::detail {
namespace {

const char* state_name(TransferState s) {
  switch (s) {
    case TransferState::Idle: return "Idle";
    case TransferState::Pending: return "Pending";
    case TransferState::Abandoned: return "Abandoned";
  }
  return "?";
}

std::string describe_urb(const usbdevfs_urb& u) {
  return fmt::format(
      "Urb {{ ep_type: {}, endpoint: {:#04x}, status: {}, flags: {}, buffer: {}, buffer_length: {}, "
      "actual_length: {}, start_frame: {}, number_of_packets: {}, error_count: {}, signr: {}, usercontext: {} }}",
      u.type, u.endpoint, u.status, u.flags, u.buffer, u.buffer_length, u.actual_length, u.start_frame,
      u.number_of_packets, u.error_count, u.signr, u.usercontext);
}

usbdevfs_urb* alloc_urb(std::size_t packets) {
  const std::size_t bytes = urb_layout(packets);
  void* p = ::operator new(bytes, std::align_val_t{8});
  std::memset(p, 0, bytes);
  return static_cast<usbdevfs_urb*>(p);
}

// Must pass the same alignment as alloc_urb, since aligned memory needs the matching operator
// delete.
void free_urb(usbdevfs_urb* u) noexcept { ::operator delete(u, std::align_val_t{8}); }

}  // namespace

void fatal(const std::string& text) {
  ::tamrix::detail::check_failed(text.c_str(), "usb layer invariant", std::source_location::current());
}

std::size_t urb_layout(std::size_t packets) {
  std::size_t descs = 0;
  TAMRIX_CHECK(!__builtin_mul_overflow(packets, sizeof(usbdevfs_iso_packet_desc), &descs),
               "iso packet count overflows");
  std::size_t total = 0;
  TAMRIX_CHECK(!__builtin_add_overflow(descs, sizeof(usbdevfs_urb) + 7, &total), "URB layout overflows");
  // Adding 7 before clearing the low three bits rounds up: one packet needs 56 + 12 = 68 bytes and
  // gets 72, eight need 152 and get 152.
  return total & ~static_cast<std::size_t>(7);
}

Transfer* new_transfer(std::shared_ptr<DeviceInner> device, std::uint8_t urb_type, std::uint8_t endpoint,
                       std::shared_ptr<Notifier> notifier) {
  auto* t = new Transfer;
  t->urb = alloc_urb(0);
  t->urb->type = urb_type;
  t->urb->endpoint = endpoint;
  t->notifier = std::move(notifier);
  t->device = std::move(device);
  return t;
}

// The transfer must be idle, because the kernel holds the address of a submitted URB. Only the
// fixed part is copied; the new descriptors start zeroed, and an unchanged count keeps the old
// block.
void reserve_packets(Transfer& t, std::uint32_t packets) {
  if (t.packet_capacity == packets) return;
  usbdevfs_urb* fresh = alloc_urb(packets);
  std::memcpy(fresh, t.urb, sizeof(usbdevfs_urb));
  free_urb(t.urb);
  t.urb = fresh;
  t.packet_capacity = packets;
}

void free_transfer(Transfer* t) noexcept {
  free_urb(t->urb);
  delete t;  // the buffer, notifier and device reference go with it
}

void submit_transfer(Transfer* t, std::optional<std::chrono::nanoseconds> timeout) {
  DeviceInner& dev = *t->device;
  std::unique_lock<std::mutex> deadline_lock;
  if (timeout) {
    // Held across the submission so the event thread never looks for an entry not yet there.
    const auto now = Clock::now();
    t->deadline = *timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + *timeout;
    deadline_lock = std::unique_lock(dev.deadline_mutex);
  }
  // Set before the ioctl, as the event thread may complete the URB before that call even returns.
  const TransferState prev = t->state.exchange(TransferState::Pending, std::memory_order_acq_rel);
  if (prev != TransferState::Idle) fatal("Transfer should be idle when submitted");

  usbdevfs_urb* urb = t->urb;
  urb->usercontext = t;
  const int r = dev.backend->ioctl(dev.fd, USBDEVFS_SUBMITURB, urb);
  if (r >= 0) {
    TAMRIX_DEBUG(kDeviceTarget, "Submitted URB {}: {} bytes on ep {:x}", static_cast<void*>(urb),
                 urb->buffer_length, urb->endpoint);
    if (deadline_lock.owns_lock()) {
      dev.deadlines.emplace(*t->deadline, reinterpret_cast<std::uintptr_t>(urb));
      rearm_device_timer(dev, Clock::now(), std::move(deadline_lock));
    }
    return;
  }
  TAMRIX_DEBUG(kDeviceTarget, "Failed to submit URB {}: {} bytes on ep {:x}: {} {}", static_cast<void*>(urb),
               urb->buffer_length, urb->endpoint, std::strerror(-r), describe_urb(*urb));
  // The kernel didn't take the URB, so no event will finish it; the failure is written into the
  // URB as if it had come back.
  urb->actual_length = 0;
  urb->status = r;
  if (deadline_lock.owns_lock()) deadline_lock.unlock();
  complete_transfer(t);
}

void complete_transfer(Transfer* t) {
  // The notifier is copied first: once Idle, the transfer belongs to its owner again.
  std::shared_ptr<Notifier> notifier = t->notifier;
  const TransferState prev = t->state.exchange(TransferState::Idle, std::memory_order_acq_rel);
  switch (prev) {
    case TransferState::Pending:
      if (notifier) notifier->wake();
      return;
    case TransferState::Abandoned:
      // Nobody waits any more, and the dropped record was left for this call to free.
      free_transfer(t);
      return;
    case TransferState::Idle: break;
  }
  fatal(fmt::format("Completing transfer in unexpected state {}", state_name(prev)));
}

bool poll_transfer(const Transfer* t) {
  // Acquire pairs with the exchange in complete_transfer, so a caller that sees Idle also sees the
  // results stored before it.
  const TransferState s = t->state.load(std::memory_order_acquire);
  if (s == TransferState::Idle) return true;
  if (s == TransferState::Pending) return false;
  fatal(fmt::format("Polling transfer in unexpected state {}", state_name(s)));
}

void drop_transfer(Transfer* t) noexcept {
  const TransferState prev = t->state.exchange(TransferState::Abandoned, std::memory_order_acq_rel);
  switch (prev) {
    // Already finished, so no completion will come to free it.
    case TransferState::Idle: free_transfer(t); return;
    case TransferState::Pending: return;  // the kernel still owns the URB
    case TransferState::Abandoned: break;
  }
  fatal(fmt::format("Dropping transfer in unexpected state {}", state_name(prev)));
}

// The transfer must be Idle, since both the URB and the buffer are taken without a lock. A
// rejected one keeps the length its buffer came with.
Completion take_completion(Transfer& t, bool in, std::uint32_t iso_packet_size) {
  usbdevfs_urb& u = *t.urb;
  Completion c;
  c.status = transfer_error_from_status(u.status);
  c.actual_length = u.actual_length > 0 ? static_cast<std::uint32_t>(u.actual_length) : 0;
  c.buffer = std::move(t.buffer);
  if (!t.rejected) {
    // Bytes received count for IN, bytes handed over for OUT.
    std::uint32_t len = in ? c.actual_length : static_cast<std::uint32_t>(u.buffer_length > 0 ? u.buffer_length : 0);
    if (u.type == USBDEVFS_URB_TYPE_ISO) {
      const std::uint32_t n = static_cast<std::uint32_t>(u.number_of_packets);
      c.packets.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const usbdevfs_iso_packet_desc& d = u.iso_frame_desc[i];
        // Offsets are fixed slots: with a packet size of 512, packet 3 starts at 1536 even if the
        // ones before it were short.
        c.packets.push_back(IsoPacketResult{transfer_error_from_status(static_cast<std::int32_t>(d.status)),
                                            i * iso_packet_size, d.actual_length});
      }
      len = std::min<std::uint64_t>(len, static_cast<std::uint64_t>(n) * iso_packet_size);
    }
    // Never trust a length past the memory.
    c.buffer.set_len(std::min(len, c.buffer.capacity()));
  }
  t.rejected = false;
  u.buffer = nullptr;
  u.buffer_length = 0;
  u.actual_length = 0;
  u.status = 0;
  return c;
}

}  // namespace tamrix::usb::detail
