// A composite of an RTL-SDR receiver and a CAT transmitter (a simulated CI-V rig on a pty), as
// an operator runs one: tuned from the window and from the rig's dial, keyed, moded, and the
// events the window sees merged from both.
#include <mutex>
#include <thread>

#include "civ_rig.hpp"
#include "open_fixture.hpp"

namespace tamrix::open::testing {
namespace {

using cat::testing::CivRig;

class CompositeWithCatTx : public OpenFixture {
 protected:
  CatRadioEntry rig_entry(devices::CatModel model) {
    CatRadioEntry e;
    e.id = "rig";
    e.model = model;
    e.port = rig.path();
    return e;
  }
  CompositeEntry station(devices::CatModel model) {
    CompositeEntry e;
    e.name = "Station";
    e.tx = ChildRadio{rig_entry(model)};
    e.rx_audio = ChildRadio{rtl_entry("rtl-0")};
    e.spectrum = ChildRadio{rtl_entry("rtl-0")};
    e.control_id = derive_radio_id(e.tx);
    return e;
  }

  // Collects the composite's events on a thread of its own.
  void watch(OpenedRadio& r) {
    reader = std::thread([this, rx = std::move(r.event_rx)]() mutable {
      for (;;) {
        auto e = rx.recv_for(100ms);
        if (e.ok()) {
          std::lock_guard lock(m);
          events.push_back(std::move(e).value());
        } else if (e.error() == runtime::RecvTimeoutError::Closed || done) {
          return;
        }
      }
    });
  }
  template <class E>
  std::optional<E> last() {
    std::lock_guard lock(m);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (const E* e = it->get_if<E>()) return *e;
    return std::nullopt;
  }
  std::vector<std::uint32_t> retunes() {
    std::lock_guard lock(dongle->m);
    std::vector<std::uint32_t> out;
    for (const auto& c : dongle->calls)
      if (const auto* r = std::get_if<radio::CaptureControl::Retune>(&c.request)) out.push_back(r->hz);
    return out;
  }
  ~CompositeWithCatTx() override {
    done = true;
    if (reader.joinable()) reader.join();
  }

  CivRig rig{CivRig::Kind::G90};
  std::thread reader;
  std::atomic<bool> done{false};
  std::mutex m;
  std::vector<radio::RadioEvent> events;
};

// Tuned from the window and from the rig's dial, both radios follow; the transmit mode and PTT
// reach the rig; the rig's cable pulled is said with the member's name.
TEST_F(CompositeWithCatTx, TheRigTransmitsAndSteersTheReceiver) {
  registry.replace({}, {}, {}, {station(devices::CatModel::G90)});
  auto r = open(OpenRequest{LocalDeviceKind::COMPOSITE, 0, {}, {}, false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  watch(*r);
  auto receiver_at = [&](std::uint32_t hz) { return !retunes().empty() && retunes().back() == hz; };
  auto window_at = [&](std::uint64_t hz) { return last<radio::ev::RxFrequency>() && last<radio::ev::RxFrequency>()->hz == hz; };
  EXPECT_TRUE(eventually([&] { return window_at(14'074'000) && receiver_at(14'074'000); }));

  ASSERT_TRUE(r->command_tx.try_send(types::cmd::SetRxFrequency{0, 7'100'000}).ok());
  EXPECT_TRUE(eventually([&] { return rig.state().freq_a == 7'100'000 && receiver_at(7'100'000); }));
  rig.turn_dial(7'150'000);
  EXPECT_TRUE(eventually([&] { return window_at(7'150'000) && receiver_at(7'150'000); }));

  ASSERT_TRUE(r->command_tx.try_send(types::cmd::SetTxMode{types::Mode::LSB}).ok());
  EXPECT_TRUE(eventually([&] { return rig.state().mode == 0x00; }));
  ASSERT_TRUE(r->command_tx.try_send(types::cmd::SetPtt{true}).ok());
  EXPECT_TRUE(eventually([&] { return rig.state().ptt && last<radio::ev::Ptt>() && last<radio::ev::Ptt>()->on; }));
  EXPECT_TRUE(eventually([&] { return last<radio::ev::TxMeters>().has_value(); })) << "the rig's meters";

  rig.close();
  EXPECT_TRUE(eventually([&] {
    const auto t = last<radio::ev::StatusText>();
    return t && t->text.starts_with("Xiegu G90 (CAT): Lost the CAT link to ") && last<radio::ev::Ptt>() &&
           !last<radio::ev::Ptt>()->on;
  }));
  stop(*r);
}

}  // namespace
}  // namespace tamrix::open::testing
