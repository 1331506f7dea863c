/*
 * Tests the capture path from a fake device to the SampleReader the caller drains. Each engine
 * test sets up what the fake device accepts and advertises, starts the input, feeds periods by
 * hand through the fake stream and checks the ring, the build requests or the log. Other tests
 * drive the adapter, the fallback ordering and the overrun logger directly, without an engine.
 * Device settings must be in place before start_input, since the requests are made during that
 * call. Overrun reports come from a second thread, so tests either poll for them or stop the input
 * first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "fake_host.hpp"
#include "tamrix/audio/capture_adapt.hpp"
#include "tamrix/audio/engine.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

using testing::FakeDevice;
using testing::FakeHost;
using testing::range;

// The microphone is already the host's default input, so an engine built on this host can start
// capturing without set_input_device. The shared pointers let a test change the device and inspect
// it while the engine uses it.
struct Rig {
  Rig() {
    host = std::make_shared<FakeHost>();
    dev = host->add("Mic");
    host->default_input = dev;
  }
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<FakeDevice> dev;
};

// Compares rate and channel count alone; the sample format plays no part in whether the fake
// device accepts a request.
auto only(std::uint32_t rate, std::uint16_t ch) {
  return [=](const StreamConfig& c) { return c.rate == rate && c.channels == ch; };
}

// Sizes the buffer from what the ring holds now, then shrinks it to the count pop reports, so the
// result holds only samples that were really read.
std::vector<float> drain(SampleReader& r) {
  std::vector<float> out(r.size());
  out.resize(r.pop(std::span<float>(out)));
  return out;
}

TEST(Capture, MatchingFormatGoesStraightToTheRing) {
  Rig rig;
  log::CaptureSink cap("trace");
  AudioEngine engine(rig.host);
  auto reader = engine.start_input(48000, 1);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_TRUE(cap.contains("Input 'Mic': requesting 48000 Hz, 1 ch, f32, buffer Default"));
  EXPECT_TRUE(cap.contains("Input stream started: 48000 Hz, 1 ch on 'Mic'"));
  EXPECT_EQ(reader->capacity(), 38400u);
  std::vector<float> in = {0.1f, -0.2f, 0.3f};
  rig.dev->input_stream->feed(in);
  EXPECT_EQ(drain(*reader), in);
}

TEST(Capture, StereoDefaultIsAveragedToMono) {
  Rig rig;
  // Refuses the 48000 Hz mono request, which forces the engine on to the advertised stereo
  // default.
  rig.dev->accept_input = only(48000, 2);
  rig.dev->default_input = DeviceConfig{48000, 2, SampleFormat::I16, {}};
  log::CaptureSink cap("trace");
  AudioEngine engine(rig.host);
  auto reader = engine.start_input(48000, 1);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(rig.dev->input_requests.size(), 2u);  // the requested format, then one retry
  EXPECT_EQ(rig.dev->input_requests[1].rate, 48000u);
  EXPECT_EQ(rig.dev->input_requests[1].channels, 2);
  EXPECT_TRUE(cap.contains("Input 'Mic': build failed for 48000 Hz, 1 ch, f32 (configuration not supported) — device capabilities follow"));
  EXPECT_TRUE(cap.contains("Input 'Mic': retrying at 48000 Hz, 2 ch (device-advertised), converting to 48000 Hz, 1 ch"));
  EXPECT_TRUE(cap.contains("Input stream started: 48000 Hz, 2 ch on 'Mic', converted to 48000 Hz, 1 ch for the caller"));
  std::vector<float> in = {0.5f, 0.25f, -1.0f, 1.0f, 0.2f, 0.4f, 9.0f};  // trailing half frame dropped
  rig.dev->input_stream->feed(in);
  // Pairs are averaged: (0.5 + 0.25) / 2 = 0.375 and (-1 + 1) / 2 = 0. The last one stays an
  // expression so that its float rounding matches the exact comparison below.
  std::vector<float> expect = {0.375f, 0.0f, (0.2f + 0.4f) * 0.5f};
  EXPECT_EQ(drain(*reader), expect);
}

// Neither rate nor channel count matches here, so the samples pass through both the averager and
// the resampler before they reach the ring.
TEST(Capture, AveragesAndResamples44100StereoTo48000Mono) {
  Rig rig;
  rig.dev->accept_input = only(44100, 2);
  rig.dev->default_input = DeviceConfig{44100, 2, SampleFormat::I16, {}};
  rig.dev->input_ranges = {range(44100, 44100, 2, SampleFormat::I16)};
  AudioEngine engine(rig.host);
  auto reader = engine.start_input(48000, 1);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(rig.dev->input_requests.size(), 2u);
  // One second of a 1 kHz tone in both channels, in 441-frame periods.
  std::vector<float> period(441 * 2);
  std::vector<float> got;
  for (int p = 0; p < 100; ++p) {
    for (int i = 0; i < 441; ++i) {
      // The phase comes from the running frame index p * 441 + i, so the tone continues without a
      // jump from one period to the next.
      float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * (p * 441 + i) / 44100.0));
      period[2 * i] = period[2 * i + 1] = v;
    }
    rig.dev->input_stream->feed(period);
    // Draining after each period is needed: about 47900 samples come out in all, more than the
    // 38400 the ring holds, and the excess would be dropped.
    auto chunk = drain(*reader);
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  // 200 whole chunks of 220 frames went in (the last 100 frames wait): about 48000 * 44000/44100 out.
  EXPECT_NEAR(static_cast<double>(got.size()), 48000.0 * 44000 / 44100, 300.0);
  // The tone survives at its level once the filter has settled.
  float peak = 0.0f;
  for (std::size_t i = got.size() / 2; i < got.size(); ++i) peak = std::max(peak, std::fabs(got[i]));
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

// create has three outcomes: an adapter, a success holding nothing when both formats already
// match, and an error for a conversion it cannot do. More channels than the device has is such an
// error, as is a rate of zero.
TEST(Capture, AdapterRulesAndChunkSizes) {
  auto a = CaptureAdapter::create(44100, 2, 48000, 1);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(a->has_value());
  EXPECT_TRUE((*a)->averager.has_value());
  ASSERT_NE((*a)->converter, nullptr);
  // The expected sizes fit rate / 200 rounded down, but at least 64: 44100 gives 220, 48000 gives
  // 240, and 8000 would give 40 and is raised to 64.
  EXPECT_EQ((*a)->converter->chunk_frames(), 220u);
  EXPECT_EQ(resampler_chunk_frames(48000), 240u);
  EXPECT_EQ(resampler_chunk_frames(8000), 64u);
  EXPECT_FALSE(CaptureAdapter::create(48000, 1, 48000, 1)->has_value());
  EXPECT_EQ(CaptureAdapter::create(48000, 2, 48000, 3).error(), "cannot present a 2-channel device as 3 channels");
  EXPECT_EQ(CaptureAdapter::create(48000, 1, 48000, 2).error(), "cannot present a 1-channel device as 2 channels");
  EXPECT_EQ(CaptureAdapter::create(0, 1, 48000, 1).error(), "no 0 -> 48000 Hz resampler: sample rate is zero");
}

TEST(Capture, ConverterRunsOnlyOnFullChunks) {
  auto a = CaptureAdapter::create(48000, 1, 44100, 1);
  ASSERT_TRUE(a.ok());
  auto [writer, reader] = make_ring<float>(38400);
  CaptureState state{std::move(**a), writer, std::make_shared<std::atomic<std::uint64_t>>(0)};
  // Taken from state, not from a, because the adapter has been moved out of a by now.
  ChunkResampler& conv = *state.adapter->converter;
  ASSERT_EQ(conv.chunk_frames(), 240u);
  std::vector<float> period(100, 0.25f);
  capture_callback(state, period);
  capture_callback(state, period);
  // Two periods make 200 frames, short of the 240 a run needs, so nothing may reach the ring yet.
  EXPECT_EQ(conv.runs(), 0u);
  EXPECT_EQ(reader.size(), 0u);
  capture_callback(state, period);
  EXPECT_EQ(conv.runs(), 1u);
  // The third period brings the total to 300: one run uses 240 and the other 60 wait for the next
  // callback.
  EXPECT_EQ(conv.gathered(), 60u);
  EXPECT_GT(reader.size(), 0u);
}

TEST(Capture, FallbackCandidateOrder) {
  std::vector<SupportedConfigRange> ranges = {range(8000, 96000, 2, SampleFormat::I16), range(44100, 44100, 1)};
  using C = std::vector<FallbackCandidate>;
  // Only the two ends of a range become candidates, ordered by distance from the requested 48000
  // Hz: 44100 is 3900 away, 8000 is 40000 away and 96000 is 48000 away.
  EXPECT_EQ(input_fallback_candidates(std::nullopt, ranges, 48000, 1), (C{{44100, 1}, {8000, 2}, {96000, 2}}));
  // The default configuration comes first; the exact request and rate 0 are skipped.
  EXPECT_EQ(input_fallback_candidates(DeviceConfig{96000, 2, SampleFormat::I16, {}}, ranges, 48000, 1),
            (C{{96000, 2}, {44100, 1}, {8000, 2}}));
  // From the first range nothing is left: its low end is rate 0 and its high end is the very
  // request that has already failed.
  std::vector<SupportedConfigRange> exact = {range(0, 48000, 1), range(44100, 48000, 3)};
  EXPECT_EQ(input_fallback_candidates(std::nullopt, exact, 48000, 1), (C{{48000, 3}, {44100, 3}}));
  // Equal distance: the requested channel count first, then the higher rate.
  std::vector<SupportedConfigRange> tie = {range(40000, 56000, 2), range(40000, 40000, 1)};
  // 40000 and 56000 are both 8000 Hz away. The mono entry wins by channel count, then 56000 goes
  // before 40000 among the stereo ones.
  EXPECT_EQ(input_fallback_candidates(std::nullopt, tie, 48000, 1), (C{{40000, 1}, {56000, 2}, {40000, 2}}));
}

// By distance the candidates are 44100, 32000, 22050, 8000 and 96000 Hz. The walk ends after the
// third, so 22050 Hz is the last one refused and the two farthest are not requested.
TEST(Capture, WalkTriesAtMostThreeAndReportsTheLastError) {
  Rig rig;
  rig.dev->accept_input = [](const StreamConfig&) { return false; };
  rig.dev->input_ranges = {range(8000, 96000, 2), range(44100, 44100, 1), range(22050, 32000, 4)};
  log::CaptureSink cap("trace");
  AudioEngine engine(rig.host);
  auto r = engine.start_input(48000, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to build input stream on 'Mic': configuration not supported");
  // The original request plus three fallbacks.
  EXPECT_EQ(rig.dev->input_requests.size(), 4u);
  EXPECT_TRUE(cap.contains("Input 'Mic': 22050 Hz, 4 ch rejected too (configuration not supported)"));
  EXPECT_FALSE(engine.input_running());
}

// A mono device cannot be presented as stereo, so its configurations are no candidates, even
// though it would accept 48000 Hz mono. The single request recorded shows that no retry was made.
TEST(Capture, StereoRequestOnMonoDeviceFailsAtOnce) {
  Rig rig;
  rig.dev->accept_input = only(48000, 1);
  rig.dev->default_input = DeviceConfig{48000, 1, SampleFormat::I16, {}};
  rig.dev->input_ranges = {range(8000, 48000, 1)};
  AudioEngine engine(rig.host);
  auto r = engine.start_input(48000, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to build input stream on 'Mic': configuration not supported");
  EXPECT_EQ(rig.dev->input_requests.size(), 1u);
}

TEST(Capture, NoInputDevice) {
  auto host = std::make_shared<FakeHost>();
  AudioEngine engine(host);
  EXPECT_EQ(engine.start_input(48000, 1).error(), "No input device selected");
}

TEST(Capture, OverrunsAreCountedAndReportedOncePerInterval) {
  Rig rig;
  log::CaptureSink cap("tamrix_audio=warn");
  // Shortens the report interval to 30 ms so the test need not wait a full second; the message
  // text reads the same for any interval.
  AudioEngine engine(rig.host, EngineTiming{std::chrono::milliseconds(30)});
  auto reader = engine.start_input(48000, 1);
  ASSERT_TRUE(reader.ok());
  // Drops what start_input may have logged, so the later entry count covers overrun reports alone.
  cap.clear();
  std::vector<float> block(40000, 0.1f);
  rig.dev->input_stream->feed(block);  // 1600 beyond the ring
  EXPECT_EQ(reader->size(), 38400u);
  // The report is written by another thread, so this polls for up to about two seconds instead of
  // checking once.
  auto wait_for = [&](std::string_view text) {
    for (int i = 0; i < 200 && !cap.contains(text); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cap.contains(text);
  };
  ASSERT_TRUE(wait_for("Input overrun on 'Mic': dropped 1600 samples in the last second"));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // intervals without loss stay silent
  EXPECT_EQ(cap.entries().size(), 1u);
  // Nothing has been read since the first feed, so the ring is still full and all five samples are
  // lost.
  rig.dev->input_stream->feed(std::span<const float>(block.data(), 5));
  ASSERT_TRUE(wait_for("dropped 5 samples"));
  engine.stop_input();
}

TEST(Capture, OverrunLoggerEndsPromptlyWhenStopped) {
  auto stop = std::make_shared<StopFlag>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // With a 60-second interval, ending within a second is possible only if stop cuts the wait
  // short. The flag may be set before the thread starts to wait, so it has to stay set.
  std::thread t(input_overrun_logger, stop, counter, std::string("X"), std::chrono::milliseconds(60000));
  auto t0 = std::chrono::steady_clock::now();
  stop->set();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// Samples lost just before the stream stops are still reported, and stop_input returns only
// after the report thread has ended.
TEST(Capture, StopReportsTheLastLossAndEndsTheReportThread) {
  Rig rig;
  log::CaptureSink cap("tamrix_audio=warn");
  // The interval is far longer than the test, so the loss can be reported only by way of
  // stop_input. The ring takes 38400 samples and the other 25 are counted as lost.
  AudioEngine engine(rig.host, EngineTiming{std::chrono::milliseconds(60000)});
  auto reader = engine.start_input(48000, 1);
  ASSERT_TRUE(reader.ok());
  std::vector<float> block(38400 + 25, 0.1f);
  rig.dev->input_stream->feed(block);
  auto t0 = std::chrono::steady_clock::now();
  engine.stop_input();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(cap.count("Input overrun on 'Mic': dropped 25 samples in the last second"), 1u);
}

// An error reported by the backend is only logged; the engine does not tear the stream down, and
// stopping it stays with the caller.
TEST(Capture, StreamErrorsAreLoggedAndTheStreamStays) {
  Rig rig;
  AudioEngine engine(rig.host);
  auto reader = engine.start_input(48000, 1);
  ASSERT_TRUE(reader.ok());
  log::CaptureSink cap("trace");
  rig.dev->input_stream->fail("device unplugged");
  EXPECT_TRUE(cap.contains("Input stream error: device unplugged"));
  EXPECT_TRUE(engine.input_running());
}

}  // namespace
}  // namespace tamrix::audio
