#pragma once
// A fake kernel with one device whose descriptors cover every endpoint type.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fake_usbfs.hpp"
#include "tamrix/tarsel/usb.hpp"

namespace tamrix::usb::testing {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> standard_descriptors() {
  using namespace tamrix::usb::fake;
  const auto alt0 = concat({interface_descriptor(0, 0, 5),
                            endpoint_descriptor(0x81, 2, 512),
                            endpoint_descriptor(0x01, 2, 512),
                            endpoint_descriptor(0x82, 1, 192, 1),
                            endpoint_descriptor(0x83, 3, 64, 4),
                            endpoint_descriptor(0x84, 3, 0x1400, 1)});
  const auto alt1 = concat({interface_descriptor(0, 1, 1), endpoint_descriptor(0x81, 2, 64)});
  const auto iface1 = concat({interface_descriptor(1, 0, 1), endpoint_descriptor(0x85, 2, 64)});
  return concat({device_descriptor(), config_descriptor(1, 2, concat({alt0, alt1, iface1}))});
}

inline constexpr const char* kNode = "/dev/bus/usb/001/004";

// Polls until `cond` holds (the event thread works on its own time); false after 5 s.
template <class F>
bool eventually(F&& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class UsbTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake::FakeKernel> kernel = std::make_shared<fake::FakeKernel>();
  fake::FakeDevice& fake = kernel->add_device(kNode, standard_descriptors());

  // Opens the fake device by descriptor, as a host provider would hand it over.
  Device open() {
    const int fd = kernel->open_node(kNode);
    EXPECT_GE(fd, 0);
    auto dev = Device::from_fd(fd, kernel);
    EXPECT_TRUE(dev.ok()) << (dev.ok() ? "" : dev.error().to_string());
    return std::move(dev).value();
  }

  Interface claim(const Device& dev, std::uint8_t number = 0) {
    auto iface = dev.detach_and_claim_interface(number);
    EXPECT_TRUE(iface.ok());
    return std::move(iface).value();
  }

  Endpoint endpoint(const Interface& iface, std::uint8_t address, TransferType type) {
    auto ep = iface.endpoint(address, type);
    EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error().to_string());
    return std::move(ep).value();
  }
};

}  // namespace tamrix::usb::testing
