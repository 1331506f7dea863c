// Discovery runs against fake radios on loopback addresses. Nothing here broadcasts or sends
// beyond 127.0.0.0/8: targets are given explicitly, and the interface-list paths are only run
// with addresses this host cannot bind (so they send nothing).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "fake_udp.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::protocol {
namespace {

using namespace std::chrono_literals;
using testing::FakeUdpPeer;

const auto kLimit = 300ms;

runtime::Runtime make_runtime() { return std::move(runtime::Runtime::create()).value(); }

template <class T>
T run(runtime::Runtime& rt, runtime::Task<T> task) {
  return std::move(rt.handle().spawn(std::move(task)).join()).value();
}

std::vector<std::uint8_t> p1_reply(std::uint8_t mac_last, std::uint8_t board = 6) {
  std::vector<std::uint8_t> r(60, 0);
  r[0] = 0xEF;
  r[1] = 0xFE;
  r[2] = 0x02;
  r[3] = 0x00;
  r[4] = 0x1C;
  r[8] = mac_last;
  r[9] = 73;
  r[10] = board;
  r[20] = 2;
  return r;
}

std::vector<std::uint8_t> p2_reply(std::uint8_t mac_last, std::size_t len = 60) {
  std::vector<std::uint8_t> r(len, 0);
  r[4] = 0x02;
  r[6] = 0x1C;
  r[10] = mac_last;
  r[11] = 5;
  r[13] = 20;
  if (len > 20) r[20] = 8;
  return r;
}

bool is_p1_probe(const std::vector<std::uint8_t>& b) { return b.size() == 63 && b[0] == 0xEF && b[2] == 0x02; }
bool is_p2_probe(const std::vector<std::uint8_t>& b) { return b.size() == 60 && b[0] == 0 && b[4] == 0x02; }

SocketAddr responder_addr() { return SocketAddr::v4(127, 0, 0, testing::random_host(), kDiscoveryPort); }

// True when this host can bind the address (then it is not safe to use as an unbindable one).
bool can_bind(const SocketAddr& a) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto s = testing::to_sockaddr(a);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
  ::close(fd);
  return ok;
}

TEST(DiscoveryRun, OneRecordPerMacFirstArrivalAfterTheLimit) {
  FakeUdpPeer a(responder_addr()), b(responder_addr());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a.address().port, kDiscoveryPort);
  // a answers every probe with radio 1; b answers with radio 1 (later: only after a has
  // answered, and a while after) and radio 2. A long limit keeps b's answers inside it on a
  // loaded machine.
  const auto limit = 1500ms;
  struct Order {
    std::mutex m;
    std::condition_variable cv;
    bool a_answered = false;
  };
  auto order = std::make_shared<Order>();  // shared: the peers' threads outlive this scope's locals
  a.respond([order](FakeUdpPeer& p, const FakeUdpPeer::Datagram& d) {
    p.send_to(p1_reply(1), d.from);
    std::lock_guard l(order->m);
    order->a_answered = true;
    order->cv.notify_all();
  });
  b.respond([order, limit](FakeUdpPeer& p, const FakeUdpPeer::Datagram& d) {
    {
      std::unique_lock l(order->m);
      order->cv.wait_for(l, limit / 2, [&] { return order->a_answered; });
    }
    std::this_thread::sleep_for(50ms);
    p.send_to(p1_reply(1), d.from);
    p.send_to(p1_reply(2, 3), d.from);
  });
  log::CaptureSink cap("debug");
  auto rt = make_runtime();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(rt, probe_and_collect({SocketAddr::v4(127, 0, 0, 1, 0), SocketAddr::v4(127, 0, 0, 1, 0)},
                                     {a.address(), b.address()}, limit, &build_discovery_probe, &parse_discovery_reply));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, limit);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].mac[5], 1);
  EXPECT_EQ((*r)[0].addr, a.address());  // the first reply wins, listed at port 1024
  EXPECT_EQ((*r)[1].mac[5], 2);
  EXPECT_EQ((*r)[1].board, HpsdrBoard::unknown(3));
  EXPECT_EQ(cap.count("Discovered: HermesLite at "), 1u);
  EXPECT_EQ(cap.count("Discovered: "), 2u);
  // Each socket probed its destination twice with the same 63 bytes.
  for (auto* peer : {&a, &b}) {
    auto got = peer->received();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& d : got) EXPECT_TRUE(is_p1_probe(d.bytes));
    EXPECT_EQ(got[0].from, got[1].from);
  }
}

TEST(DiscoveryRun, NoBindableSocketFailsAtOnceAndSendsNothing) {
  const SocketAddr foreign = SocketAddr::v4(192, 0, 2, 7, 0);
  if (can_bind(foreign)) GTEST_SKIP() << "this host owns 192.0.2.7";
  FakeUdpPeer peer(responder_addr());
  ASSERT_TRUE(peer.ok());
  auto rt = make_runtime();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(rt, probe_and_collect({foreign, foreign}, {peer.address(), peer.address()}, 2s, &build_discovery_probe,
                                     &parse_discovery_reply));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // not after the limit
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IO error: Failed to bind any discovery sockets");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.count(), 0u);
}

TEST(DiscoveryRun, UnbindableTargetIsSkippedAndTargetsStayPaired) {
  const SocketAddr foreign = SocketAddr::v4(192, 0, 2, 7, 0);
  if (can_bind(foreign)) GTEST_SKIP() << "this host owns 192.0.2.7";
  FakeUdpPeer a(responder_addr()), b(responder_addr()), c(responder_addr());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  b.respond([](FakeUdpPeer& p, const FakeUdpPeer::Datagram& d) { p.send_to(p1_reply(4), d.from); });
  auto rt = make_runtime();
  // The first target cannot be bound; the third destination has no bind address.
  auto r = run(rt, probe_and_collect({foreign, SocketAddr::v4(127, 0, 0, 1, 0)}, {a.address(), b.address(), c.address()},
                                     kLimit, &build_discovery_probe, &parse_discovery_reply));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].mac[5], 4);
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(b.count(), 2u);
  EXPECT_EQ(c.count(), 0u);
}

TEST(DiscoveryRun, DroppingTheOperationStopsCollecting) {
  FakeUdpPeer peer(responder_addr());
  ASSERT_TRUE(peer.ok());
  log::CaptureSink cap("debug");
  auto rt = make_runtime();
  auto h = rt.handle().spawn(targeted_discovery(peer.address(), 5s));
  ASSERT_TRUE(peer.wait_for_count(4, 2000ms));  // both generations have probed
  h.abort();
  EXPECT_FALSE(h.join_for(2s).ok());
  // The radio answers only now: nobody collects the answers any more.
  for (const auto& d : peer.received()) peer.send_to(is_p1_probe(d.bytes) ? p1_reply(1) : p2_reply(2), d.from);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cap.count("Discovered: "), 0u);
}

TEST(DiscoveryRun, AtAddressProtocol2AndRejectedReplies) {
  FakeUdpPeer peer(responder_addr());
  ASSERT_TRUE(peer.ok());
  peer.respond([](FakeUdpPeer& p, const FakeUdpPeer::Datagram& d) {
    p.send_to(p2_reply(9, 20), d.from);  // too short
    p.send_to(p1_reply(8), d.from);      // wrong generation
    p.send_to(p2_reply(7), d.from);
    p.send_to(p2_reply(6, 300), d.from);  // cut to 128 bytes, still a reply
  });
  auto rt = make_runtime();
  auto r = run(rt, discover_protocol2_at(peer.address().with_port(5), kLimit));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].board, HpsdrBoard::OrionMkII);
  EXPECT_EQ((*r)[0].protocol, HpsdrProtocol::Protocol2);
  EXPECT_EQ((*r)[0].receivers, 8);
  EXPECT_EQ((*r)[1].mac[5], 6);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(is_p2_probe(got[0].bytes));
}

TEST(DiscoveryRun, TargetedDiscoveryMergesBothGenerationsInOneLimit) {
  FakeUdpPeer peer(responder_addr());
  ASSERT_TRUE(peer.ok());
  peer.respond([](FakeUdpPeer& p, const FakeUdpPeer::Datagram& d) {
    if (is_p1_probe(d.bytes)) p.send_to(p1_reply(1), d.from);
    if (is_p2_probe(d.bytes)) {
      p.send_to(p2_reply(1), d.from);  // the same radio: the protocol-1 record stays
      p.send_to(p2_reply(3), d.from);  // only protocol 2: listed after
    }
  });
  log::CaptureSink cap("debug");
  auto rt = make_runtime();
  // Long enough that a loaded machine cannot pass for a second limit run after the first.
  const auto limit = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  auto list = run(rt, targeted_discovery(peer.address(), limit));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, 2 * limit);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].mac[5], 1);
  EXPECT_EQ(list[0].protocol, HpsdrProtocol::Protocol1);
  EXPECT_EQ(list[0].board, HpsdrBoard::HermesLite);
  EXPECT_EQ(list[1].mac[5], 3);
  EXPECT_EQ(list[1].protocol, HpsdrProtocol::Protocol2);
  EXPECT_TRUE(cap.contains(fmt::format("Targeted discovery at {}: 2 device(s) found", peer.address().ip_string())));
}

TEST(DiscoveryRun, AllInterfacesUnbindableGivesBothWarningsAndAnEmptyList) {
  const SocketAddr foreign = SocketAddr::v4(192, 0, 2, 7, 0);
  if (can_bind(foreign)) GTEST_SKIP() << "this host owns 192.0.2.7";
  std::vector<InterfaceEntry> list = {{"eth9", foreign, SocketAddr::v4(192, 0, 2, 255, 0)}};
  log::CaptureSink cap("debug");
  auto rt = make_runtime();
  auto found = run(rt, discover_radios_on(list, 2s));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(cap.contains("Protocol 1 discovery failed: IO error: Failed to bind any discovery sockets"));
  EXPECT_TRUE(cap.contains("Protocol 2 discovery failed: IO error: Failed to bind any discovery sockets"));
  EXPECT_TRUE(cap.contains("Discovery complete: 0 device(s) found"));
}

}  // namespace
}  // namespace tamrix::protocol
