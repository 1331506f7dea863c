/*
 * Drives the FLEX-1500 opening path against simulated radios on a fake USB kernel, from finding
 * the device to stopping its transport. The fixture holds two simulated radios, and since listing
 * order is not fixed, tests ask which one is listed first before looking at its request log. A
 * successful opening starts a transport task on the fixture's runtime and returns channel ends; a
 * test sends Stop and joins that task before it ends. Later tests put the radio actor or the
 * connector on top of the same link, and a background thread supplies receive samples where the
 * transport has to keep turning.
 */
#include "flex_fixture.hpp"
#include "non_finite_cases.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/usb_host.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/run.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tamrix::open {
namespace {

using namespace devices;  // the records radios are opened from

using namespace testing;
using flex1500::Flex1500Antenna;
using flex1500::sim::SimFlex1500;

// The second radio's device node. Its address 11 tells it apart from the fixture's other radio at
// address 10, which is how first() maps a listing entry to a simulator.
constexpr const char* kNode2 = "/dev/bus/usb/001/011";

// Feeds the simulated radio a tone, as its receiver would, until it goes out of scope.
class TonePump {
 public:
  // One delivery is 384 samples, 8 ms at 48 kHz, but the thread tries every 2 ms, so the
  // simulator's acceptance sets the pace. The position moves on only after an accepted delivery; a
  // refused one is retried from the same sample, which keeps the tone continuous in phase.
  explicit TonePump(SimFlex1500& radio) : thread_([this, &radio] {
    std::size_t pos = 0;
    while (running_) {
      if (radio.deliver_rx(flex1500::sim::tone_packets(4800.0, 0.5, pos))) pos += 384;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  // The thread's lambda holds this object's address, so a copy could not share it.
  TonePump(const TonePump&) = delete;
  TonePump& operator=(const TonePump&) = delete;
  // The flag has to be cleared before the join, or the loop would go on and the join would never
  // return.
  ~TonePump() {
    running_ = false;
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialised in declaration order, and the new
  // thread reads this flag at once.
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Adds a second radio, a runtime and a log capture to the rig. Members are destroyed in reverse
// order, so the runtime goes before the second simulator, which tasks on that runtime may still be
// talking to.
class OpenTest : public FlexRig {
 protected:
  usb::fake::FakeDevice& fake2 = kernel->add_device(kNode2, flex1500::sim::flex_descriptors(0x1501));
  SimFlex1500 sim2{fake2};
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  // Captures down to debug level, so the connected and stopped lines can be checked as well as the
  // warnings.
  log::CaptureSink logs{"tamrix_devices::flex=debug"};

  // Points device access at the fake kernel and the test sysfs tree; everything else keeps the
  // link's defaults, including the 3800 Hz LO offset.
  Flex1500Link link() {
    Flex1500Link l;
    l.usb_access.backend = kernel;
    l.usb_access.sysfs_root = kFlexSysfs;
    return l;
  }

  // The defaults tune one receiver to 7,074,000 Hz with a 100 Hz correction that is added to both
  // receive and transmit frequencies. Drive is a byte where 255 is full scale.
  static protocol::LinkSettings settings(std::int64_t rx = 7'074'000, std::int64_t offset = 100) {
    protocol::LinkSettings s;
    s.sample_rate = 48'000;
    s.rx_frequencies = {rx};
    s.frequency_offset = offset;
    s.tx_frequency = 7'074'000;
    s.drive = 255;
    return s;
  }

  // The discovery record passed to every opening through this fixture. The rediscovery test at the
  // end uses the same address and MAC.
  static protocol::DiscoveredDevice radio() {
    protocol::DiscoveredDevice d;
    d.addr = protocol::SocketAddr::v4(0, 0, 3, 0, 0);
    d.mac = {0, 0, 3, 0, 0, 0};
    d.board = protocol::HpsdrBoard::unknown(0);
    d.receivers = 1;
    return d;
  }

  // The radio the listing gives first (directory order is the file system's).
  SimFlex1500& first() {
    auto listed = usb::list_matching(flex1500::kUsbIds, kFlexSysfs);
    EXPECT_TRUE(listed.ok() && !listed->empty());
    return (*listed)[0].device_address == 10 ? sim : sim2;
  }
  SimFlex1500& second() { return &first() == &sim ? sim2 : sim; }

  // Returns the raw result, so failure tests can read the error text; tests that expect success go
  // through open_ok().
  Result<protocol::LinkHandles, FlexOpenError> open(const Flex1500Link& l, const protocol::LinkSettings& s) {
    return open_flex1500(l, radio(), s, rt.handle());
  }
  protocol::LinkHandles open_ok(const Flex1500Link& l, const protocol::LinkSettings& s = settings()) {
    auto r = open(l, s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
  }

  // Two results are checked: whether the task was joined within 30 s, and whether the transport
  // itself ended without an error. A failed ASSERT leaves this helper only, so the calling test
  // goes on.
  static void finish(protocol::LinkHandles& h) {
    ASSERT_TRUE(h.commands.try_send(protocol::Protocol1Command::Stop{}).ok());
    auto joined = h.task.join_for(30s);
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(joined->ok());
  }

  // Drops the calibration memory reads and keeps the commands in order, so a test can index them
  // whether or not image correction is on.
  std::vector<std::string> setup_texts(SimFlex1500& s) {
    std::vector<std::string> out;
    for (auto& t : s.texts())
      if (t.rfind("read", 0) != 0) out.push_back(t);
    return out;
  }
};

TEST_F(OpenTest, OpensInTheSpecifiedOrder) {
  auto h = open_ok(link());
  // Each DDS word is the frequency times 2^32 / 192,000,000 with the fraction dropped: 7,070,300
  // Hz gives 158,159,933.7, sent as 158159933. The reads come last, as four blocks of 44 bytes,
  // each split into 38 and 6: 0x3050 + 38 is 0x3076, where the second read starts.
  const std::vector<std::string> want = {
      "0x04b0 0 0",                    // firmware
      "0x04fe 0 0", "0x04df 1 0",      // RX antenna, gain step 0 dB
      "0x04e9 6 0", "0x0543 158159933 0",  // 7,074,000 + 100 − 3800
      "0x04ff 0 0", "0x04ec 7 0",      // TX antenna, filter before any TX frequency
      "0x04ec 5 0", "0x0545 158244938 0",  // TX at 7,074,000 + 100, unshifted
      "read 0x3050 38", "read 0x3076 6", "read 0x3080 38", "read 0x30a6 6",
      "read 0x30b0 38", "read 0x30d6 6", "read 0x30e0 38", "read 0x3106 6"};
  EXPECT_EQ(first().texts(), want);
  // Opening by listing takes the first match and must not touch the other radio.
  EXPECT_TRUE(second().requests().empty());
  EXPECT_TRUE(logs.contains(fmt::format("FLEX-1500 connected ({}), firmware 0x00010203", radio())));
  // The rate warning contains these words, and a request for 48,000 Hz must not cause it.
  EXPECT_FALSE(logs.contains("runs at"));
  EXPECT_EQ(h.tx_iq.capacity(), kFlexTxRing);
  EXPECT_EQ(h.commands.capacity(), kFlexCommandQueue);
  finish(h);
  // The task has been joined by now, so its last log line is already captured.
  EXPECT_TRUE(logs.contains("FLEX-1500 transport stopped: stop requested"));
}

TEST_F(OpenTest, AnotherRateOpensAt48kAfterAWarning) {
  auto s = settings();
  s.sample_rate = 192'000;
  auto h = open_ok(link(), s);
  EXPECT_EQ(logs.count("FLEX-1500 runs at 48000 Hz only; ignoring requested 192000 Hz"), 1u);
  finish(h);
}

// A transmit antenna that cannot transmit falls back to Pa with a warning, so the Xvrx case
// expects the same antenna and filter commands as a default opening. The two other antennas get a
// single filter command with value 0.
TEST_F(OpenTest, TxAntennas) {
  struct Case {
    Flex1500Antenna tx;
    std::vector<std::string> tx_setup;
    bool warns;
  };
  const Case cases[] = {
      {Flex1500Antenna::Xvrx, {"0x04ff 0 0", "0x04ec 7 0", "0x04ec 5 0"}, true},
      {Flex1500Antenna::XvtxCom, {"0x04ff 2 0", "0x04ec 0 0"}, false},
      {Flex1500Antenna::Bite, {"0x04ff 3 0", "0x04ec 0 0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(flex1500::antenna_name(c.tx)));
    // The same radio and log serve all three cases, so both are emptied first; otherwise the
    // warning count and the command indexes would include earlier openings.
    logs.clear();
    first().clear_requests();
    Flex1500Link l = link();
    l.tx_antenna = c.tx;
    l.rx_antenna = Flex1500Antenna::Xvrx;
    l.iq_balance = false;
    auto h = open_ok(l);
    auto texts = setup_texts(first());
    // Five commands come before the transmit part (firmware, RX antenna, gain, RX filter, RX DDS)
    // and one after it, the TX DDS word. For Xvrx that is 5 + 3 + 1 = 9, for the others 5 + 2 + 1
    // = 8.
    ASSERT_EQ(texts.size(), 5u + c.tx_setup.size() + 1u);
    EXPECT_EQ(texts[1], "0x04fe 1 0");
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end() - 1), c.tx_setup);
    EXPECT_EQ(logs.count("FLEX-1500 tx_antenna Xvrx cannot transmit; using Pa"), c.warns ? 1u : 0u);
    finish(h);
  }
}

// 1,000 Hz less the 3,800 Hz offset is -2,800 Hz. The DDS word must stop at 0, since a negative
// value turned unsigned would tune the radio far away.
TEST_F(OpenTest, AReceiverBelowTheLoTunesTheDdsToZero) {
  Flex1500Link l = link();
  l.iq_balance = false;
  auto h = open_ok(l, settings(1'000, 0));
  const auto texts = setup_texts(first());
  EXPECT_EQ(texts[3], "0x04e9 0 0");
  EXPECT_EQ(texts[4], "0x0543 0 0");
  finish(h);
}

TEST_F(OpenTest, CalibrationOffOrUnusableStillOpens) {
  Flex1500Link off = link();
  off.iq_balance = false;
  auto h = open_ok(off);
  // setup_texts() removes reads, so equal sizes mean there were none to remove.
  EXPECT_EQ(first().texts().size(), setup_texts(first()).size());  // no memory read
  EXPECT_TRUE(logs.contains("FLEX-1500 image rejection disabled by config"));
  finish(h);

  flex1500::Flex1500Calibration cal;
  // Index 2 is the 60 m band, which the expected warning names. One NaN in one band is enough to
  // drop the correction, but the radio still opens.
  cal.tx_image_phase[2] = std::numeric_limits<float>::quiet_NaN();
  first().set_calibration(cal);
  auto h2 = open_ok(link());
  EXPECT_TRUE(logs.contains("FLEX-1500 image calibration unusable, running uncorrected: TX image phase calibration "
                            "unusable on 60m: NaN"));
  finish(h2);
}

// Each block breaks one stage of the opening and checks that the message names that stage. The
// hooks set on the simulator are taken off again, because the next block opens the same radio.
TEST_F(OpenTest, Failures) {
  {
    Flex1500Link l = link();
    // This tree can be listed but holds no FLEX-1500, which is reported as not found. The missing
    // directory in the next block is a USB failure instead.
    l.usb_access.sysfs_root = kNoFlexSysfs;
    auto r = open(l, settings());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FLEX-1500 open: no FLEX-1500 found on USB");
  }
  {
    Flex1500Link l = link();
    l.usb_access.sysfs_root = TAMRIX_TEST_DATA "/no-such-dir";
    auto r = open(l, settings());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("FLEX-1500 open: USB open failed: ", 0), 0u) << r.error().message();
  }
  {
    // The radio accepts the firmware query but sends no reply, so the opening has to run into its
    // 400 ms limit. The message gives the opcode in decimal: 0x04B0 is 1200.
    first().set_responder([](const flex1500::sim::Request&) { return std::vector<std::vector<std::uint8_t>>{}; });
    auto r = open(link(), settings());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FLEX-1500 firmware query: no response to opcode 1200 (index 1) within 400ms");
    first().set_responder(nullptr);
  }
  {
    // 0x04FF selects the TX antenna, so the failure comes in the middle of setup, after the
    // receive commands went through. Only the start of the message is compared, as the USB error
    // text follows it.
    first().fail_writes_if([](const flex1500::sim::Request& r) { return r.opcode == 0x04FF; });
    auto r = open(link(), settings());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("FLEX-1500 setup: command transfer failed: ", 0), 0u) << r.error().message();
    first().fail_writes_if(nullptr);
  }
}

TEST(FlexOpenEndpoints, MissingSampleEndpointsFailTheOpening) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {flex1500::kRxEndpoint, "FLEX-1500 RX endpoint: endpoint 0x82 missing: specified endpoint does not exist"},
      {flex1500::kTxEndpoint, "FLEX-1500 TX endpoint: endpoint 0x01 missing: specified endpoint does not exist"},
  };
  auto rt = std::move(runtime::Runtime::create()).value();
  // Each case builds its own kernel, because a device's endpoints come from the descriptors it is
  // added with. Both radios lack the endpoint, so it does not matter which is listed first.
  for (const auto& [omit, text] : cases) {
    auto kernel = std::make_shared<usb::fake::FakeKernel>();
    auto& fake = kernel->add_device("/dev/bus/usb/001/010", flex1500::sim::flex_descriptors(0x1502, {omit}));
    SimFlex1500 sim(fake);
    kernel->add_device("/dev/bus/usb/001/011", flex1500::sim::flex_descriptors(0x1501, {omit}));
    SimFlex1500 sim2(*kernel->device("/dev/bus/usb/001/011"));
    Flex1500Link l;
    l.usb_access.backend = kernel;
    l.usb_access.sysfs_root = kFlexSysfs;
    l.iq_balance = false;
    protocol::LinkSettings s;
    s.rx_frequencies = {7'074'000};
    auto r = open_flex1500(l, protocol::DiscoveredDevice{}, s, rt.handle());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(text, 0), 0u) << r.error().message();
  }
}

// Stands in for a host that hands out USB devices itself. It records what it was asked, then
// either refuses with the given text or opens one fixed node of the fake kernel.
class FakeProvider final : public UsbHostProvider {
 public:
  FakeProvider(std::shared_ptr<usb::fake::FakeKernel> k, std::string node, std::optional<std::string> fail)
      : kernel_(std::move(k)), node_(std::move(node)), fail_(std::move(fail)) {}
  Result<UsbOpenedDevice, UsbHostError> open_device(std::span<const usb::VidPid> ids,
                                                    const std::optional<std::string>& serial) override {
    // Recorded before the refusal check, so a refused request is visible too.
    asked.assign(ids.begin(), ids.end());
    asked_serial = serial;
    if (fail_) return Err{UsbHostError::refused(*fail_)};
    UsbOpenedDevice d;
    d.fd = kernel_->open_node(node_);
    // Shares ownership with whoever receives the opened device; the test uses this to see how long
    // that device is held.
    d.keep_alive = keep_alive;
    return d;
  }
  std::shared_ptr<int> keep_alive = std::make_shared<int>(1);
  std::vector<usb::VidPid> asked;
  // Starts as a text rather than empty, so that being asked with no serial can be told from not
  // being asked at all.
  std::optional<std::string> asked_serial = "unset";

 private:
  std::shared_ptr<usb::fake::FakeKernel> kernel_;
  std::string node_;
  std::optional<std::string> fail_;
};

TEST_F(OpenTest, AHostProviderIsAskedFirst) {
  auto provider = std::make_shared<FakeProvider>(kernel, kNode2, std::nullopt);
  // A weak pointer watches the token without keeping it alive.
  std::weak_ptr<int> kept = provider->keep_alive;
  Flex1500Link l = link();
  l.usb_host = provider;
  l.usb_access.sysfs_root = kNoFlexSysfs;  // not looked at
  auto h = open_ok(l);
  // The provider gets both product ids in one request, 0x1502 before 0x1501.
  EXPECT_EQ(provider->asked, (std::vector<usb::VidPid>{{0x2192, 0x1502}, {0x2192, 0x1501}}));
  EXPECT_EQ(provider->asked_serial, std::nullopt);
  EXPECT_FALSE(sim2.requests().empty());
  EXPECT_TRUE(sim.requests().empty());
  // With the provider's own reference gone, only a copy held by the running transport can keep the
  // token alive.
  provider->keep_alive.reset();
  EXPECT_FALSE(kept.expired());  // the transport holds it while it runs
  finish(h);
  // Waits rather than checking at once, as the last reference may go slightly after the task has
  // been joined.
  EXPECT_TRUE(eventually([&] { return kept.expired(); }));

  // A refusal ends the opening. The sysfs root still lists no radio, so falling back to a search
  // would have given the not-found message instead of the host's text.
  l.usb_host = std::make_shared<FakeProvider>(kernel, kNode2, "the host says no");
  auto r = open(l, settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "FLEX-1500 open: the host says no");
}

TEST_F(OpenTest, StreamsBothWaysAndStopsUnkeyed) {
  auto h = open_ok(link());
  SimFlex1500& radio_sim = first();
  // Held in an optional so that it can be stopped in the middle of the test, after the transport
  // has ended but before the receive channel is drained.
  std::optional<TonePump> pump(std::in_place, radio_sim);

  std::vector<Iq> heard;
  while (heard.size() < 8 * 384) {
    auto b = h.rx_iq.recv_for(10s);
    ASSERT_TRUE(b.ok());
    heard.insert(heard.end(), b->begin(), b->end());
  }
  EXPECT_EQ(heard.size() % 384, 0u);

  ASSERT_TRUE(h.commands.try_send(protocol::Protocol1Command::SetPtt{true}).ok());
  // One second of transmit samples, well more than is needed before a status with forward power
  // arrives.
  std::vector<Iq> tone(48'000, Iq(0.5, 0.0));
  h.tx_iq.push(tone);
  bool keyed_status = false;
  // Drains every queued status and remembers whether one showed PTT and power together, so a later
  // status cannot undo the finding.
  ASSERT_TRUE(eventually([&] {
    while (auto s = h.status.try_recv()) keyed_status = keyed_status || (s->ptt && s->forward_power > 0);
    return keyed_status && !radio_sim.tx_transfers().empty();
  }));
  EXPECT_EQ(radio_sim.sent(Opcode::Key).back().a, 1u);

  // Stops while still keyed on purpose: the last Key command afterwards must be the unkey, and the
  // last PTT preparation must carry the receive value.
  finish(h);
  pump.reset();
  EXPECT_EQ(radio_sim.sent(Opcode::Key).back().a, 0u);
  EXPECT_EQ(radio_sim.sent(Opcode::PttPrepare).back().b, flex1500::kPttReceiveValue);
  // Blocks still queued are read out first. The queue must then report Closed; an open channel
  // would report that it is empty.
  for (;;) {
    auto b = h.rx_iq.try_recv();
    if (!b) {
      EXPECT_EQ(b.error(), runtime::TryRecvError::Closed);
      break;
    }
  }
}

// Gives the radio actor a text in place of a playback stream, so its run does not depend on sound
// hardware.
runtime::Task<radio::PlaybackStart> no_sound_card(std::optional<std::string>, std::shared_ptr<audio::Sidetone>) {
  co_return radio::PlaybackStart{std::string("no sound card in this test")};
}

// The radio actor on the FLEX-1500, keyed by PTT or TUNE; however its run ends (Stop, the task
// aborted, the runtime shut down), the device hears the unkey and the window PTT off.
TEST_F(OpenTest, EveryEndingOfAKeyedRunUnkeysTheRadio) {
  enum class Ending { Stop, Abort, RuntimeShutdown };
  struct Case {
    const char* name;
    bool tune;
    Ending ending;
  };
  const Case cases[] = {
      {"ptt stop", false, Ending::Stop},         {"ptt abort", false, Ending::Abort},
      {"ptt runtime shutdown", false, Ending::RuntimeShutdown}, {"tune stop", true, Ending::Stop},
      {"tune abort", true, Ending::Abort},       {"tune runtime shutdown", true, Ending::RuntimeShutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case leaves its runtime shut down, so the next one needs a new one.
    rt = std::move(runtime::Runtime::create()).value();
    SimFlex1500& radio_sim = first();
    // Requests pile up on the same simulator from case to case. Comparing against this count makes
    // sure the key-on seen later belongs to this run.
    const std::size_t keys_before = radio_sim.sent(Opcode::Key).size();
    TonePump pump(radio_sim);

    radio::Radio r = std::move(radio::Radio::create(radio())).value();
    r.link = std::make_unique<Flex1500Link>(link());
    auto [mic, source] = audio::HeadlessMicSource::create();
    r.set_mic_source(std::move(source));
    auto events = std::move(r.take_event_rx()).value();
    radio::RunOptions options;
    options.start_playback = no_sound_card;
    // The spawned run works on r. This guard is declared after r, so it is destroyed before it,
    // and the runtime has stopped by the time r goes away, even when an ASSERT leaves the test
    // early.
    struct ShutdownFirst {
      runtime::Runtime& rt;
      ~ShutdownFirst() { rt.shutdown(); }
    } shutdown_first{rt};
    auto task = rt.handle().spawn(r.run(options));
    bool connected = false;
    while (!connected) {
      auto e = events.recv_for(30s);
      ASSERT_TRUE(e.ok()) << "never connected";
      connected = e->is<radio::ev::Connected>();
    }
    ASSERT_TRUE(r.command_tx
                    .try_send(c.tune ? types::RadioCommand{types::cmd::SetTune{true}}
                                     : types::RadioCommand{types::cmd::SetPtt{true}})
                    .ok());
    // Waits for the key-on to reach the device before ending the run; otherwise a run that was not
    // yet keyed would pass without testing anything.
    ASSERT_TRUE(eventually([&] {
      const auto keys = radio_sim.sent(Opcode::Key);
      return keys.size() > keys_before && keys.back().a == 1u;
    })) << "never keyed";

    switch (c.ending) {
      case Ending::Stop: ASSERT_TRUE(r.command_tx.try_send(types::RadioCommand{types::cmd::Stop{}}).ok()); break;
      case Ending::Abort: task.abort(); break;
      // The guard calls shutdown again at the end of this case.
      case Ending::RuntimeShutdown: rt.shutdown(); break;
    }
    // An abort or a shutdown may return before the unkey has been written, so the last Key command
    // is polled.
    EXPECT_TRUE(eventually([&] { return radio_sim.sent(Opcode::Key).back().a == 0u; })) << "the radio was left keyed";
    bool told = false;
    // Reads what is left in the event queue. Either PTT off or TUNE off counts, and a closed or
    // silent channel ends the loop with nothing found.
    while (!told) {
      auto e = events.recv_for(30s);
      if (!e) break;
      if (const auto* p = e->get_if<radio::ev::Ptt>(); p && !p->on) told = true;
      if (const auto* t = e->get_if<radio::ev::Tune>(); t && !t->on) told = true;
    }
    EXPECT_TRUE(told) << "the window was not told PTT off";
    (void)task.join_for(30s);
  }
}

// Every floating-point field of every command made not finite, on the radio actor driving the
// FLEX-1500: refused before the device or the window hears of it, each logged once.
TEST_F(OpenTest, NonFiniteCommandsReachNeitherTheDeviceNorTheWindow) {
  SimFlex1500& radio_sim = first();
  TonePump pump(radio_sim);

  radio::Radio r = std::move(radio::Radio::create(radio())).value();
  // A radio that is not run, kept as the reference for the state comparison at the end.
  const radio::Radio fresh = std::move(radio::Radio::create(radio())).value();
  r.link = std::make_unique<Flex1500Link>(link());
  auto [mic, source] = audio::HeadlessMicSource::create();
  r.set_mic_source(std::move(source));
  auto events = std::move(r.take_event_rx()).value();
  radio::RunOptions options;
  options.start_playback = no_sound_card;
  struct ShutdownFirst {
    runtime::Runtime& rt;
    ~ShutdownFirst() { rt.shutdown(); }
  } shutdown_first{rt};
  auto task = rt.handle().spawn(r.run(options));
  // The marker changes nothing and sends nothing to the device; its squelch event tells that
  // everything before it has gone through the loop. Gives the events before it.
  const types::RadioCommand marker{types::cmd::SetSquelch{0}};
  // Reading up to the marker's own event replaces any guess about timing. The limit of 10,000
  // events stops the loop when periodic events keep arriving but the marker's does not.
  auto through_marker = [&] {
    std::vector<radio::RadioEvent> got;
    for (std::size_t n = 0;; ++n) {
      auto e = events.recv_for(30s);
      if (!e || n > 10'000) {
        std::string seen;
        for (const auto& g : got) seen += std::to_string(g.index()) + " ";
        ADD_FAILURE() << "the marker did not come through; events: " << seen.substr(0, 400);
        return got;
      }
      if (e->is<radio::ev::SquelchLevel>()) return got;
      got.push_back(std::move(*e));
    }
  };
  auto writes = [&] {
    std::vector<std::string> out;
    for (auto& t : radio_sim.texts())
      if (t.rfind("read", 0) != 0) out.push_back(t);
    return out;
  };
  bool connected = false;
  while (!connected) {
    auto e = events.recv_for(30s);
    ASSERT_TRUE(e.ok()) << "never connected";
    connected = e->is<radio::ev::Connected>();
  }
  // The receivers are announced, ending with the VFOs, once the first samples are in.
  for (bool announced = false; !announced;) {
    auto e = events.recv_for(30s);
    ASSERT_TRUE(e.ok()) << "never announced";
    announced = e->is<radio::ev::VfoChanged>();
  }
  // This first marker clears out the start-up events and makes sure start-up commands are already
  // in the list taken next, so later differences come from the refused commands.
  ASSERT_TRUE(r.command_tx.try_send(marker).ok());
  (void)through_marker();
  const std::vector<std::string> writes_before = writes();

  // Starts capturing here so that warnings from connecting are not counted as refusals.
  log::CaptureSink refusals("tamrix_radio=warn");
  const auto cases = types::test::non_finite_cases();
  // The queue may be full while the radio works through the cases (slowly under a sanitizer).
  auto send_waiting = [&](const types::RadioCommand& command) {
    // Only a full queue is worth another try; any other error ends the wait at once. With 1 ms
    // between tries, 10,000 of them give the radio at least 10 s.
    auto sent = r.command_tx.try_send(command);
    for (int i = 0; !sent && sent.error().full() && i < 10'000; ++i) {
      std::this_thread::sleep_for(1ms);
      sent = r.command_tx.try_send(command);
    }
    return sent.ok();
  };
  for (const auto& c : cases) ASSERT_TRUE(send_waiting(c.command)) << c.field;
  ASSERT_TRUE(send_waiting(marker));
  // Meters, load and link status arrive on their own while the radio runs and may appear between
  // commands. Any other event means that a refused command got through.
  for (const auto& e : through_marker())
    EXPECT_TRUE(e.is<radio::ev::RxMeter>() || e.is<radio::ev::DspLoad>() || e.is<radio::ev::LinkStatus>() ||
                e.is<radio::ev::TxMeters>())
        << "event " << e.index() << " after a refused command";
  EXPECT_EQ(writes(), writes_before);
  ASSERT_TRUE(r.command_tx.try_send(types::RadioCommand{types::cmd::Stop{}}).ok());
  // The run changes r.state, so the task has to be over before that state is read.
  ASSERT_TRUE(task.join_for(30s).ok());
  types::TxState tx = r.state.tx;
  tx.frequency = fresh.state.tx.frequency;  // the connection tunes the transmitter
  EXPECT_TRUE(tx == fresh.state.tx);
  EXPECT_EQ(r.volume, fresh.volume);
  for (std::size_t i = 0; i < r.state.receivers.size(); ++i) {
    types::RxState got = r.state.receivers[i], want = fresh.state.receivers[i];
    got.frequency = want.frequency;  // the connection tunes the receivers
    EXPECT_TRUE(got == want) << "receiver " << i;
  }
  // The helper matches the warnings against the cases and returns what is wrong with them; an
  // empty list means that each case was logged as expected.
  std::vector<std::string> lines;
  for (const auto& e : refusals.entries()) lines.push_back(e.message);
  EXPECT_EQ(types::test::refusal_log_faults(lines, cases), std::vector<std::string>{});
}

TEST_F(OpenTest, TheConnectorConnectsOnTheBlockingPool) {
  auto l = std::make_unique<Flex1500Link>(link());
  radio::RadioState state = radio::RadioState::create(protocol::HpsdrBoard::unknown(0), protocol::HpsdrProtocol::Protocol1, 1);
  // The rate comes from the radio state here, not from link settings, and must lead to the same
  // single warning.
  state.sample_rate = 96'000;
  auto task = rt.handle().spawn(l->connect(radio(), state));
  auto joined = task.join_for(30s);
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->ok()) << joined->error().message();
  EXPECT_EQ(logs.count("FLEX-1500 runs at 48000 Hz only; ignoring requested 96000 Hz"), 1u);
  // Two layers are unwrapped: the join result, then the connector's own result holding the channel
  // ends.
  protocol::LinkHandles h = std::move(*joined).value();
  finish(h);

  // The same connector object is used again, so the changed path must take effect at the next
  // connect. The error is the opening's text with "IO error: " in front.
  l->usb_access.sysfs_root = kNoFlexSysfs;
  auto failed = rt.handle().spawn(l->connect(radio(), state)).join_for(30s);
  ASSERT_TRUE(failed.ok());
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().message(), "IO error: FLEX-1500 open: no FLEX-1500 found on USB");
}

TEST_F(OpenTest, ConnectorHookRatesAndRediscovery) {
  Flex1500Link l;
  EXPECT_EQ(l.lo_offset_hz, 3800u);
  EXPECT_TRUE(l.dc_block && l.iq_balance);
  EXPECT_EQ(l.tx_antenna, Flex1500Antenna::Pa);

  radio::Capabilities caps;
  // Bit 13 is clear in this mask, so a hook that overwrote the mask with all modes would be
  // noticed.
  caps.mode_mask = 0xDFFF;
  caps.flags = {true, true, true, true, true, false, false, true, true, true, true, false};
  l.adjust_capabilities(caps);
  EXPECT_EQ(caps.mode_mask, 0xDFFF);
  // As a signed byte -10 is 0xF6, and 30 is 0x1E, which gives 0x1EF6 when the two are read as one
  // value.
  EXPECT_EQ(caps.lna_gain_min_db, -10);
  EXPECT_EQ(caps.lna_gain_max_db, 30);
  // The two gain bytes read together, little-endian.
  EXPECT_EQ(static_cast<std::uint8_t>(caps.lna_gain_min_db) | (static_cast<std::uint8_t>(caps.lna_gain_max_db) << 8), 0x1EF6);
  const std::array<bool, 12> flags = {true, true, true, true, true, false, true, false, false, false, true, false};
  EXPECT_EQ(caps.flags.in_record_order(), flags);

  EXPECT_EQ(l.supported_sample_rates(), std::vector<std::uint32_t>{48'000});
  // After a loss: found again only while it is attached.
  const auto last = protocol::SocketAddr::v4(0, 0, 3, 0, 0);
  const protocol::MacAddress mac{0, 0, 3, 0, 0, 0};
  // A listing that fails counts as the radio being away: the task ends normally with an empty
  // result, so a caller can simply try again.
  l.usb_access.sysfs_root = TAMRIX_TEST_DATA "/no-such-dir";
  auto gone = rt.handle().spawn(l.rediscover(last, mac)).join_for(10s);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  l.usb_access.sysfs_root = kFlexSysfs;
  auto back = rt.handle().spawn(l.rediscover(last, mac)).join_for(10s);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  // The address and MAC come back unchanged, so the returned record still matches the radio that
  // was lost.
  EXPECT_EQ((*back)->addr, last);
  EXPECT_EQ((*back)->mac, mac);
  EXPECT_EQ((*back)->protocol, protocol::HpsdrProtocol::Protocol1);
}

}  // namespace
}  // namespace tamrix::open
