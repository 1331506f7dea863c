// The shipped udev rules grant access to exactly the USB ids the drivers open.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tamrix/devices/rtl.hpp"
#include "tamrix/flex1500/flex1500.hpp"

namespace tamrix::open {
namespace {

TEST(UdevRules, CoverEveryDriverIdForPlugdev) {
  std::ifstream in(TAMRIX_UDEV_RULES);
  ASSERT_TRUE(in) << TAMRIX_UDEV_RULES;
  // Every rule line must match this whole pattern, so a different mode, group, key order or
  // upper-case hex digit fails the test.
  const std::regex rule(R"re(^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTRS\{idVendor\}=="([0-9a-f]{4})", )re"
                        R"re(ATTRS\{idProduct\}=="([0-9a-f]{4})", MODE="0660", GROUP="plugdev"$)re");
  std::set<usb::VidPid> granted;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and comments carry no rule; the first other line that does not match ends the
    // test and is printed.
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, rule)) << line;
    // The pattern guarantees four hex digits, so the conversion cannot throw and the value fits 16
    // bits.
    granted.insert({static_cast<std::uint16_t>(std::stoul(m[1], nullptr, 16)),
                    static_cast<std::uint16_t>(std::stoul(m[2], nullptr, 16))});
  }
  std::set<usb::VidPid> wanted(devices::rtl_usb_ids().begin(), devices::rtl_usb_ids().end());
  wanted.insert(flex1500::kUsbIds.begin(), flex1500::kUsbIds.end());
  // Equality fails both for a missing id and for an extra one.
  EXPECT_EQ(granted, wanted);
}

}  // namespace
}  // namespace tamrix::open
