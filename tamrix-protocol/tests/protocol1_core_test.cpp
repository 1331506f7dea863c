/*
 * Drives Protocol1Core by hand, with no socket and with made-up time points, so pacing can be
 * checked to the microsecond. On the send side, samples go into the ring from make_tx_ring(),
 * start_pacing() sets the first deadline, and each send_tick() either fills a frame or returns
 * false and moves the deadline. On the receive side, hand-built EP6 frames go into on_datagram(),
 * and the sinks collect samples and status records. Log lines are matched as exact text, so
 * rewording a message in the core breaks tests here.
 */
#include "protocol1_core.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"

namespace tamrix::protocol::detail {
namespace {

using namespace std::chrono_literals;

// The receive tests vary the port and the last octet separately from this address to show that
// both must match.
const SocketAddr kRadio = SocketAddr::v4(127, 0, 0, 9, 1024);

DiscoveredDevice radio(HpsdrBoard board = HpsdrBoard::HermesLite) {
  DiscoveredDevice d;
  d.addr = kRadio;
  d.board = board;
  d.receivers = 2;
  return d;
}

Protocol1Core make_core() { return Protocol1Core(radio(), RadioParams{.board = HpsdrBoard::HermesLite}); }

// Starts at byte 8 of each subframe, past the three sync bytes and five command bytes, so a frame
// with MOX set can still count as all zeros.
bool all_samples_zero(const Frame& f) {
  for (std::size_t off : kSubframeOffsets)
    for (std::size_t i = 8; i < kSubframeSize; ++i)
      if (f[off + i] != 0) return false;
  return true;
}

// The offset is added to each listed frequency and to the transmit one: 7'074'000 - 200 =
// 7'073'800, while 100 - 200 is below 1 and becomes 0. Entry 3 is not listed in the settings and
// is expected without the offset.
TEST(Protocol1Params, FromRadioRecord) {
  LinkSettings s;
  s.sample_rate = 192000;
  s.rx_frequencies = {7'074'000, 100, 14'000'000};
  s.frequency_offset = -200;
  s.tx_frequency = 7'074'000;
  s.drive = 77;
  auto p = initial_params(s, HpsdrBoard::Hermes);
  EXPECT_EQ(p.sample_rate, 192000u);
  EXPECT_EQ(p.rx_frequency[0], 7'073'800u);
  EXPECT_EQ(p.rx_frequency[1], 0u);  // a sum below 1
  EXPECT_EQ(p.rx_frequency[2], 13'999'800u);
  EXPECT_EQ(p.rx_frequency[3], 7'074'000u);
  EXPECT_EQ(p.tx_frequency, 7'073'800u);
  EXPECT_EQ(p.drive, 77);
  EXPECT_EQ(p.nddc, 1);
  EXPECT_EQ(p.lna_gain, 30);
}

TEST(Protocol1Commands, StoreClampAndLog) {
  log::CaptureSink cap("debug");
  auto core = make_core();
  using C = Protocol1Command;
  // The result of apply() is false for a setting and true for Stop at the end of this test.
  // Receiver 12 is checked through the log alone, receiver 11 through the stored value.
  EXPECT_FALSE(core.apply(C::SetRxFrequency{12, 5}));
  EXPECT_TRUE(cap.contains("P1 RX 12 freq -> 5 Hz"));
  EXPECT_FALSE(core.apply(C::SetRxFrequency{11, 5}));
  EXPECT_EQ(core.params().rx_frequency[11], 5u);
  // Zero receivers is stored as 1, yet the log shows the 0 that was asked for.
  core.apply(C::SetNddc{0});
  EXPECT_EQ(core.params().nddc, 1);
  EXPECT_TRUE(cap.contains("P1 NDDC -> 0"));
  // Here the log shows the limited value instead: 0xFF is cut to 0x3F, which is 63, although the
  // text names 0..60 as the range.
  core.apply(C::SetLnaGain{0xFF});
  EXPECT_EQ(core.params().lna_gain, 0x3F);
  EXPECT_TRUE(cap.contains("P1 RX gain (HL2 AD9866 LNA) -> 63 (0..60)"));
  // A rate such as 44100 is still accepted, and the rotation word then carries 0 in c[1].
  core.apply(C::SetSampleRate{44100});
  EXPECT_EQ(rotation_word(core.params(), 0).c[1], 0);
  EXPECT_TRUE(core.apply(C::Stop{}));
}

TEST(Protocol1Pacing, MoxOffSendsZeroFramesAtFixedPace) {
  auto core = make_core();
  auto producer = core.make_tx_ring();
  std::vector<Iq> tx(1000, Iq(0.5, 0.5));
  producer.push(tx);
  const auto t0 = Clock::time_point(1s);
  core.start_pacing(t0);
  // A frame holds two subframes of 63 samples, and 126 / 48000 s is 2.625 ms.
  EXPECT_EQ(core.period_samples(), 126.0);
  EXPECT_EQ(core.interval(), 2625us);
  // The first frame is due at the start time itself, not one period after it.
  EXPECT_EQ(core.next_deadline(), t0);
  Frame f;
  for (int i = 0; i < 5; ++i) {
    // Late wake-ups do not stretch the period.
    ASSERT_TRUE(core.send_tick(core.next_deadline() + 100us, f));
    EXPECT_TRUE(all_samples_zero(f));
    EXPECT_EQ(read_be32(f.data() + 4), static_cast<std::uint32_t>(i));
    // The next deadline is counted from the previous deadline, not from the wake-up 100 us later;
    // otherwise each late wake-up would slow the average rate.
    EXPECT_EQ(core.next_deadline(), t0 + (i + 1) * 2625us);
  }
  EXPECT_EQ(producer.free_space(), kTxRingCapacity - 1000);  // the ring is untouched
  // Rotation: subframes carry consecutive words, 10 subframes sent so far -> index 10 next.
  ASSERT_TRUE(core.send_tick(core.next_deadline(), f));
  // Byte 3 of a subframe is the first command byte after the sync. Its lowest bit is MOX, clear
  // here, so indexes 10 and 11 read 0x14 and 0x16.
  EXPECT_EQ(f[8 + 3], 0x14);
  EXPECT_EQ(f[520 + 3], 0x16);
  // A deadline far behind is restarted from now.
  const auto late = core.next_deadline() + 1s;
  // Catching up on a whole second would mean a burst of about 380 frames, so the missed periods
  // are dropped.
  ASSERT_TRUE(core.send_tick(late, f));
  EXPECT_EQ(core.next_deadline(), late + 2625us);
}

// Voice sends no partly filled frame: with 125 of 126 samples waiting, send_tick() returns false,
// counts a skip and tries again 500 us later. The single sample pushed at the end completes the
// frame.
TEST(Protocol1Pacing, VoiceUnderrunSkipsEveryHalfMillisecond) {
  auto core = make_core();
  auto producer = core.make_tx_ring();
  core.apply(Protocol1Command::SetPtt{true});
  const auto t0 = Clock::time_point(1s);
  core.start_pacing(t0);
  producer.push(std::vector<Iq>(125, Iq(0.1, 0)));  // one short of a period
  Frame f;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(core.send_tick(core.next_deadline(), f));
    EXPECT_EQ(core.next_deadline(), t0 + (i + 1) * 500us);
  }
  EXPECT_EQ(core.stats().underrun_skips, 4u);
  producer.push(std::vector<Iq>(1, Iq(0.1, 0)));
  EXPECT_TRUE(core.send_tick(core.next_deadline(), f));
}

// With no keying samples sent before, CW does not hold back as it does in the middle of keying:
// zero frames go out at once with MOX set, so 3 frames count as 6 empty subframes.
TEST(Protocol1Pacing, CwWithEmptyRingKeepsPaceWithMoxSet) {
  auto core = make_core();
  core.make_tx_ring();
  core.apply(Protocol1Command::SetCwMode{true});
  core.apply(Protocol1Command::SetPtt{true});
  const auto t0 = Clock::time_point(1s);
  core.start_pacing(t0);
  Frame f;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(core.send_tick(core.next_deadline(), f));
    EXPECT_EQ(f[8 + 3] & 1, 1);
    EXPECT_EQ(f[520 + 3] & 1, 1);
    EXPECT_TRUE(all_samples_zero(f));
  }
  EXPECT_EQ(core.next_deadline(), t0 + 3 * 2625us);
  EXPECT_EQ(core.stats().subframes_empty, 6u);
  EXPECT_EQ(core.stats().subframes_with_data, 0u);
}

// Keyed CW that piled up behind late wake-ups goes out back to back down to 30 ms; what is left
// keeps the fixed pace.
TEST(Protocol1Pacing, CwBacklogIsCaughtUpAndTheRestKeepsPace) {
  auto core = make_core();
  auto producer = core.make_tx_ring();
  core.apply(Protocol1Command::SetCwMode{true});
  core.apply(Protocol1Command::SetPtt{true});
  producer.push(std::vector<Iq>(126 * 20, Iq(0.5, 0)));  // 52.5 ms of keying
  const auto t0 = Clock::time_point(1s);
  core.start_pacing(t0);
  Frame f;
  std::vector<Clock::duration> sleeps;
  for (int i = 0; i < 10; ++i) {
    // The sleep is read as the distance between two deadlines, so 0us means the next frame is due
    // immediately.
    const auto before = core.next_deadline();
    ASSERT_TRUE(core.send_tick(before, f));
    sleeps.push_back(core.next_deadline() - before);
  }
  // After each frame 126 fewer wait: 2394, 2268, ..., 1512 are above 1440, 1386 is not.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sleeps[std::size_t(i)], 0us) << i;
  // The ninth frame leaves 2520 - 9 * 126 = 1386 samples, under the 1440 that make 30 ms at 48
  // kHz, so the fixed period returns.
  for (int i = 8; i < 10; ++i) EXPECT_EQ(sleeps[std::size_t(i)], 2625us) << i;
  EXPECT_EQ(core.stats().subframes_with_data, 20u);
}

// Keyed CW short of a frame's samples waits for them while they are coming (a frame of zeros
// would key a gap into an element), and resumes the fixed pace once none have come for 25 ms.
TEST(Protocol1Pacing, CwShortOfSamplesWaitsForThemWhileTheyFlow) {
  auto core = make_core();
  auto producer = core.make_tx_ring();
  core.apply(Protocol1Command::SetCwMode{true});
  core.apply(Protocol1Command::SetPtt{true});
  const auto t0 = Clock::time_point(1s);
  core.start_pacing(t0);
  Frame f;
  // One full frame plus 100 samples, so the second tick finds 26 too few.
  producer.push(std::vector<Iq>(126 + 100, Iq(0.5, 0)));
  ASSERT_TRUE(core.send_tick(t0, f));
  EXPECT_EQ(core.next_deadline(), t0 + 2625us);
  // 100 left: held back, retried every 0.5 ms.
  EXPECT_FALSE(core.send_tick(core.next_deadline(), f));
  EXPECT_EQ(core.next_deadline(), t0 + 3125us);
  producer.push(std::vector<Iq>(26, Iq(0.5, 0)));
  ASSERT_TRUE(core.send_tick(core.next_deadline(), f));
  // Two full frames went out and the held-back tick added no empty subframe, so the keying has no
  // gap in it.
  EXPECT_EQ(core.stats().subframes_with_data, 4u);
  EXPECT_EQ(core.stats().subframes_empty, 0u);
  // Nothing more comes: 25 ms after the last samples went out, frames of zeros keep MOX up.
  const auto last = t0 + 3125us;
  while (!core.send_tick(core.next_deadline(), f)) ASSERT_LT(core.next_deadline(), last + 26ms);
  // A sent frame moves the deadline on by 2625us, so taking that off gives the time of the tick
  // that sent it. Retries run in 500 us steps from t0 + 5750 us, so the first one past the 25 ms
  // limit is at t0 + 28250 us.
  EXPECT_GE(core.next_deadline() - 2625us, last + 25ms);
  EXPECT_TRUE(all_samples_zero(f));
  EXPECT_EQ(f[8 + 3] & 1, 1);
}

// In voice mode the pause depends on the estimated fill of the radio's buffer: none up to 288
// samples, 500 us above that, and 2 ms above 1440. The full ring keeps underruns out of the
// picture.
TEST(Protocol1Pacing, VoiceFullRingFollowsFifoEstimate) {
  auto core = make_core();
  auto producer = core.make_tx_ring();
  producer.push(std::vector<Iq>(kTxRingCapacity, Iq(0.25, -0.25)));
  core.apply(Protocol1Command::SetPtt{true});
  const auto t0 = Clock::time_point(1s);
  core.start_pacing(t0);
  Frame f;
  // All ticks at the same instant: nothing drains, the estimate climbs 126 per frame.
  std::vector<Clock::duration> sleeps;
  for (int i = 1; i <= 13; ++i) {
    const auto before = core.next_deadline();
    // Passing t0 instead of the deadline keeps elapsed time at zero, so no drain is mixed into the
    // estimate.
    ASSERT_TRUE(core.send_tick(t0, f));
    EXPECT_EQ(core.fifo_estimate(), 126.0 * i);
    sleeps.push_back(core.next_deadline() - before);
  }
  EXPECT_EQ(sleeps[0], 0us);    // 126
  EXPECT_EQ(sleeps[1], 0us);    // 252
  EXPECT_EQ(sleeps[2], 500us);  // 378 > 288
  EXPECT_EQ(sleeps[10], 500us);  // 1386
  EXPECT_EQ(sleeps[11], 2ms);    // 1512 > 1440
  // Q goes out negated, left = right = I.
  const std::uint8_t slot0[8] = {0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF};
  // Offset 16 is the first sample slot: 8 bytes of frame header, then 8 of sync and command.
  // 0x1FFF is 8191, which fits 0.25 * 32767 = 8191.75 cut to a whole number.
  EXPECT_TRUE(std::equal(slot0, slot0 + 8, f.data() + 16));
  // The estimate drains at 48 kHz: 2.625 ms later it is 126 lower.
  const double est = core.fifo_estimate();
  // The drain is applied before the new frame is added: 126 leave, 126 arrive, and the estimate
  // ends where it was.
  ASSERT_TRUE(core.send_tick(t0 + 2625us, f));
  EXPECT_DOUBLE_EQ(core.fifo_estimate(), est - 126.0 + 126.0);
}

TEST(Protocol1Ptt, StatisticsAndLogs) {
  log::CaptureSink cap("debug");
  auto core = make_core();
  auto producer = core.make_tx_ring();
  // The real part of 1.5 is over the 1.0 ceiling and the imaginary part is not, so only clipped_re
  // counts. One frame takes 126 of the 200 samples and leaves 74.
  producer.push(std::vector<Iq>(200, Iq(1.5, -0.2)));
  core.apply(Protocol1Command::SetPtt{true});
  EXPECT_TRUE(cap.contains("P1 PTT OFF -> ON (drive=128, tx_iq_consumer=connected)"));
  core.start_pacing(Clock::time_point(1s));
  Frame f;
  ASSERT_TRUE(core.send_tick(Clock::time_point(1s), f));
  EXPECT_EQ(core.stats().total, 126u);
  EXPECT_EQ(core.stats().clipped_re, 126u);
  EXPECT_EQ(core.stats().subframes_with_data, 2u);
  EXPECT_EQ(core.local_buffered(), 74u);
  EXPECT_EQ(cap.count("[P1 TX] Subframe packed: 63 IQ samples, peak=1.5000, buffer_remaining="), 2u);
  // A repeated PTT on must not start a new session, or the counts so far would be lost.
  core.apply(Protocol1Command::SetPtt{true});  // on to on: untouched
  EXPECT_EQ(core.stats().total, 126u);
  core.apply(Protocol1Command::SetPtt{false});
  EXPECT_TRUE(cap.contains("P1 PTT OFF stats: subframes_with_data=2, subframes_empty=0, underrun_skips=0, buf_remaining=74"));
  // max_excess is the largest magnitude itself, 1.5000, not the 0.5 by which it passes the
  // ceiling.
  EXPECT_TRUE(cap.contains(
      "[P1 TX CLIP] session: total=126 clipped_re=126 (100.000%) clipped_im=0 (0.000%) max_excess=1.5000 (1.0 = "
      "wire-pack ceiling)"));
  // PTT off logs the 74 leftover samples first, then discards them and resets the counters, so old
  // audio cannot open the next transmission.
  EXPECT_EQ(core.local_buffered(), 0u);
  EXPECT_EQ(core.stats().subframes_with_data, 0u);
  // Without this the next checks could match lines from the first PTT off.
  cap.clear();
  core.apply(Protocol1Command::SetPtt{false});  // off while off still logs
  EXPECT_TRUE(cap.contains("[P1 TX CLIP] session"));
  EXPECT_TRUE(cap.contains("P1 PTT OFF -> OFF (drive=128, tx_iq_consumer=connected)"));
}

// --- receive path -------------------------------------------------------------------------

Frame ep6_frame(std::uint32_t seq, std::uint8_t addr1, std::uint8_t addr2, std::uint8_t value = 0) {
  Frame f{};
  // EP6 header: two fixed bytes, type 0x01, endpoint 0x06, then the sequence number in big-endian
  // order.
  f[0] = 0xEF;
  f[1] = 0xFE;
  f[2] = 0x01;
  f[3] = 0x06;
  write_be32(f.data() + 4, seq);
  const std::uint8_t addrs[2] = {addr1, addr2};
  for (int s = 0; s < 2; ++s) {
    std::uint8_t* sub = f.data() + kSubframeOffsets[s];
    sub[0] = sub[1] = sub[2] = 0x7F;
    sub[3] = addrs[s];
    // Both subframes carry the same four status bytes, counting up from value, so a swapped or
    // shifted field shows in the result.
    for (int i = 0; i < 4; ++i) sub[4 + i] = static_cast<std::uint8_t>(value + i);
    // Each sample byte equals its own offset in the subframe, which lets a test work out the
    // expected sample from its position.
    for (std::size_t i = 8; i < kSubframeSize; ++i) sub[i] = static_cast<std::uint8_t>(i);
  }
  return f;
}

struct Received {
  std::vector<std::pair<std::size_t, std::vector<Iq>>> iq;
  std::vector<Protocol1Status> status;
};

// The sinks keep a reference to r, so it must stay alive as long as datagrams are fed to the core.
// Only receiver 0 is registered.
void wire(Protocol1Core& core, Received& r) {
  core.set_iq_sink([&](std::size_t k, std::vector<Iq>&& v) { r.iq.emplace_back(k, std::move(v)); });
  core.set_status_sink([&](const Protocol1Status& s) { r.status.push_back(s); });
  core.set_registered({true});
}

TEST(Protocol1Receive, SamplesPerSubframeAndForeignSenders) {
  auto core = make_core();
  Received r;
  wire(core, r);
  const auto now = Clock::time_point(5s);
  auto f = ep6_frame(1, 0x00, 0x08);
  EXPECT_FALSE(core.on_datagram(f, SocketAddr::v4(127, 0, 0, 9, 1025), now));
  EXPECT_FALSE(core.on_datagram(f, SocketAddr::v4(127, 0, 0, 8, 1024), now));
  EXPECT_TRUE(r.iq.empty());
  EXPECT_TRUE(core.on_datagram(f, kRadio, now));
  // One batch per subframe. A slot takes 6 bytes per receiver plus 2, so one receiver gives 504 /
  // 8 = 63 slots, two give 504 / 14 = 36, and 255 would need 1532 bytes, more than a subframe
  // holds.
  ASSERT_EQ(r.iq.size(), 2u);
  ASSERT_EQ(r.iq[0].second.size(), 63u);
  // Slot 0 of receiver 0: bytes 8..13 of the subframe = 08 09 0A | 0B 0C 0D, Q negated.
  EXPECT_DOUBLE_EQ(r.iq[0].second[0].real(), double(0x08090A) / 8388608.0);
  EXPECT_DOUBLE_EQ(r.iq[0].second[0].imag(), -double(0x0B0C0D) / 8388608.0);
  EXPECT_EQ(core.last_received(), now);

  // Two receivers: 36 samples per subframe for receiver 0, receiver 1 is not registered.
  core.apply(Protocol1Command::SetNddc{2});
  r.iq.clear();
  core.on_datagram(ep6_frame(2, 0x10, 0x18), kRadio, now);
  ASSERT_EQ(r.iq.size(), 2u);
  EXPECT_EQ(r.iq[0].first, 0u);
  EXPECT_EQ(r.iq[0].second.size(), 36u);
  // A huge receiver count yields no slots and never reads past the subframe.
  core.apply(Protocol1Command::SetNddc{255});
  r.iq.clear();
  core.on_datagram(ep6_frame(3, 0x10, 0x18), kRadio, now);
  EXPECT_TRUE(r.iq.empty());
}

TEST(Protocol1Receive, ShortAndOtherDatagrams) {
  log::CaptureSink cap("debug");
  auto core = make_core();
  Received r;
  wire(core, r);
  auto f = ep6_frame(1, 0, 0);
  const auto t = Clock::time_point(7s);
  // One byte short of a full frame: no samples are taken, but the datagram still counts as a sign
  // of life from the radio.
  EXPECT_TRUE(core.on_datagram(std::span(f.data(), 1031), kRadio, t));  // refreshes silence only
  EXPECT_EQ(core.last_received(), t);
  EXPECT_TRUE(r.iq.empty());
  f[2] = 0x03;
  // The type byte is looked at before the length, so a 60-byte discovery reply is recognised and
  // not dropped as a short frame.
  core.on_datagram(std::span(f.data(), 60), kRadio, t);
  EXPECT_TRUE(cap.contains("P1 Discovery response received while streaming"));
  f[2] = 0x07;
  core.on_datagram(f, kRadio, t);
  EXPECT_TRUE(cap.contains("P1 Unknown packet type 0x07 from radio"));
  EXPECT_TRUE(r.iq.empty());
}

TEST(Protocol1Receive, LossWindow) {
  log::CaptureSink cap("warn");
  auto core = make_core();
  Received r;
  wire(core, r);
  const auto t = Clock::time_point(1s);
  core.on_datagram(ep6_frame(50, 0, 0), kRadio, t);  // first frame: never a loss
  EXPECT_EQ(cap.entries().size(), 0u);
  core.on_datagram(ep6_frame(99, 0, 0), kRadio, t);  // expected 51: 48 lost
  EXPECT_TRUE(cap.contains("P1 Packet loss: expected seq 51, got 99 (48 lost)"));
  cap.clear();
  core.on_datagram(ep6_frame(101, 0, 0), kRadio, t);
  EXPECT_TRUE(cap.contains("P1 Packet loss: expected seq 100, got 101 (1 lost)"));
  cap.clear();
  // The expected number still moves to 202 without a report, and the step back to 90 then sets it
  // to 91, so counting resumes from whatever arrived last.
  core.on_datagram(ep6_frame(201, 0, 0), kRadio, t);  // expected 102: 99 lost, no report
  core.on_datagram(ep6_frame(90, 0, 0), kRadio, t);   // backwards, no report
  EXPECT_EQ(core.expected_ep6_sequence(), 91u);
  // The successor of the highest number wraps to 0.
  core.on_datagram(ep6_frame(0xFFFFFFFF, 0, 0), kRadio, t);
  EXPECT_EQ(core.expected_ep6_sequence(), 0u);
  // An expected number of 0 turns the check off. Otherwise this would be a gap of 40, a size that
  // is reported above.
  core.on_datagram(ep6_frame(40, 0, 0), kRadio, t);  // not checked
  EXPECT_EQ(cap.entries().size(), 0u);
}

TEST(Protocol1Receive, StatusOncePerCycleAndBadSync) {
  auto core = make_core();
  Received r;
  wire(core, r);
  const auto t = Clock::time_point(1s);
  core.on_datagram(ep6_frame(1, 0x00, 0x08, 0x10), kRadio, t);
  core.on_datagram(ep6_frame(2, 0x10, 0x18, 0x20), kRadio, t);
  EXPECT_TRUE(r.status.empty());
  // The address sits above the low bits, so 0x01 is address 0 with PTT on. It comes after 0x18,
  // and an address that does not rise closes the cycle.
  core.on_datagram(ep6_frame(3, 0x01, 0x08, 0x30), kRadio, t);  // wraps: PTT bit set
  ASSERT_EQ(r.status.size(), 1u);
  // This refers into the vector, so read it before further datagrams add records and possibly move
  // the storage.
  const auto& s = r.status[0];
  // The record holds the finished cycle: 0x10 from the first frame, not the 0x30 that arrives with
  // the wrap. PTT, by contrast, already comes from the wrapping subframe.
  EXPECT_EQ(s.adc_overload, 0x10);
  EXPECT_EQ(s.exciter_power, 0x1011);
  EXPECT_EQ(s.forward_power, 0x1213);
  EXPECT_EQ(s.reverse_power, 0x2021);
  EXPECT_EQ(s.ain3, 0x2223);
  EXPECT_EQ(s.ain4, 0x2021);
  EXPECT_TRUE(s.ptt);
  // A radio that repeats 0x08 sends a record at the second 0x08.
  core.on_datagram(ep6_frame(4, 0x08, 0x10), kRadio, t);
  EXPECT_EQ(r.status.size(), 2u);
  // A subframe with bad sync is skipped alone.
  auto f = ep6_frame(5, 0x00, 0x18);
  // Breaks the sync of the first subframe only. Its address 0x00 would have closed a cycle after
  // 0x10, so the unchanged record count shows that its status bytes were skipped along with its
  // samples.
  f[8] = 0;
  r.iq.clear();
  const auto before = r.status.size();
  core.on_datagram(f, kRadio, t);
  EXPECT_EQ(r.iq.size(), 1u);
  EXPECT_EQ(r.status.size(), before);  // 0x18 follows 0x10: no wrap
}

}  // namespace
}  // namespace tamrix::protocol::detail
