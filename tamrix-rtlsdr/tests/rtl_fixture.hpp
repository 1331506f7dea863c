/*
 * Gives each test a simulated dongle and opens it through the USB layer. The fake kernel presents
 * one device node, the simulator answers that device's control transfers, and open() hands a
 * device made from the node's descriptor to RtlSdrDevice. A test adds its tuner chips to sim
 * before calling open(), because opening probes for them.
 */
#pragma once
// A simulated dongle on the fake usbfs kernel, opened as the RTL-SDR opening would.
#include <gtest/gtest.h>

#include "fake_usbfs.hpp"
#include "sim_dongle.hpp"
#include "tamrix/rtlsdr/r82xx.hpp"
#include "tamrix/rtlsdr/rtl2832.hpp"

namespace tamrix::rtlsdr::testing {

inline std::vector<std::uint8_t> dongle_descriptors() {
  using namespace tamrix::usb::fake;
  return concat({device_descriptor(0x0BDA, 0x2838),
                 config_descriptor(1, 1, concat({interface_descriptor(0, 0, 1), endpoint_descriptor(0x81, 2, 512)}))});
}

class DongleTest : public ::testing::Test {
 protected:
  // Declaration order matters: each member is built from the one before it, and sim is destroyed
  // first, while fake is still there to take its handler back.
  std::shared_ptr<usb::fake::FakeKernel> kernel = std::make_shared<usb::fake::FakeKernel>();
  usb::fake::FakeDevice& fake = kernel->add_device("/dev/bus/usb/001/005", dongle_descriptors());
  sim::SimDongle sim{fake};

  usb::Device usb_device() {
    auto dev = usb::Device::from_fd(kernel->open_node("/dev/bus/usb/001/005"), kernel);
    EXPECT_TRUE(dev.ok());
    return std::move(dev).value();
  }

  Result<RtlSdrDevice, RtlSdrError> try_open(bool blog_v4 = false) { return RtlSdrDevice::open(usb_device(), blog_v4); }

  RtlSdrDevice open(bool blog_v4 = false) {
    auto dev = try_open(blog_v4);
    EXPECT_TRUE(dev.ok()) << (dev.ok() ? "" : dev.error().to_string());
    return std::move(dev).value();
  }
};

// The log without the tuner's own I2C traffic and the probe reads.
inline std::vector<std::string> without_i2c(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& l : log)
    if (l.rfind("i2c", 0) != 0) out.push_back(l);
  return out;
}

}  // namespace tamrix::rtlsdr::testing
