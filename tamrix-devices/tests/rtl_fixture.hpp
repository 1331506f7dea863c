/*
 * Gives each test a fresh fake kernel with simulated dongles plugged in, so opening and reading
 * run without hardware. add() registers a USB device and attaches a simulator to it; open() passes
 * the same kernel and a sysfs folder to open_rtlsdr_with, or takes a host provider.
 */
#pragma once
// Three simulated dongles behind the fake usbfs kernel and a fixture sysfs tree.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_usbfs.hpp"
#include "sim_dongle.hpp"
#include "tamrix/devices/rtl.hpp"

namespace tamrix::devices::testing {

inline const std::string kRtlSysfs = TAMRIX_TEST_DATA "/sysfs-rtl";

inline std::vector<std::uint8_t> dongle_descriptors() {
  using namespace tamrix::usb::fake;
  return concat({device_descriptor(0x0BDA, 0x2838),
                 config_descriptor(1, 1, concat({interface_descriptor(0, 0, 1), endpoint_descriptor(0x81, 2, 512)}))});
}

// Polls every 10 ms for about 5 seconds, then asks once more for the result. The condition also
// runs again after it has succeeded, so it must be repeatable.
template <class F>
bool eventually(F&& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

class RtlOpenTest : public ::testing::Test {
 protected:
  struct Dongle {
    usb::fake::FakeDevice* fake;
    std::unique_ptr<rtlsdr::sim::SimDongle> sim;
  };

  // Must stay ahead of the dongles: members are initialised in declaration order, and add() uses
  // the kernel.
  std::shared_ptr<usb::fake::FakeKernel> kernel = std::make_shared<usb::fake::FakeKernel>();
  Dongle d5 = add("/dev/bus/usb/001/005", 0x34);
  Dongle d6 = add("/dev/bus/usb/001/006", 0x34);
  Dongle d8 = add("/dev/bus/usb/001/008", 0x74);

  Dongle add(const std::string& node, std::uint8_t tuner) {
    auto& f = kernel->add_device(node, dongle_descriptors());
    auto s = std::make_unique<rtlsdr::sim::SimDongle>(f);
    s->add_r82xx(tuner);
    return Dongle{&f, std::move(s)};
  }

  static RtlRadioEntry entry() {
    RtlRadioEntry e;
    e.id = "rtl-0";
    e.frequency = 100'000'000;
    e.sample_rate = 2'048'000;
    return e;
  }

  Result<RtlSource, RtlError> open(const RtlRadioEntry& e, const UsbHost& host = {}) {
    return open_rtlsdr_with(e, kernel, kRtlSysfs, host);
  }

  // The index the listing gives the device with this serial (directory order is the file system's).
  static std::uint32_t index_of(const std::string& serial) {
    auto listed = usb::list_matching(rtl_usb_ids(), kRtlSysfs);
    for (std::size_t i = 0; i < listed->size(); ++i)
      if ((*listed)[i].serial_number == serial) return static_cast<std::uint32_t>(i);
    ADD_FAILURE() << "no " << serial;
    // Far beyond the listed devices, so a later open fails instead of taking another dongle.
    return 99;
  }
};

}  // namespace tamrix::devices::testing
