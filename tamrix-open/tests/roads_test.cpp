/*
 * Opens configured radios through open_configured_radio and checks the name, taps, audio ends,
 * pool or error the caller receives. The registry is filled first and hooks in context, such as
 * open_rtl and start_flex, are replaced before open, which uses both. The RTL tests run the real
 * task on a fake source and follow it through events, log and release. Two FLEX tests capture the
 * finished radio::Radio instead of running it, so its internal wiring can be compared with what
 * the caller got.
 */
#include "open_fixture.hpp"
#include "tamrix/devices/rtl.hpp"

namespace tamrix::open::testing {
namespace {

namespace cmd = types::cmd;

class Roads : public OpenFixture {
 protected:
  // All four lists are replaced together, so passing {} leaves that kind with no radios at all.
  void fill(std::vector<CatRadioEntry> cat, std::vector<RtlRadioEntry> rtl, std::vector<Flex1500Entry> flex,
            std::vector<CompositeEntry> composite) {
    registry.replace(std::move(cat), std::move(rtl), std::move(flex), std::move(composite));
  }
};

TEST_F(Roads, AnIndexEqualToTheListLengthIsNotConfigured) {
  fill({}, {rtl_entry("rtl-0")}, {Flex1500Entry{}}, {});
  const std::pair<LocalDeviceKind, const char*> cases[] = {
      {LocalDeviceKind::CAT, "no CAT radio configured at index 0"},
      {LocalDeviceKind::COMPOSITE, "no composite radio configured at index 0"},
      {LocalDeviceKind::RTL, "no RTL-SDR configured at index 1"},
      {LocalDeviceKind::FLEX, "no FLEX-1500 configured at index 1"},
  };
  for (auto [kind, text] : cases) {
    // RTL and FLEX have one entry each, making 1 the first invalid index; the CAT and composite
    // lists are empty, so there it is 0. This is the boundary where a check with > instead of >=
    // would read past the end.
    const std::size_t index = kind == LocalDeviceKind::RTL || kind == LocalDeviceKind::FLEX ? 1 : 0;
    auto r = open(OpenRequest{kind, index, {}, two_taps(), false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OpenError::Kind::NotConfigured);
    EXPECT_EQ(r.error().message(), text);
    EXPECT_EQ(fmt::format("{}", r.error()), text);  // the display is the text alone
  }
  EXPECT_EQ(dongle->reads, 0u);  // no device touched
}

TEST_F(Roads, RtlOpensRunsAndHandsBackTheTaps) {
  fill({}, {rtl_entry("rtl-0"), rtl_entry("shack", "Shack dongle")}, {}, {});
  auto taps = two_taps();
  // The flag is copied out before the taps are moved away. Comparing the shared pointers later
  // proves that the same taps came back, not equal new ones.
  const auto tap0 = taps[0].wanted;
  auto r = open(OpenRequest{LocalDeviceKind::RTL, 1, {{127, 0, 0, 1}}, std::move(taps), false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "Shack dongle");
  EXPECT_EQ(r->rx_only_bands, rtl_entry("x").rx_only_bands);
  ASSERT_EQ(r->audio_taps.size(), 2u);
  EXPECT_EQ(r->audio_taps[0].wanted, tap0);
  // The second tap from two_taps is the receive-only one, so this also shows that the order was
  // kept.
  EXPECT_TRUE(r->audio_taps[1].receive_only);
  EXPECT_EQ(r->buffer_pool->idle(), 0u);
  EXPECT_TRUE(r->audio_rx.has_value());
  // An RTL dongle only receives, so there is no microphone end to hand out.
  EXPECT_FALSE(r->mic_producer.has_value());
  EXPECT_TRUE(logs.contains("opening RTL-SDR 'shack'"));

  // The receiver starts on the entry's frequency in FM.
  bool seen_state = false;
  // Other events may come before the first RxState, so up to 64 are read. The bound keeps a stream
  // without that state from looping forever.
  for (int i = 0; i < 64 && !seen_state; ++i) {
    auto ev = r->event_rx.recv_for(60s);
    ASSERT_TRUE(ev.ok());
    if (const auto* s = ev->get_if<radio::ev::RxState>()) {
      EXPECT_EQ(s->state.frequency, 145'500'000u);
      EXPECT_EQ(s->state.mode, types::Mode::FM);
      seen_state = true;
    }
  }
  EXPECT_TRUE(seen_state);
  stop(*r);
  EXPECT_TRUE(eventually([&] { return logs.contains("RTL-SDR task finished"); }));
  // The source is released as the task winds down, so the test waits for the flag instead of
  // reading it once.
  EXPECT_TRUE(dongle->wait([](auto& s) { return s.released; }));
}

TEST_F(Roads, RtlFailures) {
  fill({}, {rtl_entry("rtl-0")}, {}, {});
  // A rate the receive path cannot use is reported on the readiness channel.
  context.open_rtl = fake_rtl_opener(dongle, 24'000);
  // The source itself opens; it is the running task that refuses 24000 Hz, which gives the code
  // NotReady and not DeviceUnavailable. An entry without a name is called by its index, #0.
  auto slow = open(OpenRequest{LocalDeviceKind::RTL, 0, {}, {}, false});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), OpenError::Kind::Failed);
  EXPECT_EQ(slow.error().code(), OpenError::Code::NotReady);
  EXPECT_EQ(slow.error().message(),
            "RTL-SDR #0 is not ready — RTL-SDR native rate 24000 Hz is below the 48000 Hz the receiver needs");
  // Read without waiting: by the time the error returns, the failed task must already have let go
  // of the source.
  EXPECT_TRUE(dongle->released);

  // An exception from the opener must come back as an error value and not escape into the caller.
  // Its own text, boom, does not appear in the message.
  context.open_rtl = [](const RtlRadioEntry&) -> Result<std::unique_ptr<radio::RtlSource>, devices::RtlError> {
    throw std::runtime_error("boom");
  };
  auto panicked = open(OpenRequest{LocalDeviceKind::RTL, 0, {}, {}, false});
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(panicked.error().message(),
            fmt::format("RTL-SDR open task panicked: {}", runtime::to_string(runtime::JoinError::Failed)));

  // This machine's own answer when there is no dongle, unchanged.
  context.open_rtl = nullptr;
  auto none = open(OpenRequest{LocalDeviceKind::RTL, 0, {}, {}, false});
  ASSERT_FALSE(none.ok());
  // What the machine reports varies, so the expected text is taken from a direct call instead of
  // being written out. Both calls must fail, so this part needs a machine with no usable dongle.
  auto direct = open_rtlsdr(rtl_entry("rtl-0"));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(none.error().message(), direct.error().message());
  EXPECT_EQ(none.error().code(), OpenError::Code::DeviceUnavailable);
}

// ---- FLEX-1500 ----------------------------------------------------------------------------

class FlexRoad : public Roads {
 protected:
  // Empty until start_flex is called. The hook shares ownership of the slot, so the captured radio
  // can be examined after open returns.
  std::shared_ptr<std::optional<radio::Radio>> captured = std::make_shared<std::optional<radio::Radio>>();

  void capture_actor() {
    context.start_flex = [this, slot = captured](radio::Radio r) {
      slot->emplace(std::move(r));
      // The task ends at once, so the handle is valid but nothing drives the captured radio. The
      // inner lambda captures nothing because its closure is destroyed with this statement, while
      // the coroutine may run later.
      return rt.handle().spawn([]() -> runtime::Task<void> { co_return; }());
    };
  }

  // The name is only blanks, so the opened radio falls back to FLEX-1500. The two antennas differ,
  // so swapping receive and transmit would be noticed.
  static Flex1500Entry entry() {
    Flex1500Entry e;
    e.id = "flex-1500";
    e.name = "   ";
    e.frequency = 7'100'000;
    e.rx_antenna = FlexAntenna::TransverterRx;
    e.tx_antenna = FlexAntenna::TransverterTxCom;
    e.rx_only_bands = {{1'000'000, 2'000'000}};
    return e;
  }
};

TEST_F(FlexRoad, WithoutDeliverAudioTheTapsGoIntoTheActor) {
  fill({}, {}, {entry()}, {});
  capture_actor();
  auto taps = two_taps();
  auto extra = two_taps();  // a second tap of kind 0 after the first: the last wins
  taps.push_back(std::move(extra[0]));
  // Index 2 is the extra kind 0 tap. The flags are taken before the move, since afterwards the
  // taps belong to the request.
  const auto kind0_last = taps[2].wanted, kind1 = taps[1].wanted;
  auto r = open(OpenRequest{LocalDeviceKind::FLEX, 0, {}, std::move(taps), false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "FLEX-1500");
  EXPECT_TRUE(logs.contains("opening FLEX-1500 'flex-1500'"));
  EXPECT_TRUE(r->audio_taps.empty());
  EXPECT_FALSE(r->audio_rx.has_value());
  EXPECT_FALSE(r->mic_producer.has_value());
  EXPECT_EQ(r->rx_only_bands, entry().rx_only_bands);

  ASSERT_TRUE(captured->has_value());
  radio::Radio& actor = **captured;
  // The actor has one slot per kind: 0 for the tap that is not receive-only and 1 for the one that
  // is. That is why a second tap of kind 0 replaces the first.
  ASSERT_TRUE(actor.rx_audio_taps[0] && actor.rx_audio_taps[1]);
  EXPECT_EQ(actor.rx_audio_taps[0]->enabled, kind0_last);
  EXPECT_EQ(actor.rx_audio_taps[1]->enabled, kind1);
  // The caller gets no audio in this mode, so its pool is a separate one; with deliver_audio set,
  // both sides hold the same pool.
  EXPECT_NE(actor.sample_pool, r->buffer_pool);
  EXPECT_FALSE(actor.audio_out_tx.has_value());
  EXPECT_EQ(actor.device, flex1500_discovery_record());
  EXPECT_EQ(actor.device.addr, protocol::SocketAddr::v4(0, 0, 3, 0, 0));

  // The connector, with the antennas re-coded by name into the driver's codes.
  auto* link = dynamic_cast<Flex1500Link*>(actor.link.get());
  // A borrowed view: the actor still owns the link. The cast gives null if a different kind of
  // link was installed.
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->rx_antenna, flex1500::Flex1500Antenna::Xvrx);
  EXPECT_EQ(static_cast<int>(link->rx_antenna), 2);
  EXPECT_EQ(static_cast<int>(link->tx_antenna), 1);

  // The configured frequency is the first command in the actor's queue.
  ASSERT_TRUE(actor.command_rx.has_value());
  // try_recv does not wait, so the command must have been queued by the time open returned.
  auto first = actor.command_rx->try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (types::RadioCommand{cmd::SetRxFrequency{0, 7'100'000}}));
}

TEST_F(FlexRoad, WithDeliverAudioTheCallerGetsAudioMicAndTheSharedPool) {
  Flex1500Entry e = entry();
  e.name = "Portable";
  fill({}, {}, {e}, {});
  capture_actor();
  auto taps = two_taps();
  const auto tap1 = taps[1].wanted;
  auto r = open(OpenRequest{LocalDeviceKind::FLEX, 0, {}, std::move(taps), true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "Portable");
  ASSERT_EQ(r->audio_taps.size(), 2u);
  EXPECT_EQ(r->audio_taps[1].wanted, tap1);
  EXPECT_TRUE(r->audio_rx.has_value());
  ASSERT_TRUE(r->mic_producer.has_value());
  radio::Radio& actor = **captured;
  EXPECT_EQ(actor.sample_pool, r->buffer_pool);
  EXPECT_EQ(actor.safety, r->safety);
  EXPECT_TRUE(actor.audio_out_tx.has_value());
  // The taps went back to the caller in this mode, so both slots must be empty; one filled slot is
  // enough to fail the check.
  EXPECT_FALSE(actor.rx_audio_taps[0] || actor.rx_audio_taps[1]);

  // The microphone ring reaches the actor.
  const float block[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  r->mic_producer->append(block);
  // The ring counts samples, not blocks: one append of four floats makes four available.
  EXPECT_EQ(actor.mic_source->available(), 4u);
}

TEST(FlexLinkParams, AntennasAreReCodedByNameIntoTheDriversOrder) {
  const std::pair<FlexAntenna, flex1500::Flex1500Antenna> cases[] = {
      {FlexAntenna::AntennaJack, flex1500::Flex1500Antenna::Pa},
      {FlexAntenna::TransverterRx, flex1500::Flex1500Antenna::Xvrx},
      {FlexAntenna::TransverterTxCom, flex1500::Flex1500Antenna::XvtxCom},
      {FlexAntenna::Bite, flex1500::Flex1500Antenna::Bite},
  };
  // The numbers are pinned as well as the names. The two transverter entries map to 2 and 1, so
  // copying the position in this list would swap them.
  const int codes[] = {0, 2, 1, 3};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Flex1500Entry e;
    // Both fields get the same antenna, so each of the four names is tried on the receive and the
    // transmit side.
    e.rx_antenna = cases[i].first;
    e.tx_antenna = cases[i].first;
    e.lo_offset_hz = 9'000;
    e.dc_block = false;
    e.iq_balance = false;
    const Flex1500LinkParams p = flex1500_link_params(e);
    EXPECT_EQ(p.rx_antenna, cases[i].second) << i;
    EXPECT_EQ(p.tx_antenna, cases[i].second) << i;
    EXPECT_EQ(static_cast<int>(p.rx_antenna), codes[i]) << i;
    EXPECT_EQ(p.lo_offset_hz, 9'000u);
    EXPECT_FALSE(p.dc_block || p.iq_balance);
  }
}

TEST_F(FlexRoad, AnAbsentRadioOpensThenFailsToConnect) {
  fill({}, {}, {entry()}, {});
  // A path that does not exist hides any real radio attached to the machine, so the outcome does
  // not depend on its hardware.
  context.flex_usb.sysfs_root = "/nonexistent/tamrix-open-test";
  auto r = open(OpenRequest{LocalDeviceKind::FLEX, 0, {}, two_taps(), false});
  // Opening succeeds because the connection is made later, inside the task. The failure shows up
  // only in the log, and the task ends by itself, with no Stop command.
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto joined = r->task_handle.join_for(60s);
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(logs.contains("FLEX-1500: Radio::run exited: "));
  EXPECT_TRUE(logs.contains("FLEX-1500 task finished"));
}

}  // namespace
}  // namespace tamrix::open::testing
