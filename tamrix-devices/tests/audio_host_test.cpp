/*
 * Exercises the path between a radio and the local sound devices, first as single block and tick
 * calls, then as a running host on a fake sound layer. Received blocks go to the taps and the
 * playback ring, and their buffers return to the pool; captured samples reach the microphone
 * buffer while the transmit flag is set. The host runs its pumps on other threads, so those tests
 * wait on queue sizes, pool counts and log lines before checking results. Closing the block queue
 * ends the output pump, and releasing the handle ends what still runs.
 */
#include "tamrix/devices/audio_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "fake_host.hpp"
#include "runtime_helpers.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::devices {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeDevice;
using audio::testing::FakeHost;

using audio::testing::make_runtime;
using audio::testing::run;

// For conditions other threads bring about; the limit only guards against a hang.
bool eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  // The predicate runs on the calling thread, at least once and perhaps many times, so it may do
  // work of its own, as the microphone check below does.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Keeps the receiving end beside the tap, so a test can see what was delivered without blocking.
// The capacity counts blocks, not samples.
struct Tap {
  runtime::Receiver<AudioBlock> rx;
  AudioTap tap;
  explicit Tap(bool receive_only, bool wanted = true, std::size_t capacity = 4) {
    auto [tx, r] = runtime::Channel<AudioBlock>::bounded(capacity);
    rx = std::move(r);
    tap = AudioTap{std::move(tx), std::make_shared<std::atomic<bool>>(wanted), receive_only};
  }
};

// Each sample equals its own index, so a value found in a result tells which position of the block
// it came from.
AudioBlock ramp(std::size_t n) {
  AudioBlock b(n);
  std::iota(b.begin(), b.end(), 0.0f);
  return b;
}

TEST(OutputBlock, TapsGetTheLeftChannelUnlessReceiveOnlyDuringTransmit) {
  // These differ in one setting at a time: a plain tap, a receive-only one, and one whose wanted
  // flag is false.
  Tap any(false), recorder(true), unwanted(false, false);
  std::vector<AudioTap> taps = {any.tap, recorder.tap, unwanted.tap};
  auto [w, r] = audio::make_ring<float>(38400);
  auto pool = audio::SampleBufferPool::create();

  deliver_output_block(ramp(2048), taps, true, w, pool.get());
  auto got = any.rx.try_recv();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1024u);
  EXPECT_EQ((*got)[0], 0.0f);
  EXPECT_EQ((*got)[1], 2.0f);
  // The 2048 samples are 1024 left/right pairs, and the left sample of pair n sits at index 2n:
  // the last is 2 * 1023 = 2046.
  EXPECT_EQ((*got)[1023], 2046.0f);
  EXPECT_FALSE(recorder.rx.try_recv().ok()) << "receive-only while transmitting";
  EXPECT_FALSE(unwanted.rx.try_recv().ok());
  EXPECT_EQ(r.size(), 2048u) << "the whole stereo block to the speaker";
  // The buffer is back in the pool by the time the call returns, so no waiting is needed here.
  EXPECT_EQ(pool->idle(), 1u);

  // An odd length ends in a left sample without its partner, which is still kept: indices 0, 2 and
  // 4. With transmit now false the receive-only tap gets its share.
  deliver_output_block(ramp(5), taps, false, w, pool.get());
  auto odd = recorder.rx.try_recv();
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(*odd, (AudioBlock{0.0f, 2.0f, 4.0f})) << "ceil(length / 2) samples";
}

TEST(OutputBlock, FullTapsAndFullRingDropOnlyTheirShare) {
  log::CaptureSink cap("trace");
  Tap small(false, true, 1), roomy(false);
  std::vector<AudioTap> taps = {small.tap, roomy.tap};
  auto [w, r] = audio::make_ring<float>(3000);
  // A null pool is accepted. The first block leaves 3000 - 2048 = 952 free places in the ring, so
  // the second stores 952 samples and drops 2048 - 952 = 1096.
  deliver_output_block(ramp(2048), taps, false, w, nullptr);
  deliver_output_block(ramp(2048), taps, false, w, nullptr);
  // The one-block tap loses the second block, yet neither the roomy tap nor the ring loses
  // anything because of it.
  EXPECT_EQ(small.rx.size(), 1u);
  EXPECT_EQ(roomy.rx.size(), 2u);
  EXPECT_EQ(r.size(), 3000u);
  EXPECT_TRUE(cap.contains("local audio: output ring full, dropped 1096 samples"));
}

TEST(InputTick, DiscardsUntilTransmitAndClearsStaleAudioOnTheEdge) {
  auto [cw, cr] = audio::make_ring<float>(38400);
  auto [mic, source] = audio::HeadlessMicSource::create();
  std::vector<float> scratch(kInputScratch);
  auto feed = [&, &cw = cw](float v, std::size_t n) {
    std::vector<float> s(n, v);
    (void)cw.push(std::span<const float>(s));
  };

  // Receiving: the capture ring is drained every tick and nothing reaches the buffer.
  for (int i = 0; i < 200; ++i) {
    // 200 rounds of 240 make 48000 samples, more than the ring's 38400, so capture would overflow
    // if idle ticks did not drain it.
    feed(0.1f, 240);
    input_pump_tick(cr, scratch, mic, false);
  }
  EXPECT_EQ(cr.size(), 0u);
  EXPECT_EQ(source->available(), 0u);

  // A transmission the radio did not read to the end leaves samples behind.
  feed(0.2f, 100);
  input_pump_tick(cr, scratch, mic, true);
  EXPECT_EQ(source->available(), 100u);
  // Ending a transmission leaves the 100 unread samples in place, so the radio could still read
  // them. They are cleared at the next change from false to true, which is why the read below gets
  // 50 samples and not 150.
  input_pump_tick(cr, scratch, mic, false);
  EXPECT_EQ(source->available(), 100u);
  // The next transmission starts with its own audio only.
  feed(0.3f, 50);
  input_pump_tick(cr, scratch, mic, true);
  std::vector<float> out(200);
  ASSERT_EQ(source->read(out), 50u);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 50, 0.3f), 50);

  // A buffer nobody reads keeps the newest 19200 samples; one tick moves at most 2048.
  feed(0.4f, 38400);
  // 38400 samples at 2048 a tick take 19 ticks (18.75 rounded up); 30 leaves a margin. Twice as
  // much is fed as the buffer holds, so the older half is lost.
  for (int i = 0; i < 30; ++i) input_pump_tick(cr, scratch, mic, true);
  EXPECT_EQ(source->available(), 19200u);
  EXPECT_EQ(cr.size(), 0u);
}

// A sound layer with a speaker, a second output, a microphone and a second input.
struct Cards {
  // Must stay the first member: the initializers below call add on it, and members are built in
  // declaration order.
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDevice> speakers = host->add("Speakers", false, true);
  std::shared_ptr<FakeDevice> headphones = host->add("Headphones", false, true);
  std::shared_ptr<FakeDevice> mic = host->add("Mic", true, false);
  std::shared_ptr<FakeDevice> headset = host->add("Headset", true, false);
  Cards() {
    // A config that names no device, or a switch to nullopt, ends up on these two.
    host->default_output = speakers;
    host->default_input = mic;
  }
};

// Builds a config and keeps the far ends of its channels, so the test can play the radio's part
// after the config has been moved into the host.
struct HostUnderTest {
  runtime::Sender<AudioBlock> blocks;
  std::shared_ptr<audio::SampleBufferPool> pool = audio::SampleBufferPool::create();
  std::unique_ptr<audio::HeadlessMicSource> mic_source;
  // Receive-only, with room for 16 blocks, so the six sent below fit although no one reads them.
  Tap tap{true, true, 16};
  LocalAudioHostConfig config;

  explicit HostUnderTest(const Cards& cards, bool with_mic = true) {
    auto [tx, rx] = runtime::Channel<AudioBlock>::bounded(16);
    blocks = std::move(tx);
    config.blocks = std::move(rx);
    config.pool = pool;
    config.taps = {tap.tap};
    if (with_mic) {
      auto [writer, source] = audio::HeadlessMicSource::create();
      config.mic_buffer = std::move(writer);
      mic_source = std::move(source);
    }
    config.host = cards.host;
  }
};

TEST(LocalAudioHost, MovesAudioBothWaysAndSwitchesDevices) {
  auto rt = make_runtime();
  Cards cards;
  log::CaptureSink cap("trace");
  HostUnderTest t(cards);
  // Naming a device other than the default shows that the name is honoured: the default microphone
  // must stay closed.
  t.config.input_device = "Headset";
  auto started = run(rt, start_local_audio_host(std::move(t.config)));
  ASSERT_TRUE(started.ok()) << started.error().message();
  LocalAudioHostHandle handle = std::move(started).value();
  ASSERT_TRUE(handle.has_microphone());
  ASSERT_NE(cards.speakers->output_stream, nullptr);
  ASSERT_NE(cards.headset->input_stream, nullptr);
  EXPECT_EQ(cards.mic->input_stream, nullptr);

  // Received audio: to the tap, into the playback ring, the buffer back to the pool.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(t.blocks.try_send(AudioBlock(2048, 0.5f)).ok());
  ASSERT_TRUE(eventually([&] { return t.tap.rx.size() == 6; }));
  ASSERT_TRUE(eventually([&] { return t.pool->idle() == 6; }));
  auto period = cards.speakers->output_stream->pull(1024);
  EXPECT_EQ(std::count(period.begin(), period.end(), 0.5f), 1024);

  // The microphone reaches the radio only while it transmits.
  handle.ptt_flag->store(true);
  std::vector<float> voice(480, 0.3f);
  std::size_t seen = 0;
  std::vector<float> out(4096);
  // Feeding repeats because samples captured before the pump sees the flag are thrown away. An
  // empty read passes the value check trivially, so the total of 4800, ten periods of 480, is what
  // proves that audio flowed.
  ASSERT_TRUE(eventually([&] {
    cards.headset->input_stream->feed(voice);
    std::size_t n = t.mic_source->read(out);
    seen += n;
    return std::count(out.begin(), out.begin() + n, 0.3f) == static_cast<std::ptrdiff_t>(n) && seen >= 4800;
  }));

  // Switches: the new device opens before the old goes; a failure keeps the current one.
  ASSERT_TRUE(handle.output_switch.try_send(std::string("Headphones")).ok());
  // The switch happens on another thread; its log line signals that the streams may be inspected.
  ASSERT_TRUE(eventually([&] { return cap.contains("local audio: switched output to Headphones"); }));
  EXPECT_NE(cards.headphones->output_stream, nullptr);
  EXPECT_EQ(cards.speakers->output_stream, nullptr);
  ASSERT_TRUE(handle.output_switch.try_send(std::string("Nope")).ok());
  ASSERT_TRUE(handle.input_switch.try_send(std::string("Nope")).ok());
  ASSERT_TRUE(eventually([&] {
    return cap.contains(
               "local audio: can't open output Nope (Output device 'Nope' not found) — staying on the current device") &&
           cap.contains(
               "local audio: can't open input Nope (Input device 'Nope' not found) — staying on the current device");
  }));
  ASSERT_TRUE(handle.input_switch.try_send(std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return cap.contains("local audio: switched input to (default)"); }));
  EXPECT_NE(cards.mic->input_stream, nullptr);
  EXPECT_EQ(cards.headset->input_stream, nullptr);

  // The flag is still set from the microphone check. This block is a fresh allocation, so the pool
  // growing from 6 to 7 shows it was fully handled before the tap is checked.
  ASSERT_TRUE(t.blocks.try_send(AudioBlock(2048, -0.5f)).ok());
  ASSERT_TRUE(eventually([&] { return t.pool->idle() == 7; }));
  EXPECT_EQ(t.tap.rx.size(), 6u) << "the recorder tap gets nothing while transmitting";

  // The radio closes its audio queue: the output pump ends and its thread with it.
  t.blocks = {};
  ASSERT_TRUE(handle.output_pump.join_for(60s).ok());
  EXPECT_TRUE(cap.contains("local audio: output pump stopped"));
  EXPECT_EQ(cards.headphones->output_stream, nullptr);
  // The input pump does not depend on the block queue, so it outlives the output pump.
  EXPECT_FALSE(handle.input_pump.is_finished());

  // Releasing the handle stops the rest.
  auto input_pump = handle.input_pump;
  // The join handle was copied first, as the one inside the host handle goes away here.
  handle = LocalAudioHostHandle();
  ASSERT_TRUE(input_pump.join_for(60s).ok());
  EXPECT_TRUE(cap.contains("local audio: input pump stopped"));
  EXPECT_EQ(cards.mic->input_stream, nullptr);
}

TEST(LocalAudioHost, WithoutMicrophoneOrOutput) {
  auto rt = make_runtime();
  log::CaptureSink cap("trace");
  {
    Cards cards;
    HostUnderTest t(cards);
    t.config.input_device = "Missing";
    auto started = run(rt, start_local_audio_host(std::move(t.config)));
    ASSERT_TRUE(started.ok());
    EXPECT_FALSE(started->has_microphone());
    EXPECT_TRUE(cap.contains("local audio: no microphone (Input device 'Missing' not found) — the radio is usable but "
                             "can't transmit voice until an input device is selected"));
    // A closed error, unlike a full queue, tells the caller that trying again is pointless.
    EXPECT_TRUE(started->input_switch.try_send(std::nullopt).error().closed()) << "no input pump serves switches";
    auto pump = started->output_pump;
    // Overwriting the result destroys the host handle in it. The block sender in t is still open,
    // so it is this release that stops the pump.
    started = Err{AudioHostError{}};
    ASSERT_TRUE(pump.join_for(60s).ok());
  }
  {
    Cards cards;
    HostUnderTest t(cards);
    t.config.mic_off = true;
    auto started = run(rt, start_local_audio_host(std::move(t.config)));
    ASSERT_TRUE(started.ok());
    EXPECT_FALSE(started->has_microphone());
    // Switched off means the sound layer is not even asked, unlike the missing device above, where
    // opening is tried and fails.
    EXPECT_TRUE(cards.mic->input_requests.empty());
    auto pump = started->output_pump;
    started = Err{AudioHostError{}};
    ASSERT_TRUE(pump.join_for(60s).ok());
  }
  {
    Cards cards;
    HostUnderTest t(cards);
    t.config.output_device = "Missing";
    auto started = run(rt, start_local_audio_host(std::move(t.config)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "Output device 'Missing' not found");
    // The output is opened first and its failure is fatal, so no microphone is requested for a
    // host that can't start.
    EXPECT_TRUE(cards.mic->input_requests.empty());
  }
}

}  // namespace
}  // namespace tamrix::devices
