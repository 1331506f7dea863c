/*
 * Runs the traditional audio engine's thread body against an in-memory fake host and checks what
 * it asks of the device, what it logs and what it reports back. Capture and playback results each
 * travel over their own oneshot channel, and a separate channel carries the stop. A test first
 * collects both reports, may then push samples through the running fake streams, and only after
 * the thread has ended looks for the streams being gone. The last case goes through the spawning
 * function instead of a thread made here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_host.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/audio_host.hpp"

namespace tamrix::devices {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeDevice;
using audio::testing::FakeHost;
using audio::testing::range;

// Both fields start as errors, so a report that never arrives reads as "no report" and cannot pass
// for success.
struct Results {
  TraditionalInputResult input = Err{AudioHostError::engine("no report")};
  TraditionalOutputResult output = Err{AudioHostError::engine("no report")};
};

// Runs the thread body on a thread of the test's own while `during` looks at the running
// streams, then stops it and waits until the engine is gone.
Results run_body(const std::shared_ptr<FakeHost>& host, DeviceName in, DeviceName out,
                 const std::function<void(Results&)>& during = {}) {
  auto [in_tx, in_rx] = runtime::oneshot<TraditionalInputResult>();
  auto [out_tx, out_rx] = runtime::oneshot<TraditionalOutputResult>();
  auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
  // The device names and the host are captured by reference, which holds because the join below
  // comes before this function returns. The channel ends are moved in, and the lambda is mutable
  // so that it can move them on.
  std::thread t([&, in_tx = std::move(in_tx), out_tx = std::move(out_tx), stop_rx = std::move(stop_rx)]() mutable {
    traditional_audio_thread_body(std::move(in_tx), std::move(out_tx), std::move(stop_rx), in, out, host);
  });
  Results r;
  // A wait that yields nothing leaves the "no report" error in place.
  if (auto got = in_rx.recv_for(60s)) r.input = std::move(got).value();
  if (auto got = out_rx.recv_for(60s)) r.output = std::move(got).value();
  if (during) during(r);
  // No stop message is sent: giving up the sender is what ends a running engine. It has to come
  // before the join, which would otherwise wait on a thread that has no reason to finish.
  stop_tx = {};
  t.join();
  return r;
}

TEST(TraditionalAudio, OpensTheChannelCountsTheCardOffers) {
  auto host = std::make_shared<FakeHost>();
  auto card = host->add("USB Audio CODEC");
  card->input_ranges = {range(48000, 48000, 2)};
  // Sample format outranks both list order and channel count: the stereo range is listed first but
  // is I16, so the mono one is chosen and the 2 channels wanted become 1.
  card->output_ranges = {range(44100, 48000, 2, audio::SampleFormat::I16), range(48000, 48000, 1)};
  log::CaptureSink cap("trace");
  // A failed ASSERT returns from this lambda only, so the stop and the join still run.
  auto r = run_body(host, "USB Audio CODEC", "USB Audio CODEC", [&](Results& r) {
    ASSERT_TRUE(r.input.ok());
    ASSERT_TRUE(r.output.ok());
    // Stereo capture frames go to the radio as they are.
    std::vector<float> frames = {0.1f, 0.2f, 0.3f, 0.4f};
    card->input_stream->feed(frames);
    // Two frames of 2 channels make 4 samples; averaging to mono would have left 2.
    EXPECT_EQ(r.input->ring.size(), 4u);
    // Playback has no priming: the first samples written play at once.
    std::vector<float> ten(10, 0.5f);
    EXPECT_EQ(r.output->ring.push(std::span<const float>(ten)), 10u);
    auto period = card->output_stream->pull(256);
    EXPECT_EQ(std::count(period.begin(), period.end(), 0.5f), 10);
    // The rest of the period is silence: 256 - 10 = 246.
    EXPECT_EQ(std::count(period.begin(), period.end(), 0.0f), 246);
  });
  EXPECT_EQ(r.input->channels, 2);
  EXPECT_EQ(r.output->channels, 1) << "the 32-bit float range comes first";
  // A single request means the first configuration was accepted without a retry.
  ASSERT_EQ(card->input_requests.size(), 1u);
  EXPECT_EQ(card->input_requests[0].channels, 2);
  EXPECT_EQ(card->input_requests[0].rate, 48000u);
  ASSERT_EQ(card->output_requests.size(), 1u);
  EXPECT_EQ(card->output_requests[0].channels, 1);
  EXPECT_TRUE(cap.contains("Input 'USB Audio CODEC': adapting 1 ch -> 2 ch to match the device"));
  EXPECT_TRUE(cap.contains("Output 'USB Audio CODEC': adapting 2 ch -> 1 ch to match the device"));
  EXPECT_TRUE(cap.contains("Input 'USB Audio CODEC': device advertises 1 config(s):"));
  EXPECT_EQ(card->input_stream, nullptr);
  EXPECT_EQ(card->output_stream, nullptr);
}

TEST(TraditionalAudio, A44100OnlyCardStillAsksFor48000AndTheEngineConverts) {
  auto host = std::make_shared<FakeHost>();
  auto card = host->add("Card");
  host->default_input = card;
  host->default_output = card;
  card->input_ranges = {range(44100, 44100, 2)};
  card->default_input = audio::DeviceConfig{44100, 2, audio::SampleFormat::F32, {}};
  // Refuses the first request at 48000, which forces the second attempt at the card's default of
  // 44100.
  card->accept_input = [](const audio::StreamConfig& c) { return c.rate == 44100; };
  // A failed range query must not stop playback; the requested format is then used unchanged.
  card->output_ranges_error = "busy";
  log::CaptureSink cap("trace");
  auto r = run_body(host, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.input.ok()) << r.input.error().message();
  // Unlike a card that opens at 48000 with its own channel count, this fallback still delivers the
  // 1 channel requested.
  EXPECT_EQ(r.input->channels, 1) << "the engine averages the stereo card down";
  EXPECT_TRUE(cap.contains("device does not advertise 48000 Hz; requesting it anyway (host may resample)"));
  ASSERT_EQ(card->input_requests.size(), 2u);
  EXPECT_EQ(card->input_requests[0].rate, 48000u);
  EXPECT_EQ(card->input_requests[1].rate, 44100u);
  ASSERT_TRUE(r.output.ok());
  EXPECT_EQ(r.output->channels, 2);
  EXPECT_TRUE(cap.contains("Output 'Card': can't query supported configs (busy); using requested 48000 Hz / 2 ch"));
}

TEST(TraditionalAudio, EveryFailureReachesTheRadio) {
  {
    auto host = std::make_shared<FakeHost>();
    auto card = host->add("Card");
    // The input exists and only the output name is unknown, yet both channels carry the output's
    // error, because both devices are looked up before a stream is started.
    auto r = run_body(host, "Card", "Nope");
    ASSERT_FALSE(r.input.ok());
    ASSERT_FALSE(r.output.ok());
    EXPECT_EQ(r.input.error().message(), "Output device 'Nope' not found");
    EXPECT_EQ(r.output.error().message(), "Output device 'Nope' not found");
    EXPECT_TRUE(card->input_requests.empty()) << "no stream was started";
  }
  {
    auto host = std::make_shared<FakeHost>();
    // With no defaults on the host the input lookup fails first, so its message goes to both
    // sides.
    auto r = run_body(host, std::nullopt, std::nullopt);
    EXPECT_EQ(r.input.error().message(), "No input device selected");
    EXPECT_EQ(r.output.error().message(), "No input device selected");
  }
  {
    // Playback fails after the capture was reported: the capture stops with the engine.
    auto host = std::make_shared<FakeHost>();
    auto card = host->add("Card");
    card->accept_output = [](const audio::StreamConfig&) { return false; };
    auto r = run_body(host, "Card", "Card");
    // The capture report was already sent, so the later playback error reaches the output channel
    // alone.
    ASSERT_TRUE(r.input.ok());
    ASSERT_FALSE(r.output.ok());
    EXPECT_EQ(r.output.error().message(), "Failed to build output stream on 'Card': configuration not supported");
    EXPECT_EQ(card->input_stream, nullptr);
  }
}

TEST(TraditionalAudio, SpawnedThreadReportsAndStops) {
  auto host = std::make_shared<FakeHost>();
  auto card = host->add("Card");
  auto thread = spawn_traditional_audio_thread("Card", "Card", host);
  ASSERT_TRUE(thread.ok());
  auto in = thread->input.recv_for(60s);
  auto out = thread->output.recv_for(60s);
  // Two layers are checked: the outer result says a report arrived, the inner one that the stream
  // opened.
  ASSERT_TRUE(in.ok() && in->ok());
  ASSERT_TRUE(out.ok() && out->ok());
  EXPECT_EQ((*in)->channels, 1);
  EXPECT_EQ((*out)->channels, 2);
  // The stream check below relies on this wait having succeeded, since the engine's thread is what
  // releases the stream.
  EXPECT_TRUE(thread->control.stop_and_wait_blocking(60s));
  EXPECT_EQ(card->output_stream, nullptr);
}

}  // namespace
}  // namespace tamrix::devices
