#pragma once
// The process-wide slot through which a hosting program could open USB devices for us.
// Nothing in this system fills it: every USB radio is opened through its device node.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tamrix/base/result.hpp"
#include "tamrix/tarsel/enumeration.hpp"

namespace tamrix::devices {

struct UsbOpenedDevice {
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial;
  std::optional<std::string> product;
  int fd = -1;  // an open usbfs node, handed over to the caller
  // Whatever the provider needs kept alive while the device is in use; dropped last.
  std::shared_ptr<void> keep_alive;
};

class UsbHostProvider {
 public:
  virtual ~UsbHostProvider() = default;
  // The first device matching one of the pairs (and the serial, when given), or a text.
  virtual Result<UsbOpenedDevice, std::string> open_device(std::span<const usb::VidPid> ids,
                                                           const std::optional<std::string>& serial) = 0;
};

namespace usb_host {

bool is_installed();
// Asks the installed provider; without one: "this app has no USB provider installed, so USB
// radios can't be opened here". A provider's own texts pass through unchanged.
Result<UsbOpenedDevice, std::string> provider(std::span<const usb::VidPid> ids, const std::optional<std::string>& serial);

// For tests only: puts a provider into the slot (nullptr empties it).
void install_for_tests(std::shared_ptr<UsbHostProvider> provider);

}  // namespace usb_host
}  // namespace tamrix::devices
