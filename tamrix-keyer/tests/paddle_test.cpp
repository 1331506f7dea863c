#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_inputs.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/keyer/inputs.hpp"
#include "tamrix/keyer/keyboard.hpp"
#include "tamrix/keyer/merged.hpp"

using namespace tamrix::keyer;
using namespace tamrix::keyer::testing;
using namespace std::chrono_literals;
using tamrix::types::KeyerConfig;

namespace {
bool have_sequencer() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }
}  // namespace

TEST(KeyboardPaddle, AppliesQueuedEventsInOrder) {
  auto k = KeyboardPaddle::create();
  EXPECT_EQ(k.input->name(), "Keyboard paddle input");
  const auto start = PaddleClock::now();
  auto s = k.input->wait_for_change(5ms);  // nothing queued: the timeout
  EXPECT_FALSE(s.dit || s.dah);
  EXPECT_GE(PaddleClock::now() - start, 5ms);

  ASSERT_TRUE(k.sender.send(PaddleEvent::DitDown));
  ASSERT_TRUE(k.sender.send(PaddleEvent::DashDown));
  ASSERT_TRUE(k.sender.send(PaddleEvent::DitUp));
  s = k.input->wait_for_change(10s);  // queued: no wait
  EXPECT_FALSE(s.dit);
  EXPECT_TRUE(s.dah);
  EXPECT_GE(s.changed_at, start);
  EXPECT_EQ(k.input->state().dah, true);

  // A sender on another thread wakes the waiter at once.
  std::thread feeder([&] {
    std::this_thread::sleep_for(20ms);
    k.sender.send(PaddleEvent::DashUp);
  });
  s = k.input->wait_for_change(10s);
  feeder.join();
  EXPECT_FALSE(s.dah);
  k.input.reset();
  EXPECT_FALSE(k.sender.send(PaddleEvent::DitDown));
}

TEST(MergedPaddle, FollowsTheSourceThatChangedLast) {
  auto a = std::make_unique<ManualInput>("a");
  auto b = std::make_unique<ManualInput>("b");
  ManualInput* pa = a.get();
  ManualInput* pb = b.get();
  std::vector<std::unique_ptr<PaddleInput>> sources;
  sources.push_back(std::move(a));
  sources.push_back(std::move(b));
  auto merged = MergedPaddleInput::create(std::move(sources));
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged)->name(), "Merged input (2 sources)");
  // Each thread starts from its source's state; press only once both have read it.
  ASSERT_TRUE(pa->read_by_waiter() && pb->read_by_waiter());

  pb->set(false, true);  // dah on b
  auto s = (*merged)->wait_for_change(5s);
  EXPECT_TRUE(s.dah);
  pa->set(true, false);  // dit on a
  s = (*merged)->wait_for_change(5s);
  EXPECT_TRUE(s.dit);
  EXPECT_FALSE(s.dah);  // not combined: a's state only
  pb->set(false, false);  // b releases dah
  s = (*merged)->wait_for_change(5s);
  EXPECT_FALSE(s.dit);  // b's state now, though a still holds dit
  EXPECT_FALSE(s.dah);
  // Nothing new: the wait runs out.
  const auto start = PaddleClock::now();
  (*merged)->wait_for_change(20ms);
  EXPECT_GE(PaddleClock::now() - start, 20ms);
  merged->reset();  // stops and joins the two threads
}

TEST(MergedPaddle, AChangeBetweenWaitsIsReturnedAtOnce) {
  auto a = std::make_unique<ManualInput>();
  ManualInput* pa = a.get();
  std::vector<std::unique_ptr<PaddleInput>> sources;
  sources.push_back(std::move(a));
  auto merged = MergedPaddleInput::create(std::move(sources));
  ASSERT_TRUE(merged.ok());
  ASSERT_TRUE(pa->read_by_waiter());
  pa->set(true, false);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000 && !(*merged)->state().dit; ++i) std::this_thread::sleep_for(1ms);
    return (*merged)->state().dit;
  }());
  const auto start = PaddleClock::now();
  EXPECT_TRUE((*merged)->wait_for_change(10s).dit);
  EXPECT_LT(PaddleClock::now() - start, 5s);
}

TEST(LazyExternalPaddle, RetriesEveryTwoSecondsUntilADeviceOpens) {
  tamrix::log::CaptureSink capture("tamrix_keyer::input=trace");
  auto time = std::make_shared<VirtualTime>();
  int attempts = 0;
  std::vector<Duration> naps;
  std::atomic<ManualInput*> device{nullptr};  // published after device_midi_tx is set
  auto [fwd_tx, fwd_rx] = tamrix::runtime::Channel<MidiMessage>::unbounded();
  tamrix::runtime::Sender<MidiMessage> device_midi_tx;
  LazyExternalPaddleInput::Options options;
  options.now = [time] { return time->now(); };
  options.sleep = [&](Duration d) {
    naps.push_back(d);
    time->ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  options.open = [&](const KeyerConfig&) {
    OpenedPaddleInputs out;
    if (++attempts < 3) return out;
    auto d = std::make_unique<ManualInput>("Test device");
    auto [tx, rx] = tamrix::runtime::Channel<MidiMessage>::unbounded();
    device_midi_tx = tx;
    device.store(d.get());
    out.input = std::move(d);
    out.midi = std::move(rx);
    return out;
  };
  KeyerConfig config;
  config.midi_device = "Paddle";
  LazyExternalPaddleInput lazy(config, fwd_tx, options);
  EXPECT_EQ(lazy.name(), "External paddle (awaiting device)");

  lazy.wait_for_change(500ms);  // t 0: attempt 1 at creation time, then a 500 ms nap
  EXPECT_EQ(attempts, 1);
  lazy.wait_for_change(10s);  // t 0.5 s: not due; the nap is capped at 2 s
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(naps.back(), Duration(2s));
  lazy.wait_for_change(300ms);  // t 2.5 s: attempt 2
  EXPECT_EQ(attempts, 2);
  lazy.wait_for_change(std::nullopt);  // t 2.8 s: not due; no timeout naps 2 s
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(naps.back(), Duration(2s));
  EXPECT_FALSE(lazy.state().dit);
  EXPECT_EQ(capture.count("acquired"), 0u);  // silent while failing

  // t 4.8 s: attempt 3 opens; from here the device answers.
  std::thread presser([&] {
    while (!device) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    (void)device_midi_tx.try_send(MidiMessage{MidiMessageKind::NoteOn, true, 1, 60, 100});
    device.load()->set(true, false);
  });
  auto s = lazy.wait_for_change(5s);
  presser.join();
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(s.dit);
  EXPECT_EQ(lazy.name(), "Test device");
  EXPECT_TRUE(capture.contains("[Keyer] external paddle device acquired (Test device)"));
  auto forwarded = fwd_rx.try_recv();
  ASSERT_TRUE(forwarded.ok());
  EXPECT_EQ(forwarded->number, 60);
}

TEST(OpenPaddleInputs, SkipsSourcesThatFailWithAWarning) {
  tamrix::log::CaptureSink capture("tamrix_keyer::input=warn");
  KeyerConfig config;
  EXPECT_FALSE(open_paddle_inputs(config).input);  // nothing configured

  config.midi_device = "No Such Port";
  config.serial_port = "/nonexistent/ttyUSB9";
  auto opened = open_paddle_inputs(config);
  EXPECT_FALSE(opened.input);
  EXPECT_FALSE(opened.midi);
  EXPECT_TRUE(capture.contains("[Keyer] Serial port /nonexistent/ttyUSB9 failed to open: "));
  // Without a sequencer the client cannot start; with one, the port is not there.
  EXPECT_TRUE(capture.contains(have_sequencer() ? "[Keyer] MIDI device No Such Port failed to open: MIDI port not found: No Such Port"
                                                : "[Keyer] MIDI device No Such Port failed to open: MIDI init failed: "));

  // A pty stands in for a serial port (its modem lines read as released).
  int master = -1, slave = -1;
  char path[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, path, nullptr, nullptr), 0);
  config.serial_port = path;
  opened = open_paddle_inputs(config);
  ASSERT_TRUE(opened.input);
  EXPECT_EQ(opened.input->name(), std::string("Serial paddle on ") + path + " (dit=CTS, dash=DSR)");
  EXPECT_FALSE(opened.midi);
  const auto s = opened.input->wait_for_change(5ms);
  EXPECT_FALSE(s.dit || s.dah);
  opened.input.reset();
  ::close(slave);
  ::close(master);
}

TEST(BuildKeyerInputs, KeyboardAloneOrMergedWithALateDevice) {
  auto plain = build_keyer_inputs(KeyerConfig{});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->external);
  EXPECT_FALSE(plain->messages);  // no device, no messages for the bindings
  EXPECT_EQ(plain->input->name(), "Keyboard paddle input");
  plain->keyboard.send(PaddleEvent::DashDown);
  EXPECT_TRUE(plain->input->wait_for_change(1s).dah);

  KeyerConfig config;
  config.midi_device = "No Such Port";
  auto merged = build_keyer_inputs(config);
  ASSERT_TRUE(merged.ok());
  EXPECT_TRUE(merged->external);
  ASSERT_TRUE(merged->messages);  // the late device's MIDI messages reach the key bindings here
  EXPECT_EQ(merged->messages->try_recv().error(), tamrix::runtime::TryRecvError::Empty);
  EXPECT_EQ(merged->input->name(), "Merged input (2 sources)");
  merged->keyboard.send(PaddleEvent::DitDown);
  EXPECT_TRUE(merged->input->wait_for_change(5s).dit);
}

TEST(MidiEnumeration, EmptyWithOneWarningPerCallWithoutASequencer) {
  if (have_sequencer()) GTEST_SKIP() << "this machine has a MIDI sequencer";
  tamrix::log::CaptureSink capture("tamrix_keyer::input::midi=warn");
  EXPECT_TRUE(list_midi_inputs().empty());
  EXPECT_TRUE(list_midi_inputs().empty());
  EXPECT_EQ(capture.count("[Keyer] MIDI enumeration unavailable — client init failed: "), 2u);
}

TEST(SerialPorts, TheComputersSerialPorts) {
  EXPECT_EQ(list_serial_ports([] { return std::optional<std::vector<std::string>>({"/dev/ttyUSB0", "/dev/ttyACM0"}); }),
            (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyACM0"}));
  EXPECT_TRUE(list_serial_ports([] { return std::optional<std::vector<std::string>>(); }).empty());
}
