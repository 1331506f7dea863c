#pragma once
// The provider through which a hosting program could open USB devices for us. The opening code
// receives it with the rest of what it opens with; nothing in this system supplies one, so every
// USB radio is opened through its device node.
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

// Why no device came from the host: none is installed, or the provider's own text.
struct UsbHostError {
  enum class Code : std::uint8_t {
    NotInstalled,  // this app has no USB provider installed, so USB radios can't be opened here
    Refused,       // the provider's own text: {detail}
  };
  Code code = Code::Refused;
  std::string detail;

  static UsbHostError refused(std::string text) { return UsbHostError{.code = Code::Refused, .detail = std::move(text)}; }
  std::string message() const;
};

class UsbHostProvider {
 public:
  virtual ~UsbHostProvider() = default;
  // The first device matching one of the pairs (and the serial, when given), or why not.
  virtual Result<UsbOpenedDevice, UsbHostError> open_device(std::span<const usb::VidPid> ids,
                                                           const std::optional<std::string>& serial) = 0;
};

// Null: no provider, the device nodes are opened directly.
using UsbHost = std::shared_ptr<UsbHostProvider>;

namespace usb_host {

// Asks `host`; without one, NotInstalled. A provider's own errors pass through unchanged.
Result<UsbOpenedDevice, UsbHostError> open_device(const UsbHost& host, std::span<const usb::VidPid> ids,
                                                 const std::optional<std::string>& serial);

}  // namespace usb_host
}  // namespace tamrix::devices
