/*
 * Runs the FLEX-1500 transport loop by hand, one turn at a time, against a simulated radio, so
 * that sample values, command order and stop conditions can be checked exactly. The rig's make()
 * builds a transport with new channels; feeding it delivers one receive transfer and runs a turn,
 * which returns a stop reason or nothing. Commands queued on the channel take effect in the next
 * turn. Returning a reason does not clean up by itself: stop() then unkeys the radio and closes
 * the channels, and dropping a transmitting transport unkeys it too.
 */
#include "flex_fixture.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::open {
namespace {

using namespace testing;
using Reason = Flex1500StopReason;

// The steps change at 9, 24, 39 and 54, 15 apart, and the cases take the value on each side of
// every change. Larger values stay at step 4, up to 200 here.
TEST(FlexGainStep, LnaGainMapsToTheNearestStep) {
  const std::pair<int, int> cases[] = {{0, 0}, {8, 0}, {9, 1}, {23, 1}, {24, 2}, {30, 2}, {38, 2},
                                       {39, 3}, {53, 3}, {54, 4}, {60, 4}, {200, 4}};
  for (auto [g, step] : cases) EXPECT_EQ(flex_gain_step(static_cast<std::uint8_t>(g)), step) << g;
}

// The mixer turns by -2π · 3800 / 48000, about -0.497 radians a sample, which moves the received
// band down by the LO offset.
TEST_F(TransportTest, StartKeepsEightTransfersInFlightEachWay) {
  make();
  EXPECT_EQ(fake.in_flight(flex1500::kRxEndpoint), 8u);
  EXPECT_EQ(t->dc_alpha(), 0.99);
  EXPECT_DOUBLE_EQ(t->rx_step(), -2.0 * std::numbers::pi * 3800.0 / 48000.0);
  // Idle transmit transfers are silence.
  EXPECT_GE(sim.silent_tx_transfers(), 8u);
  EXPECT_TRUE(sim.tx_transfers().empty());
}

// With a zero offset the tuned frequency itself sits at DC, where the blocker works. A coefficient
// nearer to 1 makes its notch narrower and takes less of the signal around it.
TEST_F(TransportTest, WithoutAnLoOffsetThereIsNoMixerAndASlowerDcBlocker) {
  make(settings(0));
  EXPECT_EQ(t->dc_alpha(), 0.9995);
  EXPECT_EQ(t->rx_step(), 0.0);
}

TEST_F(TransportTest, ReceiveSamplesNegateQ) {
  make(settings(0, false));
  usb::fake::IsoPacket p{{0x00, 0x40, 0x00, 0xC0, 0x00, 0x80, 0xFF, 0x7F}, 0};
  ASSERT_FALSE(feed({p}));
  const auto got = take_blocks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Iq(0.5, 0.5));
  EXPECT_EQ(got[1], Iq(-1.0, -32767.0 / 32768.0));
}

// A transfer has eight packet slots of 192 bytes, 1536 in all. The length reported for a packet
// cannot be relied on to stay inside that buffer, so such packets must be dropped whole and not
// cut short.
TEST_F(TransportTest, PacketsTheKernelClaimsPastTheBufferAreSkipped) {
  make(settings(0, false));
  auto packets = zeros();
  packets[0] = usb::fake::IsoPacket{{0x00, 0x40, 0x00, 0xC0}, 0};
  // The slot starts at byte 192, so 4000 bytes would end at 4192.
  packets[1] = usb::fake::IsoPacket{{0x00, 0x40, 0x00, 0x40}, 0, 4000u};  // runs far past the buffer
  // The last slot starts at 7 · 192 = 1344, so 193 bytes end at 1537.
  packets[7] = usb::fake::IsoPacket{{0x00, 0x20, 0x00, 0x20}, 0, 193u};   // one byte past it
  // The other packets are emptied so that the one sample from the first packet is all that may
  // come out.
  for (std::size_t i = 2; i < 7; ++i) packets[i].data.clear();
  ASSERT_FALSE(feed(packets));
  const auto got = take_blocks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Iq(0.5, 0.5));
}

TEST_F(TransportTest, AToneAboveTheLoComesOutAtItsOwnOffsetWithNoMirror) {
  make();  // LO 3800: the radio hears a +1 kHz signal at +4.8 kHz
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(feed_tone(4800.0));
  const auto got = take_blocks();
  ASSERT_EQ(got.size(), 8u * 384u);
  // Leaves out the first four transfers, 32 ms, in which the filters are still settling, as their
  // transient would spoil the measurement.
  const std::span<const Iq> settled(got.data() + 4 * 384, 4 * 384);
  EXPECT_NEAR(tone_hz(settled), 1000.0, 1.0);
  EXPECT_GT(image_rejection_db(settled, 1000.0), 60.0);
}

TEST_F(TransportTest, ImageCorrectionCancelsTheRadiosMirror) {
  // The radio's own mirror: s = t + 0.05 conj(t); its 40 m calibration holds the inverse.
  auto s = settings(0, false);
  flex1500::Flex1500Calibration cal;
  // Index 3 is the 40 m band. The corrector adds w · conj(s) with w = -0.05: (t + 0.05 conj(t)) -
  // 0.05 (conj(t) + 0.05 t) leaves 0.9975 t, with the mirror gone.
  cal.rx_image_gain[3] = -0.05f;
  s.calibration = cal;
  make(s);
  EXPECT_NEAR(t->corrections().rx_w.real(), -0.05, 1e-7);
  std::vector<Iq> z(8 * 48);
  for (int block = 0; block < 4; ++block) {
    for (std::size_t n = 0; n < z.size(); ++n) {
      // The sample number runs on across blocks; starting each block at phase zero would put jumps
      // in the tone and spread its spectrum.
      const Iq tone = std::polar(0.5, 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(block * z.size() + n) / 48000.0);
      z[n] = tone + 0.05 * std::conj(tone);
    }
    ASSERT_FALSE(feed(flex1500::sim::rx_packets(z)));
  }
  const auto got = take_blocks();
  EXPECT_NEAR(tone_hz(got), 1000.0, 1.0);
  EXPECT_GT(image_rejection_db(got, 1000.0), 60.0);  // about 26 dB uncorrected
}

// Full scale is 32767, so Q = 1 goes out as -32767, bytes 01 80. Q = -0.5 gives 16383.5, cut to
// 16383, and I = -0.00002 gives -0.66, cut to 0. The buffer has room for five samples while the
// ring holds four, and the last one is filled with silence.
TEST_F(TransportTest, TransmitSamplesAreScaledTruncatedAndQNegated) {
  make(settings(0));
  ASSERT_TRUE(t->set_transmit(true).ok());
  const Iq samples[] = {{1.0, 0.0}, {0.0, 1.0}, {2.0, -0.5}, {-0.00002, 0.0}};
  ring->push_bulk(samples);
  std::vector<std::uint8_t> buf(20, 0);
  t->fill_tx_packet(buf);
  const std::vector<std::uint8_t> want = {0xFF, 0x7F, 0x00, 0x00,   // (1, 0)
                                          0x00, 0x00, 0x01, 0x80,   // (0, 1): Q −32767
                                          0xFF, 0x7F, 0xFF, 0x3F,   // clamped I, Q +0.5 → 16383
                                          0x00, 0x00, 0x00, 0x00,   // truncated toward zero
                                          0x00, 0x00, 0x00, 0x00};  // ring empty: silence
  EXPECT_EQ(buf, want);
}

// With no offset the tone must leave at 1,000 Hz, with 3,800 at 4,800 Hz. A wrong sign of Q or of
// the mixer would put it on the other side of zero.
TEST_F(TransportTest, TransmitToneLeavesOnTheRightSideband) {
  for (std::uint32_t lo : {0u, 3800u}) {
    SCOPED_TRACE(lo);
    // The simulator keeps transfers from the earlier pass, so the second pass starts reading after
    // them.
    const std::size_t before = sim.tx_transfers().size();
    make(settings(lo));
    command(Protocol1Command::SetPtt{true});
    std::vector<Iq> tone(4096);
    for (std::size_t n = 0; n < tone.size(); ++n)
      tone[n] = std::polar(0.5, 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0);
    ring->push_bulk(tone);
    // Turns are driven by receive transfers, so receive data has to keep coming for transmit
    // samples to leave.
    ASSERT_TRUE(eventually([&] {
      (void)feed_tone();
      return sim.tx_transfers().size() >= before + 4;
    }));
    // The radio reads I and −Q, as it sends its own receive samples.
    std::vector<Iq> heard;
    const auto captured = sim.tx_transfers();
    for (std::size_t i = before; i < captured.size(); ++i)
      for (Iq v : flex1500::sim::tx_samples(captured[i])) heard.push_back(std::conj(v));
    // 1,440 samples are 30 ms, which holds 30 cycles at 1,000 Hz and 144 at 4,800 Hz.
    heard.resize(1440);  // whole cycles of both the tone and its mirror
    EXPECT_NEAR(tone_hz(heard), 1000.0 + lo, 2.0);
    EXPECT_GT(image_rejection_db(heard, 1000.0 + lo), 60.0);
    // The transport goes before the next make(), as both passes use the same fake device.
    t.reset();
  }
}

// Calibration values are in thousandths: 100 means a gain of 1 + 0.1 and 200 a phase of 0.2. The
// sample (0.5, 0.25) at half drive becomes I = 0.275 and Q = -0.075. The tolerance of 1e-4 is
// about three steps of the 16-bit output.
TEST_F(TransportTest, TxPhaseCorrectionMixesITheRightWayIntoQ) {
  auto s = settings(0);
  flex1500::Flex1500Calibration cal;
  cal.tx_image_gain[3] = 100.0f;    // gain 1.1
  cal.tx_image_phase[3] = 200.0f;   // phase 0.2
  s.calibration = cal;
  s.drive = 0.5;
  make(s);
  ASSERT_TRUE(t->set_transmit(true).ok());
  const Iq sample[] = {{0.5, 0.25}};
  ring->push_bulk(sample);
  std::vector<std::uint8_t> buf(4, 0);
  t->fill_tx_packet(buf);
  const auto v = flex1500::sim::tx_samples(buf).at(0);
  EXPECT_NEAR(v.real(), 1.1 * 0.5 * 0.5, 1e-4);               // g·I'·drive
  EXPECT_NEAR(v.imag(), (0.2 * 0.5 - 0.25) * 0.5, 1e-4);      // (φ·I' − Q')·drive
}

TEST_F(TransportTest, FullScaleTransmitReportsPower3800AndPtt) {
  make();
  // A zero interval makes status reports due at every turn, so the test does not have to wait for
  // one.
  t->timing().status_interval = 0s;
  command(Protocol1Command::SetPtt{true});
  std::vector<Iq> full(8192, Iq(1.0, 0.0));
  ring->push_bulk(full);
  std::optional<protocol::Protocol1Status> reported;
  ASSERT_TRUE(eventually([&] {
    (void)feed_tone();
    auto s = latest_status();
    // Keeps a status that shows power and passes over those from before the first full-scale
    // samples left.
    if (s && s->forward_power > 0) reported = s;
    return reported.has_value();
  }));
  EXPECT_EQ(reported->forward_power, 3800);
  EXPECT_TRUE(reported->ptt);
  EXPECT_EQ(reported->reverse_power, 0);
  EXPECT_EQ(reported->adc_overload, 0);
}

TEST_F(TransportTest, ReceivePttComesFromStatusBitsZeroAndThree) {
  make();
  t->timing().status_interval = 0s;
  // The inputs are active low: PTT is on when bit 0 or bit 3 is clear. 0xFE clears bit 0, 0xF7 bit
  // 3 and 0xF6 both, while 0x09 has both set and everything else clear, so the other bits must not
  // matter.
  const std::pair<std::uint8_t, bool> cases[] = {{0xFF, false}, {0xFE, true}, {0xF7, true}, {0xF6, true}, {0x09, false}};
  for (auto [byte, ptt] : cases) {
    sim.push_reply({byte, 0, 0, 0});
    ASSERT_TRUE(eventually([&] {
      (void)feed_tone();
      return t->device().last_status() == byte;
    })) << int(byte);
    // One more turn, so that the status read next was made after the new byte was seen.
    ASSERT_FALSE(feed_tone());
    const auto s = latest_status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ptt, ptt) << int(byte);
    EXPECT_EQ(s->forward_power, 0);
  }
}

TEST_F(TransportTest, FrequencyCommandsRetuneTheDdsBelowTheLo) {
  make();
  // 14,074,000 - 3,800 = 14,070,200 Hz, which gives the word 314745046. The filter command goes
  // out first because the band has changed.
  command(Protocol1Command::SetRxFrequency{0, 14'074'000});
  command(Protocol1Command::SetRxFrequency{1, 3'600'000});  // only receiver 0 exists
  ASSERT_FALSE(feed_tone());
  EXPECT_EQ(sim.texts(), (std::vector<std::string>{"0x04e9 4 0", "0x0543 314745046 0"}));

  sim.clear_requests();
  command(Protocol1Command::SetPtt{true});
  // Retuning the DDS now would move it away from the transmit setting, so the new frequency waits
  // for the unkey.
  command(Protocol1Command::SetRxFrequency{0, 7'100'000});  // while transmitting: remembered only
  ASSERT_FALSE(feed_tone());
  EXPECT_TRUE(t->transmitting());
  // TX word, RX DDS at TX − LO (7,070,200 Hz: 40 m filter), PTT.
  EXPECT_EQ(sim.texts(), (std::vector<std::string>{"0x0545 158242701 0", "0x04e9 6 0", "0x0543 158157696 0",
                                                   "0x0519 48 9664", "0x04fc 1 0"}));
  sim.clear_requests();
  command(Protocol1Command::SetPtt{false});
  ASSERT_FALSE(feed_tone());
  // The remembered 7,100,000 Hz is applied last, as 7,096,200 Hz on the DDS. It is still in the 40
  // m band, so no filter command is needed.
  EXPECT_EQ(sim.texts(), (std::vector<std::string>{"0x0519 48 9472", "0x04fc 0 0", "0x0543 158739306 0"}));
}

// Only the gain commands reach the radio, six in all. The sample rate, drive, CW mode, attenuation
// and receiver count cause no transfer, and drive 51 of 255 is kept as 0.2 for scaling the
// samples.
TEST_F(TransportTest, OtherCommands) {
  make();
  log::CaptureSink logs("tamrix_devices::flex=warn");
  command(Protocol1Command::SetSampleRate{96'000});
  command(Protocol1Command::SetSampleRate{48'000});
  command(Protocol1Command::SetDrive{51});
  command(Protocol1Command::SetCwMode{true});
  command(Protocol1Command::SetAttenuation{20});
  command(Protocol1Command::SetNddc{4});
  for (int g : {0, 8, 9, 30, 60, 200}) command(Protocol1Command::SetLnaGain{static_cast<std::uint8_t>(g)});
  ASSERT_FALSE(feed_tone());
  EXPECT_EQ(logs.count("FLEX-1500 is 48000 Hz only; ignoring 96000 Hz"), 1u);
  // The shorter text would match a warning about any rate, so this shows that asking for 48,000 Hz
  // gave none.
  EXPECT_EQ(logs.count("FLEX-1500 is"), 1u);
  EXPECT_DOUBLE_EQ(t->drive(), 0.2);
  std::vector<std::uint32_t> steps;
  for (const auto& r : sim.sent(Opcode::GainStep)) steps.push_back(r.a);
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{0, 0, 1, 2, 4, 4}));
  EXPECT_EQ(sim.requests().size(), 6u);
}

TEST_F(TransportTest, AFailedCommandIsLoggedAndTheLoopGoesOn) {
  make();
  log::CaptureSink logs("tamrix_devices::flex=warn");
  sim.fail_writes_if([](const flex1500::sim::Request& r) { return r.opcode == 0x04DF; });
  command(Protocol1Command::SetLnaGain{30});
  EXPECT_FALSE(feed_tone());
  EXPECT_EQ(logs.count("FLEX-1500 command failed: command transfer failed: "), 1u);
  // A further turn shows that the loop still works after the failure.
  EXPECT_FALSE(feed_tone());
}

TEST_F(TransportTest, AFailedKeyOnSendsTheUnkeyAndStaysInReceive) {
  make();
  t->timing().status_interval = 0s;
  // Fails the key-on alone and lets the unkey through. The radio may have acted on a transfer that
  // was reported as failed, so the unkey has to be sent even though the transport does not count
  // itself as keyed.
  sim.fail_writes_if([](const flex1500::sim::Request& r) { return r.opcode == 0x04FC && r.a == 1; });
  std::vector<Iq> full(4096, Iq(1.0, 0.0));
  ring->push_bulk(full);
  auto r = t->set_transmit(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, flex1500::Flex1500Error::Kind::CommandTransfer);
  EXPECT_FALSE(t->transmitting());
  const auto texts = sim.texts();
  ASSERT_GE(texts.size(), 4u);
  // The failed key-on is followed by the receive preparation, the unkey and the receive DDS word
  // for 7,070,200 Hz, so the receiver is back where it was.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 4, texts.end()),
            (std::vector<std::string>{"0x04fc 1 0", "0x0519 48 9472", "0x04fc 0 0", "0x0543 158157696 0"}));
  ASSERT_FALSE(feed_tone());
  const auto s = latest_status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ptt);
  EXPECT_EQ(s->forward_power, 0);
  EXPECT_EQ(ring->size(), 4096u);  // nothing was sent from the ring
}

// With no data each turn counts as one stall, and the 40th in a row ends the loop. Both runs of 39
// pass the warnings at 1 and 21, which makes two of each and four in all.
TEST_F(TransportTest, StallsWarnAtOneAndTwentyOneAndStopAtForty) {
  make();
  log::CaptureSink logs("tamrix_devices::flex=warn");
  t->timing().rx_wait = 1ms;
  for (int i = 0; i < 39; ++i) ASSERT_FALSE(t->turn()) << i;
  // A completed transfer starts the count again; on a loaded machine its completion can take
  // longer than 1 ms to be reaped, so this turn waits as long as it needs.
  t->timing().rx_wait = 10s;
  ASSERT_FALSE(feed_tone());
  t->timing().rx_wait = 1ms;
  for (int i = 0; i < 39; ++i) ASSERT_FALSE(t->turn()) << i;
  EXPECT_EQ(t->turn(), Reason::ReceiveStalled);
  EXPECT_EQ(logs.count("FLEX-1500 RX stream stalled (1 consecutive)"), 2u);
  EXPECT_EQ(logs.count("FLEX-1500 RX stream stalled (21 consecutive)"), 2u);
  EXPECT_EQ(logs.count("FLEX-1500 RX stream stalled"), 4u);
}

// A good transfer between two runs of 124 shows that only consecutive failures count; the 125th in
// a row stops the loop.
TEST_F(TransportTest, TransfersWithEveryPacketFailedStopAtOneHundredTwentyFive) {
  make();
  for (int i = 0; i < 124; ++i) ASSERT_FALSE(feed(failed())) << i;
  ASSERT_FALSE(feed_tone());
  for (int i = 0; i < 124; ++i) ASSERT_FALSE(feed(failed())) << i;
  EXPECT_TRUE(take_blocks().size() == 384u);  // failed transfers give no blocks
  EXPECT_EQ(feed(failed()), Reason::ReceiveFailing);
}

TEST_F(TransportTest, AnUnpluggedRadioEndsAsFailingNotAsASpin) {
  make();
  fake.unplug();
  std::optional<Reason> stop;
  // The limit of 200 turns is above the 125 failures that end the loop and keeps the test from
  // hanging if it does not end.
  for (int i = 0; i < 200 && !stop; ++i) stop = t->turn();
  EXPECT_EQ(stop, Reason::ReceiveFailing);
}

// A single block with signal starts the count again, so 249 + 249 zero blocks do not stop the
// loop, but the 250th in a row does.
TEST_F(TransportTest, SilenceStopsAtTwoHundredFiftyZeroBlocksAndReinitialises) {
  make();
  for (int i = 0; i < 249; ++i) ASSERT_FALSE(feed(zeros())) << i;
  ASSERT_FALSE(feed_tone());
  for (int i = 0; i < 249; ++i) ASSERT_FALSE(feed(zeros())) << i;
  // Packets without data are empty blocks: they leave the count alone.
  ASSERT_FALSE(feed(std::vector<usb::fake::IsoPacket>(8)));
  EXPECT_EQ(feed(zeros()), Reason::Silence);

  log::CaptureSink logs("tamrix_devices::flex=info");
  sim.clear_requests();
  t->stop(Reason::Silence);
  // The unkey goes out first although the radio was not transmitting. The receiver is then set up
  // again from the start, so the filter is sent even though its value has not changed.
  EXPECT_EQ(sim.texts(), (std::vector<std::string>{"0x0519 48 9472", "0x04fc 0 0", "0x04e9 6 0", "0x0543 158157696 0",
                                                   "0x04c3 0 0", "0x04df 1 0"}));
  EXPECT_TRUE(logs.contains("FLEX-1500 receiver was silent; re-initialising before handing it back"));
  EXPECT_TRUE(logs.contains("FLEX-1500 transport stopped: receiver delivering silence on a healthy stream"));
}

// A receiver may well give zeros while the radio transmits and for 500 ms afterwards. Zero blocks
// in that time are not even saved up: once it is over, a full 250 are needed again.
TEST_F(TransportTest, SilenceIsNotCountedWhileTransmittingOrJustAfter) {
  make();
  command(Protocol1Command::SetPtt{true});
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(feed(zeros())) << i;
  command(Protocol1Command::SetPtt{false});
  ASSERT_FALSE(feed(zeros()));  // unkeys now
  // One millisecond short of the end of the hold-off, so these 300 blocks must still be ignored.
  advance(499ms);
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(feed(zeros())) << i;
  advance(1ms);
  for (int i = 0; i < 249; ++i) ASSERT_FALSE(feed(zeros())) << i;
  EXPECT_EQ(feed(zeros()), Reason::Silence);
}

TEST_F(TransportTest, AReinitialisationThatFailsIsLoggedAndStoppingGoesOn) {
  make();
  log::CaptureSink logs("tamrix_devices::flex=info");
  sim.fail_writes_if([](const flex1500::sim::Request& r) { return r.opcode == 0x04C3; });
  t->stop(Reason::Silence);
  EXPECT_EQ(logs.count("FLEX-1500 re-initialise failed: command transfer failed: "), 1u);
  // The gain step comes after 0x04C3 in this sequence, so its absence shows that the first failure
  // ends the re-initialisation.
  EXPECT_TRUE(sim.sent(Opcode::GainStep).empty());
  EXPECT_TRUE(logs.contains("FLEX-1500 transport stopped: "));
}

TEST_F(TransportTest, DroppingTheIqReceiverStopsWithinOneTransfer) {
  make();
  command(Protocol1Command::SetPtt{true});
  ASSERT_FALSE(feed_tone());
  // Assigning an empty receiver drops the old one and closes the channel. The transport must
  // notice this while transmitting as well, or the radio would stay keyed with nobody listening.
  iq = runtime::Receiver<std::vector<Iq>>();
  EXPECT_EQ(feed_tone(), Reason::IqChannelClosed);
}

// Commands are handled in order, and Stop ends the turn at once, so the gain command behind it
// must not reach the radio.
TEST_F(TransportTest, StopCommandEndsTheLoopAndLeavesTheRestQueued) {
  make();
  command(Protocol1Command::Stop{});
  command(Protocol1Command::SetLnaGain{60});
  EXPECT_EQ(t->turn(), Reason::StopRequested);
  EXPECT_TRUE(sim.sent(Opcode::GainStep).empty());
}

// Every way out unkeys the radio, cancels the streams and lets go of every channel end.
TEST_F(TransportTest, EveryStopEndsUnkeyed) {
  struct Case {
    Reason reason;
    // Brings about the stop in the way its reason describes and returns what the loop gave, so a
    // case that ends for another reason is caught before stop() is called.
    std::function<std::optional<Reason>(TransportTest&)> cause;
  };
  const Case cases[] = {
      {Reason::StopRequested, [](TransportTest& f) { f.command(Protocol1Command::Stop{}); return f.t->turn(); }},
      {Reason::ReceiveStalled,
       [](TransportTest& f) {
         // Affects this case alone, because every case makes a new transport with its own timing.
         f.t->timing().rx_wait = 1ms;
         std::optional<Reason> r;
         while (!r) r = f.t->turn();
         return r;
       }},
      {Reason::ReceiveFailing,
       [](TransportTest& f) {
         std::optional<Reason> r;
         while (!r) r = f.feed(failed());
         return r;
       }},
      {Reason::IqChannelClosed,
       [](TransportTest& f) {
         f.iq = runtime::Receiver<std::vector<Iq>>();
         return f.feed_tone();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(stop_reason_text(c.reason)));
    make();
    // Keyed directly and checked before the cause is applied, so that the unkey found later is
    // known to come from stopping.
    ASSERT_TRUE(t->set_transmit(true).ok());
    ASSERT_EQ(last_key(), 1);
    const auto reason = c.cause(*this);
    ASSERT_EQ(reason, c.reason);
    t->stop(*reason);
    EXPECT_EQ(last_key(), 0);
    EXPECT_FALSE(t->transmitting());
    // Cancelled transfers finish on their own time, so the count is polled until it reaches zero.
    EXPECT_TRUE(eventually([&] { return fake.in_flight() == 0; }));
    EXPECT_TRUE(commands.is_closed());
    // Statuses sent before the stop may still be queued and have to be read out before the channel
    // reports that it is closed.
    auto closed = status.try_recv();
    while (closed.ok()) closed = status.try_recv();
    EXPECT_EQ(closed.error(), runtime::TryRecvError::Closed);
    // The old transport and its sample receiver are dropped before the next case makes new ones on
    // the same fake device.
    t.reset();
    iq = runtime::Receiver<std::vector<Iq>>();
  }
}

TEST_F(TransportTest, DroppingTheCommandSenderStopsUnkeyed) {
  make();
  ASSERT_TRUE(t->set_transmit(true).ok());
  ASSERT_EQ(last_key(), 1);
  // Replacing the sender closes the channel. With no one left to send an unkey or a Stop, the
  // transport must end by itself.
  commands = runtime::Sender<Protocol1Command>();
  const auto reason = t->turn();
  ASSERT_EQ(reason, Reason::CommandsClosed);
  t->stop(*reason);
  EXPECT_EQ(last_key(), 0);
  EXPECT_FALSE(t->transmitting());
}

// No stop() is called here: the destructor alone has to unkey the radio.
TEST_F(TransportTest, ATransportDroppedWhileTransmittingUnkeys) {
  make();
  ASSERT_TRUE(t->set_transmit(true).ok());
  t.reset();
  EXPECT_EQ(last_key(), 0);
}

}  // namespace
}  // namespace tamrix::open
