// The link against the built-in emulator on loopback addresses: connecting, frequency
// commands and rediscovery. Nothing here broadcasts: the broadcast round gets its targets
// injected, all on 127.0.0.0/8.
#include "tamrix/radio/link.hpp"

#include <gtest/gtest.h>

#include "fake_udp.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using protocol::SocketAddr;

// Blocks the test thread until the task has ended on the runtime, then moves its result out.
// Because it waits, a coroutine may hold references to the caller's locals, such as radio. The
// join has no time limit, so a task that does not end hangs the test.
template <class T>
T run(runtime::Runtime& rt, runtime::Task<T> task) {
  return std::move(rt.handle().spawn(std::move(task)).join()).value();
}

// An emulator answering discovery and streaming on 127.0.0.N port 1024, or on a given address
// (port 0: one the system chooses, as the built-in emulator is started).
class Emulator {
 public:
  // Without an address, a random host is tried up to 20 times, since port 1024 of a host may be
  // taken by another socket. If no bind succeeds, bound_ stays empty and no task is started, so a
  // test has to check ok() first.
  Emulator(runtime::Runtime& rt, protocol::MacAddress mac, std::optional<SocketAddr> at = std::nullopt) {
    for (int attempt = 0; attempt < 20 && !bound_; ++attempt) {
      auto b = emu::bind_emulator_socket(at ? *at : SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024));
      if (b.ok()) bound_ = *b;
      // A given address gets one try: repeating it would not pick a different host.
      if (at) break;
    }
    if (!bound_) return;
    emu::EmulatorIdentity id;
    id.mac = mac;
    auto settings = std::make_shared<emu::SharedSignalSettings>();
    settings->value.noise_level = 0.01;
    task_ = rt.handle().spawn(emu::run_emulator_task(*bound_, id, settings, nullptr));
  }
  // After a failed bind there is no task to stop. Otherwise the task is aborted and given up to 5
  // s to end, and the outcome of that wait is dropped, so it cannot fail a test.
  ~Emulator() {
    if (task_.valid()) {
      task_.abort();
      (void)task_.join_for(5s);
    }
  }
  bool ok() const { return bound_.has_value(); }
  // Needs ok(): it reads the optional without a check. After a bind to port 0 this is the place to
  // learn the port the system chose.
  SocketAddr address() const { return bound_->address; }

 private:
  std::optional<emu::BoundSocket> bound_;
  runtime::TaskHandle<void> task_;
};

constexpr protocol::MacAddress kMac{0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
constexpr protocol::MacAddress kOtherMac{0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// Bind and destination are parallel lists, so each destination gets its own local socket on a port
// the system picks. An empty list gives a round with nobody to ask.
protocol::DiscoveryTargets loopback_targets(std::vector<SocketAddr> destinations) {
  protocol::DiscoveryTargets t;
  for (const auto& d : destinations) {
    t.bind.push_back(SocketAddr::v4(127, 0, 0, 1, 0));
    t.destination.push_back(d);
  }
  return t;
}

class LinkTest : public ::testing::Test {
 protected:
  // As a fixture member the runtime outlives the emulators and links declared in the test bodies,
  // whose tasks run on it.
  runtime::Runtime rt_ = std::move(runtime::Runtime::create()).value();
};

// Walks the whole path: a unicast discovery answer becomes a Radio, the Radio a link, and the link
// delivers receive samples, takes frequencies and ends on Stop.
TEST_F(LinkTest, RadioBuiltFromTheEmulatorsAnswerConnectsAndStreams) {
  Emulator emulator(rt_, kMac);
  ASSERT_TRUE(emulator.ok());
  auto found = run(rt_, protocol::discover_protocol1_at(emulator.address(), 1s));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  auto created = Radio::create(found->front());
  ASSERT_TRUE(created.ok());
  Radio radio = std::move(created).value();
  EXPECT_EQ(radio.state.board, protocol::HpsdrBoard::HermesLite);

  auto connected = run(rt_, connect_link(radio));
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  protocol::LinkHandles link = std::move(connected).value();
  auto block = link.rx_iq.recv_for(10s);
  ASSERT_TRUE(block.ok());
  EXPECT_FALSE(block->empty());

  // Changed after connecting, so the new values can reach the link only through the commands sent
  // below.
  radio.state.receivers[0].frequency = 14'074'000;
  radio.state.tx.frequency = 14'075'000;
  auto sent = run(rt_, send_vfo_frequencies(radio, link.commands));
  EXPECT_TRUE(sent.ok());

  (void)run(rt_, link.commands.send(protocol::Protocol1Command::Stop{}));
  auto ended = link.task.join_for(10s);
  // There are two results here: the outer one says that the task ended within 10 s, the inner one
  // is what the link task itself returned.
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->ok());
}

TEST_F(LinkTest, LinkSettingsCarryTheStateForConnect) {
  // Receiver 0 is left at its default of 7074000 Hz, which is the first entry expected below. The
  // offset travels as a field of its own: receiver 1 stays 3573000 and is not yet lowered to
  // 3571500.
  auto state = RadioState::create(protocol::HpsdrBoard::Hermes, protocol::HpsdrProtocol::Protocol1, 2);
  state.sample_rate = 192000;
  state.qrg_offset_hz = -1500;
  state.receivers[1].frequency = 3'573'000;
  state.tx.frequency = 7'075'000;
  state.tx.drive = 40;
  const auto s = link_settings(state);
  EXPECT_EQ(s.sample_rate, 192000u);
  EXPECT_EQ(s.rx_frequencies, (std::vector<std::int64_t>{7'074'000, 3'573'000}));
  EXPECT_EQ(s.frequency_offset, -1500);
  EXPECT_EQ(s.tx_frequency, 7'075'000);
  EXPECT_EQ(s.drive, 40);
}

// A default device is enough here, because these tests stop at the command queue and contact no
// radio.
Radio test_radio() { return std::move(Radio::create(protocol::DiscoveredDevice{})).value(); }

TEST_F(LinkTest, VfoFrequenciesGoReceiveFirstWithTheOffsetAndAreClampedNeverWrapped) {
  struct Case {
    std::uint64_t rx, tx;
    std::int32_t offset;
    std::uint32_t sent_rx, sent_tx;
    bool warned;
  };
  // The sent value is the frequency plus the offset, held to 0 .. 4294967295. 5000 - 10000 would
  // be -5000 and is sent as 0. 5000000000 - 1000000000 fits again, so the limit applies to the sum
  // and not to the input. The largest 64-bit input plus 10000 must end at the upper limit instead
  // of wrapping to a small number.
  const Case cases[] = {
      {7'074'000, 7'075'000, 0, 7'074'000, 7'075'000, false},
      {5'000, 14'000'000, -10'000, 0, 13'990'000, true},
      {10'000, 10'000, -10'000, 0, 0, false},
      {4'294'967'295, 100, 1, 4'294'967'295, 101, true},
      {5'000'000'000, 5'000'000'000, -1'000'000'000, 4'000'000'000, 4'000'000'000, false},
      {std::numeric_limits<std::uint64_t>::max(), 28'000'000, 10'000, 4'294'967'295, 28'010'000, true},
  };
  for (const Case& c : cases) {
    log::CaptureSink cap("tamrix_radio=warn");
    // A fresh radio and a fresh capture for each case, because the warning comes once per radio
    // and would otherwise be missing in later cases.
    Radio radio = test_radio();
    radio.state.receivers[0].frequency = c.rx;
    radio.state.tx.frequency = c.tx;
    radio.state.qrg_offset_hz = c.offset;
    auto [tx, rx] = runtime::Channel<protocol::Protocol1Command>::bounded(1);
    // A queue of one: the second send waits until the first command is taken.
    auto task = rt_.handle().spawn(send_vfo_frequencies(radio, tx));
    auto first = rx.recv_for(5s);
    auto second = rx.recv_for(5s);
    ASSERT_TRUE(first.ok() && second.ok());
    auto done = task.join_for(5s);
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done->ok());
    // The types pin the order, receive before transmit. With the order swapped both pointers would
    // be null, and the assertion stops the test before they are used.
    auto* r = std::get_if<protocol::Protocol1Command::SetRxFrequency>(&first->v);
    auto* t = std::get_if<protocol::Protocol1Command::SetTxFrequency>(&second->v);
    ASSERT_TRUE(r && t);
    EXPECT_EQ(r->index, 0u);
    EXPECT_EQ(r->hz, c.sent_rx) << c.rx << " + " << c.offset;
    EXPECT_EQ(t->hz, c.sent_tx) << c.tx << " + " << c.offset;
    // The exact boundary 0 (10000 - 10000) is in range and says nothing.
    EXPECT_EQ(cap.count("outside the radio's range"), c.warned ? 1u : 0u) << c.rx << " + " << c.offset;
  }
}

// The second call is clamped too (1000 - 10000 is below 0) but adds no line. The two counts
// together show that the single warning is the one for the first frequency.
TEST_F(LinkTest, TheClampWarningIsWrittenOncePerRadio) {
  log::CaptureSink cap("tamrix_radio=warn");
  Radio radio = test_radio();
  radio.state.qrg_offset_hz = -10'000;
  EXPECT_EQ(link_frequency(radio, 5'000), 0u);
  EXPECT_EQ(link_frequency(radio, 1'000), 0u);
  EXPECT_EQ(cap.count("Frequency 5000 Hz with offset -10000 Hz is outside the radio's range; sending 0 Hz"), 1u);
  EXPECT_EQ(cap.count("outside the radio's range"), 1u);
}

// The queue has room for four commands, so the error comes from the closed receiving end and not
// from a full queue.
TEST_F(LinkTest, AClosedLinkQueueIsAnErrorNotAWait) {
  Radio radio = test_radio();
  auto [tx, rx] = runtime::Channel<protocol::Protocol1Command>::bounded(4);
  rx.close();
  auto r = run(rt_, send_vfo_frequencies(radio, tx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not connected");
}

TEST_F(LinkTest, RediscoveryFindsTheRadioAtItsLastAddress) {
  log::CaptureSink cap("tamrix_radio=debug");
  Emulator emulator(rt_, kMac);
  ASSERT_TRUE(emulator.ok());
  bool broadcast_asked = false;
  // The targets are asked for through a callback, which lets the test see whether the broadcast
  // round was reached at all.
  Protocol1Link link({500ms}, [&] {
    broadcast_asked = true;
    return loopback_targets({});
  });
  // Port 5555 is wrong on purpose. The radio is still found on port 1024 of the same host, so the
  // unicast round also asks the discovery port and reports the address that answered.
  auto found = run(rt_, link.rediscover(emulator.address().with_port(5555), kMac));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->addr, emulator.address());
  EXPECT_EQ(found->mac, kMac);
  EXPECT_FALSE(broadcast_asked);
  EXPECT_TRUE(cap.contains(fmt::format("Rediscovered HermesLite at {} (MAC=02:10:20:30:40:50, FW=25, RXs=", emulator.address())));
  EXPECT_TRUE(cap.contains("at last known address"));
}

TEST_F(LinkTest, ARadioOnAPortOfItsOwnIsFoundThereAndNotMistakenForAnotherWithItsMac) {
  log::CaptureSink cap("tamrix_radio=debug");
  // As the built-in emulator runs: on loopback, on a port the system chose.
  std::optional<Emulator> own;
  // Each failed try is replaced by an emulator on another random host. Port 0 lets the system
  // choose the port.
  for (int attempt = 0; attempt < 20 && !(own && own->ok()); ++attempt)
    own.emplace(rt_, kMac, SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 0));
  ASSERT_TRUE(own && own->ok());
  // On the discovery port the test would prove nothing, as asking there would find the radio
  // anyway.
  ASSERT_NE(own->address().port, protocol::kDiscoveryPort);
  Protocol1Link link({500ms}, [&] { return loopback_targets({}); });
  auto found = run(rt_, link.rediscover(own->address(), kMac));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->addr, own->address());
  EXPECT_TRUE(cap.contains("at last known address"));

  // A second radio with the same MAC on port 1024 of that host is not the one that was lost.
  Emulator other(rt_, kMac, own->address().with_port(protocol::kDiscoveryPort));
  // Another process may hold that port, which says nothing about rediscovery, so the rest is
  // skipped and not failed.
  if (!other.ok()) GTEST_SKIP() << "port 1024 of " << own->address().ip_string() << " is taken";
  // Two radios with the same MAC now answer on one host. The exact last address has to win over
  // the discovery port.
  found = run(rt_, link.rediscover(own->address(), kMac));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->addr, own->address());
}

TEST_F(LinkTest, AMovedRadioIsFoundByTheBroadcastRoundAndOnlyByItsMac) {
  log::CaptureSink cap("tamrix_radio=debug");
  Emulator moved(rt_, kMac);
  Emulator stranger(rt_, kOtherMac);
  ASSERT_TRUE(moved.ok() && stranger.ok());
  // The stranger answers first in the list; only the radio's own MAC counts.
  Protocol1Link link({500ms}, [&] { return loopback_targets({stranger.address(), moved.address()}); });

  // Its last address answers nothing: a socket of the test holds it, so that no emulator of a
  // test running beside this one can be there.
  protocol::testing::FakeUdpPeer last(SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024));
  ASSERT_TRUE(last.ok());
  auto found = run(rt_, link.rediscover(last.address(), kMac));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->addr, moved.address());
  // The address alone does not tell which round found the radio; the log text does.
  EXPECT_TRUE(cap.contains("by broadcast"));
  EXPECT_FALSE(cap.contains("at last known address"));

  // The stranger at the last address is no match either; nobody with the MAC: none, no error.
  cap.clear();
  // The capture was cleared because the first search has already logged a rediscovery. In this
  // search the stranger can answer both rounds, and its MAC rules it out each time.
  Protocol1Link lonely({300ms}, [&] { return loopback_targets({stranger.address()}); });
  EXPECT_FALSE(run(rt_, lonely.rediscover(stranger.address(), kMac)).has_value());
  EXPECT_FALSE(cap.contains("Rediscovered"));
}

TEST_F(LinkTest, AnIpv6LastAddressGoesStraightToTheBroadcastRound) {
  Emulator emulator(rt_, kMac);
  ASSERT_TRUE(emulator.ok());
  // The long round keeps the two outcomes apart: one round takes about 3 s at most, two would need
  // 6 s. The 5.9 s limit leaves a slow machine almost 3 s of slack.
  Protocol1Link link({3s}, [&] { return loopback_targets({emulator.address()}); });
  auto v6 = SocketAddr::parse("[::1]:1024");
  ASSERT_TRUE(v6.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto found = run(rt_, link.rediscover(*v6, kMac));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->addr, emulator.address());
  // A unicast round would have taken its whole 3 s before the broadcast round.s 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5900ms);
}

TEST_F(LinkTest, ARoundThatCannotBindIsSilentlyNotFound) {
  log::CaptureSink cap("trace");
  protocol::DiscoveryTargets unbindable;
  unbindable.bind.push_back(SocketAddr::v4(203, 0, 113, 7, 0));  // not an address of this host
  unbindable.destination.push_back(SocketAddr::v4(127, 0, 0, 1, 1024));
  Protocol1Link link({200ms}, [&] { return unbindable; });
  // An IPv6 last address skips the unicast round, so the round that cannot bind is the one under
  // test. With capture at trace level, even a debug line from the radio code would fail the check.
  auto v6 = SocketAddr::parse("[::1]:1024");
  EXPECT_FALSE(run(rt_, link.rediscover(*v6, kMac)).has_value());
  EXPECT_FALSE(cap.contains("tamrix_radio"));
}

}  // namespace
}  // namespace tamrix::radio
