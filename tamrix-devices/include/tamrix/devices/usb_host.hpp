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

namespace usb_host {

bool is_installed();
// Asks the installed provider; without one, NotInstalled. A provider's own errors pass through
// unchanged.
Result<UsbOpenedDevice, UsbHostError> provider(std::span<const usb::VidPid> ids, const std::optional<std::string>& serial);

// For tests only: puts a provider into the slot (nullptr empties it).
void install_for_tests(std::shared_ptr<UsbHostProvider> provider);

}  // namespace usb_host
}  // namespace tamrix::devices
