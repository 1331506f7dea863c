#include <gtest/gtest.h>

#include "tamrix/devices/serial_host.hpp"

using namespace tamrix::devices;

TEST(SerialHost, NoProviderAndPortListing) {
  EXPECT_FALSE(serial_host::is_installed());
  EXPECT_EQ(serial_host::provider(), nullptr);
  // Whatever udev knows here; the listing itself never fails.
  (void)serial_host::list_ports();

  serial_host::set_enumerator_for_tests([] { return std::optional<std::vector<std::string>>(); });
  EXPECT_TRUE(serial_host::list_ports().empty()) << "a failed enumeration gives an empty list";
  serial_host::set_enumerator_for_tests(
      [] { return std::optional<std::vector<std::string>>({"/dev/ttyUSB1", "/dev/ttyACM0"}); });
  EXPECT_EQ(serial_host::list_ports(), (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyACM0"}));
  serial_host::set_enumerator_for_tests(nullptr);
}
