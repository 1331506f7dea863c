// The network radio session with the real run loop against the built-in emulator on loopback,
// and its two early ends: a radio that cannot be constructed and a protocol-2 radio.
#include <gtest/gtest.h>

#include "fake_udp.hpp"
#include "session_test_util.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/gui/sessions.hpp"
#include "tamrix/protocol/discovery.hpp"

namespace tamrix::gui {
namespace {

using namespace testing;
using protocol::SocketAddr;
namespace cmd = types::cmd;

// Runs the emulator as a task for the life of the object. Declare it after the runtime, so that
// its destructor can still stop the task there.
class Emulator {
 public:
  explicit Emulator(runtime::Runtime& rt) {
    // The port is fixed, so each attempt takes another random loopback host, in case an address is
    // already in use. The loop ends at the first bind that works; after 20 failures task_ stays
    // invalid and ok() returns false.
    for (int attempt = 0; attempt < 20 && !task_.valid(); ++attempt) {
      auto b = emu::bind_emulator_socket(SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024));
      if (!b.ok()) continue;
      address_ = b->address;
      emu::EmulatorIdentity id;
      // The first byte, 0x02, has the bit set that marks a locally administered address, so it
      // belongs to no vendor's range.
      id.mac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x52};
      auto settings = std::make_shared<emu::SharedSignalSettings>();
      settings->value.noise_level = 0.01;
      task_ = rt.handle().spawn(emu::run_emulator_task(std::move(b).value(), id, settings, nullptr));
    }
  }
  ~Emulator() {
    if (!task_.valid()) return;
    // Abort only asks the task to stop; the join waits until it has, so the socket is not left to
    // a task still running when the runtime goes.
    task_.abort();
    (void)task_.join_for(30s);
  }
  bool ok() const { return task_.valid(); }
  // Only to be called when ok() is true; without a successful bind the optional is empty.
  SocketAddr address() const { return *address_; }

 private:
  std::optional<SocketAddr> address_;
  runtime::TaskHandle<void> task_;
};

// Takes the place of the real playback start and answers with a reason instead of a stream, so the
// run loop goes on without sound and the test does not depend on the machine's audio.
runtime::Task<radio::PlaybackStart> no_sound_card(std::optional<std::string>, std::shared_ptr<audio::Sidetone>) {
  co_return radio::PlaybackStart{std::string("no sound card in this test")};
}

// One session's inputs and the window's ends of them.
struct Window {
  // Keeps the receiving ends and puts the sending ends into in. The radio factory is left at its
  // default, which a test can replace before moving in into the session.
  explicit Window(runtime::Runtime& rt, protocol::DiscoveredDevice device) {
    auto [radio_tx, radio_rx] = runtime::oneshot<RadioTx>();
    radio_tx_rx = std::move(radio_rx);
    auto [cw_tx, cw_rx] = runtime::Channel<AudioBlock>::unbounded();
    cw_audio_rx = std::move(cw_rx);
    auto [rec_tx, rec_rx] = runtime::Channel<AudioBlock>::unbounded();
    recording_rx = std::move(rec_rx);
    auto queues = make_session_queues();
    receivers = std::move(queues.second);

    in.runtime = rt.handle();
    in.device = std::move(device);
    in.radio_tx = std::move(radio_tx);
    in.cw_audio_tx = std::move(cw_tx);
    in.cw_reader_gate = cw_gate;
    in.recording_tx = std::move(rec_tx);
    in.recording_flag = recording_flag;
    in.window = std::move(queues.first);
    in.status = status;
    in.rigctl_radio = rigctl;
    in.generation = next_session_generation();
    in.run_options.start_playback = no_sound_card;
  }

  NetworkSessionInputs in;
  runtime::OneShotReceiver<RadioTx> radio_tx_rx;
  runtime::Receiver<AudioBlock> cw_audio_rx;
  runtime::Receiver<AudioBlock> recording_rx;
  SessionReceivers receivers;
  AudioGate cw_gate = std::make_shared<std::atomic<bool>>(false);
  AudioGate recording_flag = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<SharedRadioStatus> status = std::make_shared<SharedRadioStatus>();
  std::shared_ptr<RigctlRadioSlot> rigctl = std::make_shared<RigctlRadioSlot>();
};

TEST(NetworkSession, StreamsTheEmulatorsPanadapterAndEndsCleanlyOnStop) {
  log::CaptureSink cap("tamrix_gui=debug,warn");
  auto rt = make_runtime();
  Emulator emulator(rt);
  ASSERT_TRUE(emulator.ok());
  auto found = rt.handle().spawn(protocol::discover_protocol1_at(emulator.address(), 2s)).join();
  // Two layers of result: the outer one says the task finished, the inner one that discovery
  // worked. Exactly one device must answer, as front() is used next.
  ASSERT_TRUE(found.ok() && found->ok() && (*found)->size() == 1u);
  const protocol::DiscoveredDevice device = (*found)->front();

  Window w(rt, device);
  // Planted to show that neither connecting nor a normal stop touches an earlier error; it is
  // checked after both.
  w.status->update([](RadioStatus& s) { s.error = "an earlier text"; });
  auto session = rt.handle().spawn(run_network_radio_session(std::move(w.in)));

  auto radio_tx = w.radio_tx_rx.recv_for(60s);
  ASSERT_TRUE(radio_tx.ok()) << "the command sender reaches the window";
  ASSERT_TRUE(radio_tx->safety);
  ASSERT_TRUE(eventually([&] { return w.status->snapshot().connected; }));
  RadioStatus s = w.status->snapshot();
  EXPECT_EQ(s.device, device);
  EXPECT_EQ(s.error, "an earlier text") << "connecting leaves the error alone";
  ASSERT_TRUE(w.rigctl->current().has_value());

  for (int frames = 0; frames < 3; ++frames) {
    auto f = w.receivers.rx_spectrum.recv_for(60s);
    ASSERT_TRUE(f.ok()) << "no panadapter frame in the window queue";
    EXPECT_EQ(f->bins.size(), 4096u);
  }
  // Drained without waiting: the frames above came from a running radio, so Connected must already
  // be queued. Other events are skipped and their order does not matter.
  bool connected_event = false;
  while (auto e = w.receivers.events.try_recv()) connected_event |= e->is<radio::ev::Connected>();
  EXPECT_TRUE(connected_event);
  // The recorder's tap hears the receiver; the CW reader's, with its gate clear, hears nothing.
  ASSERT_TRUE(w.recording_rx.recv_for(60s).ok());
  // The recorder has just received a block, so audio was flowing, and an empty queue here is the
  // work of the gate rather than of silence.
  EXPECT_EQ(w.cw_audio_rx.size(), 0u);

  ASSERT_TRUE(radio_tx->commands.try_send(types::RadioCommand{cmd::Stop{}}).ok());
  ASSERT_TRUE(finished(session));
  s = w.status->snapshot();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.error, "an earlier text");
  EXPECT_FALSE(w.rigctl->current().has_value());
  // A requested stop must count as a normal end of the run loop, not as an error.
  EXPECT_FALSE(cap.contains("Radio run error"));
  // The radio went with the session: its taps closed, so their forwarders let go too.
  EXPECT_TRUE(eventually([&] { return holds(w.recording_rx) == Holds::Closed; }));
  EXPECT_EQ(holds(w.cw_audio_rx), Holds::Closed);
}

TEST(NetworkSession, ARadioThatCannotBeConstructedShowsTheBareTextAndStartsNothing) {
  log::CaptureSink cap("tamrix_gui=error");
  auto rt = make_runtime();
  protocol::DiscoveredDevice device;
  device.addr = SocketAddr::v4(127, 0, 0, 1, 1024);
  Window w(rt, device);
  // The factory fails before any traffic, so the address above is never contacted. The braces in
  // the text check that it is passed on literally and not treated as a format string.
  w.in.create_radio = [](const protocol::DiscoveredDevice&) -> Result<radio::Radio, radio::RadioError> {
    return Err{radio::RadioError::other("no {} radio here")};
  };
  // Makes the status connected beforehand. This failure writes only the error, so connected must
  // still be true afterwards, unlike a local opener failure, which clears it.
  w.status->claim(0, [](RadioStatus&) {});
  auto session = rt.handle().spawn(run_network_radio_session(std::move(w.in)));
  ASSERT_TRUE(finished(session));

  RadioStatus s = w.status->snapshot();
  EXPECT_EQ(s.error, "no {} radio here");
  EXPECT_TRUE(s.connected) << "connected is not touched";
  EXPECT_EQ(holds(w.radio_tx_rx), Holds::Closed) << "no command sender";
  EXPECT_FALSE(w.rigctl->current().has_value());
  // The session drops its inputs when it returns, so the window's queues close and a reader is not
  // left waiting.
  EXPECT_EQ(holds(w.receivers.events), Holds::Closed);
  EXPECT_EQ(holds(w.receivers.rx_spectrum), Holds::Closed);
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].message, "Failed to create radio: no {} radio here");
  EXPECT_EQ(cap.entries()[0].target, "tamrix_gui::app");
}

TEST(NetworkSession, AProtocol2RadioIsNeverShownConnected) {
  log::CaptureSink cap("tamrix_gui=error");
  auto rt = make_runtime();
  protocol::DiscoveredDevice device;
  device.addr = SocketAddr::v4(127, 0, 0, 1, 1024);
  device.protocol = protocol::HpsdrProtocol::Protocol2;
  Window w(rt, device);
  auto session = rt.handle().spawn(run_network_radio_session(std::move(w.in)));
  ASSERT_TRUE(finished(session));

  RadioStatus s = w.status->snapshot();
  EXPECT_FALSE(s.connected);
  // The window was given a generation of its own, so 0 here means that it was never written to the
  // status.
  EXPECT_EQ(s.generation, 0u) << "the session never took the status";
  EXPECT_FALSE(s.device.has_value());
  EXPECT_EQ(s.error, "Protocol 2 streaming not yet implemented");
  EXPECT_FALSE(w.rigctl->current().has_value());
  // The prefix is that of the run step, not "Failed to create radio": the radio object is built,
  // and the refusal comes when it is run. The status gets the same text without the prefix.
  EXPECT_TRUE(cap.contains("Radio run error: Protocol 2 streaming not yet implemented"));
}

}  // namespace
}  // namespace tamrix::gui
