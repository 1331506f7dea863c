// The protocol-1 client against a scripted fake radio on 127.0.0.N (and a second loopback
// socket as a foreign sender).
#include "tamrix/protocol/protocol1_client.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_udp.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/protocol/frame.hpp"

namespace tamrix::protocol {
namespace {

using namespace std::chrono_literals;
using testing::FakeUdpPeer;
using Datagram = FakeUdpPeer::Datagram;

bool is_ep2(const Datagram& d) { return d.bytes.size() == kFrameSize && d.bytes[2] == 0x01 && d.bytes[3] == 0x02; }
std::uint32_t seq_of(const Datagram& d) { return read_be32(d.bytes.data() + 4); }
bool samples_zero(const Datagram& d) {
  for (std::size_t off : kSubframeOffsets)
    for (std::size_t i = 8; i < kSubframeSize; ++i)
      if (d.bytes[off + i] != 0) return false;
  return true;
}
std::vector<std::uint8_t> bytes_of(const StartStopDatagram& d) { return {d.begin(), d.end()}; }
std::size_t ep2_count(const std::vector<Datagram>& v) { return std::count_if(v.begin(), v.end(), is_ep2); }

std::vector<std::uint8_t> ep6(std::uint32_t seq, std::uint8_t addr1 = 0x00, std::uint8_t addr2 = 0x08) {
  std::vector<std::uint8_t> f(kFrameSize, 0);
  f[0] = 0xEF;
  f[1] = 0xFE;
  f[2] = 0x01;
  f[3] = 0x06;
  write_be32(f.data() + 4, seq);
  const std::uint8_t a[2] = {addr1, addr2};
  for (int s = 0; s < 2; ++s) {
    auto* sub = f.data() + kSubframeOffsets[s];
    sub[0] = sub[1] = sub[2] = 0x7F;
    sub[3] = a[s];
    sub[8] = 0x40;  // receiver 0, slot 0: I = 0.5
  }
  return f;
}

class Protocol1ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(runtime::Runtime::create()).value();
    radio_ = std::make_unique<FakeUdpPeer>(SocketAddr::v4(127, 0, 0, testing::random_host(), 0));
    ASSERT_TRUE(radio_->ok());
    device_.addr = radio_->address();
    device_.board = HpsdrBoard::HermesLite;
    device_.receivers = 1;
  }
  void TearDown() override {
    if (link_) {
      (void)link_->commands.try_send(Protocol1Command::Stop{});
      if (link_->task.valid()) (void)link_->task.join_for(5s);
    }
  }

  void connect(LinkSettings settings = {}, Protocol1Timing timing = {}) {
    auto r = rt_.handle().spawn(Protocol1Client::connect(device_, settings, timing)).join();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ok()) << r->error().message();
    link_.emplace(std::move(*r).value());
    ASSERT_TRUE(radio_->wait_for_count(1, 2s));
    client_ = radio_->received()[0].from;
  }

  void command(Protocol1Command c) { ASSERT_TRUE(link_->commands.try_send(std::move(c)).ok()); }

  // Waits until the client has applied a command (it logs `line` for the `times`-th time),
  // then until the radio has recorded every frame sent before that: a marker the radio sends
  // itself queues behind them. No guess at how long a loaded machine takes.
  void applied(const log::CaptureSink& cap, std::string_view line, std::size_t times = 1) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (cap.count(line) < times) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never logged: " << line;
      std::this_thread::sleep_for(1ms);
    }
    const std::size_t marked = radio_->count();
    radio_->send_to(std::vector<std::uint8_t>{0x00}, radio_->address());
    ASSERT_TRUE(radio_->wait_until(
        [&](const std::vector<Datagram>& v) {
          for (std::size_t i = marked; i < v.size(); ++i)
            if (v[i].bytes.size() == 1 && v[i].from == radio_->address()) return true;
          return false;
        },
        10s));
  }

  // Waits until `n` more EP2 frames than now have arrived; returns all received.
  std::vector<Datagram> wait_frames(std::size_t n) {
    const std::size_t have = ep2_count(radio_->received());
    radio_->wait_until([&](const std::vector<Datagram>& v) { return ep2_count(v) >= have + n; }, 5s);
    return radio_->received();
  }

  runtime::Runtime rt_ = std::move(runtime::Runtime::create()).value();
  std::unique_ptr<FakeUdpPeer> radio_;
  DiscoveredDevice device_;
  std::optional<LinkHandles> link_;
  SocketAddr client_;
};

TEST_F(Protocol1ClientTest, ConnectSequencePaceAndStop) {
  LinkSettings s;
  s.sample_rate = 96000;
  s.rx_frequencies = {14'074'000};
  s.frequency_offset = 100;
  s.tx_frequency = 14'074'000;
  s.drive = 200;
  const auto before_connect = std::chrono::steady_clock::now();
  connect(s);
  auto got = wait_frames(40);
  ASSERT_GE(got.size(), 41u);
  // The start datagram, then four command frames with sequence 0..3.
  EXPECT_EQ(got[0].bytes, bytes_of(build_start_datagram()));
  const std::uint8_t c0[4] = {0x00, 0x02, 0x04, 0x12};
  for (int i = 0; i < 4; ++i) {
    const auto& f = got[1 + i].bytes;
    ASSERT_TRUE(is_ep2(got[1 + i]));
    EXPECT_EQ(seq_of(got[1 + i]), static_cast<std::uint32_t>(i));
    EXPECT_EQ(f[8 + 3], c0[i]);
    EXPECT_EQ(f[520 + 3], 0x00);
    EXPECT_EQ(f[520 + 4], 1);  // rate code of 96 kHz
    EXPECT_EQ(f[520 + 7], 0x04);
  }
  EXPECT_EQ(read_be32(got[2].bytes.data() + 12), 14'074'100u);  // TX with the offset
  EXPECT_EQ(read_be32(got[3].bytes.data() + 12), 14'074'100u);  // receiver 1
  EXPECT_EQ(got[4].bytes[12], 200);                                // drive
  EXPECT_EQ(got[4].bytes[13], 0x08);                               // Hermes-Lite
  // Paced frames: all-zero samples, consecutive sequence numbers, about 2.625 ms apart.
  std::vector<Datagram> paced(got.begin() + 5, got.end());
  for (std::size_t i = 0; i < paced.size(); ++i) {
    ASSERT_TRUE(is_ep2(paced[i]));
    EXPECT_EQ(seq_of(paced[i]), 4 + i);
    EXPECT_TRUE(samples_zero(paced[i]));
  }
  // Never ahead of the pace: the k-th paced frame cannot leave before k periods after the
  // pacing started. Measured from before the connect, so a late wake-up of either side (which
  // can bunch arrival stamps) never makes this fail; the exact period is checked with an
  // injected clock in the core tests.
  const double since_connect_ms =
      std::chrono::duration<double, std::milli>(paced.back().at - before_connect).count();
  EXPECT_GE(since_connect_ms, 2.6 * static_cast<double>(paced.size() - 1));
  const double mean_ms =
      std::chrono::duration<double, std::milli>(paced.back().at - paced.front().at).count() / (paced.size() - 1);
  EXPECT_LT(mean_ms, 20.0);  // and it does keep a pace

  // Stop: the stop datagram, then nothing; the queues close.
  command(Protocol1Command::Stop{});
  auto result = link_->task.join_for(5s);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->ok());
  const auto stop = bytes_of(build_stop_datagram());
  ASSERT_TRUE(radio_->wait_until([&](const std::vector<Datagram>& v) { return v.back().bytes == stop; }, 2s));
  auto after = radio_->received();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(radio_->count(), after.size());
  EXPECT_FALSE(link_->rx_iq.recv_for(1s).ok());
  EXPECT_FALSE(link_->status.recv_for(1s).ok());
  EXPECT_FALSE(link_->commands.try_send(Protocol1Command::SetDrive{1}).ok());
  link_.reset();
}

TEST_F(Protocol1ClientTest, VoiceMoxWaitsForAFullFrameCwKeepsThePace) {
  log::CaptureSink cap("debug");
  connect();
  wait_frames(5);
  command(Protocol1Command::SetPtt{true});
  applied(cap, "P1 PTT OFF -> ON");
  // Voice with an empty ring: nothing goes out, but receive data keeps flowing.
  const std::size_t before = ep2_count(radio_->received());
  for (std::uint32_t i = 1; i <= 20; ++i) {
    radio_->send_to(ep6(i), client_);
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(ep2_count(radio_->received()), before);
  int blocks = 0;
  while (blocks < 40 && link_->rx_iq.recv_for(10s).ok()) ++blocks;
  EXPECT_EQ(blocks, 40);
  EXPECT_FALSE(link_->rx_iq.recv_for(100ms).ok());
  // One full period of samples lets exactly one frame go, with MOX and data.
  std::vector<Iq> tx(126, Iq(0.5, -0.25));
  ASSERT_EQ(link_->tx_iq.push(tx), 126u);
  auto got = wait_frames(1);
  std::this_thread::sleep_for(30ms);
  got = radio_->received();
  EXPECT_EQ(ep2_count(got), before + 1);
  const auto& f = got.back().bytes;
  EXPECT_EQ(f[8 + 3] & 1, 1);
  EXPECT_EQ(read_be16(f.data() + 16 + 4), 0x3FFF);  // I of slot 0
  EXPECT_EQ(read_be16(f.data() + 16 + 6), 0x1FFF);  // Q inverted on the wire
  command(Protocol1Command::SetPtt{false});
  ASSERT_TRUE(link_->commands.try_send(Protocol1Command::SetDrive{7}).ok());
  wait_frames(3);
  EXPECT_TRUE(cap.contains("P1 PTT OFF stats: subframes_with_data=2, subframes_empty=0, underrun_skips="));
  EXPECT_FALSE(cap.contains("underrun_skips=0,"));

  // CW with an empty ring keeps the pace with MOX set and zero samples.
  command(Protocol1Command::SetCwMode{true});
  command(Protocol1Command::SetPtt{true});
  applied(cap, "P1 PTT OFF -> ON", 2);
  const auto t0 = radio_->received().size();
  auto cw = wait_frames(20);
  std::vector<Datagram> tail(cw.begin() + static_cast<std::ptrdiff_t>(t0), cw.end());
  ASSERT_GE(tail.size(), 20u);
  for (const auto& d : tail) {
    EXPECT_EQ(d.bytes[8 + 3] & 1, 1);
    EXPECT_TRUE(samples_zero(d));
  }
}

TEST_F(Protocol1ClientTest, AnUnkeyRightBeforeTheStopReachesTheRadioFirst) {
  log::CaptureSink cap("debug");
  connect();
  command(Protocol1Command::SetCwMode{true});
  command(Protocol1Command::SetPtt{true});
  applied(cap, "P1 PTT OFF -> ON");
  wait_frames(3);
  // Back to back, as the radio's own stop does: no pacing tick may fall between them.
  ASSERT_TRUE(link_->commands.try_send(Protocol1Command::SetPtt{false}).ok());
  ASSERT_TRUE(link_->commands.try_send(Protocol1Command::Stop{}).ok());
  ASSERT_TRUE(link_->task.join_for(5s).ok());
  const auto stop = bytes_of(build_stop_datagram());
  ASSERT_TRUE(radio_->wait_until([&](const std::vector<Datagram>& v) { return v.back().bytes == stop; }, 2s));
  const auto got = radio_->received();
  auto last_frame = std::find_if(got.rbegin(), got.rend(), [](const Datagram& d) { return is_ep2(d); });
  ASSERT_NE(last_frame, got.rend());
  EXPECT_EQ(last_frame->bytes[8 + 3] & 1, 0) << "the radio was left keyed when the stream stopped";
  link_.reset();
}

// However the client's task ends while keyed, the radio hears MOX off in one more frame and
// then the stop datagram, at once.
enum class Ending { Stop, Abort, OwnerGone, Silence, RuntimeShutdown };
struct EndingCase {
  const char* name;
  bool cw;
  Ending ending;
};

bool mox_of(const Datagram& d) { return (d.bytes[8 + 3] & 1) != 0 || (d.bytes[520 + 3] & 1) != 0; }

// How soon after the ending the stop must be on the wire; a sanitizer build runs many times
// slower, so it only has to come at all within a second.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kEndingBound = std::chrono::milliseconds(1000);
#else
constexpr auto kEndingBound = std::chrono::milliseconds(100);
#endif

TEST_F(Protocol1ClientTest, EveryEndingUnkeysBeforeTheStop) {
  const EndingCase cases[] = {
      {"cw stop", true, Ending::Stop},
      {"cw abort", true, Ending::Abort},
      {"cw owner gone", true, Ending::OwnerGone},
      {"cw silence", true, Ending::Silence},
      {"cw runtime shutdown", true, Ending::RuntimeShutdown},
      {"voice abort", false, Ending::Abort},
      {"voice owner gone", false, Ending::OwnerGone},
      {"voice runtime shutdown", false, Ending::RuntimeShutdown},
  };
  const auto stop = bytes_of(build_stop_datagram());
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt_ = std::move(runtime::Runtime::create()).value();
    radio_ = std::make_unique<FakeUdpPeer>(SocketAddr::v4(127, 0, 0, testing::random_host(), 0));
    ASSERT_TRUE(radio_->ok());
    device_.addr = radio_->address();
    Protocol1Timing timing;
    if (c.ending == Ending::Silence) timing.silence_limit = 1s;
    connect({}, timing);
    if (c.cw) command(Protocol1Command::SetCwMode{true});
    command(Protocol1Command::SetPtt{true});
    // Voice frames go out as samples come: keep the ring fed while keyed.
    std::atomic<bool> feeding{!c.cw};
    std::thread feeder([&] {
      std::vector<Iq> tx(126, Iq(0.25, 0.0));
      while (feeding) {
        (void)link_->tx_iq.push(tx);
        std::this_thread::sleep_for(2ms);
      }
    });
    ASSERT_TRUE(radio_->wait_until(
        [](const std::vector<Datagram>& v) {
          return std::count_if(v.begin(), v.end(), [](const Datagram& d) { return is_ep2(d) && mox_of(d); }) >= 3;
        },
        10s))
        << "never keyed on the wire";

    const auto ended = std::chrono::steady_clock::now();
    switch (c.ending) {
      case Ending::Stop: command(Protocol1Command::Stop{}); break;
      case Ending::Abort: link_->task.abort(); break;
      case Ending::OwnerGone: link_->commands = {}; break;
      case Ending::Silence: break;  // the fake radio never answers
      case Ending::RuntimeShutdown: rt_.shutdown(); break;
    }
    ASSERT_TRUE(radio_->wait_until([&](const std::vector<Datagram>& v) { return v.back().bytes == stop; }, 20s));
    feeding = false;
    feeder.join();
    const auto got = radio_->received();
    auto last_frame = std::find_if(got.rbegin(), got.rend(), [](const Datagram& d) { return is_ep2(d); });
    ASSERT_NE(last_frame, got.rend());
    EXPECT_FALSE(mox_of(*last_frame)) << "the radio was left keyed when the stream stopped";
    const auto limit = c.ending == Ending::Silence ? timing.silence_limit + kEndingBound
                                                   : std::chrono::steady_clock::duration(kEndingBound);
    EXPECT_LT(got.back().at - ended, limit);
    if (link_->task.valid()) (void)link_->task.join_for(5s);
    link_.reset();
  }
}

TEST_F(Protocol1ClientTest, ReceivePathLossForeignSendersAndStatus) {
  log::CaptureSink cap("warn");
  connect();
  FakeUdpPeer foreign(SocketAddr::v4(127, 0, 0, testing::random_host(), 0));
  ASSERT_TRUE(foreign.ok());
  for (std::uint32_t i = 1; i <= 5; ++i) foreign.send_to(ep6(i), client_);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(link_->rx_iq.recv_for(50ms).ok());

  radio_->send_to(ep6(1, 0x00, 0x08), client_);
  radio_->send_to(ep6(5, 0x10, 0x18), client_);  // 3 lost
  radio_->send_to(ep6(6, 0x00, 0x08), client_);  // the cycle wraps: one status record
  auto first = link_->rx_iq.recv_for(2s);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 63u);
  EXPECT_DOUBLE_EQ((*first)[0].real(), 0.5);
  auto st = link_->status.recv_for(2s);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(link_->status.recv_for(100ms).ok());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cap.contains("P1 Packet loss: expected seq 2, got 5 (3 lost)"));
}

TEST_F(Protocol1ClientTest, SilenceEndsWithConnectionLostAndClosedQueues) {
  log::CaptureSink cap("warn");
  Protocol1Timing timing;
  timing.silence_limit = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  connect({}, timing);
  auto result = link_->task.join_for(5s);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ProtocolError::Kind::ConnectionLost);
  EXPECT_TRUE(cap.contains("P1 No data received for 300ms, connection lost"));
  EXPECT_TRUE(cap.contains("Protocol client: connection lost"));
  auto iq = link_->rx_iq.recv_for(1s);
  ASSERT_FALSE(iq.ok());
  EXPECT_EQ(iq.error(), runtime::RecvTimeoutError::Closed);
  EXPECT_FALSE(link_->status.recv_for(1s).ok());
  EXPECT_FALSE(link_->commands.try_send(Protocol1Command::Stop{}).ok());
  link_.reset();
}

// The socket listens on the interface that reaches the radio, here loopback, not on every
// interface: bound to the very address the radio sees the datagrams come from.
TEST_F(Protocol1ClientTest, TheSocketIsBoundToTheInterfaceThatReachesTheRadio) {
  connect();
  EXPECT_EQ(link_->local, client_);
  EXPECT_TRUE(link_->local.is_loopback()) << link_->local.to_string();
  EXPECT_NE(link_->local.port, 0);

  // The same for a radio at 127.0.0.1 itself.
  FakeUdpPeer home(SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(home.ok());
  device_.addr = home.address();
  auto r = rt_.handle().spawn(Protocol1Client::connect(device_, {})).join();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
  LinkHandles second = std::move(*r).value();
  EXPECT_EQ(second.local.with_port(0), SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(home.wait_for_count(1, 2s));
  EXPECT_EQ(home.received()[0].from, second.local);
  (void)second.commands.try_send(Protocol1Command::Stop{});
  (void)second.task.join_for(5s);
}

TEST_F(Protocol1ClientTest, ConnectFailsWhenTheRadioCannotBeReached) {
  // An IPv6 address cannot be reached from the client's IPv4 socket: the first send fails.
  device_.addr = *SocketAddr::parse("[::1]:1024");
  auto r = rt_.handle().spawn(Protocol1Client::connect(device_, {})).join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, ProtocolError::Kind::Io);
  EXPECT_EQ(radio_->count(), 0u);
}

}  // namespace
}  // namespace tamrix::protocol
