#include <mutex>
#include <shared_mutex>

#include "tamrix/devices/usb_host.hpp"

namespace tamrix::devices {

std::string UsbHostError::message() const {
  if (code == Code::NotInstalled) return "this app has no USB provider installed, so USB radios can't be opened here";
  return detail;
}

namespace usb_host {
namespace {

struct Slot {
  std::shared_mutex lock;
  std::shared_ptr<UsbHostProvider> provider;
};

Slot& slot() {
  static Slot* s = new Slot;  // lives for the whole process
  return *s;
}

}  // namespace

bool is_installed() {
  Slot& s = slot();
  std::shared_lock lock(s.lock);
  return s.provider != nullptr;
}

Result<UsbOpenedDevice, UsbHostError> provider(std::span<const usb::VidPid> ids, const std::optional<std::string>& serial) {
  std::shared_ptr<UsbHostProvider> p;
  {
    Slot& s = slot();
    std::shared_lock lock(s.lock);
    p = s.provider;
  }
  if (!p) return Err{UsbHostError{.code = UsbHostError::Code::NotInstalled}};
  return p->open_device(ids, serial);
}

void install_for_tests(std::shared_ptr<UsbHostProvider> provider) {
  Slot& s = slot();
  std::unique_lock lock(s.lock);
  s.provider = std::move(provider);
}

}  // namespace usb_host
}  // namespace tamrix::devices
