/*
 * Checks how a composite is put together from an HPSDR radio and an RTL-SDR dongle, and how it
 * fails when a member cannot be used. radios_answer replaces the network search with a scripted
 * reply and counts the searches; composite and open_composite then fill the three roles and open
 * the result as the one registered radio. The failure tests compare the error text and, in several
 * cases, look at the dongle to see that it was released or not read.
 */
#include "open_fixture.hpp"

namespace tamrix::open::testing {
namespace {

using protocol::DiscoveredDevice;
using Found = std::vector<DiscoveredDevice>;

const protocol::MacAddress kMac{0x00, 0x1C, 0xC0, 0x57, 0x00, 0x01};

class CompositeOpen : public OpenFixture {
 protected:
  std::shared_ptr<std::atomic<int>> searches = std::make_shared<std::atomic<int>>(0);

  // Every address answers with one radio there, in the given protocol generation.
  void radios_answer(protocol::HpsdrProtocol generation = protocol::HpsdrProtocol::Protocol1, bool answer = true) {
    // The counter is captured as a shared pointer, so it stays alive as long as the callback does.
    // With answer false the search still counts but finds nothing.
    context.hpsdr.at = [generation, answer, n = searches](protocol::SocketAddr a, runtime::Duration) {
      ++*n;
      Found found;
      if (answer) {
        DiscoveredDevice d;
        d.addr = a;
        d.mac = kMac;
        d.board = protocol::HpsdrBoard::Hermes;
        d.receivers = 1;
        d.protocol = generation;
        found.push_back(d);
      }
      return reply(std::move(found));
    };
  }
  // A coroutine that takes the list by value, so its frame owns the data and needs nothing from
  // the callback that has already returned.
  static runtime::Task<Found> reply(Found f) { co_return f; }

  static ChildRadio hermes(Ipv4 addr) { return ChildRadio{HpsdrRef{"Hermes", addr, std::nullopt}}; }
  static ChildRadio rtl(std::string id = "rtl-0") { return ChildRadio{rtl_entry(std::move(id))}; }

  static CompositeEntry composite(ChildRadio tx, ChildRadio rx_audio, ChildRadio spectrum) {
    CompositeEntry e;
    e.name = "Station";
    // Derived before tx is moved from on the next line; afterwards it would read a moved-from
    // member.
    e.control_id = derive_radio_id(tx);
    e.tx = std::move(tx);
    e.rx_audio = std::move(rx_audio);
    e.spectrum = std::move(spectrum);
    return e;
  }

  OpenResult open_composite(CompositeEntry e, std::vector<AudioTap> taps = {}) {
    registry.replace({}, {}, {}, {std::move(e)});
    return open(OpenRequest{LocalDeviceKind::COMPOSITE, 0, {}, std::move(taps), false});
  }
};

TEST_F(CompositeOpen, AnHpsdrTransmitterAndAnRtlPanadapterFillEveryStream) {
  radios_answer();
  auto taps = two_taps();
  const auto tap0 = taps[0].wanted;
  auto r = open_composite(composite(hermes({127, 0, 57, 20}), hermes({127, 0, 57, 20}), rtl()), std::move(taps));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*searches, 1) << "one radio in two roles is located and opened once";
  EXPECT_EQ(r->name, "Station");
  EXPECT_TRUE(logs.contains("opening composite radio 'Station'"));
  EXPECT_TRUE(r->rx_only_bands.empty());  // an HPSDR transmitter has no receive-only bands
  ASSERT_EQ(r->audio_taps.size(), 2u);
  EXPECT_EQ(r->audio_taps[0].wanted, tap0);
  ASSERT_TRUE(r->audio_rx.has_value());
  EXPECT_TRUE(r->mic_producer.has_value());
  EXPECT_EQ(r->buffer_pool->idle(), 0u);
  stop(*r);
  EXPECT_TRUE(dongle->wait([](auto& s) { return s.released; }));
}

TEST_F(CompositeOpen, AFailingSecondChildStopsTheFirst) {
  radios_answer(protocol::HpsdrProtocol::Protocol1, false);
  // The RTL-SDR fills the first two roles and is opened before the search for the third comes back
  // empty.
  auto r = open_composite(composite(rtl(), rtl(), hermes({127, 0, 57, 21})));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Failed);
  EXPECT_EQ(r.error().code(), OpenError::Code::DeviceUnavailable);
  EXPECT_EQ(r.error().message(), "Hermes source 'Hermes' not found at 127.0.57.21");
  EXPECT_TRUE(dongle->released) << "the RTL-SDR member was stopped before the error returned";
}

TEST_F(CompositeOpen, AProtocol2MemberIsRefusedBeforeItIsBuilt) {
  radios_answer(protocol::HpsdrProtocol::Protocol2);
  auto r = open_composite(composite(hermes({127, 0, 57, 22}), rtl(), rtl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Hermes source 'Hermes' at 127.0.57.22 speaks only protocol 2, which is not supported");
  EXPECT_EQ(dongle->reads, 0u) << "nothing after the refused member was opened";
}

TEST_F(CompositeOpen, AMemberThatIsNotReadyFailsTheComposite) {
  radios_answer();
  // Replaces the opener with one whose dongle runs at 24,000 Hz, half the 48,000 Hz the receiver
  // needs, so the member opens but does not become ready.
  context.open_rtl = fake_rtl_opener(dongle, 24'000);
  auto r = open_composite(composite(hermes({127, 0, 57, 23}), hermes({127, 0, 57, 23}), rtl()));
  ASSERT_FALSE(r.ok());
  const std::string want =
      "composite 'Station': child 'RTL-SDR #0' is not ready — RTL-SDR native rate 24000 Hz is below the 48000 Hz "
      "the receiver needs";
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(logs.count(want), 1u);
}

TEST_F(CompositeOpen, AnRtlSdrTransmitterGivesAnIncompleteStreamSet) {
  // The dongle can fill the receive roles but brings no transmit streams. That is a fault of the
  // setup, so the kind is NotConfigured rather than Failed.
  auto r = open_composite(composite(rtl(), rtl(), rtl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OpenError::Kind::NotConfigured);
  EXPECT_EQ(r.error().message(), "composite 'Station': role assembly produced an incomplete stream set");
  EXPECT_TRUE(dongle->released);
}

TEST_F(CompositeOpen, AMemberWithNeitherAddressNorMacIsAConfigurationFault) {
  // Without either one there is nothing to search for.
  auto r = open_composite(composite(ChildRadio{HpsdrRef{"Nowhere", std::nullopt, std::nullopt}}, rtl(), rtl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OpenError::Kind::NotConfigured);
  EXPECT_EQ(r.error().message(), "Hermes source 'Nowhere' has neither address nor MAC");
}

}  // namespace
}  // namespace tamrix::open::testing
