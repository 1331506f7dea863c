#pragma once
#include <deque>
#include <memory>

#include "platform/linux_usbfs/device_inner.hpp"
#include "tamrix/tarsel/transfer.hpp"
#include "transfer/transfer.hpp"

namespace tamrix::usb {
namespace detail {

// What an endpoint shares with its transfers' completions: the reservation goes with it.
struct EndpointState {
  std::shared_ptr<InterfaceInner> iface;
  std::uint8_t address = 0;
  TransferType type = TransferType::Bulk;
  std::shared_ptr<Notifier> notifier;

  ~EndpointState() {
    std::lock_guard lock(iface->mutex);
    iface->endpoints_in_use &= ~endpoint_bit(address);
  }
};

}  // namespace detail

struct Endpoint::Impl {
  std::deque<detail::Transfer*> pending;  // oldest first
  std::shared_ptr<detail::EndpointState> state;
  std::uint16_t max_packet_size = 0;
  detail::Transfer* idle = nullptr;  // one finished record kept for reuse
  std::uint32_t iso_packet_size = 0;

  bool in() const { return (state->address & 0x80) != 0; }
  detail::DeviceInner& device() const { return *state->iface->device; }
  ~Impl();
};

}  // namespace tamrix::usb
