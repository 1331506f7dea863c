// A remote session's events and spectra on their way into the window's queues and status.
#include <gtest/gtest.h>

#include "tamrix/gui/remote_events.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::gui;
using namespace std::chrono_literals;
namespace pe = proxy_client::proxy_event;
namespace ev = radio::ev;

namespace {

// The centre frequency serves as an identity tag: tests send marked(3) and look for 3 at the far
// end, which shows which frame arrived where. The two bins are filler that no test here reads
// back.
SpectrumFrame marked(std::uint64_t hz) {
  SpectrumFrame f;
  f.bins = {-100.0f, -90.0f};
  f.center_hz = hz;
  return f;
}

// Runs the translating task on a real runtime, with the test holding the other ends: it sends into
// session and reads from window, second and third. Members are destroyed in reverse order, so the
// task handle and the channels go before rt, which must stay declared first.
struct Translator : ::testing::Test {
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  std::pair<runtime::Sender<proxy_client::ProxyEvent>, runtime::Receiver<proxy_client::ProxyEvent>> session =
      runtime::Channel<proxy_client::ProxyEvent>::unbounded();
  std::pair<runtime::Sender<radio::RadioEvent>, runtime::Receiver<radio::RadioEvent>> window =
      runtime::Channel<radio::RadioEvent>::unbounded();
  std::pair<runtime::Sender<SpectrumFrame>, runtime::Receiver<SpectrumFrame>> second =
      runtime::Channel<SpectrumFrame>::unbounded();
  std::pair<runtime::Sender<SpectrumFrame>, runtime::Receiver<SpectrumFrame>> third =
      runtime::Channel<SpectrumFrame>::unbounded();
  std::shared_ptr<SharedRadioStatus> status = std::make_shared<SharedRadioStatus>();
  DualWatchFlag dual = std::make_shared<std::atomic<bool>>(false);
  runtime::TaskHandle<void> task;

  void SetUp() override {
    // Starts as a live session, so that a reset is visible later. Generation 7 has to match the
    // number start() passes, since the task resets the status on a lost link only while the two
    // agree.
    status->update([](RadioStatus& s) {
      s.connected = true;
      s.generation = 7;
      s.device = protocol::DiscoveredDevice{};
    });
  }
  void start() {
    // Moves the session receiver away, so call it once per test. The third queue's sender goes
    // before the second's; both have the same type, so swapping them would still compile and only
    // the spectrum checks would notice.
    task = rt.handle().spawn(translate_proxy_events(std::move(session.second), window.first, third.first, second.first,
                                                    status, dual, ui::RepaintHandle{}, 7));
  }
  // ASSERT_TRUE returns only from this helper: a failed send marks the test failed but the caller
  // carries on.
  void send(proxy_client::ProxyEvent e) { ASSERT_TRUE(session.first.try_send(std::move(e)).ok()); }
  // Blocks until the task has sent something, for 5 seconds at most. Tests also use it as a
  // synchronisation point before looking at the shared status. It returns a value, which rules out
  // the ASSERT macros, hence TAMRIX_CHECK.
  radio::RadioEvent next_event() {
    auto r = window.second.recv_for(5s);
    TAMRIX_CHECK(r.ok(), "an event");
    return std::move(r).value();
  }
};

}  // namespace

TEST(ProxyEventTranslation, EachEventBecomesTheWindowsOwn) {
  struct Case {
    proxy_client::ProxyEvent in;
    // Empty for inputs that must give the window no event, such as the spectra, which travel in
    // fields of their own.
    std::optional<radio::RadioEvent> want;
  };
  types::TxMeterReadings tx{};
  pe::ModeCapabilities caps;
  pe::VfoBlock vfo{};
  Case cases[] = {
      {pe::RxMeter{-73.5, 0.4, 12.0}, radio::RadioEvent{ev::RxMeter{-73.5, 0.4, 12.0}}},
      {pe::TxMeters{tx}, radio::RadioEvent{ev::TxMeters{tx}}},
      {pe::DspLoad{0.2, 0.3}, radio::RadioEvent{ev::DspLoad{0.2, 0.3}}},
      {pe::Ptt{true}, radio::RadioEvent{ev::Ptt{true}}},
      {pe::TuneState{true}, radio::RadioEvent{ev::Tune{true}}},
      {pe::StateReport12{5, 9}, radio::RadioEvent{ev::SessionValues{5, 9, 0, 0}}},
      {caps, radio::RadioEvent{ev::Capabilities{}}},
      {pe::StateReport16{{{3, {500, 0x01020304}}}},
       radio::RadioEvent{ev::ModelRecords{{{3, 0xF4, 0x01, 0, 0}, {3, 0x04, 0x03, 0x02, 0x01}}}}},
      {pe::StateReport17{{48000, 96000}}, radio::RadioEvent{ev::SampleRates{{48000, 96000}}}},
      {pe::SquelchLevel{40}, radio::RadioEvent{ev::SquelchLevel{40}}},
      {pe::SwrTrip{3.2, 3.0}, radio::RadioEvent{ev::SwrTrip{3.2, 3.0}}},
      {pe::RxFrequency{1, 7'100'000}, radio::RadioEvent{ev::RxFrequency{1, 7'100'000}}},
      {pe::RxMode{0, types::Mode::CWU}, radio::RadioEvent{ev::RxMode{0, types::Mode::CWU}}},
      {pe::RxFilter{1, -2400, -300}, radio::RadioEvent{ev::RxFilter{1, -2400, -300}}},
      {vfo, radio::RadioEvent{ev::VfoChanged{}}},
      {pe::TxLoopStatus{1.5f, 10.0f, true, false}, radio::RadioEvent{ev::TxLoopStatus{1.5f, 10.0f, false, true}}},
      {pe::RxState{}, radio::RadioEvent{ev::RxState{}}},
      {pe::TxState{}, radio::RadioEvent{ev::TxState{}}},
      {pe::StateReport15{4}, std::nullopt},
      {pe::StateReport14{{{1, 2}}}, radio::RadioEvent{ev::RxOnlyBands{{{1, 2}}}}},
      {pe::ProxyFlag{true}, std::nullopt},
      {pe::CompactSpectrum{marked(3)}, std::nullopt},
      {pe::SecondSpectrum{marked(2)}, std::nullopt},
      {pe::LinkLost{}, radio::RadioEvent{ev::Disconnected{}}},
  };
  // A new ProxyEvent alternative without a row here makes the counts differ and fails the test.
  ASSERT_EQ(std::size(cases), std::variant_size_v<proxy_client::ProxyEvent>);
  for (Case& c : cases) {
    // Read before the move, so a failure message names the alternative that went in.
    const std::size_t index = c.in.index();
    ProxyEventEffect fx = translate_proxy_event(std::move(c.in));
    ASSERT_EQ(fx.event.has_value(), c.want.has_value()) << "proxy event " << index;
    if (c.want) {
      // Compares only which alternative came out, so the values inside the want column are not
      // checked here; PayloadsCarriedOver looks at the contents for a selection of events.
      EXPECT_EQ(fx.event->index(), c.want->index()) << "proxy event " << index;
    }
  }
}

TEST(ProxyEventTranslation, PayloadsCarriedOver) {
  auto bands = translate_proxy_event(pe::StateReport14{{{144'000'000, 146'000'000}, {0, 1'800'000}}});
  ASSERT_TRUE(bands.event && bands.event->is<ev::RxOnlyBands>());
  EXPECT_EQ(bands.event->get_if<ev::RxOnlyBands>()->bands,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{144'000'000, 146'000'000}, {0, 1'800'000}}));
  // The fields are positional. The third bool is dual watch, as the Translator test shows by
  // toggling it alone. The result carries it twice, inside the VFO state and as a separate
  // optional.
  auto vfo = translate_proxy_event(pe::VfoBlock{14'074'000, 7'074'000, -20, 30, true, true, true, false, true, false});
  radio::VfoState want_vfo;
  want_vfo.vfo_a_hz = 14'074'000;
  want_vfo.vfo_b_hz = 7'074'000;
  want_vfo.rit_hz = -20;
  want_vfo.xit_hz = 30;
  want_vfo.active_vfo = types::Vfo::B;
  want_vfo.split = true;
  want_vfo.dual_watch = true;
  want_vfo.xit_enabled = true;
  EXPECT_EQ(vfo.event->get_if<ev::VfoChanged>()->vfo, want_vfo);
  EXPECT_EQ(vfo.dual_watch, std::optional<bool>(true));
  EXPECT_TRUE(vfo.repaint_now);

  pe::ModeCapabilities caps;
  caps.mode_mask = 0x1A;
  // The gain limits arrive as raw bytes and the low one is signed: -12 is stored as 0xF4, and must
  // come back as -12 rather than 244.
  caps.byte5 = static_cast<std::uint8_t>(-12);
  caps.byte6 = 30;
  caps.flags[2] = true;
  radio::Capabilities want_caps;
  want_caps.mode_mask = 0x1A;
  want_caps.lna_gain_min_db = -12;
  want_caps.lna_gain_max_db = 30;
  // Only flag 2 was set above, yet 8 and 9 are expected too, so the translation turns those on
  // itself.
  want_caps.flags = {false, false, true, false, false, false, false, false, true, true, false, false};
  EXPECT_EQ(translate_proxy_event(caps).event->get_if<ev::Capabilities>()->caps, want_caps);

  // One entry with two values becomes two records, each the key followed by the value as four
  // little-endian bytes: 500 is 0x01F4, giving 3, F4, 01, 00, 00.
  auto widths = translate_proxy_event(pe::StateReport16{{{3, {500, 0x01020304}}}});
  EXPECT_EQ(widths.event->get_if<ev::ModelRecords>()->records,
            (std::vector<std::vector<std::uint8_t>>{{3, 0xF4, 0x01, 0, 0}, {3, 0x04, 0x03, 0x02, 0x01}}));
  const auto filter = translate_proxy_event(pe::RxFilter{1, -2400, -300});  // the pointers below point into it
  const auto* f = filter.event->get_if<ev::RxFilter>();
  EXPECT_EQ(f->rx, 1u);
  EXPECT_EQ(f->low_hz, -2400);
  EXPECT_EQ(f->high_hz, -300);
  const auto frequency = translate_proxy_event(pe::RxFrequency{1, 7'100'000});
  const auto* fx = frequency.event->get_if<ev::RxFrequency>();
  EXPECT_EQ(fx->hz, 7'100'000u);
  // A compact spectrum belongs to the third queue and a second spectrum to the second. Each result
  // must leave the other field empty, or a frame would show up in both places.
  auto compact = translate_proxy_event(pe::CompactSpectrum{marked(3)});
  EXPECT_EQ(compact.third_spectrum->center_hz, 3u);
  EXPECT_FALSE(compact.second_spectrum.has_value());
  auto second = translate_proxy_event(pe::SecondSpectrum{marked(2)});
  EXPECT_EQ(second.second_spectrum->center_hz, 2u);
  EXPECT_FALSE(second.third_spectrum.has_value());
}

TEST_F(Translator, StatusBeforeEventAndSpectraToTheirOwnQueues) {
  start();
  send(pe::RxMeter{-60.0, 0.5, 3.0});
  auto e = next_event();
  ASSERT_TRUE(e.is<ev::RxMeter>());
  EXPECT_EQ(status->snapshot().rx_meter.dbm, -60.0);  // already stored when the event arrived

  // Sends no event, so there is nothing to wait for directly. The VfoBlock behind it acts as a
  // marker: events are handled in order, so once VfoChanged arrives the flag has been stored.
  send(pe::ProxyFlag{true});
  send(pe::VfoBlock{7'000'000, 7'000'000, 0, 0, false, false, true, false, false, false});
  e = next_event();  // the flag sent no event of its own
  ASSERT_TRUE(e.is<ev::VfoChanged>());
  EXPECT_EQ(status->snapshot().remote_radio_connected, std::optional<bool>(true));
  EXPECT_TRUE(dual->load());
  // Same block with only the dual watch bool cleared, to show that the shared flag follows it down
  // as well as up.
  send(pe::VfoBlock{7'000'000, 7'000'000, 0, 0, false, false, false, false, false, false});
  (void)next_event();
  EXPECT_FALSE(dual->load());

  send(pe::CompactSpectrum{marked(3)});
  send(pe::SecondSpectrum{marked(2)});
  auto t = third.second.recv_for(5s);
  auto s = second.second.recv_for(5s);
  ASSERT_TRUE(t.ok() && s.ok());
  EXPECT_EQ(t->center_hz, 3u);
  EXPECT_EQ(s->center_hz, 2u);

  // With the window's event queue gone the meters still reach the status.
  window.second = runtime::Channel<radio::RadioEvent>::unbounded().second;
  send(pe::RxMeter{-40.0, 0.7, 1.0});
  // No event can signal completion now, so the status is polled, for about a second at most (200
  // rounds of 5 ms).
  for (int i = 0; i < 200 && status->snapshot().rx_meter.dbm != -40.0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(status->snapshot().rx_meter.dbm, -40.0);
  EXPECT_FALSE(task.join_for(50ms).ok());  // still running
  // Replacing the sender drops the one the test held, which closes the session queue and lets the
  // task finish.
  session.first = {};
  EXPECT_TRUE(task.join_for(5s).ok());
}

TEST_F(Translator, LinkLostResetsTheStatusAndEndsUnreadItemsUnread) {
  // All queued before the task starts: it ends at LinkLost and closes the queue, so a send
  // after it would race the task's end.
  send(pe::ProxyFlag{true});
  send(pe::LinkLost{});
  send(pe::Ptt{true});
  start();
  ASSERT_TRUE(next_event().is<ev::Disconnected>());
  // Joining first makes the final checks conclusive: an empty window queue then means the Ptt was
  // dropped, not that it is still on its way.
  ASSERT_TRUE(task.join_for(5s).ok());
  const RadioStatus s = status->snapshot();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.device.has_value());
  // The ProxyFlag sent first had given this a value, so finding it empty proves the reset cleared
  // it.
  EXPECT_FALSE(s.remote_radio_connected.has_value());
  EXPECT_FALSE(window.second.try_recv().ok());  // the Ptt after LinkLost was never read
}

// Contrast with LinkLost: when the queue merely closes, the task ends without resetting anything,
// so connected and device keep their values from SetUp.
TEST_F(Translator, AClosedSessionLeavesTheStatusAsItWas) {
  start();
  session.first = {};
  ASSERT_TRUE(task.join_for(5s).ok());
  EXPECT_TRUE(status->snapshot().connected);
  EXPECT_TRUE(status->snapshot().device.has_value());
}

TEST_F(Translator, AnOlderSessionCannotTouchANewerOnesStatus) {
  // Plays a newer session taking over the status before the task, still started with 7, handles
  // its LinkLost. The window still gets Disconnected, but the reset is skipped because 8 is not 7.
  status->update([](RadioStatus& s) { s.generation = 8; });
  start();
  send(pe::LinkLost{});
  ASSERT_TRUE(next_event().is<ev::Disconnected>());
  ASSERT_TRUE(task.join_for(5s).ok());
  EXPECT_TRUE(status->snapshot().connected);
}

TEST(ProxySpectrum, FirstQueueOnlyAndEndsWhenTheWindowsQueueIsGone) {
  // Declared ahead of the channels and the task handle so that it is destroyed after them.
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  auto [src_tx, src_rx] = runtime::Channel<SpectrumFrame>::unbounded();
  auto first = runtime::Channel<SpectrumFrame>::bounded(kWindowSpectrumFrames);
  auto task = rt.handle().spawn(forward_proxy_spectrum(std::move(src_rx), first.first, ui::RepaintHandle{}));
  ASSERT_TRUE(src_tx.try_send(marked(1)).ok());
  auto f = first.second.recv_for(5s);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->center_hz, 1u);
  // Assigning a fresh receiver destroys the old one, so the window's end is gone. The next frame
  // gives the forwarder something to send into the closed queue. src_tx is still open at the join,
  // so the task's end cannot come from the source closing.
  first.second = runtime::Channel<SpectrumFrame>::unbounded().second;
  ASSERT_TRUE(src_tx.try_send(marked(2)).ok());
  EXPECT_TRUE(task.join_for(5s).ok());
}
