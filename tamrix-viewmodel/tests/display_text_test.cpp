/*
 * Checks the text shown to the user and the parsing of text typed in: frequencies, sample rates,
 * device labels, the reconnect message, age classes, mode sets and clock fractions. Expected
 * values are literal and mostly sit on the edges where a result changes. The helpers take plain
 * values, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tamrix/viewmodel/display_text.hpp"

using namespace tamrix::viewmodel;
using namespace std::chrono_literals;

TEST(DisplayText, FrequencyAndRates) {
  // The megahertz part is padded to four characters, so the dots line up from 0 Hz to 1296 MHz.
  EXPECT_EQ(format_frequency(7074000), "  7.074.000");
  EXPECT_EQ(format_frequency(14074000), " 14.074.000");
  EXPECT_EQ(format_frequency(1296000000), "1296.000.000");
  EXPECT_EQ(format_frequency(0), "  0.000.000");
  EXPECT_EQ(format_frequency(999), "  0.000.999");
  EXPECT_EQ(format_frequency(1000000), "  1.000.000");
  EXPECT_EQ(format_hz(48000), "48 kHz");
  EXPECT_EQ(format_hz(0), "0 kHz");
  // Only whole multiples of 1000 are shown in kHz; 44100 would lose its last 100 Hz.
  EXPECT_EQ(format_hz(44100), "44100 Hz");
  EXPECT_EQ(format_hz(1000), "1 kHz");
  EXPECT_EQ(format_hz(1001), "1001 Hz");
}

TEST(DisplayText, DeviceLabelsAndReconnectBanner) {
  using tamrix::protocol::GenericDevice;
  GenericDevice d;
  d.hw_type = "Hermes";
  d.protocol = "Protocol 1";
  d.addr = "192.168.1.20:1024";
  d.mac = "00:1c:c0:a2:13:05";
  d.firmware_version = 32;
  d.proxy_url = "http://10.0.0.5:8080";  // read only for a proxy's radio
  EXPECT_EQ(format_device_label(d), "Hermes (Protocol 1) \u2014 192.168.1.20:1024 [FW 32, local]");
  d.source = GenericDevice::Source::Proxy;
  EXPECT_EQ(format_device_label(d), "Hermes (Protocol 1) \u2014 192.168.1.20:1024 [FW 32, via http://10.0.0.5:8080]");
  // The address, firmware version and proxy URL are still set in d, yet an attached radio's label
  // shows none of them.
  d.source = GenericDevice::Source::Attached;
  EXPECT_EQ(format_device_label(d), "Hermes (Protocol 1) \u2014 attached to this computer");

  // The wait is rounded to whole seconds, 7.6 to 8, and 99 is the last attempt number shown
  // exactly.
  EXPECT_EQ(reconnect_status_text({7.6, 99}), "Connection lost. Reconnecting (attempt 99, next in 8s)...");
  EXPECT_EQ(reconnect_status_text({2.0, 100}), "Connection lost. Reconnecting (attempt 99+, next in 2s)...");
}

TEST(DisplayText, AgeClasses) {
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  struct Case {
    std::chrono::milliseconds elapsed;
    std::uint8_t cls;
  };
  // The class rises at exactly 6 s and 12 s. A time 3 s in the future, giving a negative age,
  // counts as fresh.
  for (const Case& c : {Case{5900ms, 0}, Case{6000ms, 1}, Case{11900ms, 1}, Case{12000ms, 2}, Case{-3000ms, 0}})
    EXPECT_EQ(status_age_class({t0, 1}, t0 + c.elapsed), c.cls) << c.elapsed.count();
  // A second field of 0 gives class 2 even at zero age. Without a time, 1 gives class 1 and 2
  // gives class 2.
  EXPECT_EQ(status_age_class({t0, 0}, t0), 2);
  EXPECT_EQ(status_age_class({std::nullopt, 1}, t0), 1);
  EXPECT_EQ(status_age_class({std::nullopt, 2}, t0), 2);
}

TEST(DisplayText, DigitsAndFrequencyEntry) {
  const std::string_view ok[] = {"7", "074", "000"};
  const std::string_view minus[] = {"-7", "074"};
  const std::string_view blank[] = {"7 "};
  EXPECT_TRUE(all_digits(ok));
  EXPECT_FALSE(all_digits(minus));
  EXPECT_FALSE(all_digits(blank));
  // An empty list passes because no item in it fails.
  EXPECT_TRUE(all_digits({}));
  EXPECT_EQ(filter_text_input("14.074,000 Hz"), "14074000");
}

TEST(DisplayText, FrequencyEntryForms) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> hz;
  };
  // Two separators mean full groups, so the two-digit middle of "14.74.000" is refused. One
  // separator marks decimal megahertz: "14.0745" is 14074500 Hz. A bare number is kHz up to 99999
  // and Hz from 100000. Zero, negative values and numbers beyond 64 bits give no result.
  const Case cases[] = {
      {"7.074.000", 7074000},     {"14,074.000", 14074000},   {" 7 074 ", 7074000},
      {"\u00a014\u2009074\t", 14074000}, {"14.74.000", std::nullopt}, {"0.000.000", std::nullopt},
      {"1234.000.000", std::nullopt}, {"7.07a.000", std::nullopt}, {"1.2.3.4", std::nullopt},
      {"7.074", 7074000},         {"14.0745", 14074500},      {"0.5", 500000},
      {"1000.0", std::nullopt},   {"0.0", std::nullopt},      {"-0.5", std::nullopt},
      {"+7.074", 7074000},        {"7.074e0", 7074000},       {"7,074", 7074000},
      {"0", std::nullopt},        {"-7074", std::nullopt},    {"+7074", 7074000},
      {"+", std::nullopt},        {"-", std::nullopt},        {"++7074", std::nullopt},
      {"7074", 7074000},          {"99999", 99999000},        {"100000", 100000},
      {"14074000", 14074000},     {"18446744073709551616", std::nullopt}, {"7074 Hz", std::nullopt},
      {"", std::nullopt},         {"  ", std::nullopt},       {"\xff" "7074", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_frequency_entry(c.text), c.hz) << '"' << c.text << '"';
}

TEST(DisplayText, ModeSetAndClock) {
  const std::uint8_t codes[] = {0, 1, 13, 40};
  // The span stops before code 40, leaving bits 0, 1 and 13, which make 0x2003.
  RadioCapabilities c = make_mode_set(std::span(codes, 3), true, false, true, false);
  EXPECT_EQ(c.modes, 0x2003);
  EXPECT_TRUE(c.flags[0] && c.flags[2] && c.flags[8] && c.flags[9] && c.flags[10]);
  EXPECT_FALSE(c.flags[1] || c.flags[4] || c.flags[11]);
  EXPECT_EQ(make_mode_set(codes, false, false, false, false).modes, 0x2003 | (1u << 8));  // 40 mod 32 = 8
  // A time before the epoch gives 0.5 rather than a negative fraction.
  EXPECT_EQ(second_fraction_of(std::chrono::system_clock::time_point(-5s)), 0.5);
  EXPECT_DOUBLE_EQ(second_fraction_of(std::chrono::system_clock::time_point(2250ms)), 0.25);
  double f = wall_clock_second_fraction();
  EXPECT_TRUE(f >= 0.0 && f < 1.0);
}
