// The network connect and session against the loopback radio of icom_sim.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "cat_test_util.hpp"
#include "icom_sim.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/icom_net_client.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"

namespace tamrix::cat::icom_net {
namespace {

using namespace std::chrono_literals;
using cat::testing::IcomSim;
using cat::testing::SimPacket;
using Status = IcomSim::Options::Status;

// The test's own table: any 159 bytes do, as long as both sides use the same.
std::array<std::uint8_t, 159> test_table() {
  std::array<std::uint8_t, 159> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>((i * 37 + 11) & 0xFF);
  return t;
}

IcomNetConstants patient() {
  IcomNetConstants c;
  c.link.reply_timeout = 3s;
  return c;
}

struct Session {
  explicit Session(std::array<std::uint8_t, 159> t = test_table()) : sim{t}, credentials{CredentialTable{t}} {}

  runtime::Runtime rt = cat::testing::make_runtime();
  IcomSim sim;
  IcomNetConstants constants = patient();
  std::optional<CredentialTable> credentials;

  IcomNetConfig config(std::string password = "secret") const {
    IcomNetConfig c;
    c.user = "ham";
    c.password = Secret(std::move(password));
    c.address = INADDR_LOOPBACK;
    c.control_port = sim.control_port();
    return c;
  }
  CatResult<std::shared_ptr<IcomStock>> connect(std::string password = "secret") {
    sim.start();
    return cat::testing::await_on(rt.handle(), IcomNetClient::connect(rt.handle(), config(std::move(password)), credentials, constants),
                                  60000ms);
  }
  template <class T>
  CatResult<T> call(CatTask<T> task) {
    return cat::testing::await_on(rt.handle(), std::move(task), 30000ms);
  }
  bool session_ended() {
    return sim.wait_for([&] { return sim.count_token_kind(1) > 0 && sim.count_disconnects(0) > 0; });
  }
};

std::uint16_t inner_seq(const SimPacket& p) { return static_cast<std::uint16_t>((p[22] << 8) | p[23]); }
// The inner sequence of a CI-V open, close or data packet.
std::uint16_t inner_seq_c1(const SimPacket& p) { return static_cast<std::uint16_t>((p[19] << 8) | p[20]); }

TEST(IcomNetClient, ConnectsReadsFrequencyAndCarriesAudio) {
  log::CaptureSink logs("info");
  Session s;
  auto radio = s.connect();
  ASSERT_TRUE(radio.ok()) << radio.error().message();
  EXPECT_EQ((*radio)->model_info().name, "Icom (LAN/WLAN)");
  EXPECT_EQ((*radio)->link().radio_addr(), 0x94);

  // CI-V over the sub-stream; the simulator cuts each reply across two packets.
  for (int i = 0; i < 3; ++i) {
    auto f = s.call((*radio)->read_frequency());
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(*f, 14074000u);
  }

  // The login, the token and the stream request with the inner sequence 48, 49, 50.
  const auto seen = s.sim.seen();
  std::vector<SimPacket> requests;
  for (const SimPacket& p : seen.control) {
    if (p.size() >= 32 && p[20] == 1 && (requests.empty() || inner_seq(requests.back()) != inner_seq(p))) {
      requests.push_back(p);
    }
  }
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].size(), 128u);
  EXPECT_EQ(inner_seq(requests[0]), 48);
  EXPECT_EQ(requests[1].size(), 64u);
  EXPECT_EQ(requests[1][21], 2);
  EXPECT_EQ(inner_seq(requests[1]), 49);
  EXPECT_EQ(requests[2].size(), 144u);
  EXPECT_EQ(inner_seq(requests[2]), 50);
  const SimPacket& login = requests[0];
  const auto user = s.sim.encode_field("ham");
  EXPECT_TRUE(std::equal(user.begin(), user.end(), login.begin() + 64));
  EXPECT_EQ(std::string(login.begin() + 96, login.begin() + 102), "tamrix");
  EXPECT_EQ(login[102], 0);
  // Token and request id carried on; the stream request names the ports the sub-streams use.
  const SimPacket& req = requests[2];
  EXPECT_EQ(proto::le32(req, 28), 0xABCD1234u);
  EXPECT_EQ(proto::le16(req, 26), proto::le16(login, 26));
  EXPECT_EQ(proto::be32(req, 124), seen.client_port[1]);
  EXPECT_EQ(proto::be32(req, 128), seen.client_port[2]);
  EXPECT_TRUE(logs.contains("Icom-net: control stream ready (127.0.0.1:"));
  EXPECT_TRUE(logs.contains("Icom-net: authenticated (connection class FTTH)"));  // control byte stripped
  EXPECT_TRUE(logs.contains("Icom-net: requesting stream for 'IC-705' (civ addr 0x94, tx=true)"));
  EXPECT_TRUE(logs.contains("Icom-net: status OK — CI-V port"));
  EXPECT_TRUE(logs.contains("Icom-net: connected to 'IC-705' at 127.0.0.1 (civ 0x94)"));
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;

  // Audio both ways: receive blocks scaled by 1/32768, a 20 ms transmit frame as 1364 + 556.
  auto net = (*radio)->take_network_audio();
  ASSERT_TRUE(net);
  EXPECT_FALSE((*radio)->take_network_audio());
  EXPECT_EQ(net->sample_rate, 48000u);
  auto block = net->rx.recv_for(20s);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*block, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.0f}));
  ASSERT_TRUE(net->tx.try_send(std::vector<float>(960, 0.5f)).ok());
  ASSERT_TRUE(s.sim.wait_for([&] { return s.sim.tx_audio().size() >= 2; }));
  const auto tx = s.sim.tx_audio();
  EXPECT_EQ(tx[0].size(), 24u + 1364);
  EXPECT_EQ(tx[1].size(), 24u + 556);
  EXPECT_EQ(proto::le16(tx[0], 24), 16384);

  // Releasing the driver ends the session: token kind 1 and a disconnect on every stream.
  radio->reset();
  net.reset();
  EXPECT_TRUE(s.session_ended());
  EXPECT_TRUE(s.sim.wait_for([&] { return s.sim.count_disconnects(1) > 0 && s.sim.count_disconnects(2) > 0; }));
}

TEST(IcomNetClient, StreamRequestFollowsTheRadioRecord) {
  struct Row {
    std::uint16_t tx_word;
    std::uint16_t id_form;
    bool tx;
  };
  for (const Row& row : {Row{1, 0, false}, Row{2, 0x8010, true}}) {
    log::CaptureSink logs("info");
    Session s;
    s.sim.options.tx_word = row.tx_word;
    s.sim.options.id_form = row.id_form;
    auto radio = s.connect();
    ASSERT_TRUE(radio.ok()) << radio.error().message();
    auto req = s.sim.stream_request();
    ASSERT_TRUE(req);
    const SimPacket& p = *req;
    EXPECT_EQ(p[113], row.tx ? 1 : 0);
    EXPECT_EQ(p[115], row.tx ? 4 : 0);
    EXPECT_EQ(proto::be32(p, 120), row.tx ? 48000u : 0u);
    EXPECT_EQ(proto::be32(p, 116), 48000u);
    EXPECT_TRUE(logs.contains(fmt::format("(civ addr 0x94, tx={})", row.tx)));
    if (row.id_form == 0x8010) {
      // Named by the record's MAC (its bytes 10 to 15) behind 0x10 0x80.
      EXPECT_EQ(SimPacket(p.begin() + 32, p.begin() + 48),
                (SimPacket{0, 0, 0, 0, 0, 0, 0, 0x10, 0x80, 0, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}));
    } else {
      SimPacket id(16);
      for (int k = 0; k < 16; ++k) id[k] = static_cast<std::uint8_t>(0xA0 + k);
      id[7] = 0;
      id[8] = 0;  // the id form word lives inside the id
      EXPECT_EQ(SimPacket(p.begin() + 32, p.begin() + 48), id);
    }
    // Still one transmit channel, whatever the radio offers.
    auto net = (*radio)->take_network_audio();
    ASSERT_TRUE(net);
    EXPECT_EQ(net->tx_channels, 1);
  }
}

struct FailureRow {
  const char* name;
  std::function<void(IcomSim::Options&, IcomNetConstants&)> setup;
  const char* message;
  std::errc kind;
  bool after_login;  // the radio must be told the session is over
};

TEST(IcomNetClient, EveryFailureHasItsText) {
  const FailureRow rows[] = {
      {"silent",
       [](auto& o, auto& c) {
         o.silent = true;
         c.handshake_timeout = 600ms;
         c.stream.handshake_resend = 100ms;
       },
       "handshake timed out", std::errc::timed_out, false},
      {"disconnect", [](auto& o, auto&) { o.handshake_disconnect = true; }, "radio disconnected during handshake",
       std::errc::connection_reset, false},
      {"password", [](auto& o, auto&) { o.password = "other"; }, "invalid username/password",
       std::errc::permission_denied, true},
      {"no reply",
       [](auto& o, auto& c) {
         o.login_reply = false;
         c.login_timeout = 800ms;
       },
       "no login response", std::errc::timed_out, true},
      {"refused", [](auto& o, auto&) { o.status = Status::Refused; }, "radio reported connection failure (reboot/wait)",
       std::errc::connection_refused, true},
      {"dropped", [](auto& o, auto&) { o.status = Status::Dropped; }, "radio disconnected the session",
       std::errc::connection_reset, true},
      {"early status", [](auto& o, auto&) { o.status_before_capabilities = true; }, "status before capabilities",
       std::errc::bad_message, true},
      {"no status",
       [](auto& o, auto& c) {
         o.status = Status::None;
         c.status_timeout = 800ms;
       },
       "no stream status", std::errc::timed_out, true},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    Session s;
    row.setup(s.sim.options, s.constants);
    auto r = s.connect();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CatError::Kind::Io);
    EXPECT_EQ(r.error().message(), std::string("io error: ") + row.message);
    EXPECT_EQ(r.error().io_error(), row.kind);
    if (row.after_login) {
      EXPECT_TRUE(s.session_ended());
    } else {
      std::this_thread::sleep_for(100ms);
      for (const SimPacket& p : s.sim.seen().control) EXPECT_NE(p.size(), 128u) << "no login after a failed handshake";
      EXPECT_EQ(s.sim.count_token_kind(1), 0u);
    }
  }
}

TEST(IcomNetClient, LogsInWithTheBuiltInTable) {
  Session s(credential_table()->bytes);
  s.sim.start();
  auto radio = cat::testing::await_on(s.rt.handle(), IcomNetClient::connect(s.rt.handle(), s.config()), 60000ms);
  ASSERT_TRUE(radio.ok()) << radio.error().message();
  auto f = s.call((*radio)->read_frequency());
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(*f, 14074000u);
  radio->reset();
}

TEST(IcomNetClient, WithoutCredentialTableNothingIsSent) {
  Session s;
  s.credentials.reset();
  auto r = s.connect();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_error(), std::errc::operation_not_supported);
  EXPECT_NE(r.error().message().find("credential table"), std::string::npos);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.sim.seen().control.empty());
}

TEST(IcomNetClient, InUseWarnsAndGoesOn) {
  log::CaptureSink logs("warn");
  Session s;
  s.sim.options.in_use = true;
  auto radio = s.connect();
  ASSERT_TRUE(radio.ok()) << radio.error().message();
  EXPECT_TRUE(logs.contains("Icom-net: radio 'IC-705' is in use by 'otherop' — connecting anyway"));
}

TEST(IcomNetClient, OddLoginReplyCodeWarnsAndGoesOn) {
  // The simulator sends a 96-byte reply for another request id carrying the rejection code
  // before each real one: it is ignored. A real reply with an unknown code goes on, warned.
  log::CaptureSink logs("warn");
  Session s;
  s.sim.options.login_code = 5;
  auto radio = s.connect();
  ASSERT_TRUE(radio.ok()) << radio.error().message();
  EXPECT_TRUE(logs.contains("Icom-net: login reply carries error code 0x00000005; going on"));
}

TEST(IcomNetClient, DroppingTheConnectEndsTheSession) {
  Session s;
  s.sim.options.status = Status::None;
  s.sim.start();
  auto h = s.rt.handle().spawn(IcomNetClient::connect(s.rt.handle(), s.config(), s.credentials, s.constants));
  ASSERT_TRUE(s.sim.wait_for([&] { return s.sim.count_token_kind(2) > 0; }));
  h.abort();
  EXPECT_TRUE(s.session_ended());
}

TEST(IcomNetClient, RefusedRenewalTearsTheSessionDown) {
  log::CaptureSink logs("info");
  Session s;
  s.constants.renewal = 300ms;
  s.sim.options.refuse_renewal = true;
  auto radio = s.connect();
  ASSERT_TRUE(radio.ok()) << radio.error().message();
  auto events = (*radio)->subscribe();
  ASSERT_TRUE(s.sim.wait_for([&] { return s.sim.count_token_kind(5) > 0; }));
  EXPECT_TRUE(s.session_ended());
  for (const SimPacket& p : s.sim.seen().control) {
    if (p.size() == 64 && p[21] == 5) EXPECT_EQ(inner_seq(p), 51);  // one past the stream request
  }
  ASSERT_TRUE(s.sim.wait_for([&] { return logs.contains("token renewal rejected"); }));
  // The CI-V side ends with the session: the driver's calls fail as closed.
  CatResult<std::uint64_t> f = Err{CatError::timeout()};
  ASSERT_TRUE(s.sim.wait_for([&] {
    f = s.call((*radio)->read_frequency());
    return !f.ok() && f.error().kind() == CatError::Kind::Closed;
  }));
  // And so do its events: the console's radio ends instead of showing a session that is gone.
  EXPECT_TRUE(s.sim.wait_for([&] {
    auto e = events.try_recv();
    return !e.ok() && e.error().kind == runtime::BroadcastError::Closed;
  }));
}

TEST(IcomNetClient, LossIsRepairedByRetransmission) {
  for (std::uint32_t seed : {3u, 11u, 29u}) {
    SCOPED_TRACE(seed);
    Session s;
    s.sim.options.loss = 0.05;
    s.sim.options.seed = seed;
    // The stream layer resends a lost packet after its successor has been passed on; a frame
    // cut across two packets would then reach the link out of order, so here replies are whole.
    s.sim.options.split_replies = false;
    s.constants.link.reply_timeout = 5s;
    auto radio = s.connect();
    ASSERT_TRUE(radio.ok()) << radio.error().message();
    for (int i = 0; i < 20; ++i) {
      auto f = s.call((*radio)->read_frequency());
      ASSERT_TRUE(f.ok()) << i << ": " << f.error().message();
      EXPECT_EQ(*f, 14074000u);
    }
    auto net = (*radio)->take_network_audio();
    ASSERT_TRUE(net);
    for (int i = 0; i < 30; ++i) {
      auto block = net->rx.recv_for(20s);
      ASSERT_TRUE(block.ok()) << i;
      EXPECT_EQ(block->size(), 4u);
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(net->tx.try_send(std::vector<float>(960, 0.25f)).ok());
    EXPECT_TRUE(s.sim.wait_for([&] { return s.sim.tx_audio().size() >= 10; }));
    EXPECT_GT(s.sim.dropped(), 0u);
    EXPECT_GT(s.sim.retransmit_requests_from_client() + s.sim.retransmits_served_by_client(), 0u);
  }
}

// A keyed session whose CI-V task can no longer run: the program ended after the close wait ran
// out (the runtime gone), or the task is stuck (every worker blocked). Its owner releases the
// driver, or asks it to write PTT off at once: PTT off reaches the radio, numbered on from what
// the session sent.
TEST(IcomNetClient, AKeyedSessionWhoseTaskCannotRunIsUnkeyed) {
  enum class Ending { RuntimeGone, TaskStuck };
  struct Row {
    const char* name;
    Ending ending;
    bool unkey_now;  // else the owner just releases the driver
  };
  const Row rows[] = {{"runtime gone, driver released", Ending::RuntimeGone, false},
                      {"runtime gone, unkey_now", Ending::RuntimeGone, true},
                      {"task stuck, driver released", Ending::TaskStuck, false},
                      {"task stuck, unkey_now", Ending::TaskStuck, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s;
    auto radio = s.connect();
    ASSERT_TRUE(radio.ok()) << radio.error().message();
    std::shared_ptr<IcomStock> driver = std::move(radio).value();
    ASSERT_TRUE(s.call(driver->set_ptt(true)).ok());
    ASSERT_EQ(s.sim.ptt(), std::optional<bool>(true));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<runtime::TaskHandle<void>> blockers;
    std::atomic<int> blocked{0};
    if (row.ending == Ending::RuntimeGone) {
      s.rt.shutdown();
    } else {
      for (std::size_t i = 0; i < runtime::Runtime::kWorkerThreads; ++i) {
        blockers.push_back(s.rt.handle().spawn([](std::shared_future<void> f, std::atomic<int>& n) -> runtime::Task<void> {
          ++n;
          f.wait();  // holds the worker: nothing else runs on it
          co_return;
        }(released, blocked)));
      }
      ASSERT_TRUE(s.sim.wait_for([&] { return blocked.load() == static_cast<int>(runtime::Runtime::kWorkerThreads); }));
    }
    if (row.unkey_now) {
      EXPECT_TRUE(driver->unkey_now());
    }
    driver.reset();
    EXPECT_TRUE(s.sim.wait_for([&] { return s.sim.ptt() == std::optional<bool>(false); }, 2000ms));

    // PTT off is one past the session's last tracked packet and its last CI-V frame.
    const SimPacket kOff{0xFE, 0xFE, 0x94, 0xE0, 0x1C, 0x00, 0x00, 0xFD};
    std::uint16_t last_seq = 0;
    std::uint16_t last_inner = 0;
    const SimPacket* off = nullptr;
    const auto seen = s.sim.seen().civ;
    for (const SimPacket& p : seen) {
      if (p.size() < 16 || proto::le16(p, 4) != 0) continue;  // tracked packets only
      const bool civ = p.size() >= 22 && (p[16] == 0xC1 || p[16] == 0xC0);
      if (civ && SimPacket(p.begin() + 21, p.end()) == kOff) {
        off = &p;
        break;
      }
      last_seq = std::max(last_seq, proto::le16(p, 6));
      if (civ) last_inner = std::max(last_inner, inner_seq_c1(p));
    }
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(proto::le16(*off, 6), last_seq + 1);
    EXPECT_EQ(inner_seq_c1(*off), last_inner + 1);

    release.set_value();
  }
}

// Released while keyed with every task running: the CI-V task's close step unkeys the radio
// before the channel closes.
TEST(IcomNetClient, ReleasingAKeyedDriverUnkeysBeforeTheSessionEnds) {
  log::CaptureSink logs("warn");
  Session s;
  auto radio = s.connect();
  ASSERT_TRUE(radio.ok()) << radio.error().message();
  ASSERT_TRUE(s.call((*radio)->set_ptt(true)).ok());
  radio->reset();
  EXPECT_TRUE(s.session_ended());
  EXPECT_TRUE(s.sim.wait_for([&] { return s.sim.ptt() == std::optional<bool>(false); }));
  ASSERT_TRUE(s.sim.wait_for([&] { return s.sim.count_disconnects(1) > 0; }));
  // PTT off went out before the CI-V close.
  const auto seen = s.sim.seen().civ;
  std::ptrdiff_t off_at = -1, close_at = -1;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const SimPacket& p = seen[i];
    if (off_at < 0 && p.size() == 29 && p[16] == 0xC1 && p[25] == 0x1C && p[27] == 0x00) off_at = static_cast<std::ptrdiff_t>(i);
    if (close_at < 0 && p.size() == 22 && p[16] == 0xC0 && p[21] == 0x00) close_at = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(off_at, 0);
  EXPECT_LT(off_at, close_at);
  EXPECT_TRUE(logs.contains("Icom-net: CI-V closing while keyed; PTT off sent first"));
}

}  // namespace
}  // namespace tamrix::cat::icom_net
