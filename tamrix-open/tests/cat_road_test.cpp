/*
 * Drives the opening of CAT radios from request to shutdown, with rigs simulated on
 * pseudo-terminals and a fake sound card. Each test puts entries in the registry, opens one by its
 * index, then checks the result through the returned streams, the error, the log or the commands
 * the rig received. The fixture allows a connect one attempt and a long ready deadline, which the
 * timeout tests shorten. An open radio runs on its own task, so effects on the rig are polled for.
 * The scope rig also pushes sweeps unasked, which must come out as panadapter frames.
 */
#include <atomic>
#include <thread>

#include "civ_radio.hpp"
#include "fake_host.hpp"
#include "open_fixture.hpp"
#include "pty_radio.hpp"

namespace tamrix::open::testing {
namespace {

using cat::testing::PtyRadio;
constexpr const char* kCard = "USB Audio CODEC";

// A QMX on a pseudo-terminal answering the reads a connect makes; others go unanswered.
struct ScriptedQmx {
  PtyRadio pty;
  // Only the FR answer takes the delay. A connect waits for it, so 3000 ms here against a ready
  // deadline of 100 ms makes the radio late.
  explicit ScriptedQmx(std::chrono::milliseconds first_delay = std::chrono::milliseconds(0)) {
    pty.on("FR", {"FR0;"}, first_delay);
    pty.on("FA", {"FA00014074000;"});
    pty.on("FB", {"FB00007074000;"});
    pty.on("MD", {"MD2;"});
    pty.on("SP", {"SP0;"});
    pty.on("TQ", {"TQ0;"});
    pty.on("FW", {"FW2700;"});
    pty.on("SM", {"SM0010;"});
    pty.on("RG", {"RG050;"});
    pty.on("AG", {"AG0500;"});
    pty.on("PC", {"PC005;"});
  }
  // Matches whole commands without their semicolon, so the read TQ does not count as TQ0.
  bool received(const std::string& command) const {
    for (const auto& c : pty.commands())
      if (c == command) return true;
    return false;
  }
};

class CatRoad : public OpenFixture {
 protected:
  std::shared_ptr<audio::testing::FakeHost> host = std::make_shared<audio::testing::FakeHost>();
  std::shared_ptr<audio::testing::FakeDevice> card = host->add(kCard);

  CatRoad() {
    card->input_ranges = {audio::testing::range(48000, 48000, 1)};
    card->output_ranges = {audio::testing::range(48000, 48000, 2)};
    context.audio_host = host;
    context.cat.attempts = 1;
    context.cat.retry_delay = std::chrono::milliseconds(0);
    context.ready_deadline = std::chrono::minutes(2);  // unanswered reads time out one by one
  }

  static CatRadioEntry qmx(const std::string& port) {
    CatRadioEntry e;
    e.id = "qmx";
    e.name = "Shack QMX";
    e.model = CatModel::Qmx;
    e.port = port;
    e.audio_in = kCard;
    e.audio_out = kCard;
    e.rx_only_bands = {{10'100'000, 10'150'000}};
    return e;
  }

  // The only configured radio: a composite that transmits and listens on the QMX at `port`
  // and shows an RTL-SDR's panadapter.
  void configure_qmx_rtl_composite(const std::string& port) {
    CompositeEntry e;
    e.tx.radio = qmx(port);
    // A copy of the transmit member, so both roles name one radio. No composite name is set, which
    // is why the tests expect the members' names joined with a plus.
    e.rx_audio = e.tx;
    e.spectrum.radio = rtl_entry("rtl-0");
    e.control_id = derive_radio_id(e.tx);
    registry.replace({}, {}, {}, {e});
  }
};

TEST_F(CatRoad, AScriptedRigOpensWithEveryReceiverAndTheMicrophone) {
  ScriptedQmx rig;
  registry.replace({qmx(rig.pty.path())}, {}, {}, {});
  auto taps = two_taps();
  // Read before the taps are moved into the request; it identifies the first tap in the result.
  const auto tap0 = taps[0].wanted;
  auto r = open(OpenRequest{LocalDeviceKind::CAT, 0, {{10, 0, 0, 1}}, std::move(taps), false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "Shack QMX");
  EXPECT_EQ(r->rx_only_bands, qmx("").rx_only_bands);
  ASSERT_EQ(r->audio_taps.size(), 2u);
  EXPECT_EQ(r->audio_taps[0].wanted, tap0);
  EXPECT_TRUE(r->audio_rx.has_value());
  EXPECT_TRUE(r->mic_producer.has_value());
  EXPECT_EQ(r->buffer_pool->idle(), 0u);
  EXPECT_FALSE(r->task_handle.is_finished());
  EXPECT_TRUE(logs.contains("opening CAT radio: "));
  // The receivers are live ends of the running radio's queues.
  auto spectrum = r->spectrum_rx.try_recv();
  // An empty queue passes because no spectrum need have arrived yet; a closed one would mean the
  // sending side is gone.
  EXPECT_TRUE(spectrum.ok() || spectrum.error() == runtime::TryRecvError::Empty);
  auto event = r->event_rx.recv_for(std::chrono::seconds(60));
  EXPECT_TRUE(event.ok());

  stop(*r);
  EXPECT_TRUE(eventually([&] { return logs.contains("CAT radio task finished"); }));
}

TEST_F(CatRoad, ARadioThatIsNotReadyInTimeIsAbortedAndStillUnkeyed) {
  ScriptedQmx rig(std::chrono::milliseconds(3000));  // the first read is slow
  registry.replace({qmx(rig.pty.path())}, {}, {}, {});
  context.ready_deadline = std::chrono::milliseconds(100);
  auto r = open(OpenRequest{LocalDeviceKind::CAT, 0, {}, {}, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Shack QMX did not come up within 100ms");
  // The aborted radio's transmit owner sends PTT off on its way out.
  EXPECT_TRUE(eventually([&] { return rig.received("TQ0"); }));
}

TEST_F(CatRoad, WithoutItsSoundCardTheRigOpensForControlOnly) {
  ScriptedQmx rig;
  CatRadioEntry e = qmx(rig.pty.path());
  // Only the input is missing and the output still names the card, yet that alone leaves the radio
  // without an audio path in either direction.
  e.audio_in = "Nope";
  registry.replace({e}, {}, {}, {});
  auto r = open(OpenRequest{LocalDeviceKind::CAT, 0, {}, {}, false});
  ASSERT_TRUE(r.ok()) << r.error().message();

  std::vector<std::string> texts;
  // Takes events until a status text comes, dropping other kinds and recording the text for the
  // count at the end. Returns nothing if 60 seconds pass without an event or the queue closes.
  auto next_text = [&]() -> std::optional<std::string> {
    for (;;) {
      auto ev = r->event_rx.recv_for(std::chrono::seconds(60));
      if (!ev.ok()) return std::nullopt;
      if (const auto* t = ev->get_if<radio::ev::StatusText>()) {
        texts.push_back(t->text);
        return t->text;
      }
    }
  };
  // ASSERT returns from the lambda alone, so a refused command marks the test failed but the steps
  // after it still run.
  auto send = [&](types::RadioCommand c) { ASSERT_TRUE(r->command_tx.try_send(std::move(c)).ok()); };

  // The window is told once, with the reason.
  auto first = next_text();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("No audio path (", 0), 0u) << *first;
  EXPECT_NE(first->find("Nope"), std::string::npos) << *first;

  // Transmit audio made by the console is refused rather than keying a silent carrier.
  send(types::cmd::SetTune{true});
  auto tune = next_text();
  ASSERT_TRUE(tune.has_value());
  EXPECT_EQ(tune->rfind("TUNE refused: no audio path to the radio", 0), 0u) << *tune;
  send(types::cmd::LoadTxLoopBuffer{std::vector<float>(4800, 0.1f), 48000});
  send(types::cmd::TxLoopPlayStart{true, false});
  auto keyer = next_text();
  ASSERT_TRUE(keyer.has_value());
  EXPECT_EQ(keyer->rfind("Voice keyer transmit refused: no audio path", 0), 0u) << *keyer;
  // Comes after both refusals have been read and before SetPtt, the one step here that is meant to
  // send TQ1.
  EXPECT_FALSE(rig.received("TQ1")) << "nothing keyed the transmitter";

  // Control works: tuning and PTT reach the rig.
  send(types::cmd::SetRxFrequency{0, 7'030'000});
  EXPECT_TRUE(eventually([&] { return rig.received("FA00007030000"); }));
  send(types::cmd::SetPtt{true});
  EXPECT_TRUE(eventually([&] { return rig.received("TQ1"); }));

  stop(*r);
  // Read after stop, so that the unkeying done at shutdown is in the list.
  const auto commands = rig.pty.commands();
  std::string last_ptt;
  // The length test skips the bare TQ read, which has two characters, and keeps TQ0 and TQ1; the
  // last one kept is the state the rig is left in.
  for (const auto& c : commands)
    if (c.starts_with("TQ") && c.size() == 3) last_ptt = c;
  EXPECT_EQ(last_ptt, "TQ0") << "the rig is left unkeyed";
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("No audio path"); }),
            1);
}

TEST_F(CatRoad, DevicesThatCannotBeOpened) {
  CatRadioEntry serial = qmx("/nonexistent/tamrix-open-tty");
  CatRadioEntry network;
  network.id = "ic705";
  network.model = CatModel::IcomNet;
  network.port = "radio.invalid";
  network.network = IcomLanTarget{"radio.invalid", "op", Secret("pw"), 50001};
  registry.replace({serial, network}, {}, {}, {});
  // Fails each lookup locally, so the outcome does not depend on the machine's network or DNS.
  context.cat.network.resolver = [](const std::string&, std::uint16_t) -> Result<std::vector<std::uint32_t>, devices::ResolveError> {
    return Err{devices::ResolveError::failed("no such host")};
  };
  auto s = open(OpenRequest{LocalDeviceKind::CAT, 0, {}, {}, false});
  ASSERT_FALSE(s.ok());
  // The reason the log gave comes with it.
  EXPECT_TRUE(s.error().message().starts_with(
      "could not open QMX+ (CAT) on /nonexistent/tamrix-open-tty: can't open QMX+ (CAT) port /nonexistent/tamrix-open-tty: "))
      << s.error().message();
  auto n = open(OpenRequest{LocalDeviceKind::CAT, 1, {}, {}, false});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(),
            "could not reach the Icom network radio at radio.invalid: can't resolve Icom network host radio.invalid — "
            "check the address/DNS");
}

// ---- The CAT member of a composite --------------------------------------------------------

TEST_F(CatRoad, ACatTransmitterAndAnRtlPanadapterMakeAComposite) {
  ScriptedQmx rig;
  configure_qmx_rtl_composite(rig.pty.path());
  auto r = open(OpenRequest{LocalDeviceKind::COMPOSITE, 0, {}, two_taps(), false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "Shack QMX + RTL-SDR #0");
  EXPECT_EQ(r->rx_only_bands, qmx("").rx_only_bands) << "the transmitting member's guard";
  EXPECT_TRUE(r->audio_rx.has_value());
  EXPECT_TRUE(r->mic_producer.has_value());
  EXPECT_EQ(r->audio_taps.size(), 2u);
  stop(*r);
  EXPECT_TRUE(dongle->wait([](auto& s) { return s.released; }));
}

TEST_F(CatRoad, ACompositeMemberThatNeverReportsFailsItAndEveryMemberStops) {
  ScriptedQmx rig(std::chrono::milliseconds(3000));  // the first read is slow
  configure_qmx_rtl_composite(rig.pty.path());
  context.ready_deadline = std::chrono::milliseconds(100);
  auto r = open(OpenRequest{LocalDeviceKind::COMPOSITE, 0, {}, {}, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Failed);
  EXPECT_EQ(r.error().code(), OpenError::Code::NotReady);
  // The child named is the CAT member, whose FR answer takes 3000 ms. The same text must be the
  // returned error and appear in the log exactly once.
  const std::string want = "composite 'Shack QMX + RTL-SDR #0': timed out waiting for child 'Shack QMX'";
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(logs.count(want), 1u);
  // Read without waiting: the release must already have happened when open returns, unlike the CAT
  // member's unkeying, which may follow later.
  EXPECT_TRUE(dongle->released) << "the RTL-SDR member was stopped before the error returned";
  EXPECT_TRUE(eventually([&] { return rig.received("TQ0"); })) << "the aborted CAT member ends unkeyed";
}

TEST_F(CatRoad, ACompositeWhoseCatMemberCannotOpenStopsNothingElse) {
  configure_qmx_rtl_composite("/nonexistent/tamrix-open-tty");
  auto r = open(OpenRequest{LocalDeviceKind::COMPOSITE, 0, {}, {}, false});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with(
      "composite: could not open 'Shack QMX': can't open QMX+ (CAT) port /nonexistent/tamrix-open-tty: "))
      << r.error().message();
  EXPECT_EQ(dongle->reads, 0u);
}

// An IC-7300 on a pseudo-terminal, written from the CI-V byte layouts: it answers the reads a
// connect makes, acknowledges every setting, and once its scope output is switched on sends
// sweeps in 11 parts (centre mode, 475 points). Alongside, sweeps of a second scope receiver
// as a dual-scope Icom sends them.
class ScopeIc7300 {
 public:
  static constexpr std::uint64_t kDial = 7'074'000;
  static constexpr std::uint64_t kHalfSpan = 25'000;
  static constexpr std::size_t kPoints = 475;
  // Counting from 0, this is the first point of part 6, since parts 2 to 5 carry points 0 to 199;
  // a part lost or put out of order would move it.
  static constexpr std::size_t kPeak = 200;  // the point at full scale

  // The handler is set in the body, when stop_ and sweeper_ already exist, because answer may
  // start the thread through them.
  ScopeIc7300() {
    radio.set_on_frame([this](const cat::CivFrame& f) { answer(f); });
  }
  ~ScopeIc7300() {
    radio.close();  // first: its thread is the one that starts the sweeper
    stop_ = true;
    if (sweeper_.joinable()) sweeper_.join();
  }
  cat::testing::CivPtyRadio radio{0x94};

 private:
  using Bytes = cat::testing::Bytes;
  // Five bytes with the lowest digit pair first: 7,074,000 Hz becomes 00 40 07 07 00.
  static Bytes bcd_freq(std::uint64_t hz) {
    const auto b = cat::civ::bcd_le_encode_freq(hz);
    return Bytes(b.begin(), b.end());
  }
  // Sends one reply for each frame. It starts as an acknowledgement and is replaced for the reads
  // known here; the first byte of reply is the command code, the rest its data.
  void answer(const cat::CivFrame& f) {
    const Bytes& d = f.data;
    Bytes reply{0xFB};  // a command: accepted
    if (f.cmd == 0x03 && d.empty()) {
      reply = Bytes{0x03};
      const Bytes hz = bcd_freq(kDial);
      reply.insert(reply.end(), hz.begin(), hz.end());
    } else if (f.cmd == 0x04 && d.empty()) {
      reply = {0x04, 0x01, 0x01};  // USB, FIL1
    } else if (d.size() == 1 && (f.cmd == 0x14 || f.cmd == 0x15 || f.cmd == 0x16 || f.cmd == 0x1A || f.cmd == 0x1C)) {
      // One data byte is a sub-command alone, hence a read; a setting brings a value as well and
      // keeps the acknowledgement. The value is BCD, 00 50 for 50.
      reply = {f.cmd, d[0], 0x00, 0x50};  // a read of a level, meter or switch
    }
    // The joinable check keeps a repeated switch-on from assigning over a running thread, which
    // would end the program.
    if (f.cmd == 0x27 && d == Bytes{0x11, 0x01} && !sweeper_.joinable())
      sweeper_ = std::thread([this] { sweep(); });
    Bytes data(reply.begin() + 1, reply.end());
    radio.inject(cat::testing::frame_bytes(0xE0, 0x94, reply[0], data));
  }
  // One sweep, part by part: part 1 the header, parts 2 to 11 the points, 50 a part (25 in the last).
  void send_sweep(std::uint8_t receiver, std::uint64_t centre) {
    // Part 0x01 of 0x11, both BCD, so 11 parts. The closing 0x00 is centre mode, where the two
    // frequencies that follow are the centre and the half span.
    Bytes first{0x00, receiver, 0x01, 0x11, 0x00};
    const Bytes a = bcd_freq(centre), b = bcd_freq(kHalfSpan);
    first.insert(first.end(), a.begin(), a.end());
    first.insert(first.end(), b.begin(), b.end());
    first.push_back(0x00);  // in range
    radio.inject(cat::testing::frame_bytes(0xE0, 0x94, 0x27, first));
    std::size_t point = 0;
    for (std::uint8_t part = 2; part <= 11; ++part) {
      // The part number is BCD: part 9 is 0x09, part 10 is 0x10 and part 11 is 0x11, equal to the
      // total.
      Bytes d{0x00, receiver, static_cast<std::uint8_t>(((part / 10) << 4) | (part % 10)), 0x11};
      // 0xA0 is 160, full scale; 0x14 is 20, an eighth of it.
      for (std::size_t i = 0; i < (part == 11 ? 25u : 50u); ++i, ++point) d.push_back(point == kPeak ? 0xA0 : 0x14);
      radio.inject(cat::testing::frame_bytes(0xE0, 0x94, 0x27, d));
    }
  }
  // Alternates the two receivers until stop_ is set; the destructor's join waits for the round in
  // progress to end.
  void sweep() {
    while (!stop_) {
      send_sweep(0x00, kDial);
      // A sweep of the second receiver let through would give a frame centred on 14,074,000 and
      // fail the check against kDial.
      send_sweep(0x01, 14'074'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread sweeper_;
};

TEST_F(CatRoad, AnIc7300sScopeFeedsThePanadapterWithItsMainReceiversSweeps) {
  ScopeIc7300 rig;
  CatRadioEntry e;
  e.id = "ic7300";
  e.name = "Shack IC-7300";
  e.model = CatModel::Ic7300;
  e.port = rig.radio.path();
  e.audio_in = kCard;
  e.audio_out = kCard;
  e.cat_spectrum = true;  // the radio's own panadapter
  registry.replace({e}, {}, {}, {});
  auto r = open(OpenRequest{LocalDeviceKind::CAT, 0, {}, {}, false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<spectrum::SpectrumFrame> frames;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (frames.size() < 6 && std::chrono::steady_clock::now() < until) {
    auto f = r->spectrum_rx.recv_for(std::chrono::seconds(1));
    if (f.ok()) frames.push_back(std::move(f).value());
  }
  stop(*r);
  ASSERT_GE(frames.size(), 6u) << "the scope's sweeps made no panadapter frames";
  for (const auto& f : frames) {
    EXPECT_EQ(f.center_hz, ScopeIc7300::kDial);
    EXPECT_EQ(f.span_hz, 2 * ScopeIc7300::kHalfSpan);
    ASSERT_EQ(f.bins.size(), ScopeIc7300::kPoints);
    // Full scale reads 0 dB (the top of the display), the rest 20/160 of the scale.
    EXPECT_FLOAT_EQ(f.bins[ScopeIc7300::kPeak], 0.0f);
    // 20/160 is 0.125, which is 0.875 below full scale; over a 120 dB range that is -105 dB.
    EXPECT_FLOAT_EQ(f.bins[ScopeIc7300::kPeak + 1], -105.0f);
  }
}

}  // namespace
}  // namespace tamrix::open::testing
