#pragma once
// Open USB devices, claimed interfaces and control transfers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/tarsel/backend.hpp"
#include "tamrix/tarsel/error.hpp"

namespace tamrix::usb {

namespace detail {
struct DeviceInner;
struct InterfaceInner;
}  // namespace detail

class Endpoint;

// Bits 0-1 of an endpoint's bmAttributes.
enum class TransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
// Bits 5-6 of bmRequestType.
enum class ControlType : std::uint8_t { Standard = 0, Class = 1, Vendor = 2 };
// Bits 0-4 of bmRequestType.
enum class Recipient : std::uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

struct ControlIn {
  ControlType control_type = ControlType::Vendor;
  Recipient recipient = Recipient::Device;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;  // bytes wanted
};

struct ControlOut {
  ControlType control_type = ControlType::Vendor;
  Recipient recipient = Recipient::Device;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::span<const std::uint8_t> data;  // at most 65535 bytes
};

class Interface;

// A shared handle to an open usbfs device; it closes when the last handle, interface, endpoint
// and transfer in flight are gone.
class Device {
 public:
  // Takes ownership of an open usbfs device node (closed also when this fails).
  static Result<Device, Error> from_fd(int fd, std::shared_ptr<UsbfsBackend> backend = kernel_backend());

  Result<Interface, Error> detach_and_claim_interface(std::uint8_t number) const;
  // The bConfigurationValue in force.
  std::uint8_t active_configuration() const;
  // The device's key in the registry of open devices.
  std::size_t id() const;
  // The device descriptor followed by every configuration descriptor.
  std::span<const std::uint8_t> descriptors() const;

  explicit Device(std::shared_ptr<detail::DeviceInner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<detail::DeviceInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<detail::DeviceInner> inner_;
};

// A claimed interface, shared by its handles and reserved endpoints; released (and handed
// back to kernel drivers) when the last goes.
class Interface {
 public:
  std::uint8_t number() const;
  Device device() const;
  // The descriptor group of the current alternate setting in the active configuration.
  std::optional<std::vector<std::uint8_t>> descriptor() const;
  // Finds and reserves an endpoint of this interface.
  Result<Endpoint, Error> endpoint(std::uint8_t address, TransferType type) const;

  // Block until the transfer completes; at the time-out it is cancelled (`Cancelled`).
  Result<std::vector<std::uint8_t>, TransferError> control_in(const ControlIn& request,
                                                             std::chrono::nanoseconds timeout) const;
  Result<void, TransferError> control_out(const ControlOut& request, std::chrono::nanoseconds timeout) const;

  explicit Interface(std::shared_ptr<detail::InterfaceInner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<detail::InterfaceInner> inner_;
};

}  // namespace tamrix::usb
