/*
 * Opens USB radios through a provider that may be absent, and turns a null one into a NotInstalled
 * error before it could be dereferenced.
 */
#include "tamrix/devices/usb_host.hpp"

namespace tamrix::devices {

// NotInstalled has fixed wording, so open_device can leave detail unset.
std::string UsbHostError::message() const {
  if (code == Code::NotInstalled) return "this app has no USB provider installed, so USB radios can't be opened here";
  return detail;
}

namespace usb_host {

Result<UsbOpenedDevice, UsbHostError> open_device(const UsbHost& host, std::span<const usb::VidPid> ids,
                                                 const std::optional<std::string>& serial) {
  if (!host) return Err{UsbHostError{.code = UsbHostError::Code::NotInstalled}};
  return host->open_device(ids, serial);
}

}  // namespace usb_host
}  // namespace tamrix::devices
