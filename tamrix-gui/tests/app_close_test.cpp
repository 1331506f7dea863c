// Closing the window while the radio transmits and its session does not end within the close's
// wait: the radio still hears MOX off and then the stop datagram before the close returns.
#include <gtest/gtest.h>

#include "fake_udp.hpp"
#include "app_support.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::no_sound_card;
using protocol::Protocol1Command;
using protocol::testing::FakeUdpPeer;
using Datagram = FakeUdpPeer::Datagram;

bool is_ep2(const Datagram& d) {
  return d.bytes.size() == protocol::kFrameSize && d.bytes[2] == 0x01 && d.bytes[3] == 0x02;
}
bool mox_of(const Datagram& d) { return (d.bytes[8 + 3] & 1) != 0 || (d.bytes[520 + 3] & 1) != 0; }
bool is_stop(const Datagram& d) {
  const auto stop = protocol::build_stop_datagram();
  return d.bytes.size() == stop.size() && std::equal(stop.begin(), stop.end(), d.bytes.begin());
}

// Passes everything on to the protocol-1 client except what would release it: no unkey, no
// Stop, and the client's command sender is held until the runtime tears this down.
runtime::Task<void> withhold_release(runtime::Receiver<Protocol1Command> from, runtime::Sender<Protocol1Command> to) {
  while (auto c = co_await from.recv()) {
    const auto* ptt = std::get_if<Protocol1Command::SetPtt>(&c->v);
    if ((ptt && !ptt->on) || std::holds_alternative<Protocol1Command::Stop>(c->v)) continue;
    (void)co_await to.send(std::move(*c));
  }
  for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
}

runtime::Task<radio::LinkResult> connect_stuck(runtime::Task<radio::LinkResult> connecting) {
  radio::LinkResult r = co_await std::move(connecting);
  if (!r) co_return r;
  protocol::LinkHandles h = std::move(r).value();
  auto [tx, rx] = runtime::Channel<Protocol1Command>::bounded(protocol::kCommandQueue);
  runtime::RuntimeHandle::current()->spawn(withhold_release(std::move(rx), std::move(h.commands)));
  h.commands = std::move(tx);
  co_return radio::LinkResult(std::move(h));
}

// A radio whose link never lets it go: its session outlives the close's wait.
class StuckLink final : public radio::ProtocolLink {
 public:
  runtime::Task<radio::LinkResult> connect(protocol::DiscoveredDevice device, const radio::RadioState& state) override {
    return connect_stuck(inner_.connect(std::move(device), state));
  }
  void adjust_capabilities(radio::Capabilities& caps) override { inner_.adjust_capabilities(caps); }
  std::vector<std::uint32_t> supported_sample_rates() const override { return inner_.supported_sample_rates(); }
  runtime::Task<std::optional<protocol::DiscoveredDevice>> rediscover(protocol::SocketAddr, protocol::MacAddress) override {
    return none();
  }

 private:
  static runtime::Task<std::optional<protocol::DiscoveredDevice>> none() { co_return std::nullopt; }
  radio::Protocol1Link inner_;
};

TEST(AppClose, AKeyedRadioStuckPastTheWaitIsUnkeyedBeforeTheCloseReturns) {
  log::CaptureSink cap("tamrix_protocol=warn,tamrix_radio=warn");
  protocol::testing::StreamingRadio fake;
  ASSERT_TRUE(fake.ok());
  testing::AppHarness h;
  AppServices services = h.services();
  services.run_options.start_playback = no_sound_card;
  services.run_options.timing.link_task_wait = 30s;  // the run waits far past the close's wait
  services.create_radio = [](const protocol::DiscoveredDevice& d) -> Result<radio::Radio, radio::RadioError> {
    auto made = radio::Radio::create(d);
    if (made) made->link = std::make_unique<StuckLink>();
    return made;
  };
  services.stop_runtime_at_close = true;  // as the product's close does
  std::unique_ptr<App> app = h.make(std::move(services));

  app->connect_selected_device(testing::discovered_hermes_lite(fake.address(), 0x78));
  ASSERT_TRUE(testing::eventually([&] {
    app->take_handovers();
    return app->session.status->snapshot().connected && app->session.radio_tx;
  }));
  ASSERT_TRUE(app->session.radio_tx->commands.try_send(types::RadioCommand{types::cmd::SetTune{true}}).ok());
  ASSERT_TRUE(fake.peer().wait_until(
      [](const std::vector<Datagram>& v) {
        return std::count_if(v.begin(), v.end(), [](const Datagram& d) { return is_ep2(d) && mox_of(d); }) >= 5;
      },
      60000ms))
      << "never keyed on the wire";

  const auto closing = std::chrono::steady_clock::now();
  app.reset();
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_GE(closed - closing, kShutdownRadioWait) << "the session was not stuck";

  // The stop went out before the close returned; the peer's thread may take it in later, and its
  // stamp is the kernel's.
  (void)fake.peer().wait_until(
      [](const std::vector<Datagram>& v) { return std::any_of(v.begin(), v.end(), is_stop); }, 5000ms);
  const auto got = fake.peer().received();
  const auto stop_at = std::find_if(got.begin(), got.end(), is_stop);
  ASSERT_NE(stop_at, got.end()) << "no stop datagram before the close returned";
  EXPECT_LE(stop_at->at, closed);
  const auto last_frame =
      std::find_if(std::make_reverse_iterator(stop_at), got.rend(), [](const Datagram& d) { return is_ep2(d); });
  ASSERT_NE(last_frame, got.rend());
  EXPECT_FALSE(mox_of(*last_frame)) << "the radio was left keyed";
  EXPECT_TRUE(cap.contains("P1 MOX off and stop sent"));
}

}  // namespace
}  // namespace tamrix::gui
