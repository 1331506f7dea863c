/*
 * Runs the radio's audio threads against a fake sound host, so no sound card is needed. Samples
 * pushed into an output ring are pulled from the fake speaker stream, and samples fed to a fake
 * microphone come out of the capture ring. The fakes record each stream request and drop their
 * stream pointer when a stream is destroyed, which is how the tests see that a thread has let go
 * of its device. Later tests cover short blocks, device switching and replacing the microphone
 * source.
 */
#include "tamrix/radio/audio_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fake_host.hpp"
#include "runtime_helpers.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/loop_helpers.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeDevice;
using audio::testing::FakeHost;

using audio::testing::make_runtime;
using audio::testing::run;

TEST(RadioAudioThreads, OutputThreadPlaysTheRingWithTheSidetoneAndEndsOnStop) {
  auto rt = make_runtime();
  auto host = std::make_shared<FakeHost>();
  auto speakers = host->add("Speakers", false, true);
  // The output starts without a device name, so the host's default has to be set for it to find
  // one.
  host->default_output = speakers;
  auto sidetone = audio::Sidetone::create(600.0, 0.5f);

  auto started = run(rt, start_audio_output_thread(std::nullopt, sidetone, host));
  ASSERT_TRUE(started.ok()) << started.error().text;
  // The pointers read below would be null without a stream, so the test has to stop here.
  ASSERT_NE(speakers->output_stream, nullptr);
  EXPECT_TRUE(speakers->output_stream->playing);
  ASSERT_EQ(speakers->output_requests.size(), 1u);
  EXPECT_EQ(speakers->output_requests[0].rate, 48000u);
  EXPECT_EQ(speakers->output_requests[0].channels, 2);

  // Playback primes (120 ms) before it plays what the radio writes.
  std::vector<float> block(11520, 0.25f);
  // 11520 samples are 5760 stereo frames, 120 ms at 48,000 Hz: just enough to finish priming. A
  // smaller block would leave the stream silent.
  EXPECT_EQ(started->ring.push(std::span<const float>(block)), block.size());
  auto period = speakers->output_stream->pull(512);
  // All 512 samples are exactly 0.25, so the sidetone, which is never keyed here, adds nothing to
  // them.
  EXPECT_EQ(std::count(period.begin(), period.end(), 0.25f), 512);

  // The wait must succeed before the stream pointer is checked, since the thread destroys the
  // stream on its way out.
  EXPECT_TRUE(started->control.stop_and_wait_blocking(60s));
  EXPECT_EQ(speakers->output_stream, nullptr) << "the engine went with the thread";
}

TEST(RadioAudioThreads, StartFailuresAreReportedAsTexts) {
  auto rt = make_runtime();
  auto host = std::make_shared<FakeHost>();
  auto card = host->add("Card");
  // The card exists but rejects every configuration, which separates a failed stream from a name
  // that isn't found. No default is set, so a missing name fails too.
  card->accept_output = [](const audio::StreamConfig&) { return false; };
  card->accept_input = [](const audio::StreamConfig&) { return false; };

  struct Case {
    std::optional<std::string> device;
    bool mic;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Nope", false, "Output device 'Nope' not found"},
      {std::nullopt, false, "Failed to start audio output: No output device selected"},
      {"Card", false, "Failed to start audio output: Failed to build output stream on 'Card': configuration not supported"},
      {"Nope", true, "Input device 'Nope' not found"},
      {std::nullopt, true, "mic start: No input device selected"},
  };
  for (const Case& c : cases) {
    // The two start functions return different success types, so only the error is copied into a
    // common result. It starts out as success, and an unexpected success is caught by the
    // assertion below.
    Result<void, AudioThreadError> r;
    if (c.mic) {
      auto got = run(rt, start_mic_thread(c.device, host));
      if (!got) r = Err{got.error()};
    } else {
      auto got = run(rt, start_audio_output_thread(c.device, nullptr, host));
      if (!got) r = Err{got.error()};
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, AudioThreadError::Kind::Failed);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(RadioAudioThreads, MicrophoneThreadCapturesMono) {
  auto rt = make_runtime();
  auto host = std::make_shared<FakeHost>();
  auto mic = host->add("Mic", true, false);
  // The default is a different device, so a thread that ignored the name would open Mic and be
  // noticed.
  host->add("Headset", true, false);
  host->default_input = mic;
  auto started = run(rt, start_mic_thread(std::string("Headset"), host));
  ASSERT_TRUE(started.ok()) << started.error().text;
  EXPECT_TRUE(mic->input_requests.empty()) << "the named device, not the default";
  // The list follows the order of adding, so index 1 is the headset.
  FakeDevice& headset = *host->list[1];
  ASSERT_NE(headset.input_stream, nullptr);
  EXPECT_EQ(headset.input_requests[0].rate, 48000u);
  EXPECT_EQ(headset.input_requests[0].channels, 1);

  std::vector<float> samples = {0.1f, 0.2f, 0.3f};
  headset.input_stream->feed(samples);
  CaptureRingMicSource source(started->ring);
  EXPECT_EQ(source.available(), 3u);
  // Room for 8 with only 3 captured: the read returns what is there and doesn't wait for a full
  // buffer.
  std::vector<float> got(8);
  ASSERT_EQ(source.read(got), 3u);
  EXPECT_EQ(got[2], 0.3f);
  EXPECT_TRUE(started->control.stop_and_wait_blocking(60s));
  EXPECT_EQ(headset.input_stream, nullptr);
}

TEST(RadioAudioThreads, ShortBlocksAreZeroFilled) {
  auto [w, r] = audio::make_ring<float>(64);
  std::vector<float> stereo(16, 0.7f);  // 8 frames, still holding an older block
  std::fill(stereo.begin(), stereo.begin() + 6, 0.1f);
  // Three frames were produced, 6 samples, yet the whole block of 16 is written: the other 10 are
  // zeroed first, so the old 0.7 values never reach the ring.
  EXPECT_EQ(write_stereo_block(w, stereo, 3), 16u);
  std::vector<float> out(16);
  ASSERT_EQ(r.pop(out), 16u);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 6, 0.1f), 6);
  EXPECT_EQ(std::count(out.begin() + 6, out.end(), 0.0f), 10) << "no stale frames after the produced ones";

  // Playback that was never started accepts nothing and reports 0 samples written, so callers
  // needn't check active() first.
  RadioPlayback none;
  EXPECT_FALSE(none.active());
  EXPECT_EQ(none.write(stereo, 8), 0u);
}

// Two names for one sound card that only one opener can hold at a time, like an exclusive
// hw: device and its plug: alias.
struct ExclusiveCard {
  // The host must be declared first, because the two devices are added to it by their own
  // initializers.
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDevice> hw = host->add("hw:0,0", false, true);
  std::shared_ptr<FakeDevice> plug = host->add("plughw:0,0", false, true);
  // The check captures this, so the card must stay where it was built; the test passes it by
  // pointer.
  ExclusiveCard() {
    // Called on the opening thread; the other name's stream was destroyed by an earlier
    // thread that the radio waited for.
    auto busy = [this](const audio::StreamConfig&) { return hw->output_stream == nullptr && plug->output_stream == nullptr; };
    hw->accept_output = busy;
    plug->accept_output = busy;
    host->default_output = hw;
  }
};

TEST(RadioAudioThreads, SwitchingReleasesTheOldDeviceFirstSoSwitchingBackWorks) {
  auto rt = make_runtime();
  ExclusiveCard card;
  log::CaptureSink cap("trace");
  // The card comes in as a parameter and not as a capture: a coroutine's frame keeps its
  // parameters, while captures stay in the lambda object.
  auto results = run(rt, [](ExclusiveCard* card) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    RadioPlayback playback;
    auto note = [&](const Result<void, AudioThreadError>& r) {
      // The thread count is part of the text, so an old thread left running beside the new one
      // would show as "ok 2".
      out.push_back(r ? fmt::format("ok {}", playback.thread_count()) : r.error().text);
    };
    auto first = playback.start(std::string("hw:0,0"), nullptr, card->host);
    note(co_await std::move(first));
    // This can only succeed once the first stream is gone, because either open name makes the card
    // refuse the other.
    auto second = playback.switch_device(std::string("plughw:0,0"), nullptr, card->host);
    note(co_await std::move(second));
    auto back = playback.switch_device(std::string("hw:0,0"), nullptr, card->host);
    note(co_await std::move(back));
    // The old device is released before the new one is looked up, so a failed switch ends with no
    // playback instead of the previous device.
    auto missing = playback.switch_device(std::string("gone"), nullptr, card->host);
    note(co_await std::move(missing));
    out.push_back(playback.active() ? "still playing" : "no playback");
    // No name means the default, which is hw:0,0, and playback recovers from the failed switch.
    auto again = playback.switch_device(std::nullopt, nullptr, card->host);
    note(co_await std::move(again));
    auto end = playback.stop_all_and_wait();
    out.push_back(co_await std::move(end) ? "released" : "held");
    co_return out;
  }(&card));
  const std::vector<std::string> expected = {"ok 1", "ok 1", "ok 1", "Output device 'gone' not found",
                                             "no playback", "ok 1", "released"};
  EXPECT_EQ(results, expected);
  // hw:0,0 is opened by the start, the switch back and the default. The missing device causes no
  // request on either name.
  EXPECT_EQ(card.hw->output_requests.size(), 3u);
  EXPECT_EQ(card.plug->output_requests.size(), 1u);
  EXPECT_EQ(card.hw->output_stream, nullptr);
  // Four streams were opened, and each must log its end once.
  EXPECT_EQ(cap.count("Output stream stopped"), 4u);
}

TEST(Radio, SetMicSourceTwiceKeepsTheSecond) {
  auto r = Radio::create(protocol::DiscoveredDevice{});
  ASSERT_TRUE(r.ok());
  auto [w1, s1] = audio::HeadlessMicSource::create();
  auto [w2, s2] = audio::HeadlessMicSource::create();
  // The sources hold 5 and 7 samples, so the available count tells which one the radio kept.
  w1.append(std::vector<float>(5, 0.1f));
  w2.append(std::vector<float>(7, 0.2f));
  r->set_mic_source(std::move(s1));
  r->set_mic_source(std::move(s2));
  EXPECT_EQ(r->mic_source->available(), 7u);
}

}  // namespace
}  // namespace tamrix::radio
