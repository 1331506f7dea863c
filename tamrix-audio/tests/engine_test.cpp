/*
 * Tests the engine's life cycle on a fake host: picking devices, starting, replacing and stopping
 * streams, and choosing a stream format. Most tests give the host default devices before they
 * build the engine, because its constructor looks them up and logs the result. What happened is
 * then read from the fake device's requests and stream pointers and from the captured log. Where a
 * log check must exclude the constructor's own lines, the sink is created after the engine.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "tamrix/audio/engine.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

using testing::FakeDevice;
using testing::FakeHost;
using testing::range;

// A missing default output does not stop construction and does not affect capture. It shows up as
// an error only when an output stream is started without a device having been selected.
TEST(Engine, LogsDefaultDevicesOrTheirAbsence) {
  auto host = std::make_shared<FakeHost>();
  host->default_input = host->add("Mic");
  log::CaptureSink cap("trace");
  AudioEngine engine(host);
  EXPECT_TRUE(cap.contains("No default output device found"));
  EXPECT_TRUE(cap.contains("Default input device: Mic"));
  auto r = engine.start_output(48000, 2, nullptr, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No output device selected");
  EXPECT_TRUE(engine.start_input(48000, 1).ok());
}

// The expected values fit a tenth of a second of interleaved samples with a floor of 38400: 192000
// * 4 / 10 = 76800, while 48000 * 2 / 10 = 9600 is raised to the floor.
TEST(Engine, RingCapacity) {
  EXPECT_EQ(sample_ring_capacity(48000, 2), 38400u);
  EXPECT_EQ(sample_ring_capacity(48000, 1), 38400u);
  EXPECT_EQ(sample_ring_capacity(192000, 4), 76800u);
  EXPECT_EQ(sample_ring_capacity(44100, 1), 38400u);
  auto host = std::make_shared<FakeHost>();
  host->default_output = host->add("Out");
  AudioEngine engine(host);
  auto w = engine.start_output(192000, 4, nullptr, false);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->capacity(), 76800u);
}

TEST(Engine, SecondStartReplacesTheStream) {
  auto host = std::make_shared<FakeHost>();
  auto dev = host->add("Out");
  host->default_output = dev;
  log::CaptureSink cap("trace");
  AudioEngine engine(host);
  auto first = engine.start_output(48000, 2, nullptr, false);
  ASSERT_TRUE(first.ok());
  auto second = engine.start_output(48000, 2, nullptr, false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(dev->output_requests.size(), 2u);
  ASSERT_NE(dev->output_stream, nullptr);
  // One stop only, from the stream that was replaced; the second is still running at this point.
  EXPECT_EQ(cap.count("Output stream stopped"), 1u);
  EXPECT_EQ(cap.count("Output stream started: 48000 Hz, 2 ch on 'Out'"), 2u);
  EXPECT_TRUE(cap.contains("Output 'Out': requesting 48000 Hz, 2 ch, f32, buffer Default"));
  // The first writer feeds a ring that nobody reads any more.
  std::vector<float> block(40000, 1.0f);
  // The old writer stays usable after the replacement, but its ring takes just its capacity of the
  // 40000 samples offered.
  EXPECT_EQ(first->push(std::span<const float>(block)), 38400u);
  auto out = dev->output_stream->pull(256);
  // Silence shows that the new stream reads its own empty ring; any sample of 1.0 would mean the
  // old writer still reaches the device.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 256);
  engine.stop_output();
  EXPECT_EQ(dev->output_stream, nullptr);
  EXPECT_FALSE(engine.output_running());
}

// When a build fails, the log must give enough to see why: the refused request, the device's
// default configuration and each range it advertises. The returned error stays short, naming the
// device and the cause.
TEST(Engine, FailedOutputBuildLogsCapabilities) {
  auto host = std::make_shared<FakeHost>();
  auto dev = host->add("Picky");
  dev->accept_output = [](const StreamConfig&) { return false; };
  dev->default_output = DeviceConfig{44100, 2, SampleFormat::I16, {true, 64, 4096}};
  dev->output_ranges = {range(44100, 44100, 2, SampleFormat::I16)};
  host->default_output = dev;
  log::CaptureSink cap("trace");
  AudioEngine engine(host);
  auto r = engine.start_output(48000, 2, nullptr, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to build output stream on 'Picky': configuration not supported");
  EXPECT_TRUE(cap.contains("Output 'Picky': build failed for 48000 Hz, 2 ch, f32, buffer Default — device capabilities follow"));
  EXPECT_TRUE(cap.contains("Output 'Picky': device default config is 44100 Hz, 2 ch, i16, buffer Range { min: 64, max: 4096 }"));
  EXPECT_TRUE(cap.contains("Output 'Picky': device advertises 1 config(s):"));
  EXPECT_TRUE(cap.contains("Output 'Picky' supports: 2 ch, 44100..44100 Hz, i16, buffer Unknown"));
}

TEST(Engine, StopInputOnIdleEngineLogsNothing) {
  auto host = std::make_shared<FakeHost>();
  AudioEngine engine(host);
  // Created after the engine, whose constructor logs the missing default devices and would leave
  // the sink non-empty.
  log::CaptureSink cap("trace");
  engine.stop_input();
  engine.stop_output();
  EXPECT_TRUE(cap.entries().empty());
}

// Names must match exactly, including case, and a device that only plays is not found as an input.
// A failed call, whether by name or by enumeration, leaves the earlier selection in place.
TEST(Engine, SetInputDeviceByExactName) {
  auto host = std::make_shared<FakeHost>();
  host->add("Speaker", false, true);
  auto mic = host->add("Mic", true, false);
  AudioEngine engine(host);
  log::CaptureSink cap("trace");
  EXPECT_EQ(engine.set_input_device("mic").error(), "Input device 'mic' not found");
  EXPECT_EQ(engine.set_input_device("Speaker").error(), "Input device 'Speaker' not found");
  EXPECT_EQ(engine.input_device(), nullptr);
  ASSERT_TRUE(engine.set_input_device("Mic").ok());
  EXPECT_EQ(engine.input_device(), mic);
  EXPECT_TRUE(cap.contains("Input device set to 'Mic'"));
  host->list_error = "gone";
  EXPECT_EQ(engine.set_input_device("Mic").error(), "Failed to enumerate input devices: gone");
  EXPECT_EQ(engine.input_device(), mic);
}

// The three devices each take another path: Out is found among the outputs, Headset exists only as
// an input device, and Loopback is left out of the output list but present in the full one. The
// log text tells the paths apart, and an unknown name keeps the last selection.
TEST(Engine, SetOutputDeviceFallsBackToTheFullList) {
  auto host = std::make_shared<FakeHost>();
  auto out = host->add("Out", false, true);
  auto flavoured = host->add("Headset", true, false);
  flavoured->default_input = DeviceConfig{48000, 1, SampleFormat::I16, {}};
  auto hidden = host->add("Loopback", false, true);
  host->hidden_from_outputs = {hidden};
  AudioEngine engine(host);
  log::CaptureSink cap("trace");
  ASSERT_TRUE(engine.set_output_device("Out").ok());
  EXPECT_TRUE(cap.contains("Output device set to 'Out'"));
  ASSERT_TRUE(engine.set_output_device("Headset").ok());
  EXPECT_EQ(engine.output_device(), flavoured);
  EXPECT_TRUE(cap.contains("Output device set to 'Headset' (fallback to input-flavored Device)"));
  ASSERT_TRUE(engine.set_output_device("Loopback").ok());
  EXPECT_EQ(engine.output_device(), hidden);
  EXPECT_TRUE(cap.contains(
      "Output device set to 'Loopback' (via devices() fallback — output_devices() didn't enumerate it)"));
  EXPECT_EQ(engine.set_output_device("Nothing").error(), "Output device 'Nothing' not found");
  EXPECT_EQ(engine.output_device(), hidden);
}

TEST(Engine, ChooseStreamConfig) {
  using R = std::vector<SupportedConfigRange>;
  log::CaptureSink cap("trace");
  // 48000 Hz lies within the range, and the device's two channels are taken although one was asked
  // for.
  EXPECT_EQ(choose_stream_config(R{range(44100, 48000, 2)}, 1), std::make_pair(48000u, std::uint16_t{2}));
  EXPECT_EQ(choose_stream_config(R{range(48000, 48000, 1), range(48000, 48000, 2)}, 2),
            std::make_pair(48000u, std::uint16_t{2}));
  // 32-bit float ranges win over other formats.
  EXPECT_EQ(choose_stream_config(R{range(48000, 48000, 1, SampleFormat::I16), range(48000, 48000, 4)}, 1),
            std::make_pair(48000u, std::uint16_t{4}));
  // The rate outranks the sample format: an integer range that offers 48000 Hz beats a float range
  // that stops at 8000.
  EXPECT_EQ(choose_stream_config(R{range(48000, 48000, 6, SampleFormat::I16), range(8000, 8000, 1)}, 1),
            std::make_pair(48000u, std::uint16_t{6}));
  EXPECT_FALSE(cap.contains("does not advertise"));
  // With no ranges there is nothing to contradict the request, so it comes back unchanged and
  // without a warning.
  EXPECT_EQ(choose_stream_config(R{}, 2), std::make_pair(48000u, std::uint16_t{2}));
  EXPECT_FALSE(cap.contains("does not advertise"));
  // Ranges are known but none covers 48000 Hz: the result is still 48000 with the requested two
  // channels, not the device's one, and this time a warning is logged.
  EXPECT_EQ(choose_stream_config(R{range(44100, 44100, 1)}, 2), std::make_pair(48000u, std::uint16_t{2}));
  EXPECT_TRUE(cap.contains("device does not advertise 48000 Hz; requesting it anyway (host may resample)"));
}

TEST(Engine, DropStopsBothStreams) {
  auto host = std::make_shared<FakeHost>();
  auto dev = host->add("Card");
  host->default_output = dev;
  host->default_input = dev;
  log::CaptureSink cap("trace");
  {
    // The inner scope destroys the engine while the device and the sink live on, so the checks
    // after it see what the destructor did without any explicit stop call.
    AudioEngine engine(host);
    ASSERT_TRUE(engine.start_output(48000, 2, nullptr, false).ok());
    ASSERT_TRUE(engine.start_input(48000, 1).ok());
    EXPECT_NE(dev->output_stream, nullptr);
    EXPECT_NE(dev->input_stream, nullptr);
  }
  EXPECT_EQ(dev->output_stream, nullptr);
  EXPECT_EQ(dev->input_stream, nullptr);
  EXPECT_TRUE(cap.contains("Output stream stopped"));
  EXPECT_TRUE(cap.contains("Input stream stopped"));
}

}  // namespace
}  // namespace tamrix::audio
