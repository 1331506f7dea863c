// The emulator service on loopback: raw clients made of plain sockets, and the real
// protocol-1 client end to end.
#include "tamrix/emu/emulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "fake_udp.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/protocol/frame.hpp"
#include "tamrix/protocol/protocol1_client.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::emu {
namespace {

using namespace std::chrono_literals;
using protocol::SocketAddr;
using protocol::testing::FakeUdpPeer;
using Datagram = FakeUdpPeer::Datagram;

std::vector<std::uint8_t> start_datagram() {
  auto d = protocol::build_start_datagram();
  return {d.begin(), d.end()};
}
std::vector<std::uint8_t> stop_datagram() {
  auto d = protocol::build_stop_datagram();
  return {d.begin(), d.end()};
}
// An EP2 data frame whose two subframes carry MOX as given, at address 0.
std::vector<std::uint8_t> data_frame(bool mox) {
  std::vector<std::uint8_t> d(protocol::kFrameSize, 0);
  d[0] = 0xEF;
  d[1] = 0xFE;
  d[2] = protocol::kKindData;
  d[3] = 0x02;
  for (std::size_t off : protocol::kSubframeOffsets) {
    d[off] = d[off + 1] = d[off + 2] = 0x7F;
    d[off + 3] = mox ? 0x01 : 0x00;
  }
  return d;
}
bool is_ep6(const Datagram& d) { return d.bytes.size() == protocol::kFrameSize && d.bytes[3] == 0x06; }
std::size_t ep6_count(const FakeUdpPeer& p) {
  auto v = p.received();
  return std::count_if(v.begin(), v.end(), is_ep6);
}

// Polls `cond` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Returns once the peer has recorded everything already queued for it: a marker it sends
// itself queues behind those datagrams.
void drain(FakeUdpPeer& p) {
  const std::size_t before = p.count();
  p.send_to(std::vector<std::uint8_t>{0x00}, p.address());
  ASSERT_TRUE(p.wait_until(
      [&](const std::vector<Datagram>& v) {
        for (std::size_t i = before; i < v.size(); ++i)
          if (v[i].bytes.size() == 1 && v[i].from == p.address()) return true;
        return false;
      },
      20s));
}

class EmulatorTest : public ::testing::Test {
 protected:
  void start(EmulatorTiming timing = {}, double noise = 0.0,
             std::shared_ptr<std::atomic<std::size_t>> clients = nullptr) {
    auto bound = bind_emulator_socket();
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    address_ = bound->address;
    settings_ = std::make_shared<SharedSignalSettings>();
    settings_->value.noise_level = noise;
    echo_ = std::make_shared<SharedEcho>();
    task_ = rt_.handle().spawn(run_emulator_task(*bound, EmulatorIdentity{}, settings_, echo_, timing, std::move(clients)));
  }
  void TearDown() override {
    if (task_.valid()) {
      task_.abort();
      (void)task_.join_for(5s);
    }
  }
  std::unique_ptr<FakeUdpPeer> peer() {
    auto p = std::make_unique<FakeUdpPeer>(SocketAddr::v4(127, 0, 0, 1, 0), false);
    EXPECT_TRUE(p->ok());
    return p;
  }

  runtime::Runtime rt_ = std::move(runtime::Runtime::create()).value();
  SocketAddr address_;
  std::shared_ptr<SharedSignalSettings> settings_;
  std::shared_ptr<SharedEcho> echo_;
  runtime::TaskHandle<void> task_;
};

TEST_F(EmulatorTest, RefusesAddressesOffLoopback) {
  auto r = bind_emulator_socket(SocketAddr::v4(0, 0, 0, 0, 0));
  ASSERT_FALSE(r.ok());
}

TEST_F(EmulatorTest, DiscoveryReplyAndStartStop) {
  log::CaptureSink cap("info");
  start();
  auto p = peer();
  p->send_to(protocol::build_discovery_probe(), address_);
  ASSERT_TRUE(p->wait_for_count(1, 2s));
  auto reply = p->received()[0];
  ASSERT_EQ(reply.bytes.size(), 60u);
  EXPECT_EQ(reply.from, address_);
  auto d = protocol::parse_discovery_reply(reply.bytes, reply.from);
  ASSERT_TRUE(d);
  EXPECT_EQ(protocol::format_mac_lower(d->mac), "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(d->board, protocol::HpsdrBoard::HermesLite);
  EXPECT_EQ(d->firmware, 25);
  EXPECT_EQ(d->receivers, 2);

  // A second start from the same address creates no second stream.
  p->send_to(start_datagram(), address_);
  p->send_to(start_datagram(), address_);
  ASSERT_TRUE(p->wait_for_count(40, 2s));
  const auto key = fmt::format("[{}]", p->address());
  EXPECT_EQ(cap.count("Client connected (1 total)"), 1u);
  EXPECT_TRUE(cap.contains(key + " Already connected, ignoring start"));
  auto frames = p->received();
  std::vector<std::uint32_t> seqs;
  for (const auto& f : frames)
    if (is_ep6(f)) seqs.push_back(protocol::read_be32(f.bytes.data() + 4));
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);  // one stream, in order

  p->send_to(stop_datagram(), address_);
  EXPECT_TRUE(eventually([&] { return cap.contains(key + " Client task stopping"); }));
  EXPECT_TRUE(cap.contains(key + " Client disconnected (0 remain)"));
  drain(*p);
  const auto n = ep6_count(*p);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ep6_count(*p), n);
  p->send_to(stop_datagram(), address_);
  EXPECT_TRUE(eventually([&] { return cap.contains(key + " Stop (not connected)"); }));
}

TEST_F(EmulatorTest, ThirtyThirdClientIsRefused) {
  log::CaptureSink cap("info");
  start();
  std::vector<std::unique_ptr<FakeUdpPeer>> peers;
  for (int i = 0; i < 33; ++i) {
    peers.push_back(peer());
    peers.back()->send_to(start_datagram(), address_);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(peers[31]->wait_for_count(5, 20s));
  const auto rejected = fmt::format("P1 [{}] Rejected: client limit reached (32)", peers[32]->address());
  EXPECT_TRUE(eventually([&] { return cap.contains(rejected); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peers[32]->count(), 0u);
  // Once one leaves, a newcomer is served.
  peers[0]->send_to(stop_datagram(), address_);
  EXPECT_TRUE(eventually([&] { return cap.contains(fmt::format("P1 [{}] Client disconnected", peers[0]->address())); }));
  peers[32]->send_to(start_datagram(), address_);
  EXPECT_TRUE(peers[32]->wait_for_count(5, 20s));
}

TEST_F(EmulatorTest, SilentClientIsDroppedAndMayStartAgain) {
  log::CaptureSink cap("info");
  EmulatorTiming timing;
  timing.client_idle = 200ms;
  start(timing);
  auto p = peer();
  p->send_to(start_datagram(), address_);
  ASSERT_TRUE(p->wait_for_count(5, 2s));
  EXPECT_TRUE(eventually([&] { return cap.contains(fmt::format("P1 [{}] Client task stopping", p->address())); }));
  drain(*p);
  const auto n = ep6_count(*p);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ep6_count(*p), n);
  p->send_to(start_datagram(), address_);
  EXPECT_TRUE(p->wait_until([&](const std::vector<Datagram>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), is_ep6)) >= n + 5;
  }, 20s));
}

TEST_F(EmulatorTest, EndedClientStaysListedUntilTheHundredthDataDatagram) {
  log::CaptureSink cap("debug");
  EmulatorTiming timing;
  timing.client_idle = 100ms;
  start(timing);
  auto a = peer();
  auto stranger = peer();
  a->send_to(start_datagram(), address_);
  ASSERT_TRUE(a->wait_for_count(3, 2s));
  // a's task ends on its own
  ASSERT_TRUE(eventually([&] { return cap.contains(fmt::format("P1 [{}] Client task stopping", a->address())); }));
  const auto removed = fmt::format("P1 [{}] Client task exited, removing", a->address());
  std::vector<std::uint8_t> data(protocol::kFrameSize, 0);
  data[0] = 0xEF;
  data[1] = 0xFE;
  data[2] = 0x01;
  // One at a time, each seen handled: a burst could overflow the socket's receive buffer.
  const auto pre_start = fmt::format("P1 [{}] Pre-start data packet (no client yet)", stranger->address());
  for (std::size_t i = 1; i <= 99; ++i) {
    stranger->send_to(data, address_);
    ASSERT_TRUE(eventually([&] { return cap.count(pre_start) >= i; }));
  }
  EXPECT_FALSE(cap.contains(removed));
  stranger->send_to(data, address_);
  EXPECT_TRUE(eventually([&] { return cap.contains(removed); }));
  EXPECT_EQ(stranger->count(), 0u);
}

// An owner stops the runtime once no client is counted: by then the frames sent before the stop
// have been applied, the unkey among them.
TEST_F(EmulatorTest, AClientIsCountedUntilTheFramesBeforeItsStopAreApplied) {
  log::CaptureSink cap("info");
  auto clients = std::make_shared<std::atomic<std::size_t>>(0);
  start({}, 0.0, clients);
  auto p = peer();
  const auto mox = fmt::format("P1 [{}] MOX -> ", p->address());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    cap.clear();
    p->send_to(start_datagram(), address_);
    ASSERT_TRUE(eventually([&] { return clients->load() == 1; }));
    p->send_to(data_frame(true), address_);
    ASSERT_TRUE(eventually([&] { return cap.contains(mox + "true"); }));
    p->send_to(data_frame(false), address_);
    p->send_to(stop_datagram(), address_);
    // Read as soon as the count drops, as a closing owner does: no sleep to let the client catch up.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (clients->load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(clients->load(), 0u);
    EXPECT_TRUE(cap.contains(mox + "false"));
  }
}

TEST_F(EmulatorTest, StreamingFollowsReceiverCountAndRate) {
  log::CaptureSink cap("info");
  start();
  auto p = peer();
  p->send_to(start_datagram(), address_);
  ASSERT_TRUE(p->wait_for_count(3, 2s));
  // The address 0x00 word: 96 kHz, two receivers.
  protocol::Frame frame{};
  protocol::RadioParams params;
  params.sample_rate = 96000;
  params.nddc = 2;
  protocol::build_command_frame(frame, 0, params, 0x00, 1, 0, 0, protocol::receiver_count_bits(2));
  p->send_to(std::vector<std::uint8_t>(frame.begin(), frame.end()), address_);
  ASSERT_TRUE(eventually([&] {
    return cap.contains(fmt::format("P1 [{}] Streaming params changed: nddc 1 -> 2, rate 48000 -> 96000", p->address()));
  }));
  // 36 slots per subframe at 96 kHz: a frame every 0.75 ms instead of 2.625 ms, so some run of
  // 200 frames arrives within 300 ms (at the old pace it takes 525 ms). Late wake-ups only
  // bunch arrivals, so waiting for such a run cannot fail on a loaded machine.
  const auto n0 = p->count();
  EXPECT_TRUE(p->wait_until([&](const std::vector<Datagram>& v) {
    std::vector<Clock::time_point> at;
    for (std::size_t i = n0; i < v.size(); ++i)
      if (is_ep6(v[i])) at.push_back(v[i].at);
    for (std::size_t i = 0; i + 200 < at.size(); ++i)
      if (at[i + 200] - at[i] < 300ms) return true;
    return false;
  }, 20s));
}

// Mean power of a run of blocks.
double rms(const std::vector<std::vector<protocol::Iq>>& blocks) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& b : blocks)
    for (const auto& v : b) {
      sum += std::norm(v);
      ++n;
    }
  return n ? std::sqrt(sum / n) : 0.0;
}

std::size_t sample_count(const std::vector<std::vector<protocol::Iq>>& blocks) {
  std::size_t n = 0;
  for (const auto& b : blocks) n += b.size();
  return n;
}

// Receives blocks until `samples` samples have arrived, counted from the first block that
// `from` accepts (earlier ones are dropped). Counting samples, not wall-clock time, keeps
// the window the same however late the threads wake; the deadline only guards a dead stream.
std::vector<std::vector<protocol::Iq>> collect(
    runtime::Receiver<std::vector<protocol::Iq>>& rx, std::size_t samples,
    const std::function<bool(const std::vector<protocol::Iq>&)>& from = nullptr) {
  std::vector<std::vector<protocol::Iq>> out;
  std::size_t n = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (n < samples && std::chrono::steady_clock::now() < until) {
    auto b = rx.recv_for(50ms);
    if (!b.ok() || (out.empty() && from && !from(*b))) continue;
    n += b->size();
    out.push_back(std::move(*b));
  }
  return out;
}

TEST_F(EmulatorTest, RealClientReceivesNoiseAndHearsItsOwnTransmission) {
  const auto connect_started = std::chrono::steady_clock::now();
  start({}, 0.01);
  protocol::DiscoveredDevice device;
  device.addr = address_;
  device.board = protocol::HpsdrBoard::HermesLite;
  device.receivers = 1;
  protocol::LinkSettings settings;
  settings.rx_frequencies = {7'074'000};
  settings.tx_frequency = 7'074'000;
  auto connected = rt_.handle().spawn(protocol::Protocol1Client::connect(device, settings)).join();
  ASSERT_TRUE(connected.ok());
  ASSERT_TRUE(connected->ok()) << connected->error().message();
  protocol::LinkHandles link = std::move(*connected).value();

  // Noise at the set level, at 48 kHz: 63 samples per subframe. The stream is never faster
  // than its rate: by any moment it has sent at most what its schedule (begun after the
  // connect) allows, whatever a loaded machine does to the pace in between.
  auto noise = collect(link.rx_iq, 18000);
  const double streamed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - connect_started).count();
  for (const auto& b : noise) EXPECT_EQ(b.size(), 63u);
  const std::size_t samples = sample_count(noise);
  ASSERT_GE(samples, 18000u);
  EXPECT_LE(static_cast<double>(samples), 48000.0 * streamed_s + 2 * 126);
  EXPECT_NEAR(rms(noise) / std::sqrt(2.0), 0.01, 0.003);
  auto status = link.status.recv_for(10s);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->ptt);

  // Silence the noise, transmit a second of a tone, and listen to the loop.
  settings_->write({0.0, 48000});
  std::vector<protocol::Iq> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const double a = 2 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / 48000.0;
    tone[i] = 0.5 * protocol::Iq(std::cos(a), std::sin(a));
  }
  ASSERT_TRUE(link.commands.try_send(protocol::Protocol1Command::SetPtt{true}).ok());
  ASSERT_EQ(link.tx_iq.push(tone), tone.size());
  // The tone reaches the emulator's recorder before the key is released (all but the last
  // part-frame, which voice transmission holds back until a full frame is ready).
  auto recorded = [&] {
    std::shared_lock l(echo_->lock);
    auto it = echo_->state.recorders.find(7'074'000);
    return it != echo_->state.recorders.end() && it->second.samples.size() + 126 > tone.size();
  };
  ASSERT_TRUE(eventually(recorded));
  auto keyed = link.status.recv_for(10s);
  ASSERT_TRUE(keyed.ok());
  ASSERT_TRUE(link.commands.try_send(protocol::Protocol1Command::SetPtt{false}).ok());
  std::size_t loop_len = 0;
  ASSERT_TRUE(eventually([&] {
    std::shared_lock l(echo_->lock);
    auto it = echo_->state.loops.find(7'074'000);
    if (it == echo_->state.loops.end()) return false;
    loop_len = it->second.size();
    return true;
  }));
  // One whole turn of the loop (received at the loop's own 48 kHz), from the first block that
  // carries the tone: blocks still in flight from before the release hold only silence.
  auto heard = collect(link.rx_iq, loop_len, [](const std::vector<protocol::Iq>& b) {
    return std::any_of(b.begin(), b.end(), [](const protocol::Iq& v) { return std::abs(v) > 0.01; });
  });
  ASSERT_GE(sample_count(heard), loop_len);
  // The tone comes back at -30 dB (0.5 x 0.0316), with the silence between repeats.
  const double level = rms(heard);
  EXPECT_GT(level, 0.005);
  EXPECT_LT(level, 0.02);
  // It is the same tone: about +1 kHz turning between consecutive loud samples.
  double turn = 0;
  int counted = 0;
  for (const auto& b : heard)
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
      if (std::abs(b[i]) > 0.01 && std::abs(b[i + 1]) > 0.01) {
        turn += std::arg(b[i + 1] / b[i]);
        ++counted;
      }
  ASSERT_GT(counted, 100);
  EXPECT_NEAR(turn / counted * 48000 / (2 * 3.141592653589793), 1000.0, 30.0);

  ASSERT_TRUE(link.commands.try_send(protocol::Protocol1Command::Stop{}).ok());
  auto done = link.task.join_for(5s);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->ok());
}

}  // namespace
}  // namespace tamrix::emu
