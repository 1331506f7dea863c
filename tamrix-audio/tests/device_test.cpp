/*
 * Tests how device capabilities become the lists shown to a user. offered_sample_rates is checked
 * on its own with a table of ranges, and the listing functions run against a fake host with
 * duplicate names, failing queries and a failing enumeration. Problems are seen through the log,
 * as the functions return plain lists.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "tamrix/audio/device.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

using testing::FakeHost;
using testing::range;
using Rates = std::vector<std::uint32_t>;

// The ends of each range are offered along with the common rates between them, sorted and without
// duplicates. 5000 to 7000 Hz has no common rate inside, so just its ends appear.
TEST(DeviceList, OfferedRatesPerRanges) {
  struct Case {
    std::vector<SupportedConfigRange> ranges;
    Rates rates;
  } cases[] = {
      {{range(8000, 192000, 2)}, {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000}},
      {{range(5000, 7000, 2)}, {5000, 7000}},
      {{range(48000, 48000, 2)}, {48000}},
      {{range(44100, 44100, 2), range(48000, 48000, 6)}, {44100, 48000}},
      {{range(44100, 48000, 1), range(44100, 48000, 2, SampleFormat::I16)}, {44100, 48000}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered_sample_rates(c.ranges), c.rates);
}

TEST(DeviceList, ListsChannelsDefaultsAndSkipsUnreadableDevices) {
  FakeHost host;
  auto a = host.add("USB Audio");
  a->input_ranges = {range(44100, 44100, 2), range(48000, 48000, 6)};
  auto b = host.add("USB Audio");  // same name as the default: both are marked
  auto broken = host.add("Broken");
  broken->input_ranges_error = "device busy";
  host.add("Speaker only", false, true);
  host.default_input = a;
  log::CaptureSink cap("trace");
  auto list = list_input_devices(host);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (AudioDeviceInfo{"USB Audio", {44100, 48000}, 6, true}));
  // A device without any ranges is still listed, with no rates and zero channels; only a failed
  // query removes it.
  EXPECT_EQ(list[1], (AudioDeviceInfo{"USB Audio", {}, 0, true}));
  EXPECT_TRUE(cap.contains("Skipping input device 'Broken' (cannot query configs): device busy"));
  EXPECT_TRUE(cap.contains("Input device: 'USB Audio' default=true channels=6 rates=[44100, 48000]"));

  auto outputs = list_output_devices(host);
  // Broken counts here, because its error was set for input queries only.
  ASSERT_EQ(outputs.size(), 4u);  // no default output: nothing is marked
  for (const auto& d : outputs) EXPECT_FALSE(d.is_default);
  EXPECT_TRUE(cap.contains("Output device: 'Speaker only' default=false channels=0 rates=[]"));
}

TEST(DeviceList, EnumerationFailureGivesEmptyList) {
  FakeHost host;
  host.add("X");
  host.list_error = "no sound server";
  log::CaptureSink cap("trace");
  EXPECT_TRUE(list_output_devices(host).empty());
  EXPECT_TRUE(cap.contains("Failed to enumerate output devices: no sound server"));
}

}  // namespace
}  // namespace tamrix::audio
