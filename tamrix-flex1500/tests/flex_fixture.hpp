#pragma once
// A simulated FLEX-1500 behind the fake usbfs kernel, opened as a host provider would hand it over.
#include <gtest/gtest.h>

#include <memory>

#include "fake_usbfs.hpp"
#include "sim_flex1500.hpp"
#include "tamrix/flex1500/flex1500.hpp"

namespace tamrix::flex1500::testing {

inline constexpr const char* kNode = "/dev/bus/usb/001/009";

class FlexTest : public ::testing::Test {
 protected:
  std::shared_ptr<usb::fake::FakeKernel> kernel = std::make_shared<usb::fake::FakeKernel>();
  usb::fake::FakeDevice& fake = kernel->add_device(kNode, sim::flex_descriptors());
  sim::SimFlex1500 sim{fake};

  usb::Device device() {
    const int fd = kernel->open_node(kNode);
    EXPECT_GE(fd, 0);
    auto dev = usb::Device::from_fd(fd, kernel);
    EXPECT_TRUE(dev.ok());
    return std::move(dev).value();
  }

  Flex1500 open() {
    auto r = Flex1500::open_interface(device());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return std::move(r).value();
  }
};

}  // namespace tamrix::flex1500::testing
