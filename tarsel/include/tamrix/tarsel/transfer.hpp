#pragma once
// Transfer buffers, completions and endpoint queues.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/tarsel/backend.hpp"
#include "tamrix/tarsel/device.hpp"
#include "tamrix/tarsel/error.hpp"

namespace tamrix::usb {

enum class Allocation : std::uint8_t { Heap, Mapped };

// Memory handed to the kernel for one transfer: mapped from the device node when it allows,
// else from the heap. Move-only; frees (or unmaps) itself.
class TransferBuffer {
 public:
  // A heap buffer with no mapping attempt; capacity and requested_len len, len 0.
  static TransferBuffer heap(std::size_t len);

  TransferBuffer() = default;
  TransferBuffer(TransferBuffer&& o) noexcept { *this = std::move(o); }
  TransferBuffer& operator=(TransferBuffer&& o) noexcept;
  ~TransferBuffer() { release(); }

  std::uint8_t* data() { return ptr_; }
  const std::uint8_t* data() const { return ptr_; }
  // The valid bytes: to send (OUT), or received (after an IN completion).
  std::span<const std::uint8_t> bytes() const { return {ptr_, len_}; }
  std::uint32_t len() const { return len_; }
  std::uint32_t requested_len() const { return requested_len_; }
  std::uint32_t capacity() const { return capacity_; }
  Allocation allocation() const { return allocation_; }

  // Copies bytes after len; more than capacity - len is fatal.
  void append(std::span<const std::uint8_t> bytes);
  void set_len(std::uint32_t len);
  void set_requested_len(std::uint32_t len);

 private:
  friend class Endpoint;
  friend struct TransferBufferAccess;
  void release() noexcept;

  std::uint8_t* ptr_ = nullptr;
  std::uint32_t len_ = 0;
  std::uint32_t requested_len_ = 0;
  std::uint32_t capacity_ = 0;
  Allocation allocation_ = Allocation::Heap;
  std::shared_ptr<UsbfsBackend> backend_;  // mapped buffers only: who unmaps them
};

struct IsoPacketResult {
  std::optional<TransferError> status;  // nothing: success
  std::uint32_t offset = 0;             // packet index times the packet size
  std::uint32_t actual_length = 0;
};

struct Completion {
  std::optional<TransferError> status;  // nothing: success
  TransferBuffer buffer;
  std::uint32_t actual_length = 0;
  std::vector<IsoPacketResult> packets;  // isochronous transfers only

  bool ok() const { return !status.has_value(); }
};

// A reserved endpoint with its queue of transfers. Used by one thread at a time; dropping it
// cancels what is pending and releases the reservation.
class Endpoint {
 public:
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  std::uint8_t address() const;
  TransferType transfer_type() const;
  std::uint16_t max_packet_size() const;

  // A buffer of capacity and requested_len len, len 0 (2^32 bytes or more is fatal).
  TransferBuffer allocate(std::size_t len);
  // Queues one transfer; a rejected buffer comes back later as an InvalidArgument completion.
  void submit(TransferBuffer buffer);
  std::size_t pending() const;
  // The oldest transfer's completion once it has finished, or nothing at the time-out.
  // Isochronous completions carry their packet results.
  std::optional<Completion> wait_next_complete(std::chrono::nanoseconds timeout);
  // Asks the kernel to cancel every pending transfer, newest first; they still complete.
  void cancel_all();

  struct Impl;
  explicit Endpoint(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrix::usb
