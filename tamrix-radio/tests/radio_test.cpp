/*
 * Checks how a discovered device becomes a radio record, all in memory and without contacting a
 * radio. The state is built from the board, the protocol and the reported receiver count, and the
 * record adds the device, its queues, a link and a microphone slot around it. The senders stay in
 * the record, while each receiving end can be moved out once by whoever is to read it. The last
 * tests cover moving the record and the texts of its errors.
 */
#include "tamrix/radio/radio.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"
#include "tamrix/radio/link.hpp"

namespace tamrix::radio {
namespace {

using protocol::HpsdrBoard;
using protocol::HpsdrProtocol;

// The address is just data here: creating a radio sends nothing to it. Tests vary the board, the
// receiver count and the protocol.
protocol::DiscoveredDevice device(HpsdrBoard board, std::uint8_t receivers,
                                  HpsdrProtocol proto = HpsdrProtocol::Protocol1) {
  protocol::DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(192, 168, 1, 20, 1024);
  d.mac = {0x00, 0x1c, 0xc0, 0xa2, 0x13, 0x05};
  d.board = board;
  d.firmware = 72;
  d.receivers = receivers;
  d.protocol = proto;
  return d;
}

Radio make(const protocol::DiscoveredDevice& d) {
  auto r = Radio::create(d);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The reported count is held between 1 and the limit of the board: Hermes reporting 7 gets 4, and
// reporting 0 gets 1. An unknown board gets 1 whatever it reports. The lower bound matters because
// other code uses receivers[0] without a check.
TEST(RadioState, ReceiversAreClampedToTheBoard) {
  struct Case {
    HpsdrBoard board;
    std::uint32_t reported;
    std::size_t expected;
  };
  const Case cases[] = {
      {HpsdrBoard::Atlas, 8, 2},       {HpsdrBoard::Hermes, 7, 4},      {HpsdrBoard::HermesII, 4, 4},
      {HpsdrBoard::Angelia, 9, 5},     {HpsdrBoard::Orion, 5, 5},       {HpsdrBoard::OrionMkII, 12, 8},
      {HpsdrBoard::HermesLite, 4, 2},  {HpsdrBoard::Saturn, 12, 10},    {HpsdrBoard::SaturnMkII, 3, 3},
      {HpsdrBoard::unknown(9), 4, 1},  {HpsdrBoard::Hermes, 0, 1},      {HpsdrBoard::OrionMkII, 1, 1},
  };
  for (const auto& c : cases) {
    const auto s = RadioState::create(c.board, HpsdrProtocol::Protocol1, c.reported);
    EXPECT_EQ(s.receivers.size(), c.expected) << c.board.label() << " reporting " << c.reported;
    // Receivers beyond the first get the same defaults and not empty records.
    for (const auto& rx : s.receivers) EXPECT_EQ(rx, default_rx_state());
  }
}

TEST(RadioState, StartsInTheDefaultState) {
  const auto s = RadioState::create(HpsdrBoard::Hermes, HpsdrProtocol::Protocol1, 1);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.qrg_offset_hz, 0);
  EXPECT_EQ(s.rx_filter_size, 4096);
  EXPECT_EQ(s.tx_filter_size, 4096);
  EXPECT_EQ(s.dsp_profile, types::DspProfile::full());
  EXPECT_EQ(s.vfo, VfoState{});
  EXPECT_EQ(s.vfo.vfo_a_hz, 7074000u);
  // Both VFOs start on the frequency of receiver 0, so the record agrees with itself before the
  // first command.
  EXPECT_EQ(s.vfo.vfo_b_hz, 7074000u);

  const auto& rx = s.receivers[0];
  EXPECT_EQ(rx.frequency, 7074000u);
  EXPECT_EQ(rx.mode, types::Mode::USB);
  EXPECT_EQ(rx.filter, types::FilterPreset::F5);
  EXPECT_EQ(rx.filter_low, 100);
  EXPECT_EQ(rx.filter_high, 3000);
  EXPECT_EQ(rx.agc_mode, types::AgcMode::Medium);
  EXPECT_EQ(rx.agc_target_db, -12.0f);
  EXPECT_EQ(rx.wfm_deemphasis, types::Deemphasis::Us50);
  EXPECT_EQ(rx.nb_threshold, 0.3);
  EXPECT_EQ(rx.click_tune_offset, 1500u);
  EXPECT_FALSE(rx.origin.has_value());

  const auto& tx = s.tx;
  EXPECT_EQ(tx.drive, 255);
  EXPECT_EQ(tx.vox_delay_ms, 300u);
  EXPECT_TRUE(tx.leveler_enabled);
  EXPECT_TRUE(tx.compressor_enabled);
  EXPECT_TRUE(tx.cessb_enabled);
  EXPECT_TRUE(tx.alc_enabled);
  EXPECT_EQ(tx.filter_low, 100);
  EXPECT_EQ(tx.filter_high, 2900);
  EXPECT_EQ(tx.tune_power, 10);
  EXPECT_EQ(tx.swr_protect_threshold, 3.5);
  EXPECT_EQ(tx.cw_rise_time_ms, 8u);
  EXPECT_EQ(tx.monitor_volume_pct, 50.0f);
  EXPECT_EQ(tx.spectral_compressor.anchor_count, 1);
  EXPECT_EQ(tx.spectral_compressor.anchors[0].frequency_hz, 1500.0f);
  // One anchor is in use, so the entry after it must still be the plain default value.
  EXPECT_EQ(tx.spectral_compressor.anchors[1], types::SpectralAnchor{});
  EXPECT_FALSE(tx.original_mode.has_value());
}

TEST(Radio, CreationLogsTheReportedCountAndKeepsTheDevice) {
  log::CaptureSink cap("tamrix_radio=debug");
  const auto d = device(HpsdrBoard::Hermes, 0);
  Radio r = make(d);
  EXPECT_EQ(r.state.receivers.size(), 1u);
  // The log raises a reported 0 to 1 but does not apply the limit of the board, as the HermesLite
  // below shows: it logs 4 while the state holds 2 receivers.
  EXPECT_TRUE(cap.contains("Radio created for Hermes (Protocol 1, 1 RX)"));
  // The device is kept as it was reported, still with 0 receivers; the correction applies to the
  // state.
  EXPECT_EQ(r.device, d);
  EXPECT_EQ(r.state.board, HpsdrBoard::Hermes);
  EXPECT_EQ(r.volume, 0.5);
  EXPECT_FALSE(r.has_connected);
  // Before any connection the link already exists and simply lists no sample rates, so code may
  // use it without a null check. The microphone slot works the same way: it is there but has no
  // source in it.
  EXPECT_NE(r.link, nullptr);
  EXPECT_TRUE(r.link->supported_sample_rates().empty());
  EXPECT_FALSE(r.mic_source->present());
  EXPECT_FALSE(r.audio_out_tx.has_value());

  Radio lite = make(device(HpsdrBoard::HermesLite, 4));
  EXPECT_EQ(lite.state.receivers.size(), 2u);
  EXPECT_TRUE(cap.contains("Radio created for HermesLite (Protocol 1, 4 RX)")) << "the reported count, not the clamp";

  Radio odd = make(device(HpsdrBoard::unknown(7), 2));
  EXPECT_TRUE(cap.contains("Radio created for Unknown(7) (Protocol 1, 2 RX)"));
  // The number of an unknown board is kept, so it can still be shown and compared.
  EXPECT_EQ(odd.state.board, HpsdrBoard::unknown(7));

  Radio p2 = make(device(HpsdrBoard::OrionMkII, 4, HpsdrProtocol::Protocol2));
  EXPECT_EQ(p2.state.protocol, HpsdrProtocol::Protocol2);
  EXPECT_TRUE(cap.contains("Radio created for OrionMkII (Protocol 2, 4 RX)"));
}

TEST(Radio, QueuesHaveTheirCapacitiesAndEachEndIsTakenOnce) {
  Radio r = make(device(HpsdrBoard::HermesLite, 1));
  EXPECT_EQ(r.event_tx.capacity(), 256u);
  EXPECT_EQ(r.rx_spectrum_tx.capacity(), 64u);
  EXPECT_EQ(r.tx_spectrum_tx.capacity(), 64u);
  EXPECT_EQ(r.monitor_spectrum_tx.capacity(), 64u);
  EXPECT_EQ(r.command_tx.capacity(), 256u);

  EXPECT_TRUE(r.event_rx && r.rx_spectrum_rx && r.tx_spectrum_rx && r.monitor_spectrum_rx && r.command_rx);
  // Each take moves the receiving end out and leaves the member empty, which the check below
  // relies on.
  auto events = r.take_event_rx();
  auto rx_spec = r.take_rx_spectrum_rx();
  auto tx_spec = r.take_tx_spectrum_rx();
  auto mon_spec = r.take_monitor_spectrum_rx();
  auto commands = r.take_command_rx();
  ASSERT_TRUE(events.ok() && rx_spec.ok() && tx_spec.ok() && mon_spec.ok() && commands.ok());
  EXPECT_FALSE(r.event_rx || r.rx_spectrum_rx || r.tx_spectrum_rx || r.monitor_spectrum_rx || r.command_rx);

  // A second take is an error that names the end, not a second reader on the same queue.
  EXPECT_EQ(r.take_event_rx().error().message(), "event_receiver already taken");
  EXPECT_FALSE(r.take_rx_spectrum_rx().ok());
  EXPECT_FALSE(r.take_tx_spectrum_rx().ok());
  EXPECT_FALSE(r.take_monitor_spectrum_rx().ok());
  EXPECT_EQ(r.take_command_rx().error().message(), "command_receiver already taken — run() can only be called once");

  // The taken ends are the ones the record's senders feed; a full queue refuses the newest.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(r.command_tx.try_send(types::cmd::Stop{}).ok());
  // The 256 commands sent so far fill the queue, so this one is refused. The taken end must stay
  // alive meanwhile: with it gone the send would fail as closed, and full() tells the two apart.
  auto refused = r.command_tx.try_send(types::cmd::Stop{});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().full());
  // A command can be read from the end taken earlier, so it belongs to the same queue as the
  // sender in the record.
  EXPECT_TRUE(commands->try_recv().ok());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(r.rx_spectrum_tx.try_send(SpectrumFrame{}).ok());
  EXPECT_FALSE(r.rx_spectrum_tx.try_send(SpectrumFrame{}).ok());
}

TEST(Radio, MovingKeepsTheMicrophoneSlotShared) {
  Radio r = make(device(HpsdrBoard::Hermes, 1));
  // Copied before the move, as another part of the program would hold it. The record shares the
  // slot by pointer, so the move leaves this handle valid.
  auto slot = r.mic_source;
  Radio moved = std::move(r);
  auto [writer, reader] = audio::HeadlessMicSource::create();
  writer.append(std::vector<float>(10, 0.5f));
  // Puts the new source into the existing slot instead of replacing the slot. A new slot would
  // leave the older handle looking at one without a source, and it would not see the 10 samples.
  moved.set_mic_source(std::move(reader));
  EXPECT_EQ(slot->available(), 10u) << "device opening's handle sees the source the radio reads";
}

// Protocol and audio errors put their kind in front of the inner text, so an IO error shows both
// levels. Texts made with other() stand alone, without a prefix.
TEST(RadioError, DisplayTexts) {
  EXPECT_EQ(RadioError::protocol(protocol::ProtocolError::of(protocol::ProtocolError::Kind::Timeout)).message(),
            "protocol: timeout");
  EXPECT_EQ(RadioError::protocol(protocol::ProtocolError::io("bind failed")).message(), "protocol: IO error: bind failed");
  EXPECT_EQ(RadioError::audio("no device").message(), "audio: no device");
  EXPECT_EQ(RadioError::other("Protocol 2 streaming not yet implemented").message(),
            "Protocol 2 streaming not yet implemented");
  // Formatting an error gives the same text as message(), so log lines can take the error itself.
  EXPECT_EQ(fmt::format("{}", RadioError::audio("x")), "audio: x");
}

}  // namespace
}  // namespace tamrix::radio
