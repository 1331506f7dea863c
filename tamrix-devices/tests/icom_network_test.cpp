// Opening a network Icom radio: the host to an address, then the connect against the loopback
// radio of the CAT tests.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <future>

#include "cat_test_util.hpp"
#include "icom_sim.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/icom_network.hpp"

namespace tamrix::devices {
namespace {

using namespace std::chrono_literals;
using cat::testing::IcomSim;

// Used for both the simulator and the client's credentials; a login works only if the two agree.
std::array<std::uint8_t, 159> test_table() {
  std::array<std::uint8_t, 159> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>((i * 53 + 5) & 0xFF);
  return t;
}

// One simulated radio with the options to reach it. Tests that connect must start the simulator
// first; the lookup tests leave it off, as they end before any connect.
struct Open {
  // Declared first and so destroyed last, after the simulator and the options.
  runtime::Runtime rt = cat::testing::make_runtime();
  IcomSim sim{test_table()};
  IcomNetworkOptions options;
  std::atomic<int> lookups{0};

  Open() {
    options.credentials = cat::icom_net::CredentialTable{test_table()};
    options.connect.link.reply_timeout = 3s;
  }
  IcomLanTarget target(std::string host, std::string password = "secret") const {
    IcomLanTarget t;
    t.host = std::move(host);
    t.username = "ham";
    t.password = Secret(std::move(password));
    t.control_port = sim.control_port();
    return t;
  }
  CatOpenResult open(IcomLanTarget t) {
    // Options are passed at this point, so a test has to set its resolver and time limits before
    // calling.
    return cat::testing::await_on(rt.handle(), connect_icom_network_radio(rt.handle(), std::move(t), options), 60000ms);
  }
};

TEST(IcomNetworkOpen, LiteralHostConnectsAndCarriesCivAndAudio) {
  log::CaptureSink logs("info");
  Open o;
  // Counts and fails, so an address that went through a lookup would be noticed twice: by the
  // count and by the failed connect.
  o.options.resolver = [&](const std::string&, std::uint16_t) -> Result<std::vector<std::uint32_t>, ResolveError> {
    ++o.lookups;
    return Err{ResolveError::failed("must not be asked")};
  };
  o.sim.start();
  // The spaces must be trimmed before the text is tried as an address; the log line below shows
  // the trimmed form.
  auto radio = o.open(o.target("  127.0.0.1 "));
  ASSERT_TRUE(radio);
  EXPECT_EQ(o.lookups.load(), 0);
  EXPECT_TRUE(logs.contains(fmt::format("CAT: connecting to Icom network radio at 127.0.0.1:{} (user ham)",
                                        o.sim.control_port())));
  auto f = cat::testing::await_on(o.rt.handle(), (*radio)->read_frequency(), 30000ms);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(*f, 14074000u);
  auto net = (*radio)->take_network_audio();
  ASSERT_TRUE(net);
  // Audio from the radio is awaited first, which shows the stream is up before anything is sent
  // the other way.
  ASSERT_TRUE(net->rx.recv_for(20s).ok());
  ASSERT_TRUE(net->tx.try_send(std::vector<float>(960, 0.1f)).ok());
  // The single block of 960 samples reaches the radio as at least two pieces.
  EXPECT_TRUE(o.sim.wait_for([&] { return o.sim.tx_audio().size() >= 2; }));
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
}

TEST(IcomNetworkOpen, LocalhostResolves) {
  Open o;
  o.sim.start();
  // No resolver is set, so this goes through the default lookup.
  EXPECT_TRUE(o.open(o.target("localhost")));
}

TEST(IcomNetworkOpen, LookupFailures) {
  using Answer = Result<std::vector<std::uint32_t>, ResolveError>;
  struct Row {
    const char* name;
    std::function<Answer()> answer;
    bool warned;
  };
  // An empty answer is a lookup that worked but found no usable address, so it gets no DNS
  // warning; both rows still end in the same final error.
  const Row rows[] = {
      {"only IPv6", [] { return Answer(std::vector<std::uint32_t>{}); }, false},
      {"resolver error", [] { return Answer(Err{ResolveError::failed("Name or service not known")}); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureSink logs("info");
    Open o;
    o.options.resolver = [&](const std::string& host, std::uint16_t) {
      // The resolver receives the trimmed name, while the final error quotes the host as
      // configured, hence the doubled spaces in the text below.
      EXPECT_EQ(host, "radio.example");
      return row.answer();
    };
    EXPECT_FALSE(o.open(o.target(" radio.example ")));
    EXPECT_EQ(logs.contains("CAT: DNS lookup for Icom host radio.example failed: Name or service not known"), row.warned);
    EXPECT_TRUE(logs.contains("CAT: can't resolve Icom network host  radio.example  — check the address/DNS"));
    EXPECT_FALSE(logs.contains("CAT: connecting"));
  }
}

TEST(IcomNetworkOpen, HungResolverGivesUpAtTheDeadline) {
  log::CaptureSink logs("info");
  Open o;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  o.options.resolve_timeout = 200ms;
  // Captures the shared future by value, so the blocked lookup keeps its own copy while the
  // opening gives up.
  o.options.resolver = [released](const std::string&, std::uint16_t) -> Result<std::vector<std::uint32_t>, ResolveError> {
    released.wait();
    return std::vector<std::uint32_t>{INADDR_LOOPBACK};
  };
  // Returns after about 200ms although the lookup is still blocked. The caller sees the same text
  // as for a failed lookup.
  auto r = o.open(o.target("slow.example"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't resolve Icom network host slow.example — check the address/DNS");
  EXPECT_TRUE(logs.contains("CAT: " + r.error().message()));
  release.set_value();  // lets the pool thread finish before the runtime goes
}

TEST(IcomNetworkOpen, ConnectFailureIsLogged) {
  log::CaptureSink logs("info");
  Open o;
  o.sim.start();
  // The simulator answers and turns the login down, so the error comes from the connect and not
  // from a timeout.
  auto r = o.open(o.target("127.0.0.1", "wrong"));
  ASSERT_FALSE(r);
  // The caller gets the text the log shows.
  EXPECT_EQ(r.error().message(),
            fmt::format("Icom network connect to 127.0.0.1:{} failed: io error: invalid username/password",
                        o.sim.control_port()));
  EXPECT_TRUE(logs.contains("CAT: " + r.error().message()));
  // The rejected password must not show up in the log either.
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("wrong"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace tamrix::devices
