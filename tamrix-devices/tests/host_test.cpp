/*
 * Checks that no serial provider is set by default, and that port listing behaves on the machine's
 * own devices and with substitute enumerators.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tamrix/devices/cat_open.hpp"
#include "tamrix/devices/serial_host.hpp"

using namespace tamrix::devices;

TEST(SerialHost, NoProviderAndPortListing) {
  EXPECT_EQ(CatOpenOptions{}.serial_host, nullptr);
  // Whatever udev knows here, without consoles, pseudo-terminals or empty UART slots.
  for (const std::string& port : serial_host::list_ports()) {
    const std::string name = port.substr(port.rfind('/') + 1);
    EXPECT_NE(name.rfind("pts", 0), 0u) << port;
    std::ifstream type("/sys/class/tty/" + name + "/type");
    int t = -1;
    // Type 0 marks a UART slot with no hardware behind it. Devices without this file leave t
    // unread and are skipped.
    if (type >> t) {
      EXPECT_NE(t, 0) << port;
    }
  }

  const serial_host::PortEnumerator failing = [] { return std::optional<std::vector<std::string>>(); };
  EXPECT_TRUE(serial_host::list_ports(failing).empty()) << "a failed enumeration gives an empty list";
  const serial_host::PortEnumerator two = [] {
    return std::optional<std::vector<std::string>>({"/dev/ttyUSB1", "/dev/ttyACM0"});
  };
  // The enumerator's order is kept, not sorted.
  EXPECT_EQ(serial_host::list_ports(two), (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyACM0"}));
}
