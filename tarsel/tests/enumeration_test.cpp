/*
 * Runs the sysfs enumeration over small directory trees kept as test data and compares the
 * resulting DeviceInfo fields, warnings and errors with exact values. The number parsers and the
 * Unicode trim are also called directly, to pin down the edge cases of their input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "tamrix/base/log.hpp"
#include "tamrix/tarsel/enumeration.hpp"
#include "tamrix/base/text.hpp"

using namespace tamrix::usb;

namespace {

const std::string kData = TAMRIX_TEST_DATA "/sysfs/";

// Keyed by directory name, so tests can look devices up whatever order the listing gives. Names
// within one directory are unique, so emplace drops nothing.
std::map<std::string, DeviceInfo> list(const std::string& tree) {
  auto devices = list_devices(kData + tree);
  EXPECT_TRUE(devices.ok());
  std::map<std::string, DeviceInfo> out;
  for (const DeviceInfo& d : *devices) out.emplace(d.path.filename().string(), d);
  return out;
}

}  // namespace

TEST(Enumeration, ListsExactlyTheDeviceDirectories) {
  const auto devices = list("listing");
  ASSERT_EQ(devices.size(), 2u);
  const DeviceInfo& a = devices.at("1-1");
  EXPECT_EQ(a.busnum, 3);
  EXPECT_EQ(a.bus_id, "003");
  EXPECT_EQ(a.device_address, 7);
  EXPECT_TRUE(a.port_chain.empty());  // devpath "0"
  EXPECT_EQ(a.vendor_id, 0x0BDA);
  EXPECT_EQ(a.product_id, 0x2838);
  EXPECT_EQ(a.device_version, 0x0100);
  // Versions are binary-coded decimal: 2.00 is 0x0200 and 1.10 is 0x0110, so the hex digits read
  // like the text.
  EXPECT_EQ(a.usb_version, 0x0200);
  EXPECT_EQ(a.speed, Speed::High);
  EXPECT_EQ(a.manufacturer_string, "Realtek");  // trimmed of Unicode white space too
  EXPECT_EQ(a.serial_number, "ABC 123");
  // Sorted by number, whatever the directory order; the unreadable one is left out.
  ASSERT_EQ(a.interfaces.size(), 2u);
  EXPECT_EQ(a.interfaces[0].interface_number, 0);
  EXPECT_EQ(a.interfaces[0].interface_string, "first");
  EXPECT_EQ(a.interfaces[1].interface_number, 1);
  EXPECT_EQ(a.interfaces[1].class_code, 0xFF);

  const DeviceInfo& b = devices.at("1-1.2");
  EXPECT_EQ(b.bus_id, "123");
  EXPECT_EQ(b.port_chain, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(b.usb_version, 0x0110);
  EXPECT_EQ(b.vendor_id, 0x0BDA);  // "0x0bda"
  EXPECT_EQ(b.speed, Speed::High);  // "high"
  // Neither a serial number nor interfaces are required for a device to be listed.
  EXPECT_FALSE(b.serial_number.has_value());
  EXPECT_TRUE(b.interfaces.empty());
}

TEST(Enumeration, BadAttributesSkipTheirDeviceWithAWarning) {
  // Has to exist before list() runs, since the warnings are logged during the listing.
  tamrix::log::CaptureSink capture("tarsel=warn");
  const auto devices = list("faults");
  std::vector<std::string> names;
  for (const auto& [name, info] : devices) names.push_back(name);
  // The map iterates in key order, so this comparison does not depend on the directory order.
  EXPECT_EQ(names, (std::vector<std::string>{"2-4", "2-6"}));

  const DeviceInfo& d4 = devices.at("2-4");
  EXPECT_EQ(d4.vendor_id, 0x0BDA);       // "0BDA"
  // A bad port chain or an unknown speed costs only that field, unlike the attributes below, which
  // cost the whole device.
  EXPECT_TRUE(d4.port_chain.empty());    // "1.x": no chain, still listed
  EXPECT_FALSE(d4.speed.has_value());    // "20000"
  const DeviceInfo& d6 = devices.at("2-6");
  EXPECT_EQ(d6.product_id, 0x2832);
  EXPECT_EQ(d6.usb_version, 0x0320);
  EXPECT_EQ(d6.speed, Speed::SuperPlus);

  const std::string faults = kData + "faults/";
  // Each text carries the full path of the attribute at fault. The cases are an upper-case 0X
  // prefix, a version with nothing after the dot, a missing file, 256 (one more than 8 bits hold)
  // and a negative number.
  const std::map<std::string, std::string> expected = {
      {"2-1", "failed to read sysfs attribute " + faults + "2-1/idVendor: couldn't parse value 0X0bda; ignoring device"},
      {"2-2", "failed to read sysfs attribute " + faults + "2-2/version: couldn't parse value 2.; ignoring device"},
      {"2-3", "failed to read sysfs attribute " + faults + "2-3/busnum: " + std::strerror(ENOENT) + "; ignoring device"},
      {"2-5", "failed to read sysfs attribute " + faults + "2-5/busnum: couldn't parse value 256; ignoring device"},
      {"2-7", "failed to read sysfs attribute " + faults + "2-7/devnum: couldn't parse value -1; ignoring device"},
  };
  const auto entries = capture.entries();
  // Equal counts together with a match for each expected text rule out extra warnings. The search
  // ignores order, as the directory order is not fixed.
  ASSERT_EQ(entries.size(), expected.size());
  for (const auto& [dev, text] : expected) {
    const bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return e.message == text && e.level == tamrix::log::Level::Warn &&
             e.target == "tarsel::platform::linux_usbfs::enumeration";
    });
    EXPECT_TRUE(found) << text;
  }
}

TEST(Enumeration, NumberRules) {
  using namespace tamrix::usb::sysfs;
  EXPECT_EQ(parse_dec_u8("255"), 255);
  EXPECT_EQ(parse_dec_u8("+7"), 7);
  // One leading plus is accepted, but it needs digits after it; signs below zero, blanks and
  // trailing letters are refused.
  for (const char* bad : {"", "+", "-1", "256", "1a", " 1"}) EXPECT_FALSE(parse_dec_u8(bad)) << bad;
  EXPECT_EQ(parse_hex_u16("0bda"), 0x0BDA);
  EXPECT_EQ(parse_hex_u16("0x0bda"), 0x0BDA);
  EXPECT_EQ(parse_hex_u16("0BDA"), 0x0BDA);
  EXPECT_EQ(parse_hex_u16("+ff"), 0xFF);
  // Only a lower-case 0x prefix is skipped, and digits must follow. "10000" is 0x10000, one past
  // the 16-bit range, just as "100" is one past the 8-bit range below.
  for (const char* bad : {"0X0bda", "0x", "", "+", "10000", "12g"}) EXPECT_FALSE(parse_hex_u16(bad)) << bad;
  EXPECT_EQ(parse_hex_u8("ff"), 0xFF);
  EXPECT_FALSE(parse_hex_u8("100"));
  EXPECT_EQ(tamrix::trim_unicode("\t 2.00 \n"), "2.00");
  EXPECT_EQ(tamrix::trim_unicode("\xc2\xa0x\xe3\x80\x80"), "x");
}

TEST(Enumeration, ListMatchingKeepsTheTableInDirectoryOrder) {
  // Device 1-1 has the same vendor but product 0x2838, so both halves of the pair must match.
  const VidPid table[] = {{0x0BDA, 0x2832}};
  auto found = list_matching(table, kData + "listing");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].path.filename(), "1-1.2");
}

TEST(Enumeration, MissingSysfsDirectory) {
  // This machine has no USB bus: the real path takes the not-found branch.
  auto real = list_devices();
  // Skipping leaves the test function here, so the checks with explicit paths further down do not
  // run either.
  if (real.ok()) GTEST_SKIP() << "this machine has a USB sysfs tree";
  EXPECT_EQ(real.error().message, "/sys/bus/usb/devices/ not found");
  EXPECT_EQ(real.error().kind, ErrorKind::Other);
  EXPECT_EQ(real.error().os_error, 2u);
  EXPECT_EQ(real.error().to_string(), "/sys/bus/usb/devices/ not found (errno 2)");

  // A regular file in place of the directory fails with ENOTDIR, which takes the general message
  // instead of the not-found one. Both messages name the standard path, whatever path was passed.
  auto not_dir = list_devices(kData + "listing/1-1/busnum");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message, "failed to open /sys/bus/usb/devices/");
  EXPECT_EQ(not_dir.error().os_error, static_cast<std::uint32_t>(ENOTDIR));
  // Even an empty table does not hide the listing's error.
  auto matching = list_matching({}, "/nonexistent/usb");
  ASSERT_FALSE(matching.ok());
  EXPECT_EQ(matching.error().message, "/sys/bus/usb/devices/ not found");
}
