/*
 * Drives locate_hpsdr_child with scripted searches and checks which radio or error comes back.
 * HpsdrSearch holds two replaceable functions, at for one address and lan for the whole network;
 * answers_at and answers_lan swap in coroutines that answer from fixed lists and note each call in
 * probed or lan_runs, so a test sees the route taken as well as the result. Answers have to be
 * installed before locate is called. The last test clears the address function and exchanges real
 * UDP packets with a responder thread on loopback.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "open_fixture.hpp"

namespace tamrix::open::testing {
namespace {

using protocol::DiscoveredDevice;
using protocol::MacAddress;
using Found = std::vector<DiscoveredDevice>;

const MacAddress kMacA{0x00, 0x1C, 0xC0, 0xA1, 0xB2, 0xC3};
const MacAddress kMacB{0x00, 0x1C, 0xC0, 0x00, 0x00, 0x0B};

// Expected addresses are built with this helper too, because addr includes the port and a
// comparison on the IP alone would not match. The protocol field keeps its default.
DiscoveredDevice radio_at(Ipv4 a, MacAddress mac) {
  DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(a[0], a[1], a[2], a[3], protocol::kDiscoveryPort);
  d.mac = mac;
  d.board = protocol::HpsdrBoard::Hermes;
  d.receivers = 2;
  return d;
}

// A radio on a loopback address that answers both discovery probes, as one with both
// firmware generations would.
class LoopbackResponder {
 public:
  LoopbackResponder(Ipv4 addr, MacAddress mac) : mac_(mac) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(protocol::kDiscoveryPort);
    // The four address bytes are already in network order, so they are copied as they stand; only
    // the port needs htons.
    std::memcpy(&sa.sin_addr, addr.data(), 4);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // The thread starts last, once fd_ and bound_ have their final values. After a failed bind
    // there is no thread, and the destructor's joinable check covers that case.
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackResponder() {
    // The order matters: the flag lets serve leave its loop, the join waits for that, and only
    // then is the descriptor closed, so the thread never polls a closed or reused one.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits, since stop_ is looked at only
      // between polls. Timeouts and poll errors both go back to that check.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[128];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Length and marker bytes together tell the two probes apart: 63 bytes starting EF FE 02, or
      // 60 bytes with 02 at index 4. A failed recvfrom returns -1 and matches neither, so unfilled
      // bytes of buf are not examined.
      if (n == 63 && buf[0] == 0xEF && buf[1] == 0xFE && buf[2] == 0x02) {
        std::uint8_t reply[60] = {0xEF, 0xFE, 0x02};
        std::memcpy(reply + 3, mac_.data(), 6);
        reply[9] = 33;  // firmware
        reply[10] = 1;  // Hermes
        reply[20] = 2;
        ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
      } else if (n == 60 && buf[4] == 0x02) {
        // The header is five bytes here instead of three, which moves the MAC from offset 3 to
        // offset 5. Elements not listed are zero.
        std::uint8_t reply[60] = {0, 0, 0, 0, 0x02};
        std::memcpy(reply + 5, mac_.data(), 6);
        reply[11] = 1;
        reply[20] = 2;
        ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  MacAddress mac_;
  int fd_ = -1;
  bool bound_ = false;
  // Atomic because the destructor writes it on the test thread while serve reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Locate : public OpenFixture {
 protected:
  using Result_ = Result<DiscoveredDevice, LocateError>;
  HpsdrSearch search;
  // Shared with the function stored in search, so the fixture sees the recorded probes even if
  // search is copied on its way into the task.
  std::shared_ptr<std::vector<Ipv4>> probed = std::make_shared<std::vector<Ipv4>>();
  std::shared_ptr<std::atomic<int>> lan_runs = std::make_shared<std::atomic<int>>(0);

  // With an empty LAN answer installed from the start, a test that forgets to script one finds no
  // radio instead of broadcasting.
  Locate() {
    search.timeout = 1s;
    answers_lan({});
  }

  // The address search answers from a table; every probe is recorded.
  void answers_at(std::map<Ipv4, Found> table) {
    // Only the IP bytes form the key; the port is ignored. An address missing from the table gives
    // an empty list, as a silent host would, not an error.
    search.at = [probed = probed, table = std::move(table)](protocol::SocketAddr a, runtime::Duration) {
      const Ipv4 ip{a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
      probed->push_back(ip);
      auto it = table.find(ip);
      return answer(it == table.end() ? Found{} : it->second, {}, EndFlag(nullptr));
    };
  }
  // A run is counted when the search is started, before any delay, so a search that is later
  // cancelled still counts. A given ended flag turns true when the coroutine's frame is destroyed,
  // even in the middle of the delay.
  void answers_lan(Found found, runtime::Duration delay = {}, std::shared_ptr<std::atomic<bool>> ended = nullptr) {
    search.lan = [found = std::move(found), delay, ended, runs = lan_runs](runtime::Duration) {
      ++*runs;
      return answer(found, delay, EndFlag(ended));
    };
  }
  // The parameters are taken by value so that they live in the coroutine frame across the sleep.
  // The end parameter is there for its destructor alone.
  static runtime::Task<Found> answer(Found found, runtime::Duration delay, EndFlag end) {
    (void)end;
    if (delay > runtime::Duration::zero()) co_await runtime::sleep_for(delay);
    co_return found;
  }

  Result_ locate(std::optional<Ipv4> addr, std::optional<MacAddress> mac, std::vector<Ipv4> hosts = {}) {
    return run(locate_hpsdr_child("Hermes shack", addr, mac, std::move(hosts), search));
  }
};

TEST_F(Locate, ByAddressTakesTheFirstRecordWithoutAMacCheck) {
  // Two records share one address, so the expected kMacA shows that list order decides when no MAC
  // is given.
  answers_at({{{127, 0, 57, 3}, {radio_at({127, 0, 57, 3}, kMacA), radio_at({127, 0, 57, 3}, kMacB)}}});
  auto r = locate(Ipv4{127, 0, 57, 3}, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mac, kMacA);
  EXPECT_EQ(*lan_runs, 0);

  auto none = locate(Ipv4{127, 0, 57, 4}, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "Hermes source 'Hermes shack' not found at 127.0.57.4");
  EXPECT_FALSE(none.error().not_configured);
}

// The radio at 57.3 has kMacA while kMacB is wanted, so it is rejected and the result carries the
// LAN address 57.9: a given MAC outranks a given address.
TEST_F(Locate, AMacMismatchAtTheAddressFallsBackToTheMacSearch) {
  answers_at({{{127, 0, 57, 3}, {radio_at({127, 0, 57, 3}, kMacA)}}});
  answers_lan({radio_at({127, 0, 57, 9}, kMacB)});
  auto r = locate(Ipv4{127, 0, 57, 3}, kMacB);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->addr, radio_at({127, 0, 57, 9}, kMacB).addr);
  EXPECT_TRUE(logs.contains("searching by MAC"));

  // The configured MAC at the address: no search beyond it.
  *lan_runs = 0;
  // The first locate already ran the LAN search, so without the reset the zero expected below
  // could not hold.
  auto same = locate(Ipv4{127, 0, 57, 3}, kMacA);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->mac, kMacA);
  EXPECT_EQ(*lan_runs, 0);
}

TEST_F(Locate, ByMac) {
  answers_at({{{10, 0, 0, 2}, {radio_at({10, 0, 0, 2}, kMacA)}}});
  answers_lan({radio_at({192, 168, 1, 5}, kMacB)});
  // Only the LAN search without hosts.
  auto lan = locate(std::nullopt, kMacB);
  ASSERT_TRUE(lan.ok());
  EXPECT_EQ(lan->mac, kMacB);
  EXPECT_TRUE(probed->empty());

  // A configured host that answers.
  auto host = locate(std::nullopt, kMacA, {{10, 0, 0, 1}, {10, 0, 0, 2}});
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->addr, radio_at({10, 0, 0, 2}, kMacA).addr);

  // Both searches do return radios here, but none with this MAC, so the answers have to be
  // filtered and not just counted.
  const MacAddress other{1, 2, 3, 4, 5, 6};
  auto none = locate(std::nullopt, other, {{10, 0, 0, 2}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "Hermes source 'Hermes shack' (by MAC) not found on the LAN or any configured host");

  auto neither = locate(std::nullopt, std::nullopt);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().text, "Hermes source 'Hermes shack' has neither address nor MAC");
  // The flag separates a missing setting from a radio that did not answer, which leaves it false
  // in ByAddressTakesTheFirstRecordWithoutAMacCheck.
  EXPECT_TRUE(neither.error().not_configured);
}

TEST_F(Locate, AHostThatAnswersFirstEndsTheLanSearch) {
  auto lan_ended = std::make_shared<std::atomic<bool>>(false);
  // Both searches know the same MAC, so the address shows which one won. The hour of delay means
  // the flag can turn true in time only if the LAN search is cancelled.
  answers_lan({radio_at({192, 168, 1, 5}, kMacA)}, std::chrono::hours(1), lan_ended);
  answers_at({{{10, 0, 0, 2}, {radio_at({10, 0, 0, 2}, kMacA)}}});
  auto r = locate(std::nullopt, kMacA, {{10, 0, 0, 2}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->addr, radio_at({10, 0, 0, 2}, kMacA).addr);
  EXPECT_TRUE(eventually([&] { return lan_ended->load(); }));
}

TEST_F(Locate, ARadioOnLoopbackAnsweringBothProbesIsUsedInItsProtocol1Form) {
  LoopbackResponder radio({127, 0, 57, 11}, kMacA);
  // Another process may hold the port, which says nothing about the code under test, so the test
  // is skipped instead of failing.
  if (!radio.bound()) GTEST_SKIP() << "127.0.57.11:1024 is taken on this machine";
  search.at = nullptr;  // the real discovery aimed at the address
  auto r = locate(Ipv4{127, 0, 57, 11}, kMacA);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->protocol, protocol::HpsdrProtocol::Protocol1);
  EXPECT_EQ(r->mac, kMacA);
  EXPECT_EQ(r->addr, protocol::SocketAddr::v4(127, 0, 57, 11, 1024));
}

}  // namespace
}  // namespace tamrix::open::testing
