/*
 * Tests the UDP stream layer from the inside out. Fixture feeds hand-made packets straight to
 * IcomStreamState and looks at its replies, gaps and kept packets, with the time passed in as a
 * value. LoopbackRadio then plays the radio on a real socket from its own thread, and Connected
 * points a bound IcomStream at it. The CI-V and audio tests move that stream into a running task
 * and watch both its local end and the datagrams the radio recorded.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "cat_test_util.hpp"
#include "tamrix/cat/icom_net.hpp"
#include "tamrix/cat/icom_stream.hpp"

namespace tamrix::cat::icom_net {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;
using runtime::Instant;

// Packets as the radio writes them, from the header's offsets.
Packet radio_packet(std::uint32_t len, std::uint16_t type, std::uint16_t seq, std::uint32_t sender = 0x5001,
                    std::uint32_t receiver = 0) {
  // The header is written without a check, so len must be at least 16. Everything after it stays
  // zero for the caller to fill in.
  Packet p(len, 0);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(len >> (8 * i));
  p[4] = static_cast<std::uint8_t>(type);
  p[5] = static_cast<std::uint8_t>(type >> 8);
  p[6] = static_cast<std::uint8_t>(seq);
  p[7] = static_cast<std::uint8_t>(seq >> 8);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(sender >> (8 * i));
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<std::uint8_t>(receiver >> (8 * i));
  return p;
}
std::uint16_t seq_of(const Packet& p) { return static_cast<std::uint16_t>(p[6] | (p[7] << 8)); }
std::uint16_t type_of(const Packet& p) { return static_cast<std::uint16_t>(p[4] | (p[5] << 8)); }
// The top byte is widened first: shifted by 24 as an int, 0x80 and above would reach the sign bit.
std::uint32_t len_of(const Packet& p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }

// A fresh state with local id 0x1234. t0 is declared before s because it initialises it. replies
// is not emptied between feeds, so a test that counts them clears it first.
struct Fixture {
  Instant t0 = runtime::Clock::now();
  IcomStreamState s{0x1234, t0};
  std::vector<Packet> replies;
  IcomStreamEvent feed(Packet p) { return s.handle(std::move(p), replies); }
  std::vector<std::uint16_t> missing() const {
    std::vector<std::uint16_t> v;
    for (auto& [n, c] : s.missing()) v.push_back(n);
    return v;
  }
};

TEST(IcomStreamState, GapsAreTrackedAndRequestedFourTimes) {
  Fixture f;
  // The first number seen is only a starting point; nothing before 5 counts as lost.
  EXPECT_EQ(f.feed(radio_packet(16, 0, 5)).kind, IcomStreamEvent::Consumed);
  EXPECT_EQ(f.feed(radio_packet(16, 0, 7)).kind, IcomStreamEvent::Consumed);
  EXPECT_EQ(f.missing(), (std::vector<std::uint16_t>{6}));
  for (int pass = 0; pass < 4; ++pass) {
    // One missing number uses the short form: a bare 16-byte type-1 packet whose own sequence
    // field names it. Asking does not remove the number, hence the same answer four times.
    auto req = f.s.retransmit_request();
    ASSERT_TRUE(req) << pass;
    EXPECT_EQ(req->size(), 16u);
    EXPECT_EQ(type_of(*req), 1);
    EXPECT_EQ(seq_of(*req), 6);
  }
  EXPECT_FALSE(f.s.retransmit_request());  // the fifth pass forgets it
  EXPECT_TRUE(f.missing().empty());

  // The list form names each number twice, ascending.
  f.feed(radio_packet(16, 0, 10));
  // 10 after 7 leaves 8 and 9 missing, and two numbers switch to the list form, with four bytes
  // for each.
  auto list = f.s.retransmit_request();
  ASSERT_TRUE(list);
  EXPECT_EQ(len_of(*list), 16u + 4 * 2);
  EXPECT_EQ(seq_of(*list), 0);
  EXPECT_EQ(Packet(list->begin() + 16, list->end()), (Packet{8, 0, 8, 0, 9, 0, 9, 0}));
  // A late packet fills its gap without moving the newest number.
  f.feed(radio_packet(16, 0, 9));
  EXPECT_EQ(f.missing(), (std::vector<std::uint16_t>{8}));
  EXPECT_EQ(*f.s.last_rx_seq(), 10);
}

TEST(IcomStreamState, JumpsAndOlderNumbers) {
  {
    Fixture f;
    f.feed(radio_packet(16, 0, 10));
    f.feed(radio_packet(16, 0, 60));
    // 60 is 50 ahead of 10, the largest step still taken as loss: 11 to 59 makes 49 numbers.
    EXPECT_EQ(f.s.missing().size(), 49u);
  }
  {
    Fixture f;
    f.feed(radio_packet(16, 0, 10));
    // One step further, 51 ahead, counts as a new start and records no gap.
    f.feed(radio_packet(16, 0, 61));
    EXPECT_TRUE(f.s.missing().empty());
    EXPECT_EQ(*f.s.last_rx_seq(), 61);
    f.feed(radio_packet(16, 0, 63));
    f.feed(radio_packet(16, 0, 40));  // older and not missing: start again from it
    EXPECT_TRUE(f.s.missing().empty());
    EXPECT_EQ(*f.s.last_rx_seq(), 40);
  }
  {
    Fixture f;  // across the wrap
    f.feed(radio_packet(16, 0, 65534));
    f.feed(radio_packet(16, 0, 1));
    // 1 is 3 ahead of 65534 modulo 65536. The result is in numeric order, so 0 comes before 65535
    // although it is the later number.
    EXPECT_EQ(f.missing(), (std::vector<std::uint16_t>{0, 65535}));
  }
  {
    Fixture f;  // more than 50 missing clears the map
    f.feed(radio_packet(16, 0, 0));
    f.feed(radio_packet(16, 0, 50));
    EXPECT_EQ(f.s.missing().size(), 49u);
    // Adds 51 and 52 to the 49 already there, which makes 51.
    f.feed(radio_packet(16, 0, 53));
    EXPECT_TRUE(f.s.missing().empty());
  }
}

TEST(IcomStreamState, RetransmitBufferBoundAndWrap) {
  Fixture f;
  // Numbering starts at 1 and the zero in the passed packet is overwritten: 501 sends use 1 to
  // 501, and the bound of 500 pushes out 1.
  for (int i = 0; i < 501; ++i) f.s.track(radio_packet(20, 0, 0), f.t0);
  EXPECT_EQ(f.s.retransmit_buffer().size(), 500u);
  EXPECT_EQ(f.s.retransmit_buffer().begin()->first, 2);
  // Brings the total to 65535 sends, so 65535 was the last number used. Wrapping to 0 empties the
  // buffer, so a kept packet cannot be mistaken for a new one with the same number.
  for (int i = 501; i < 65535; ++i) f.s.track(radio_packet(16, 0, 0), f.t0);
  EXPECT_EQ(f.s.next_seq(), 0);
  EXPECT_TRUE(f.s.retransmit_buffer().empty());
  auto p = f.s.track(radio_packet(16, 0, 0), f.t0);
  EXPECT_EQ(seq_of(p), 0);
  EXPECT_EQ(f.s.retransmit_buffer().size(), 1u);
  // Stamped with our ids.
  EXPECT_EQ(Packet(p.begin() + 8, p.begin() + 12), (Packet{0x34, 0x12, 0, 0}));
}

TEST(IcomStreamState, ServesRetransmitRequests) {
  Fixture f;
  f.feed(radio_packet(16, 4, 0, 0xAABB));  // learn the radio's id
  // track returns the packet as stamped and stored, which is what a later request must get back.
  const Packet three = f.s.track(radio_packet(24, 0, 0), f.t0);  // seq 1
  f.s.track(radio_packet(24, 0, 0), f.t0);                       // seq 2
  // Single form for a kept number: the stored bytes unchanged.
  f.feed(radio_packet(16, 1, 1));
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0], three);
  f.replies.clear();
  // An unknown number: an empty type-0 packet with that number.
  f.feed(radio_packet(16, 1, 77));
  ASSERT_EQ(f.replies.size(), 1u);
  // The sender is our id and the receiver the learned 0xAABB; the 0x5001 in the requests
  // themselves did not replace it.
  EXPECT_EQ(f.replies[0], radio_packet(16, 0, 77, 0x1234, 0xAABB));
  f.replies.clear();
  // List 5, 3, 5 (each twice): 3 then 5, once each.
  Packet list = radio_packet(28, 1, 0);
  const std::uint8_t entries[] = {5, 0, 5, 0, 3, 0, 3, 0, 5, 0, 5, 0};
  std::copy(std::begin(entries), std::end(entries), list.begin() + 16);
  f.feed(list);
  ASSERT_EQ(f.replies.size(), 2u);
  EXPECT_EQ(seq_of(f.replies[0]), 3);
  EXPECT_EQ(seq_of(f.replies[1]), 5);
}

TEST(IcomStreamState, IdsPingIdleAndLengthChecks) {
  Fixture f;
  // A length field that disagrees with the datagram is dropped before anything is learned.
  Packet lying = radio_packet(16, 4, 0, 0x9999);
  lying.push_back(0);
  EXPECT_EQ(f.feed(lying).kind, IcomStreamEvent::Consumed);
  EXPECT_EQ(f.s.remote_id(), 0u);
  EXPECT_FALSE(f.s.i_am_here());
  EXPECT_EQ(f.feed(radio_packet(16, 4, 0, 0x5001)).kind, IcomStreamEvent::IAmHere);
  f.feed(radio_packet(16, 0, 1, 0x7777));
  EXPECT_EQ(f.s.remote_id(), 0x5001u);  // learned once
  EXPECT_EQ(f.feed(radio_packet(16, 6, 0)).kind, IcomStreamEvent::Ready);
  EXPECT_EQ(f.feed(radio_packet(16, 5, 0)).kind, IcomStreamEvent::Disconnect);
  // Anything beyond the 16-byte header makes a type-0 packet data, and the event hands over the
  // whole packet, header included.
  auto data = f.feed(radio_packet(30, 0, 2));
  EXPECT_EQ(data.kind, IcomStreamEvent::Data);
  EXPECT_EQ(data.packet.size(), 30u);
  EXPECT_EQ(f.feed(radio_packet(20, 9, 3)).kind, IcomStreamEvent::Data);  // unknown types carry data
  EXPECT_EQ(f.feed(radio_packet(16, 9, 4)).kind, IcomStreamEvent::Consumed);
  EXPECT_EQ(f.feed(Packet(10, 0)).kind, IcomStreamEvent::Consumed);

  Packet ping = radio_packet(21, 7, 9);
  // Byte 16 tells a request (0) from a reply (1). The four bytes after it must come back
  // unchanged, under the same sequence number.
  ping[16] = 0;
  ping[17] = 0x78, ping[18] = 0x56, ping[19] = 0x34, ping[20] = 0x12;
  f.replies.clear();
  EXPECT_EQ(f.feed(ping).kind, IcomStreamEvent::Consumed);
  ASSERT_EQ(f.replies.size(), 1u);
  Packet want = radio_packet(21, 7, 9, 0x1234, 0x5001);
  want[16] = 1, want[17] = 0x78, want[18] = 0x56, want[19] = 0x34, want[20] = 0x12;
  EXPECT_EQ(f.replies[0], want);
  ping[16] = 1;  // a reply to one of ours: not answered
  f.feed(ping);
  EXPECT_EQ(f.replies.size(), 1u);

  // Idle packets: only 95 ms after the last tracked send, tracked themselves.
  EXPECT_FALSE(f.s.idle(f.t0 + 94ms));
  // Nothing has been tracked yet, and the ping reply does not count, so the wait runs from the t0
  // given to the constructor.
  auto idle = f.s.idle(f.t0 + 95ms);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->size(), 16u);
  EXPECT_EQ(f.s.retransmit_buffer().count(seq_of(*idle)), 1u);
  // This send restarts the wait: 200 ms is only 50 ms later, 245 ms is exactly 95.
  f.s.track(radio_packet(40, 0, 0), f.t0 + 150ms);
  EXPECT_FALSE(f.s.idle(f.t0 + 200ms));
  EXPECT_TRUE(f.s.idle(f.t0 + 245ms));
}

// A radio on a loopback UDP socket, served by a thread.
class LoopbackRadio {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname reads back.
  // Another ip gives a radio with a different source address on the same machine.
  explicit LoopbackRadio(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    TAMRIX_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind the loopback radio");
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackRadio() {
    // Stop, join, then close: the thread uses fd_ until it has ended, and a closed descriptor
    // number could be reused by another socket.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Answers each datagram with what `reply` gives.
  void serve(std::function<std::vector<Packet>(const Packet&)> reply) {
    // Call serve once per radio, as assigning to a std::thread that is still joinable ends the
    // program. The callback is copied and runs on the new thread.
    thread_ = std::thread([this, reply] {
      std::uint8_t buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // With no datagram coming in, the 5 ms limit is what brings the loop back to stop_.
        if (::poll(&p, 1, 5) <= 0) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0) continue;
        Packet in(buf, buf + got);
        {
          // Recorded before it is answered, so a test that has received the answer will also find
          // the request. The lock is released before reply runs.
          std::lock_guard lock(m_);
          seen_.push_back(in);
        }
        for (const Packet& out : reply(in)) send_to(out, from);
      }
    });
  }
  void send_to(const Packet& p, const sockaddr_in& to) {
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void send_to_port(const Packet& p, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    send_to(p, to);
  }
  std::vector<Packet> seen() {
    // The caller gets a copy and can walk it while the thread goes on appending.
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Packet> seen_;
};

struct Connected;
bool eventually_seen(Connected& c, std::size_t n);

// A bound stream pointed at a loopback radio, with the runtime to drive it. The handshake is a
// separate step, and serve has to be called first for the radio to answer. Members are destroyed
// in reverse order, so the stream goes before the radio and the runtime.
struct Connected {
  runtime::Runtime rt = cat::testing::make_runtime();
  LoopbackRadio radio;
  std::optional<IcomStream> stream;
  explicit Connected(IcomStreamConstants c = {}) {
    auto s = IcomStream::bind(c);
    TAMRIX_CHECK(s.ok(), "bind");
    stream.emplace(std::move(s).value());
    TAMRIX_CHECK(stream->connect(INADDR_LOOPBACK, radio.port()).ok(), "connect");
  }
  IcomResult<void> handshake(runtime::Duration t) {
    return cat::testing::await_on(rt.handle(), stream->handshake(t), 10000ms);
  }
};

// Datagrams reach the record some time after they are sent, so the count is polled. After 5 s it
// returns false and leaves the failure to the caller's ASSERT.
bool eventually_seen(Connected& c, std::size_t n) {
  const auto until = runtime::Clock::now() + 5s;
  while (c.radio.seen().size() < n) {
    if (runtime::Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(IcomStreamLoopback, HandshakeThenReady) {
  Connected c;
  EXPECT_EQ(c.stream->state().local_id(), c.stream->local_port());
  c.radio.serve([](const Packet& in) -> std::vector<Packet> {
    if (type_of(in) == 3) return {radio_packet(16, 4, 0, 0x7001)};
    if (type_of(in) == 6) return {radio_packet(16, 6, 1, 0x7001)};
    return {};
  });
  auto r = c.handshake(5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(c.stream->state().i_am_here());
  EXPECT_EQ(c.stream->state().remote_id(), 0x7001u);
  auto seen = c.radio.seen();
  ASSERT_GE(seen.size(), 2u);
  // The radio's id is unknown at this point, so the receiver is 0; the ready packet that follows
  // carries the learned 0x7001.
  EXPECT_EQ(seen[0], radio_packet(16, 3, 0, c.stream->state().local_id(), 0));
  EXPECT_EQ(seen[1], radio_packet(16, 6, 1, c.stream->state().local_id(), 0x7001));
}

TEST(IcomStreamLoopback, ReadyAloneSucceeds) {
  Connected c;
  c.radio.serve([](const Packet& in) -> std::vector<Packet> {
    // Skips the type-4 answer. A type-6 packet alone completes the handshake and leaves i_am_here
    // false.
    if (type_of(in) == 3) return {radio_packet(16, 6, 0, 0x7001)};
    return {};
  });
  EXPECT_TRUE(c.handshake(5s).ok());
  EXPECT_FALSE(c.stream->state().i_am_here());
}

TEST(IcomStreamLoopback, SilentRadioTimesOutAndDisconnectFails) {
  IcomStreamConstants fast;
  // Several resends fit into the 300 ms below; the test asks for just three packets, which leaves
  // slack on a slow machine.
  fast.handshake_resend = 50ms;
  {
    Connected c(fast);
    c.radio.serve([](const Packet&) -> std::vector<Packet> { return {}; });
    auto r = c.handshake(300ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "handshake timed out");
    EXPECT_EQ(r.error().code, std::errc::timed_out);
    EXPECT_GE(c.radio.seen().size(), 3u);  // are-you-there again every resend period
    for (const Packet& p : c.radio.seen()) EXPECT_EQ(type_of(p), 3);
  }
  {
    Connected c(fast);
    c.radio.serve([](const Packet& in) -> std::vector<Packet> {
      // A type-5 answer ends the handshake with its own error instead of waiting out the 5 s.
      if (type_of(in) == 3) return {radio_packet(16, 5, 0, 0x7001)};
      return {};
    });
    auto r = c.handshake(5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "radio disconnected during handshake");
    EXPECT_EQ(r.error().code, std::errc::connection_reset);
  }
}

TEST(IcomStreamLoopback, ForeignSenderIgnored) {
  auto rt = cat::testing::make_runtime();
  LoopbackRadio radio;
  LoopbackRadio stranger("127.0.0.2");
  auto s = IcomStream::bind();
  ASSERT_TRUE(s.ok());
  IcomStream stream = std::move(s).value();
  // Datagrams from before the connect, a stranger's and the radio's own, answer nothing.
  stranger.send_to_port(radio_packet(16, 4, 0, 0x6666), stream.local_port());
  // Lets the datagram reach the socket's queue while the stream is still unconnected, which is the
  // case under test.
  std::this_thread::sleep_for(20ms);
  radio.send_to_port(radio_packet(16, 6, 0, 0x5555), stream.local_port());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stream.connect(INADDR_LOOPBACK, radio.port()).ok());
  stranger.send_to_port(radio_packet(16, 4, 0, 0x6666), stream.local_port());
  // The only one of the four datagrams that may come through; its 24 bytes set it apart from the
  // 16-byte ones.
  radio.send_to_port(radio_packet(24, 0, 3, 0x7001), stream.local_port());
  std::vector<std::uint8_t> buf(4096);
  auto n = cat::testing::await_on(rt.handle(), stream.recv(buf));
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 24u);
  auto ev = stream.handle_packet(Packet(buf.begin(), buf.begin() + *n));
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->kind, IcomStreamEvent::Data);
  EXPECT_EQ(stream.state().remote_id(), 0x7001u);
  EXPECT_FALSE(stream.state().i_am_here());
  EXPECT_FALSE(stream.state().ready());
}

TEST(IcomStreamLoopback, PeerLossIsRequestedAndServed) {
  Connected c;
  c.radio.serve([](const Packet&) -> std::vector<Packet> { return {}; });
  // The radio's packets 1, 2, 5 arrive; 3 and 4 were lost.
  for (std::uint16_t seq : {1, 2, 5}) {
    ASSERT_TRUE(c.stream->handle_packet(radio_packet(16, 0, seq, 0x7001)).ok());
  }
  // Four passes ask for 3 and 4; the fifth drops them and sends nothing, so four packets are
  // expected.
  for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(c.stream->request_retransmit().ok());
  ASSERT_TRUE(eventually_seen(c, 4));
  int asked3 = 0, asked4 = 0;
  for (const Packet& p : c.radio.seen()) {
    ASSERT_EQ(type_of(p), 1);
    ASSERT_EQ(p.size(), 24u);
    // Each number is written twice, low byte first: 3 at bytes 16 and 18, 4 at 20 and 22. Each
    // comparison adds 1 or 0.
    asked3 += p[16] == 3 && p[18] == 3;
    asked4 += p[20] == 4 && p[22] == 4;
  }
  EXPECT_EQ(asked3, 4);
  EXPECT_EQ(asked4, 4);
  // The radio asks for one of ours we never sent: an empty type-0 packet with that number.
  ASSERT_TRUE(c.stream->handle_packet(radio_packet(16, 1, 900, 0x7001)).ok());
  // The state only collects replies, but the stream's handle_packet also sends them, which is what
  // the radio sees here.
  ASSERT_TRUE(eventually_seen(c, 5));
  EXPECT_EQ(c.radio.seen().back(), radio_packet(16, 0, 900, c.stream->state().local_id(), 0x7001));
}

}  // namespace
}  // namespace tamrix::cat::icom_net

namespace tamrix::cat::icom_net {
namespace {

// Random datagrams, half of them with a consistent length field so they get past the first
// check: nothing may read outside the datagram (run under AddressSanitizer) and the bounds hold.
TEST(IcomStreamFuzz, RandomDatagrams) {
  std::mt19937 gen(1234);
  // One state lives through all the rounds, so gaps and ids left by earlier datagrams are part of
  // the test.
  IcomStreamState s(0x1234, runtime::Clock::now());
  std::vector<Packet> replies;
  for (int i = 0; i < 20000; ++i) {
    Packet d(std::uniform_int_distribution<std::size_t>(0, 300)(gen));
    for (auto& b : d) b = static_cast<std::uint8_t>(gen());
    // Sizes end at 300, so two length bytes are enough: 300 is 0x012C, stored as 2C 01. Types are
    // cut to 0 to 9, since a random 16-bit type would rarely hit one the state handles.
    if (d.size() >= 16 && (i & 1)) {
      d[0] = static_cast<std::uint8_t>(d.size());
      d[1] = static_cast<std::uint8_t>(d.size() >> 8);
      d[2] = d[3] = 0;
      d[4] = static_cast<std::uint8_t>(gen() % 10);
      d[5] = 0;
    }
    replies.clear();
    (void)s.handle(d, replies);
    (void)s.retransmit_request();
    ASSERT_LE(s.missing().size(), IcomStreamConstants::kMaxMissing);
    auto radios = control::parse_capabilities(d);
    ASSERT_LE(radios.size(), d.size() / control::kRecordLen);
  }
}

}  // namespace
}  // namespace tamrix::cat::icom_net

#include "tamrix/cat/civ.hpp"
#include "tamrix/cat/icom_civ_link.hpp"

namespace tamrix::cat::icom_net {
namespace {

// Wraps a CI-V frame in a radio data packet, with the frame from byte 21. The hex text has two
// digits and one separator for each byte, hence the step of 3; the last pair needs no separator.
// Only the low length byte is written, so a frame must stay under 256 bytes. The inner sequence at
// 19 and 20 stays 0.
Packet civ_payload(std::uint16_t seq, std::string_view civ_hex_bytes) {
  Packet frame;
  for (std::size_t i = 0; i + 1 < civ_hex_bytes.size(); i += 3) {
    frame.push_back(static_cast<std::uint8_t>(std::stoi(std::string(civ_hex_bytes.substr(i, 2)), nullptr, 16)));
  }
  Packet p = radio_packet(static_cast<std::uint32_t>(21 + frame.size()), 0, seq, 0x7001);
  p[16] = 0xC1;
  p[17] = static_cast<std::uint8_t>(frame.size());
  std::copy(frame.begin(), frame.end(), p.begin() + 21);
  return p;
}

TEST(IcomCivLink, FramesBothWaysOpenAndClose) {
  Connected c;
  std::atomic<std::uint16_t> radio_seq{1};
  c.radio.serve([&](const Packet& in) -> std::vector<Packet> {
    if (type_of(in) == 3) return {radio_packet(16, 4, 0, 0x7001)};
    if (type_of(in) == 6) return {radio_packet(16, 6, 1, 0x7001)};
    // A 6-byte frame gives 21 + 6 = 27, and byte 4 of the frame is the command. Braced lists are
    // evaluated left to right, so the first half of the reply gets the lower number.
    if (type_of(in) == 0 && in.size() == 27 && in[16] == 0xC1 && in[21 + 4] == 0x03) {
      // The reply cut across two packets, as the radio may send it.
      return {civ_payload(radio_seq++, "FE FE E0 A4 03 00 40"), civ_payload(radio_seq++, "07 14 00 FD")};
    }
    return {};
  });
  auto [link_end, stream_end] = runtime::duplex_pipe(16384);
  CivConstants patient;
  // The query starts without waiting for the handshake, so its reply has to wait for that as well.
  patient.reply_timeout = 3s;
  std::optional<CivTransport> link(CivTransport::spawn_on_pipe(c.rt.handle(), std::move(link_end), 0xA4, patient));
  runtime::StopSource shutdown;
  // The stream is moved out of c here and must not be used through it afterwards; c.radio stays in
  // use.
  auto task = c.rt.handle().spawn(civ_link::run(std::move(*c.stream), std::move(stream_end), shutdown.token(), "Icom-net"));
  auto f = cat::testing::await_on(c.rt.handle(), link->query(0x03), 10000ms);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->data.size(), 5u);
  // Lowest digits first: 00 40 07 14 00 reads backwards as 00 14 07 40 00, or 14074000.
  EXPECT_EQ(*civ::bcd_le_decode(std::span<const std::uint8_t, 5>(f->data.data(), 5)), 14074000u);

  // Opens go on until the radio's first CI-V bytes, so they may come before and after the data
  // packet; all of them share one inner sequence, in the order sent.
  auto seen = c.radio.seen();
  std::vector<Packet> opens, data;
  std::vector<std::uint16_t> seqs;
  for (const Packet& p : seen) {
    const bool open = p.size() == 22 && p[16] == 0xC0;
    const bool civ = p.size() > 21 && p[16] == 0xC1;
    if (!open && !civ) continue;
    (open ? opens : data).push_back(p);
    seqs.push_back(static_cast<std::uint16_t>((p[19] << 8) | p[20]));
  }
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ((Packet(opens[0].begin() + 16, opens[0].end())), (Packet{0xC0, 0x01, 0x00, 0x00, 0x00, 0x04}));
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i) << "packet " << i;
  ASSERT_EQ(data.size(), 1u);
  // Stops before the inner sequence, which depends on how many opens went out first. The length 6
  // goes low byte first.
  EXPECT_EQ((Packet(data[0].begin() + 16, data[0].begin() + 19)), (Packet{0xC1, 0x06, 0x00}));
  EXPECT_EQ((Packet(data[0].begin() + 21, data[0].end())), (Packet{0xFE, 0xFE, 0xA4, 0xE0, 0x03, 0xFD}));

  // The link going away closes its pipe end: close, then disconnect.
  link.reset();
  ASSERT_TRUE(task.join_for(5s).ok());
  // The task has ended, but its last datagrams may still be on their way to the radio's thread.
  const auto by = runtime::Clock::now() + 5s;
  while (type_of(c.radio.seen().back()) != 5 && runtime::Clock::now() < by) std::this_thread::sleep_for(2ms);
  seen = c.radio.seen();
  ASSERT_GE(seen.size(), 2u);
  const Packet& close = seen[seen.size() - 2];
  ASSERT_EQ(close.size(), 22u);
  EXPECT_EQ(close[16], 0xC0);
  EXPECT_EQ(close[21], 0x00);
  EXPECT_EQ(type_of(seen.back()), 5);
}

TEST(IcomCivLink, HandshakeFailureSendsNothingMore) {
  IcomStreamConstants fast;
  fast.handshake_resend = 50ms;
  Connected c(fast);
  c.radio.serve([](const Packet&) -> std::vector<Packet> { return {}; });
  auto [link_end, stream_end] = runtime::duplex_pipe(16384);
  runtime::StopSource shutdown;
  civ_link::Constants k;
  k.handshake_timeout = 200ms;
  auto task = c.rt.handle().spawn(civ_link::run(std::move(*c.stream), std::move(stream_end), shutdown.token(), "Icom-net", k));
  ASSERT_TRUE(task.join_for(5s).ok());
  // Neither a close nor a disconnect follows a failed handshake.
  for (const Packet& p : c.radio.seen()) EXPECT_EQ(type_of(p), 3);
}

}  // namespace
}  // namespace tamrix::cat::icom_net

#include "tamrix/cat/icom_audio.hpp"

namespace tamrix::cat::icom_net {
namespace {

// len goes into the length field and datagram is the real size, so the two can disagree. Samples
// are written low byte first from byte 24 and must fit: 24 plus 2 for each may not exceed
// datagram.
Packet rx_audio(std::uint32_t len, std::size_t datagram, std::uint16_t seq, std::initializer_list<std::uint16_t> samples) {
  Packet p = radio_packet(static_cast<std::uint32_t>(datagram), 0, seq, 0x7001);
  p[0] = static_cast<std::uint8_t>(len);
  p[1] = static_cast<std::uint8_t>(len >> 8);
  std::size_t at = 24;
  for (std::uint16_t s : samples) {
    p[at++] = static_cast<std::uint8_t>(s);
    p[at++] = static_cast<std::uint8_t>(s >> 8);
  }
  return p;
}

TEST(IcomAudio, ReceivePackets) {
  // 32 bytes is the least accepted. At 32, (32 - 24) / 2 gives 4 samples; at 33 the odd byte at
  // the end is ignored.
  EXPECT_FALSE(audio::decode_rx(rx_audio(31, 31, 1, {})));
  EXPECT_EQ(audio::decode_rx(rx_audio(32, 32, 1, {}))->size(), 4u);
  EXPECT_EQ(audio::decode_rx(rx_audio(33, 33, 1, {}))->size(), 4u);
  EXPECT_FALSE(audio::decode_rx(rx_audio(40, 32, 1, {})));  // longer than what arrived
  auto b = audio::decode_rx(rx_audio(28, 28, 1, {0x7FFF, 0x8000}));
  EXPECT_FALSE(b);
  b = audio::decode_rx(rx_audio(32, 32, 1, {0x7FFF, 0x8000, 0x0000, 0x4000}));
  ASSERT_TRUE(b);
  // Samples are divided by 32768, so the positive end stops just short of 1 while 0x8000 gives
  // exactly -1.
  EXPECT_FLOAT_EQ((*b)[0], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ((*b)[1], -1.0f);
  EXPECT_FLOAT_EQ((*b)[3], 0.5f);
}

TEST(IcomAudio, TransmitFramesAndBacklog) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 with rounding: 0.5 gives 16383.5 and so 16384. Values beyond 1 are clamped
  // and NaN becomes silence.
  for (const Row& r : {Row{1.0f, 32767}, Row{-1.0f, -32767}, Row{1.5f, 32767}, Row{0.5f, 16384},
                       Row{std::nanf(""), 0}, Row{-0.5f, -16384}}) {
    EXPECT_EQ(audio::pcm_sample(r.in), r.out) << r.in;
  }
  audio::TxEncoder enc;
  std::size_t dropped = 0;
  // 960 samples are 1920 bytes, one 20 ms frame at 48 kHz, cut into packets of at most 1364 bytes:
  // 1364 + 556.
  auto frames = enc.push(std::vector<float>(960, 0.25f), dropped);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 2u);
  EXPECT_EQ(frames[0][0].size(), 24u + 1364);
  EXPECT_EQ(frames[0][1].size(), 24u + 556);
  // Sequence and length go high byte first, unlike the samples: 0x0554 is 1364 and 0x022C is 556.
  // The sequence goes up with each packet, not each frame.
  EXPECT_EQ((Packet(frames[0][0].begin() + 16, frames[0][0].begin() + 24)), (Packet{0x80, 0, 0, 0, 0, 0, 0x05, 0x54}));
  EXPECT_EQ((Packet(frames[0][1].begin() + 16, frames[0][1].begin() + 24)), (Packet{0x80, 0, 0, 1, 0, 0, 0x02, 0x2C}));
  EXPECT_EQ(frames[0][0][24], 0x00);  // 0.25 → 8192 = 0x2000, little-endian
  EXPECT_EQ(frames[0][0][25], 0x20);

  audio::TxEncoder two;
  EXPECT_TRUE(two.push(std::vector<float>(500, 0.0f), dropped).empty());
  // 1000 samples in all: one frame of 960 goes out and 40 remain, which backlog counts as 80
  // bytes.
  EXPECT_EQ(two.push(std::vector<float>(500, 0.0f), dropped).size(), 1u);
  EXPECT_EQ(two.backlog(), 80u);

  audio::TxEncoder big;
  auto many = big.push(std::vector<float>(15000, 0.0f), dropped);
  // Counted in bytes: 30000 come in and 24000 are kept. That is 12 frames of 1920 and 960 left
  // over, and two packets a frame bring the sequence to 24.
  EXPECT_EQ(dropped, 6000u);
  EXPECT_EQ(many.size(), 12u);
  EXPECT_EQ(big.backlog(), 960u);
  EXPECT_EQ(big.seq(), 24);

  // A 160-byte packet carries 81 97: at 345 kHz a frame is 13 800 bytes = 10 × 1364 + 160.
  audio::TxEncoder odd(345000);
  auto f = odd.push(std::vector<float>(6900, 0.0f), dropped);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].size(), 11u);
  EXPECT_EQ((Packet(f[0][9].begin() + 16, f[0][9].begin() + 18)), (Packet{0x80, 0x00}));
  EXPECT_EQ((Packet(f[0][10].begin() + 16, f[0][10].begin() + 18)), (Packet{0x81, 0x97}));
  EXPECT_EQ(f[0][10].size(), 24u + 160);
}

TEST(IcomAudio, LoopbackBothWays) {
  Connected c;
  c.radio.serve([](const Packet& in) -> std::vector<Packet> {
    if (type_of(in) == 3) return {radio_packet(16, 4, 0, 0x7001)};
    if (type_of(in) == 6) {
      return {radio_packet(16, 6, 1, 0x7001), rx_audio(32, 32, 1, {0x4000, 0x4000, 0xC000, 0})};
    }
    return {};
  });
  auto [net, ends] = make_icom_net_audio();
  runtime::StopSource shutdown;
  auto task = c.rt.handle().spawn(
      audio::run(std::move(*c.stream), std::move(ends.rx), std::move(ends.tx), shutdown.token(), 48000, "Icom-net"));
  auto block = net.rx.recv_for(5s);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*block, (std::vector<float>{0.5f, 0.5f, -0.5f, 0.0f}));
  // One whole frame of silence, so two packets are due.
  ASSERT_TRUE(net.tx.try_send(std::vector<float>(960, 0.0f)).ok());
  const auto until = runtime::Clock::now() + 5s;
  std::size_t audio_packets = 0;
  while (runtime::Clock::now() < until) {
    // seen returns the full record each time, so the count starts over.
    audio_packets = 0;
    for (const Packet& p : c.radio.seen()) audio_packets += p.size() > 24 && p[16] == 0x80;
    if (audio_packets >= 2) break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(audio_packets, 2u);
  // The stop request makes run finish by itself, and the disconnect goes out on the way.
  shutdown.request_stop();
  ASSERT_TRUE(task.join_for(5s).ok());
  const auto by = runtime::Clock::now() + 5s;
  while (type_of(c.radio.seen().back()) != 5 && runtime::Clock::now() < by) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(type_of(c.radio.seen().back()), 5);  // the disconnect is the last word
  EXPECT_FALSE(net.rx.recv_for(100ms).ok());  // the receive side has ended
}

}  // namespace
}  // namespace tamrix::cat::icom_net
