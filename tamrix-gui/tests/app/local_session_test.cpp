// The local device session with an opener written here (its radio is a handful of queues and a
// task) and the fake sound card; and two sessions overlapping.
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "session_test_util.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/sessions.hpp"

namespace tamrix::gui {
namespace {

using namespace testing;
namespace cmd = types::cmd;
namespace ev = radio::ev;
using audio::testing::FakeDevice;
using audio::testing::FakeHost;
using types::RadioCommand;

// Runs until Stop, reporting each command; its end lets go of its event sender.
runtime::Task<void> fake_radio_task(runtime::Receiver<RadioCommand> commands,
                                    [[maybe_unused]] runtime::Sender<radio::RadioEvent> events,
                                    runtime::Sender<RadioCommand> seen) {
  for (;;) {
    auto next = commands.recv();
    std::optional<RadioCommand> c = co_await std::move(next);
    // An empty item means the command queue has closed, so the task also ends when its last sender
    // goes without a Stop.
    if (!c) break;
    // The kind is read before the command is moved into seen on the next step; afterwards c may no
    // longer hold it.
    const bool stop = c->is<cmd::Stop>();
    (void)seen.try_send(std::move(*c));
    // Leaving only after the forward means that Stop itself also appears in seen.
    if (stop) break;
  }
}

// A radio of this computer as an opener starts it: its queues, its task, optionally local audio.
struct FakeRadio {
  // One of two senders on the event queue; the fake task holds the other. The session sees the
  // queue close only when both are gone, so a test that wants the session to end moves this one
  // out and sends Stop.
  runtime::Sender<radio::RadioEvent> events;
  runtime::Sender<SpectrumFrame> rx_spectrum;
  // The commands the fake task took from its queue, in order, so a test can check what did or did
  // not reach this radio.
  runtime::Receiver<RadioCommand> seen;
  runtime::Sender<AudioBlock> audio_out;  // valid when it plays on this computer
  // Set only when the opener was built with both local audio and a microphone; otherwise null.
  std::unique_ptr<audio::HeadlessMicSource> mic_source;
  std::vector<devices::AudioTap> taps;  // what the opener was given
};

// Hands the session one end of each queue and keeps the opposite ends in radio, so that the test
// plays the hardware. Each successful open overwrites radio, so a test with two sessions uses two
// openers.
class TestOpener final : public LocalRadioOpener {
 public:
  // with_mic has an effect only together with local_audio, because the microphone pair is made
  // inside the local audio branch.
  TestOpener(runtime::RuntimeHandle rt, bool local_audio, bool with_mic)
      : rt_(std::move(rt)), local_audio_(local_audio), with_mic_(with_mic) {}
  // When set, open returns this text as its error and creates neither queues nor task, so radio
  // stays empty.
  std::optional<std::string> fail;

  // Notes the kind and index before looking at fail, so that a failing open can still be checked
  // for what it was asked.
  runtime::Task<Result<LocalRadioHandle, std::string>> open(LocalRadioKind kind, std::size_t index,
                                                            std::vector<devices::AudioTap> taps) override {
    opened_kind = kind;
    opened_index = index;
    if (fail) co_return Err{*fail};
    co_return make(std::move(taps));
  }

  // Wires up a whole radio: the receiving ends of events, spectrum and audio go into the handle,
  // the sending ends into radio, and the command queue runs through the task into seen.
  Result<LocalRadioHandle, std::string> make(std::vector<devices::AudioTap> taps) {
    LocalRadioHandle h;
    auto commands = runtime::Channel<RadioCommand>::bounded(256);
    auto events = runtime::Channel<radio::RadioEvent>::bounded(256);
    auto rx = runtime::Channel<SpectrumFrame>::bounded(64);
    auto tx = runtime::Channel<SpectrumFrame>::bounded(64);
    auto monitor = runtime::Channel<SpectrumFrame>::bounded(64);
    // Unbounded because the task ignores the result of try_send: with a limit, a test that does
    // not read seen could lose commands unnoticed.
    auto seen = runtime::Channel<RadioCommand>::unbounded();
    h.text = "test radio";
    // A copy; the one left in the pair goes when make returns. From then on the command queue
    // stays open only through the handle's sender and copies of it.
    h.radio_tx.commands = commands.first;
    h.events = std::move(events.second);
    h.rx_spectrum = std::move(rx.second);
    h.tx_spectrum = std::move(tx.second);
    h.monitor_spectrum = std::move(monitor.second);
    // The task gets a copy of the event sender, so this must come before the move below; the other
    // way round the task would be given an emptied sender.
    h.task = rt_.spawn(fake_radio_task(std::move(commands.second), events.first, std::move(seen.first)));
    radio.events = std::move(events.first);
    radio.rx_spectrum = std::move(rx.first);
    radio.seen = std::move(seen.second);
    // Copied, not moved, since the same list may still go into the local audio part. Without local
    // audio this copy is what keeps the tap senders alive for the test.
    radio.taps = taps;
    if (local_audio_) {
      LocalRadioHandle::LocalAudio local;
      local.taps = std::move(taps);
      auto out = runtime::Channel<AudioBlock>::bounded(256);
      local.blocks = std::move(out.second);
      radio.audio_out = std::move(out.first);
      local.pool = audio::SampleBufferPool::create();
      if (with_mic_) {
        // The writer goes to the session and the source stays here, like the two ends of a queue.
        auto [writer, source] = audio::HeadlessMicSource::create();
        local.mic = std::move(writer);
        radio.mic_source = std::move(source);
      }
      h.local_audio = std::move(local);
    }
    return h;
  }

  FakeRadio radio;
  // Empty until open has been called, as is the index, so comparing them with a value also shows
  // that the session asked the opener.
  std::optional<LocalRadioKind> opened_kind;
  std::optional<std::size_t> opened_index;

 private:
  runtime::RuntimeHandle rt_;
  bool local_audio_;
  bool with_mic_;
};

// The host is declared first because the initialisers of both devices call it; members are
// initialised in the order of declaration.
struct Cards {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDevice> speakers = host->add("Speakers", false, true);
  std::shared_ptr<FakeDevice> mic = host->add("Mic", true, false);
  Cards() {
    host->default_output = speakers;
    host->default_input = mic;
  }
};

// The session's inputs together with the window's ends of them. A test moves in into the session
// and keeps the rest, so a receiver that turns Closed shows that the session let its sender go.
// Two windows given the same status and slot act as two sessions of one program.
struct Window {
  Window(runtime::Runtime& rt, std::shared_ptr<LocalRadioOpener> opener,
         std::shared_ptr<SharedRadioStatus> shared_status = nullptr,
         std::shared_ptr<RigctlRadioSlot> shared_rigctl = nullptr) {
    // Replaces the private defaults, and must happen before the inputs below copy the pointers;
    // otherwise the session and the test would look at different objects.
    if (shared_status) status = shared_status;
    if (shared_rigctl) rigctl = shared_rigctl;
    auto radio_tx = runtime::oneshot<RadioTx>();
    radio_tx_rx = std::move(radio_tx.second);
    auto local = runtime::oneshot<std::optional<LocalAudioControl>>();
    local_audio_rx = std::move(local.second);
    auto cw = runtime::Channel<AudioBlock>::unbounded();
    cw_audio_rx = std::move(cw.second);
    auto rec = runtime::Channel<AudioBlock>::unbounded();
    recording_rx = std::move(rec.second);
    auto queues = make_session_queues();
    receivers = std::move(queues.second);

    in.runtime = rt.handle();
    in.kind = LocalRadioKind::Rtl;
    in.index = 2;
    // The braces must come through as plain text: the log checks expect "Kitchen {} RTL: "
    // unchanged, which fails if the name is ever used as a format string.
    in.display_name = "Kitchen {} RTL";
    in.opener = std::move(opener);
    in.radio_tx = std::move(radio_tx.first);
    in.local_audio = std::move(local.first);
    in.cw_audio_tx = std::move(cw.first);
    in.cw_reader_gate = cw_gate;
    in.recording_tx = std::move(rec.first);
    in.recording_flag = recording_flag;
    in.window = std::move(queues.first);
    in.status = status;
    in.rigctl_radio = rigctl;
    // Drawn when the window is built, not when its session starts, so with two windows the order
    // of construction decides which one is newer.
    in.generation = next_session_generation();
    in.audio_host = cards.host;
  }

  Cards cards;
  LocalSessionInputs in;
  runtime::OneShotReceiver<RadioTx> radio_tx_rx;
  runtime::OneShotReceiver<std::optional<LocalAudioControl>> local_audio_rx;
  runtime::Receiver<AudioBlock> cw_audio_rx;
  runtime::Receiver<AudioBlock> recording_rx;
  SessionReceivers receivers;
  // Member initialisers run before the constructor body, so both gates exist when the inputs copy
  // them. The session shares the same atomics: the CW reader starts closed, the recorder open.
  AudioGate cw_gate = std::make_shared<std::atomic<bool>>(false);
  AudioGate recording_flag = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<SharedRadioStatus> status = std::make_shared<SharedRadioStatus>();
  std::shared_ptr<RigctlRadioSlot> rigctl = std::make_shared<RigctlRadioSlot>();
};

// The opener's text goes bare into the status, while the log line carries the display name in
// front of it.
TEST(LocalSession, AnOpenerFailureShowsItsTextAndStartsNothing) {
  log::CaptureSink cap("tamrix_gui=error");
  auto rt = make_runtime();
  auto opener = std::make_shared<TestOpener>(rt.handle(), false, false);
  opener->fail = "no RTL-SDR configured at index 2";
  Window w(rt, opener);
  // Starts from a connected status, so that the check for false below proves the session cleared
  // it and does not just see the default.
  w.status->claim(0, [](RadioStatus&) {});
  auto session = rt.handle().spawn(run_local_device_session(std::move(w.in)));
  ASSERT_TRUE(finished(session));

  EXPECT_EQ(opener->opened_kind, LocalRadioKind::Rtl);
  EXPECT_EQ(opener->opened_index, 2u);
  RadioStatus s = w.status->snapshot();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.error, "no RTL-SDR configured at index 2");
  // Closed, not merely empty: the sender was dropped without a value, so a window waiting for it
  // is released instead of waiting on.
  EXPECT_EQ(holds(w.radio_tx_rx), Holds::Closed);
  EXPECT_EQ(holds(w.local_audio_rx), Holds::Closed);
  EXPECT_FALSE(w.rigctl->current().has_value());
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].message, "Kitchen {} RTL: no RTL-SDR configured at index 2");
}

TEST(LocalSession, TheProductOpenerReportsARadioThatIsNotThere) {
  auto rt = make_runtime();
  // A null opener makes the session use the product's own. The last check tells its answer apart
  // from the fixed kLocalRadiosUnavailable text.
  Window w(rt, nullptr);
  auto session = rt.handle().spawn(run_local_device_session(std::move(w.in)));
  ASSERT_TRUE(finished(session));
  const RadioStatus status = w.status->snapshot();
  EXPECT_FALSE(status.connected);
  // The product's opener answers for itself: nothing is configured in this test.
  ASSERT_TRUE(status.error.has_value());
  EXPECT_FALSE(status.error->empty());
  EXPECT_NE(*status.error, kLocalRadiosUnavailable);
}

TEST(LocalSession, ARadioWithoutLocalAudioRunsUntilItsEventsClose) {
  auto rt = make_runtime();
  auto opener = std::make_shared<TestOpener>(rt.handle(), false, false);
  Window w(rt, opener);
  // Leftovers of an earlier session; connecting a local radio must clear both, which the checks
  // after the connection confirm. The network session, by contrast, keeps an earlier error.
  w.status->update([](RadioStatus& s) {
    s.error = "stale";
    s.device = protocol::DiscoveredDevice{};
  });
  auto session = rt.handle().spawn(run_local_device_session(std::move(w.in)));

  auto radio_tx = w.radio_tx_rx.recv_for(60s);
  ASSERT_TRUE(radio_tx.ok());
  // An item arrives even when there is no local audio. That lets the window tell "connected
  // without audio", an empty optional, from "the session gave up", a closed one-shot.
  auto control = w.local_audio_rx.recv_for(60s);
  ASSERT_TRUE(control.ok());
  EXPECT_FALSE(control->has_value()) << "an empty item: no local audio";
  // Polled because the session runs on the runtime's threads, and the one-shots may arrive before
  // the status is written.
  ASSERT_TRUE(eventually([&] { return w.status->snapshot().connected; }));
  RadioStatus s = w.status->snapshot();
  EXPECT_FALSE(s.error.has_value());
  EXPECT_FALSE(s.device.has_value());
  ASSERT_TRUE(w.rigctl->current().has_value());

  // The opened radio's receive-only bands reach the window first.
  auto bands = w.receivers.events.recv_for(60s);
  // This event has to be taken off the queue here, or it would be read as e1 in place of Ptt
  // below.
  ASSERT_TRUE(bands.ok() && bands->is<ev::RxOnlyBands>());
  EXPECT_TRUE(bands->get_if<ev::RxOnlyBands>()->bands.empty());

  // Events pass (Ptt touches no flag), spectrum frames pass, the taps forward what they get.
  ASSERT_TRUE(opener->radio.events.try_send(radio::RadioEvent{ev::Ptt{true}}).ok());
  ASSERT_TRUE(opener->radio.events.try_send(radio::RadioEvent{ev::RxMeter{-90.0, 0, 0}}).ok());
  auto e1 = w.receivers.events.recv_for(60s);
  auto e2 = w.receivers.events.recv_for(60s);
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_TRUE(e1->is<ev::Ptt>());
  // Read without polling: once the meter event is in the window's queue, the status must already
  // hold its value.
  EXPECT_EQ(w.status->snapshot().rx_meter.dbm, -90.0);
  SpectrumFrame f;
  f.center_hz = 100'000'000;
  ASSERT_TRUE(opener->radio.rx_spectrum.try_send(f).ok());
  auto got = w.receivers.rx_spectrum.recv_for(60s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->center_hz, 100'000'000u);
  ASSERT_EQ(opener->radio.taps.size(), 2u);
  EXPECT_FALSE(opener->radio.taps[0].receive_only);
  EXPECT_TRUE(opener->radio.taps[1].receive_only) << "the recorder tap is marked";
  // Sent as the radio would send audio. The block gets through because recording_flag is true, and
  // 0.25 is exact in binary, so it can be compared with ==.
  ASSERT_TRUE(opener->radio.taps[1].sender.try_send(AudioBlock{0.25f}).ok());
  auto block = w.recording_rx.recv_for(60s);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->front(), 0.25f);

  // Stop through the window's sender ends the radio, and with its events the session.
  { auto released = std::move(opener->radio.events); }
  // The test's event sender is already released above, so the fake task's copy is the last one.
  // Stop ends the task, that copy goes, the event queue closes and the session returns; with the
  // test's sender still held it would go on waiting.
  ASSERT_TRUE(radio_tx->commands.try_send(RadioCommand{cmd::Stop{}}).ok());
  ASSERT_TRUE(finished(session));
  EXPECT_FALSE(w.status->snapshot().connected);
  EXPECT_FALSE(w.rigctl->current().has_value());
}

TEST(LocalSession, LocalAudioHandsTheControlToTheWindowAndPttSetsItsFlagFirst) {
  log::CaptureSink cap("tamrix_devices::audio_host=info,warn");
  auto rt = make_runtime();
  auto opener = std::make_shared<TestOpener>(rt.handle(), true, true);
  Window w(rt, opener);
  auto session = rt.handle().spawn(run_local_device_session(std::move(w.in)));

  auto control = w.local_audio_rx.recv_for(60s);
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(control->has_value());
  // Refers into control, so control must stay alive for the rest of the test; this also keeps the
  // audio record itself from being released early.
  LocalAudioControl& c = **control;
  EXPECT_TRUE(c.has_microphone());
  ASSERT_TRUE(eventually([&] { return w.status->snapshot().connected; }));
  EXPECT_FALSE(cap.contains("no microphone"));
  EXPECT_FALSE(c.microphone_problem);
  auto bands = w.receivers.events.recv_for(60s);
  ASSERT_TRUE(bands.ok() && bands->is<ev::RxOnlyBands>());

  // Both directions, three times over, so that a flag set only after the event was passed on has
  // several chances to show. Each event is awaited before the next is sent, which keeps the flag's
  // expected value definite.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(opener->radio.events.try_send(radio::RadioEvent{ev::Ptt{true}}).ok());
    auto e = w.receivers.events.recv_for(60s);
    ASSERT_TRUE(e.ok() && e->is<ev::Ptt>());
    EXPECT_TRUE(c.ptt_flag->load()) << "set before the window saw the event";
    ASSERT_TRUE(opener->radio.events.try_send(radio::RadioEvent{ev::Ptt{false}}).ok());
    e = w.receivers.events.recv_for(60s);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(c.ptt_flag->load());
  }

  // The sink's device changes reach the output pump through the control record.
  AudioDeviceQueues q = audio_device_queues(c);
  // The pump takes the change at its own pace, so the log line is awaited as the visible sign that
  // it did.
  ASSERT_TRUE(q.playback->try_send(std::string("Speakers")).ok());
  ASSERT_TRUE(eventually([&] { return cap.contains("local audio: switched output to Speakers"); }));

  // The radio ends: its audio and events close once its task has stopped.
  { auto closing = std::move(opener->radio.audio_out); }
  { auto ending = std::move(opener->radio.events); }
  auto radio_tx = w.radio_tx_rx.recv_for(60s);
  ASSERT_TRUE(radio_tx.ok());
  ASSERT_TRUE(radio_tx->commands.try_send(RadioCommand{cmd::Stop{}}).ok());
  ASSERT_TRUE(finished(session));
  EXPECT_FALSE(w.status->snapshot().connected);
  // The control record is still held here, so it is the closing of the audio queue that ends the
  // pump. It may finish a little after the session, hence the polling.
  EXPECT_TRUE(eventually([&] { return c.output_pump.is_finished(); }));
}

TEST(LocalSession, AnOutputThatCannotOpenLeavesTheRadioForControl) {
  log::CaptureSink cap("tamrix_gui=warn");
  auto rt = make_runtime();
  auto opener = std::make_shared<TestOpener>(rt.handle(), true, true);
  Window w(rt, opener);
  // Neither fake card has this name, so opening the output fails although a default output exists.
  w.in.output_device = "Nope";
  auto session = rt.handle().spawn(run_local_device_session(std::move(w.in)));

  // Connected, with the reason there is no sound, and no control record for the audio.
  ASSERT_TRUE(eventually([&] { return w.status->snapshot().connected; }));
  // Taken once, right after connected turns true, so the audio error must be in the status no
  // later than the connection.
  RadioStatus s = w.status->snapshot();
  ASSERT_TRUE(s.error.has_value());
  // rfind with start position 0 can match only at the beginning: "audio output: x" gives 0, and
  // the same words further in give npos.
  EXPECT_EQ(s.error->rfind("audio output: ", 0), 0u) << *s.error;
  EXPECT_TRUE(cap.contains("Kitchen {} RTL: can't open the audio output: "));
  auto control = w.local_audio_rx.recv_for(60s);
  ASSERT_TRUE(control.ok());
  EXPECT_FALSE(control->has_value());
  auto radio_tx = w.radio_tx_rx.recv_for(60s);
  ASSERT_TRUE(radio_tx.ok());
  // The fake task reports each command it takes, so a queue that stays silent for 200 ms means
  // that no Stop was sent when the audio failed.
  EXPECT_EQ(opener->radio.seen.recv_for(200ms).ok(), false) << "the radio was not stopped";

  // The radio's end still ends the session.
  { auto closing = std::move(opener->radio.audio_out); }
  { auto ending = std::move(opener->radio.events); }
  ASSERT_TRUE(radio_tx->commands.try_send(RadioCommand{cmd::Stop{}}).ok());
  ASSERT_TRUE(finished(session));
  EXPECT_FALSE(w.status->snapshot().connected);
}

TEST(LocalSession, NoMicrophoneIsAWarningAndTheRadioStillConnects) {
  log::CaptureSink cap("tamrix_devices::audio_host=warn");
  auto rt = make_runtime();
  auto opener = std::make_shared<TestOpener>(rt.handle(), true, true);
  Window w(rt, opener);
  // Only the input is missing; the output falls to the default. The stale error set next must
  // still vanish, because a missing microphone is reported in the log and the control record, not
  // in the status.
  w.in.input_device = "No such microphone";
  w.status->update([](RadioStatus& s) { s.error = "stale"; });
  auto session = rt.handle().spawn(run_local_device_session(std::move(w.in)));

  ASSERT_TRUE(eventually([&] { return w.status->snapshot().connected; }));
  EXPECT_FALSE(w.status->snapshot().error.has_value());
  EXPECT_TRUE(cap.contains("local audio: no microphone ("));
  EXPECT_TRUE(cap.contains(
      ") — the radio is usable but can't transmit voice until an input device is selected"));
  auto control = w.local_audio_rx.recv_for(60s);
  ASSERT_TRUE(control.ok() && control->has_value());
  EXPECT_FALSE((*control)->has_microphone());
  // What a voice message then says in the window.
  ASSERT_TRUE((*control)->microphone_problem);
  EXPECT_TRUE((*control)->microphone_problem->starts_with("no microphone (")) << *(*control)->microphone_problem;

  auto radio_tx = w.radio_tx_rx.recv_for(60s);
  ASSERT_TRUE(radio_tx.ok());
  { auto released = std::move(opener->radio.events); }
  // Unlike the tests above, the radio's audio sender is not released first, so the session's end
  // does not rest on the audio queue closing.
  ASSERT_TRUE(radio_tx->commands.try_send(RadioCommand{cmd::Stop{}}).ok());
  ASSERT_TRUE(finished(session));
  // The last copy of the audio control stops the host; its output thread lets the card go
  // before the runtime does.
  runtime::TaskHandle<void> pump = (*control)->output_pump;
  { auto released = std::move(**control); }
  // The handle was copied out before the record was moved into a temporary that dies at its
  // closing brace. The audio queue is still open, so the pump's end comes from letting the record
  // go.
  EXPECT_TRUE(eventually([&] { return pump.is_finished(); }));
}

// Status and slot are shared, and each session may clear them only while they are still its own;
// the generation tells whose they are.
TEST(LocalSession, AnOlderSessionEndingLateLeavesTheNewerOneAlone) {
  auto rt = make_runtime();
  auto status = std::make_shared<SharedRadioStatus>();
  auto rigctl = std::make_shared<RigctlRadioSlot>();
  auto first_opener = std::make_shared<TestOpener>(rt.handle(), false, false);
  auto second_opener = std::make_shared<TestOpener>(rt.handle(), false, false);
  Window first(rt, first_opener, status, rigctl);
  Window second(rt, second_opener, status, rigctl);

  // Must be read before second.in is moved into its session.
  const std::uint64_t newer = second.in.generation;
  auto a = rt.handle().spawn(run_local_device_session(std::move(first.in)));
  auto a_tx = first.radio_tx_rx.recv_for(60s);
  ASSERT_TRUE(a_tx.ok());
  ASSERT_TRUE(eventually([&] { return status->snapshot().connected; }));
  auto b = rt.handle().spawn(run_local_device_session(std::move(second.in)));
  auto b_tx = second.radio_tx_rx.recv_for(60s);
  ASSERT_TRUE(b_tx.ok());
  // Waiting for connected would prove nothing, as the first session has already set it; only the
  // generation shows that the second took over.
  ASSERT_TRUE(eventually([&] { return status->snapshot().generation == newer; }));

  // The first radio ends now: its session must not disconnect the second or empty its slot.
  ASSERT_TRUE(first_opener->radio.events.try_send(radio::RadioEvent{ev::Disconnected{}}).ok());
  { auto released = std::move(first_opener->radio.events); }
  // The first session gets both signs of an ending, a Disconnected event and a closed event queue,
  // and neither may touch the shared state.
  ASSERT_TRUE(a_tx->commands.try_send(RadioCommand{cmd::Stop{}}).ok());
  ASSERT_TRUE(finished(a));
  RadioStatus s = status->snapshot();
  EXPECT_TRUE(s.connected);
  ASSERT_TRUE(rigctl->current().has_value());
  // Sending through the slot and finding the command in the second radio's seen proves that the
  // slot holds the newer radio, not just any radio.
  ASSERT_TRUE(rigctl->current()->commands.try_send(RadioCommand{cmd::SetVolume{0.4}}).ok());
  auto seen = second_opener->radio.seen.recv_for(60s);
  ASSERT_TRUE(seen.ok());

  { auto released = std::move(second_opener->radio.events); }
  ASSERT_TRUE(b_tx->commands.try_send(RadioCommand{cmd::Stop{}}).ok());
  ASSERT_TRUE(finished(b));
  // The newer session does clear the state at its own end, so the protection applies only to
  // sessions that were replaced.
  EXPECT_FALSE(status->snapshot().connected);
  EXPECT_FALSE(rigctl->current().has_value());
}

}  // namespace
}  // namespace tamrix::gui
