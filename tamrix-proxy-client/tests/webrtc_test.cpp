// Our offerer against a second webrtcbin written here as the answerer, both gathering on
// 127.0.0.1 only, with no ICE servers: nothing leaves loopback. The ICE servers' own tests use
// a STUN socket and a TURN server (coturn) of their own on 127.0.0.1.
#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_answerer.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::Answerer;

namespace {

runtime::Runtime make_runtime() {
  auto r = runtime::Runtime::create();
  TAMRIX_CHECK(r.ok(), "test runtime");
  return std::move(r).value();
}

template <class T>
T await_on(const runtime::RuntimeHandle& rt, runtime::Task<T> task, std::chrono::milliseconds limit = 20000ms) {
  auto r = rt.spawn(std::move(task)).join_for(limit);
  TAMRIX_CHECK(r.ok(), "task did not finish in time");
  return std::move(r).value();
}

TransportOptions loopback() { return TransportOptions{{"127.0.0.1"}, 10000ms}; }

std::vector<std::uint8_t> bytes_of(const IncomingMessage& m) {
  auto s = std::get<IncomingBinary>(m).data.bytes();
  return {s.begin(), s.end()};
}

struct Connected : ::testing::Test {
  runtime::Runtime rt = make_runtime();
  Answerer far;
  Transport t;

  void SetUp() override {
    auto built = build_peer_connection({}, loopback());
    ASSERT_TRUE(built.ok()) << display(built.error());
    t = std::move(built).value();
    auto offer = await_on(rt.handle(), create_offer_and_gather(t));
    ASSERT_TRUE(offer.ok()) << display(offer.error());
    // Loopback only: every candidate offered is on 127.0.0.1.
    EXPECT_NE(offer.value().find("a=candidate"), std::string::npos);
    for (std::size_t pos = offer.value().find("a=candidate"); pos != std::string::npos;
         pos = offer.value().find("a=candidate", pos + 1)) {
      const std::string line = offer.value().substr(pos, offer.value().find('\r', pos) - pos);
      EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
    }
    auto applied = await_on(rt.handle(), apply_answer(t, far.answer(offer.value())));
    ASSERT_TRUE(applied.ok()) << display(applied.error());
    auto open = await_on(rt.handle(), wait_channels_open(std::move(t), 10000ms));
    ASSERT_TRUE(open.ok()) << display(open.error());
    t = std::move(open).value();
  }

  IncomingMessage next() {
    auto r = incoming(t).recv_for(10s);
    TAMRIX_CHECK(r.ok(), "nothing received");
    return std::move(r).value();
  }
};

}  // namespace

TEST_F(Connected, TextAndBinaryCrossBothWaysInOrder) {
  EXPECT_TRUE(is_open(t));
  constexpr int kN = 50;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(send_control_text(t, "line " + std::to_string(i)).ok());
    std::vector<std::uint8_t> frame(1024, static_cast<std::uint8_t>(i));
    frame[0] = 0xA1;
    ASSERT_TRUE(send_media_bytes(t, frame).ok());
  }
  int texts = 0, frames = 0;
  while (texts < kN || frames < kN) {
    IncomingMessage m = next();
    if (auto* tx = std::get_if<IncomingText>(&m)) {
      EXPECT_EQ(tx->text, "line " + std::to_string(texts));
      ++texts;
    } else {
      auto b = bytes_of(m);
      ASSERT_EQ(b.size(), 1024u);
      EXPECT_EQ(b[1], static_cast<std::uint8_t>(frames));
      ++frames;
    }
  }
}

TEST_F(Connected, WrongKindIsDropped) {
  far.echo = false;
  GstWebRTCDataChannel* ctl = far.channel(kControlLabel);
  GstWebRTCDataChannel* med = far.channel(kMediaLabel);
  ASSERT_TRUE(ctl && med);
  GBytes* b = g_bytes_new("\x01\x02", 2);
  gst_webrtc_data_channel_send_data_full(ctl, b, nullptr);  // binary on control: dropped
  g_bytes_unref(b);
  gst_webrtc_data_channel_send_string_full(med, "text on media", nullptr);  // dropped
  gst_webrtc_data_channel_send_string_full(ctl, "bad \xff byte", nullptr);
  IncomingMessage m = next();
  ASSERT_TRUE(std::holds_alternative<IncomingText>(m));
  EXPECT_EQ(std::get<IncomingText>(m).text, "bad \xEF\xBF\xBD byte");  // U+FFFD, not an error
  EXPECT_EQ(incoming(t).try_recv().error(), runtime::TryRecvError::Empty);
}

TEST_F(Connected, OpenChannelNeedsNoWait) {
  auto r = await_on(rt.handle(), wait_channel_open(t, Channel::Media, 0ms));
  EXPECT_TRUE(r.ok());
}

TEST_F(Connected, EmptyMessageIsRefusedAndTheLinkStays) {
  EXPECT_EQ(send_control_text(t, "").error().kind, TransportError::Kind::SendFailed);
  EXPECT_EQ(send_media_bytes(t, {}).error().kind, TransportError::Kind::SendFailed);
  EXPECT_TRUE(is_open(t));
  ASSERT_TRUE(send_control_text(t, "still here").ok());
  EXPECT_EQ(std::get<IncomingText>(next()).text, "still here");
}

TEST_F(Connected, FarCloseEndsTheLinkForGood) {
  far.echo = false;
  gst_webrtc_data_channel_close(far.channel(kControlLabel));
  gst_webrtc_data_channel_close(far.channel(kMediaLabel));
  for (int i = 0; i < 500 && is_open(t); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_open(t));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(is_open(t));
  auto sent = send_control_text(t, "late");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(display(sent.error()).starts_with("send failed (channel closed?): ")) << display(sent.error());
}

TEST_F(Connected, SendAfterCloseFails) {
  close(t);
  EXPECT_FALSE(is_open(t));
  auto r = send_media_bytes(t, std::vector<std::uint8_t>{0xA1, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportError::Kind::SendFailed);
  // With both callbacks released the incoming queue closes.
  EXPECT_EQ(incoming(t).recv_for(5s).error(), runtime::RecvTimeoutError::Closed);
}

TEST_F(Connected, ProxyConfigLineAndItsFailureIsLogged) {
  await_on(rt.handle(), send_proxy_config(t, {}));
  EXPECT_EQ(std::get<IncomingText>(next()).text, "proxy:config:codec=opus32,waterfall=on,bins=4096,rate=12");
  close(t);
  log::CaptureSink logs("warn");
  await_on(rt.handle(), send_proxy_config(t, {}));
  EXPECT_TRUE(logs.contains("proxy config send failed: send failed (channel closed?): ")) << logs.entries().size();
}

TEST_F(Connected, LastHolderDroppedOnTheRuntimeClosesTheLink) {
  GstWebRTCDataChannel* ctl = far.channel(kControlLabel);
  ASSERT_NE(ctl, nullptr);
  await_on(rt.handle(), [](Transport mine) -> runtime::Task<int> {
    Transport gone = std::move(mine);
    co_return 0;
  }(std::move(t)));
  GstWebRTCDataChannelState s{};
  for (int i = 0; i < 500; ++i) {
    g_object_get(ctl, "ready-state", &s, nullptr);
    if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s, GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED);
}

TEST(Transport, ChannelThatNeverOpensTimesOut) {
  runtime::Runtime rt = make_runtime();
  auto built = build_peer_connection({}, loopback());
  ASSERT_TRUE(built.ok());
  Transport t = std::move(built).value();
  auto r = await_on(rt.handle(), wait_channels_open(std::move(t), 150ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()), "DataChannel did not open within 150ms");
  EXPECT_EQ(display(TransportError::timeout(10000ms)), "DataChannel did not open within 10s");
}

TEST(Transport, AnswerWithoutSdpOrApplicationSectionIsRefused) {
  runtime::Runtime rt = make_runtime();
  auto built = build_peer_connection({}, loopback());
  ASSERT_TRUE(built.ok());
  Transport t = std::move(built).value();
  for (const char* bad : {"", "hello", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n",
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"}) {
    auto r = await_on(rt.handle(), apply_answer(t, bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, TransportError::Kind::WebRtc);
  }
}

TEST(Transport, IceServersAreSetWithoutLeakingCredentials) {
  log::CaptureSink logs("trace");
  // Nothing gathers here: the servers are only configured, never contacted.
  auto built = build_peer_connection({{{"stun:stun1.invalid:3478", "stun:stun2.invalid:3478"}, "", ""},
                                      {{"turn:turn.invalid:3478"}, "op", "s3cret"}},
                                     loopback());
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(logs.contains("STUN server stun:stun2.invalid:3478 not used"));
  EXPECT_FALSE(logs.contains("ICE agent without libnice settings"));
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

// A STUN host that does not resolve (no Internet here): the offer goes out as soon as the host
// candidates are in, not at the end of the gathering limit, and the ICE agent never sees the name.
TEST(Transport, AStunHostThatDoesNotResolveDoesNotHoldTheOffer) {
  runtime::Runtime rt = make_runtime();
  log::CaptureSink logs("info");
  std::vector<std::string> asked;
  TransportOptions o = loopback();
  o.resolve = [&](const std::string& host) -> std::optional<std::string> {
    asked.push_back(host);
    return std::nullopt;
  };
  auto built = build_peer_connection({{{"stun:stun.unresolvable.test:19302"}, "", ""}}, o);
  ASSERT_TRUE(built.ok());
  Transport t = std::move(built).value();
  const auto start = std::chrono::steady_clock::now();
  auto offer = await_on(rt.handle(), create_offer_and_gather(t));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(offer.ok()) << display(offer.error());
  EXPECT_EQ(asked, std::vector<std::string>{"stun.unresolvable.test"});
  EXPECT_TRUE(logs.contains("STUN server stun:stun.unresolvable.test:19302 not used: its host does not resolve"));
  EXPECT_FALSE(logs.contains("ICE gathering didn't complete"));
  EXPECT_LT(took, 5s);  // the limit is 10 s
  EXPECT_NE(offer.value().find(" 127.0.0.1 "), std::string::npos);
}

// A STUN host that resolves is asked, at the address it resolved to.
TEST(Transport, AResolvedStunServerIsAskedAtItsAddress) {
  runtime::Runtime rt = make_runtime();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  TransportOptions o{{"127.0.0.1"}, 1500ms};
  o.resolve = [](const std::string& host) -> std::optional<std::string> {
    return host == "stun.local.test" ? std::optional<std::string>("127.0.0.1") : std::nullopt;
  };
  auto built = build_peer_connection({{{fmt::format("stun:stun.local.test:{}", ntohs(a.sin_port))}, "", ""}}, o);
  ASSERT_TRUE(built.ok());
  Transport t = std::move(built).value();
  auto offering = rt.handle().spawn(create_offer_and_gather(t));
  std::uint8_t buf[1500];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GE(n, 20) << "no STUN request reached the server";
  EXPECT_EQ(buf[0], 0x00);  // a STUN Binding Request
  EXPECT_EQ(buf[1], 0x01);
  auto offer = offering.join_for(10s);
  ASSERT_TRUE(offer.ok());
  ::close(fd);
}

namespace {

// coturn on 127.0.0.1 with one user, its listening port chosen free here; gone with the object.
struct Coturn {
  static constexpr const char* kBinary = "/usr/bin/turnserver";
  pid_t pid = -1;
  int port = 0;
  std::string pidfile;

  Coturn(const std::string& user, const std::string& password) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TAMRIX_CHECK(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "a free port");
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    port = ntohs(a.sin_port);
    pidfile = fmt::format("/tmp/tamrix-coturn-{}.pid", port);
    const std::vector<std::string> args{kBinary, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                        fmt::format("--listening-port={}", port), "--lt-cred-mech",
                                        fmt::format("--user={}:{}", user, password), "--realm=tamrix.test", "--no-tls",
                                        "--no-dtls", "--no-tcp", "--no-cli", "--allow-loopback-peers",
                                        "--log-file=/dev/null", "--pidfile=" + pidfile};
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (const auto& x : args) argv.push_back(const_cast<char*>(x.c_str()));
      argv.push_back(nullptr);
      execv(kBinary, argv.data());
      _exit(127);
    }
  }
  ~Coturn() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    ::unlink(pidfile.c_str());
  }
  // Until it answers a STUN Binding Request.
  bool ready() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::uint8_t buf[512];
      answered = ::recv(fd, buf, sizeof buf, 0) >= 20;
    }
    ::close(fd);
    return answered;
  }
};

std::size_t relay_candidates(const std::string& sdp) {
  std::size_t n = 0;
  for (std::size_t at = sdp.find(" typ relay"); at != std::string::npos; at = sdp.find(" typ relay", at + 1)) ++n;
  return n;
}

}  // namespace

// A real TURN server: the credentials reach it intact whatever characters they hold (the URI
// escapes them), so an allocation is made and the offer carries a relay candidate; a credential
// it refuses leaves the offer with host candidates only, without waiting out the gathering limit.
TEST(Transport, ATurnServerGivesARelayCandidateOnlyForItsOwnCredential) {
  if (access(Coturn::kBinary, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  const std::string user = "op@shack", password = "p@ss/w%rd:+ 1";
  Coturn turn(user, password);
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  runtime::Runtime rt = make_runtime();
  log::CaptureSink logs("trace");
  struct Case {
    std::string credential;
    std::size_t relays;
  };
  for (const Case& c : {Case{password, 1}, Case{"wrong", 0}}) {
    auto built = build_peer_connection({{{fmt::format("turn:127.0.0.1:{}?transport=udp", turn.port)}, user, c.credential}},
                                       loopback());
    ASSERT_TRUE(built.ok()) << display(built.error());
    Transport t = std::move(built).value();
    const auto start = std::chrono::steady_clock::now();
    auto offer = await_on(rt.handle(), create_offer_and_gather(t));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(offer.ok()) << display(offer.error());
    EXPECT_EQ(relay_candidates(offer.value()), c.relays) << c.credential << "\n" << offer.value();
    EXPECT_NE(offer.value().find(" 127.0.0.1 "), std::string::npos);
    EXPECT_LT(took, 8s) << c.credential;  // the limit is 10 s
  }
  EXPECT_FALSE(logs.contains(password));
  EXPECT_FALSE(logs.contains("p%40ss"));
}

TEST(Transport, MaxMessageSizeJoinsTheApplicationSection) {
  const std::string offer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\na=x\r\n";
  EXPECT_EQ(with_max_message_size(offer),
            "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"
            "a=max-message-size:65536\r\na=x\r\n");
  EXPECT_EQ(with_max_message_size(with_max_message_size(offer)), with_max_message_size(offer));
}

TEST(Transport, ErrorTexts) {
  using K = TransportError::Kind;
  EXPECT_EQ(display({K::Signaling, "x", {}}), "signaling: x");
  EXPECT_EQ(display({K::WebRtc, "x", {}}), "webrtc: x");
  EXPECT_EQ(display({K::SendFailed, "x", {}}), "send failed (channel closed?): x");
  EXPECT_EQ(display({K::Hub, "x", {}}), "hub signaling: x");
  EXPECT_EQ(display(TransportError::timeout(1500ms)), "DataChannel did not open within 1.5s");
  EXPECT_EQ(display(SessionError{ChannelClosed{}}), "channel closed");
  EXPECT_EQ(display(SessionError{TransportError{K::Hub, "x", {}}}), "hub signaling: x");
}

TEST(Transport, IceUris) {
  EXPECT_EQ(stun_uri("stun:stun.example.net:3478"), "stun://stun.example.net:3478");
  EXPECT_EQ(turn_uri("turn:turn.example.net:3478", "a b", "p@ss:w", false),
            "turn://a%20b:p%40ss%3Aw@turn.example.net:3478");
  EXPECT_EQ(turn_uri("turn:turn.example.net:3478", "a b", "p@ss:w", true), "turn://***:***@turn.example.net:3478");
}
