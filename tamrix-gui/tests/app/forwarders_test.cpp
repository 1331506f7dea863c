// The three forwarders between a radio's bounded queues and the window's queues, and the status
// stores of the event forwarder.
#include <gtest/gtest.h>

#include "session_test_util.hpp"
#include "tamrix/gui/sessions.hpp"
#include "tamrix/ui/meters/meters.hpp"

namespace tamrix::gui {
namespace {

using namespace testing;
namespace ev = radio::ev;
using radio::RadioEvent;

// The bins are the same in each frame; the centre frequency serves as a serial number that lets a
// test tell which frames arrived.
SpectrumFrame frame(std::uint64_t center) {
  SpectrumFrame f;
  f.bins.assign(8, -100.0f);
  f.center_hz = center;
  f.span_hz = 48'000;
  return f;
}

TEST(SpectrumForwarder, AStalledWindowKeepsOnlyTheNewestFrames) {
  auto rt = make_runtime();
  auto [source_tx, source_rx] = runtime::Channel<SpectrumFrame>::bounded(64);
  auto [senders, receivers] = make_session_queues();
  // No forwarder is running yet, so all ten frames must fit in the source queue, which holds 64.
  for (std::uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(source_tx.try_send(frame(i)).ok());
  { auto closing = std::move(source_tx); }
  // The source is already closed when the task starts. The forwarder has to drain what is queued
  // before it treats the closed source as the end.
  auto task = rt.handle().spawn(
      forward_spectrum_frames(std::move(source_rx), senders.rx_spectrum, kRepaintDelay, ui::RepaintHandle{}));
  // It passes all ten and ends with the source; the window that read none holds the last four.
  ASSERT_TRUE(finished(task));
  std::vector<std::uint64_t> seen;
  while (auto f = receivers.rx_spectrum.try_recv()) seen.push_back(f->center_hz);
  // Of ten frames, 1 to 6 gave way to newer ones, and the four that remain are still in the order
  // they were sent.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{7, 8, 9, 10}));
}

TEST(SpectrumForwarder, AGoneWindowEndsIt) {
  auto rt = make_runtime();
  auto [source_tx, source_rx] = runtime::Channel<SpectrumFrame>::bounded(64);
  auto [senders, receivers] = make_session_queues();
  auto task = rt.handle().spawn(
      forward_spectrum_frames(std::move(source_rx), senders.monitor_spectrum, kRepaintDelay, ui::RepaintHandle{}));
  // Receiving this frame proves that the forwarder is running and connected before the window's
  // end is dropped.
  ASSERT_TRUE(source_tx.try_send(frame(5)).ok());
  auto first = receivers.monitor_spectrum.recv_for(60s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->center_hz, 5u);
  { auto gone = std::move(receivers.monitor_spectrum); }
  // Gives the forwarder a frame to deliver to a queue that no longer has a receiver. The source is
  // still open, so its closing cannot be what ends the task.
  ASSERT_TRUE(source_tx.try_send(frame(6)).ok());
  EXPECT_TRUE(finished(task));
  EXPECT_TRUE(source_tx.is_closed()) << "the forwarder let its source go";
}

// Runs one event forwarder between a bounded source queue and an unbounded window queue. Tests
// feed source_tx, read window_rx and inspect status. The generation is the session number the
// forwarder acts for; a test claims the status under the same number when the events should change
// it, or under another when they should not.
struct EventRig {
  EventRig(std::uint64_t generation, AudioGate transmitting = nullptr) {
    auto source = runtime::Channel<RadioEvent>::bounded(256);
    source_tx = std::move(source.first);
    auto window = runtime::Channel<RadioEvent>::unbounded();
    window_rx = std::move(window.second);
    task = rt.handle().spawn(forward_radio_events(std::move(source.second), std::move(window.first), kRepaintDelay,
                                                  status, ui::RepaintHandle{}, generation, std::move(transmitting)));
  }
  // Takes the next event in order. The time limit turns a lost event into a failed check instead
  // of a test that hangs.
  RadioEvent next() {
    auto e = window_rx.recv_for(60s);
    TAMRIX_CHECK(e.ok(), "an event reaches the window");
    return std::move(e).value();
  }

  // Declared first, so it exists before the constructor spawns the task and is destroyed after the
  // channel ends and the task handle.
  runtime::Runtime rt = make_runtime();
  std::shared_ptr<SharedRadioStatus> status = std::make_shared<SharedRadioStatus>();
  runtime::Sender<RadioEvent> source_tx;
  runtime::Receiver<RadioEvent> window_rx;
  runtime::TaskHandle<void> task;
};

protocol::DiscoveredDevice some_device() {
  protocol::DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(127, 0, 0, 9, 1024);
  d.board = protocol::HpsdrBoard::HermesLite;
  return d;
}

TEST(EventForwarder, StatusChangesBeforeTheWindowSeesTheEvent) {
  EventRig rig(5);
  // The claim uses the rig's own generation, so the forwarder may write this status. The callback
  // sets just the device, yet the status is expected to read as connected further down, before any
  // Reconnected event.
  rig.status->claim(5, [](RadioStatus& s) { s.device = some_device(); });

  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::RxMeter{-73.0, 0.5, 12.0}}).ok());
  ASSERT_TRUE(rig.next().is<ev::RxMeter>());
  // The status is read without waiting as soon as the event has reached the window. If the
  // forwarder passed the event on first and updated the status afterwards, this check could see
  // the old reading.
  EXPECT_EQ(rig.status->snapshot().rx_meter.dbm, -73.0);
  EXPECT_EQ(rig.status->snapshot().rx_meter.agc_gain_db, 12.0);

  // A radio looked for again reads nothing, and stays connected meanwhile.
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::Reconnecting{1, 2.0}}).ok());
  ASSERT_TRUE(rig.next().is<ev::Reconnecting>());
  // The earlier -73 dBm must not linger while the radio is being looked for; the whole reading
  // goes back to the floor, gain included.
  EXPECT_EQ(rig.status->snapshot().rx_meter, (ev::RxMeter{ui::meters::kSMeterFloorDbm, 0.0, 0.0}));
  EXPECT_TRUE(rig.status->snapshot().connected);

  types::TxMeterReadings readings;
  readings.forward_w = 4.5;
  readings.swr = 1.3;
  readings.aux = 7.0;
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::TxMeters{readings}}).ok());
  ASSERT_TRUE(rig.next().is<ev::TxMeters>());
  EXPECT_EQ(rig.status->snapshot().tx_meters, readings);

  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::Disconnected{}}).ok());
  ASSERT_TRUE(rig.next().is<ev::Disconnected>());
  RadioStatus s = rig.status->snapshot();
  EXPECT_FALSE(s.connected);
  // Unlike Reconnecting, a disconnect also drops the device.
  EXPECT_FALSE(s.device.has_value());

  // A radio that finds itself again is connected again.
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::Reconnected{}}).ok());
  ASSERT_TRUE(rig.next().is<ev::Reconnected>());
  EXPECT_TRUE(rig.status->snapshot().connected);

  // Every other event passes unchanged and touches nothing.
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::StatusText{"{} %s"}}).ok());
  RadioEvent text = rig.next();
  ASSERT_TRUE(text.is<ev::StatusText>());
  EXPECT_EQ(text.get_if<ev::StatusText>()->text, "{} %s");
}

TEST(EventForwarder, ARadioFoundAgainElsewhereIsNamedAtItsNewAddress) {
  EventRig rig(5);
  rig.status->claim(5, [](RadioStatus& s) {
    s.device = some_device();
    s.connected = true;
  });
  // Differs from the claimed device in its address alone, so the final comparison shows that the
  // event's device replaced the stored one.
  protocol::DiscoveredDevice moved = some_device();
  moved.addr = protocol::SocketAddr::v4(127, 0, 0, 10, 1024);
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::Reconnected{moved}}).ok());
  ASSERT_TRUE(rig.next().is<ev::Reconnected>());
  RadioStatus s = rig.status->snapshot();
  EXPECT_TRUE(s.connected);
  ASSERT_TRUE(s.device.has_value());
  EXPECT_EQ(s.device->addr, moved.addr);

  // A radio on this computer is shown by its name, never by an address.
  EventRig local(6);
  // This claim leaves the device empty, which is how the status stands for a radio without an
  // address to show. The event still carries one, and the forwarder must not fill it in.
  local.status->claim(6, [](RadioStatus& st) { st.connected = true; });
  ASSERT_TRUE(local.source_tx.try_send(RadioEvent{ev::Reconnected{moved}}).ok());
  ASSERT_TRUE(local.next().is<ev::Reconnected>());
  EXPECT_FALSE(local.status->snapshot().device.has_value());
}

TEST(EventForwarder, MarksKeyBindingInputsAsThisComputers) {
  EventRig rig(4);
  // The event is built without naming an origin. The forwarder has to deliver it as Local and
  // leave the value untouched.
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::KeymapInput{1, 0x01070Fu}}).ok());
  RadioEvent e = rig.next();
  const auto* input = e.get_if<ev::KeymapInput>();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->origin, ev::InputOrigin::Local);
  EXPECT_EQ(input->value, 0x01070Fu);
}

TEST(EventForwarder, KeepsTheMetersCurrentAfterTheWindowHasGone) {
  EventRig rig(3);
  rig.status->claim(3, [](RadioStatus&) {});
  { auto gone = std::move(rig.window_rx); }
  // The readings climb from -99 to -80 dBm, so the last one sent is -100 + 20 = -80.
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::RxMeter{-100.0 + i, 0, 0}}).ok());
  types::TxMeterReadings readings;
  readings.mic_db = -12.0;
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::TxMeters{readings}}).ok());
  // With the window's receiver gone, next() cannot tell when an event was handled, so the status
  // is polled. The transmit reading was sent last; once it shows, the twenty receive readings
  // before it have been handled too, and the check below needs no wait of its own.
  EXPECT_TRUE(eventually([&] { return rig.status->snapshot().tx_meters == readings; }));
  EXPECT_EQ(rig.status->snapshot().rx_meter.dbm, -80.0);
  // A missing window does not end this forwarder while its source is open, unlike the spectrum and
  // audio tap forwarders.
  EXPECT_FALSE(rig.task.is_finished());
}

TEST(EventForwarder, AnOlderSessionLeavesANewerSessionsStatusAlone) {
  EventRig rig(1);
  // Generation 2 holds the status while the rig forwards for generation 1, as when an old session
  // is still winding down after a new one has started.
  rig.status->claim(2, [](RadioStatus& s) { s.device = some_device(); });
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::RxMeter{-50.0, 0, 0}}).ok());
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::Disconnected{}}).ok());
  // Both events still reach the old session's window; the generation check holds back the status
  // update, not the delivery.
  ASSERT_TRUE(rig.next().is<ev::RxMeter>());
  ASSERT_TRUE(rig.next().is<ev::Disconnected>());
  RadioStatus s = rig.status->snapshot();
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.device.has_value());
  EXPECT_EQ(s.rx_meter.dbm, kNoReadingDbm);
}

// Before its first reading the S-meter rests at its floor, not at 0 dBm (S9+73), and a new
// session does not show the last reading of the radio before.
TEST(EventForwarder, ANewSessionsMeterStartsAtTheFloor) {
  EXPECT_EQ(RadioStatus{}.rx_meter, (ev::RxMeter{ui::meters::kSMeterFloorDbm, 0.0, 0.0}));
  EventRig rig(1);
  rig.status->claim(1, [](RadioStatus&) {});
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::RxMeter{-50.0, 0.5, 3.0}}).ok());
  ASSERT_TRUE(rig.next().is<ev::RxMeter>());
  ASSERT_EQ(rig.status->snapshot().rx_meter.dbm, -50.0);
  // The new claim itself must reset the meter: its callback changes nothing and no event is sent
  // after it, so the -50 dBm of the first session would otherwise remain.
  rig.status->claim(2, [](RadioStatus&) {});
  EXPECT_EQ(rig.status->snapshot().rx_meter, (ev::RxMeter{ui::meters::kSMeterFloorDbm, 0.0, 0.0}));
}

TEST(EventForwarder, PttSetsTheTransmitFlagFirst) {
  auto transmitting = std::make_shared<std::atomic<bool>>(false);
  EventRig rig(1, transmitting);
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::Ptt{true}}).ok());
  ASSERT_TRUE(rig.next().is<ev::Ptt>());
  // The flag is read right after the event arrives, with no wait, so it has to be set before the
  // event is passed on. The same holds for clearing it below.
  EXPECT_TRUE(transmitting->load());
  ASSERT_TRUE(rig.source_tx.try_send(RadioEvent{ev::Ptt{false}}).ok());
  ASSERT_TRUE(rig.next().is<ev::Ptt>());
  EXPECT_FALSE(transmitting->load());
}

TEST(AudioTapForwarder, AClearGateDropsBlocksAndNoGateForwardsEverything) {
  auto rt = make_runtime();
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto [cw_tx, cw_rx] = runtime::Channel<AudioBlock>::bounded(kAudioTapQueue);
  auto [cw_window_tx, cw_window_rx] = runtime::Channel<AudioBlock>::unbounded();
  auto [rec_tx, rec_rx] = runtime::Channel<AudioBlock>::bounded(kAudioTapQueue);
  auto [rec_window_tx, rec_window_rx] = runtime::Channel<AudioBlock>::unbounded();
  // Both taps get the same ten blocks before any forwarder runs, so the queues must have room for
  // all ten. Each block carries its number as its sample, which lets the loop below check the
  // order as well as the count.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(cw_tx.try_send(AudioBlock{static_cast<float>(i)}).ok());
    ASSERT_TRUE(rec_tx.try_send(AudioBlock{static_cast<float>(i)}).ok());
  }
  { auto closing = std::move(cw_tx); }
  { auto closing = std::move(rec_tx); }
  // The gate stays false throughout. The forwarder must still take the blocks and discard them, or
  // it would not get to the end of its source.
  auto cw = rt.handle().spawn(forward_audio_tap(std::move(cw_rx), std::move(cw_window_tx), gate));
  // A null gate means no gating at all, not a closed gate.
  auto rec = rt.handle().spawn(forward_audio_tap(std::move(rec_rx), std::move(rec_window_tx), nullptr));
  ASSERT_TRUE(finished(cw));
  ASSERT_TRUE(finished(rec));
  // Closed, rather than merely empty, shows that the forwarder also released its sender when it
  // finished.
  EXPECT_EQ(holds(cw_window_rx), Holds::Closed) << "nothing passed a clear gate";
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(rec_window_rx.try_recv()->front(), static_cast<float>(i));
  EXPECT_EQ(holds(rec_window_rx), Holds::Closed);
}

TEST(AudioTapForwarder, ASetGatePassesBlocksUntilTheWindowGoes) {
  auto rt = make_runtime();
  auto gate = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = runtime::Channel<AudioBlock>::bounded(kAudioTapQueue);
  auto [window_tx, window_rx] = runtime::Channel<AudioBlock>::unbounded();
  auto task = rt.handle().spawn(forward_audio_tap(std::move(rx), std::move(window_tx), gate));
  ASSERT_TRUE(tx.try_send(AudioBlock{42.0f}).ok());
  // Waiting for this block makes sure it passed while the window was still there; dropping the
  // receiver sooner could end the task before anything was delivered.
  auto b = window_rx.recv_for(60s);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->front(), 42.0f);
  { auto gone = std::move(window_rx); }
  // The gate is still set and the source still open, so the missing receiver is what has to end
  // the task when this block comes through.
  ASSERT_TRUE(tx.try_send(AudioBlock{1.0f}).ok());
  EXPECT_TRUE(finished(task));
}

}  // namespace
}  // namespace tamrix::gui
