/*
 * Drives the emulated radio and its echo state by direct calls on one thread, with no sockets and,
 * where time matters, with times the test sets itself. Commands go in as EP2 subframes built by
 * ep2(); results come back as EP6 frames decoded by statuses() or rx0(), as radio getters, or as
 * captured log lines. The echo tests either call EchoState themselves or let a radio reach it
 * through SharedEcho, where turning MOX on starts a recording and turning it off commits it. A
 * radio keeps its state between subframes, so the order of calls inside a test matters.
 */
#include "tamrix/emu/emulated_radio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

#include "tamrix/base/log.hpp"

namespace tamrix::emu {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::read_be16;

const ClientId kA = protocol::SocketAddr::v4(127, 0, 0, 1, 40001);
const ClientId kB = protocol::SocketAddr::v4(127, 0, 0, 1, 40002);
// A fixed start time makes the gaps between recordings exact sample counts, with no real waiting.
const Clock::time_point kT0 = Clock::time_point(100s);

using Sub = std::array<std::uint8_t, protocol::kSubframeSize>;

Sub ep2(std::uint8_t c0, std::uint32_t word = 0, double i = 0, double q = 0) {
  Sub s{};
  s[0] = s[1] = s[2] = 0x7F;
  s[3] = c0;
  protocol::write_be32(s.data() + 4, word);
  for (std::size_t k = 0; k < protocol::kEp2Slots; ++k) {
    protocol::write_be16(s.data() + 8 + 8 * k + 4, static_cast<std::uint16_t>(static_cast<std::int16_t>(i * 32767)));
    protocol::write_be16(s.data() + 8 + 8 * k + 6, static_cast<std::uint16_t>(static_cast<std::int16_t>(q * 32767)));
  }
  return s;
}

std::int32_t s24(const std::uint8_t* p) {
  // The three bytes go to the top of a 32-bit word so that the signed shift back by 8 copies the
  // sign: FF FF FF becomes 0xFFFFFF00 and then -1.
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8)) >> 8;
}

TEST(EmulatorDiscovery, ReplyBytesReadBackAsHermesLite) {
  EmulatorIdentity id;
  id.extra = {9, 10, 11, 12, 13, 14};
  auto r = build_discovery_reply(id);
  const std::uint8_t head[] = {0xEF, 0xFE, 0x02, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 25, 6, 0, 0, 0, 9, 10, 11, 12, 13, 14, 2};
  // Beyond the 21 listed bytes the reply must be zero. In the list, 25 is the firmware, 6 the
  // board code, the six extra bytes sit at 14 to 19, and the last 2 is the receiver count.
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], i < sizeof head ? head[i] : 0) << i;
  auto d = protocol::parse_discovery_reply(r, protocol::SocketAddr::v4(127, 0, 0, 1, 5555));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->board, protocol::HpsdrBoard::HermesLite);
  EXPECT_EQ(d->firmware, 25);
  EXPECT_EQ(d->receivers, 2);
  EXPECT_EQ(d->protocol, protocol::HpsdrProtocol::Protocol1);
  // Every board's code survives the round trip.
  for (auto b : {protocol::HpsdrBoard::Atlas, protocol::HpsdrBoard::Angelia, protocol::HpsdrBoard::OrionMkII,
                 protocol::HpsdrBoard::Saturn, protocol::HpsdrBoard::SaturnMkII, protocol::HpsdrBoard::unknown(200)}) {
    id.board = b;
    auto back = protocol::parse_discovery_reply(build_discovery_reply(id), kA);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->board, b);
  }
}

TEST(EmulatedRadio, CommandWordsAndLogs) {
  log::CaptureSink cap("debug");
  EmulatedRadio radio(kA, {}, {});
  // C1 = 0x02 selects 192 kHz, C2 = 0x04 holds the OC bits shifted left by one (0x04 >> 1 = 2),
  // and C4 = 0x08 holds the receiver count less one from bit 3 up (1 + 1 = 2).
  radio.apply_ep2_subframe(ep2(0x00, 0x02'04'00'08).data(), nullptr);  // 192 kHz, OC 2, two DDCs
  EXPECT_EQ(radio.sample_rate(), 192000u);
  EXPECT_EQ(radio.receivers(), 2);
  EXPECT_TRUE(cap.contains("P1 [127.0.0.1:40001] Sample rate -> 192000 Hz"));
  EXPECT_TRUE(cap.contains("P1 [127.0.0.1:40001] Active DDCs -> 2"));
  EXPECT_TRUE(cap.contains("P1 [127.0.0.1:40001] OC outputs -> 0x02"));
  radio.apply_ep2_subframe(ep2(0x02, 14074000).data(), nullptr);
  EXPECT_EQ(radio.tx_frequency(), 14074000u);
  radio.apply_ep2_subframe(ep2(0x11, 3500000).data(), nullptr);  // receiver 7 (k = 6), MOX on
  EXPECT_EQ(radio.rx_frequency(6), 3500000u);
  EXPECT_TRUE(radio.mox());
  EXPECT_TRUE(cap.contains("P1 [127.0.0.1:40001] RX6 freq -> 3500000 Hz"));
  EXPECT_TRUE(cap.contains("P1 [127.0.0.1:40001] MOX -> true"));
  // C1 = 0xFF is the drive and 0x08 in C2 enables the PA. Bit 0 of C0 is clear, so this subframe
  // also turns MOX off again.
  radio.apply_ep2_subframe(ep2(0x12, 0xFF080000).data(), nullptr);
  EXPECT_EQ(radio.drive(), 255);
  EXPECT_TRUE(radio.pa_enable());
  // Without this, the line logged by the first identical command would still be in the sink and
  // the check below would fail.
  cap.clear();
  radio.apply_ep2_subframe(ep2(0x12, 0xFF080000).data(), nullptr);
  EXPECT_FALSE(cap.contains("TX drive"));  // only changes are logged
}

// One status report from an EP6 subframe: C0, then C1 C2 and C3 C4 each read as a big-endian pair.
struct Status {
  std::uint16_t c12, c34;
  std::uint8_t c0;
};

// Each frame carries two reports, so two frames give four, one full turn of the addresses 0x00,
// 0x08, 0x10 and 0x18. Ask for an even number of frames, or the next call starts in the middle of
// the turn and the fixed indexes below read the wrong report.
std::vector<Status> statuses(EmulatedRadio& radio, int frames) {
  std::vector<Status> out;
  Frame f;
  for (int i = 0; i < frames; ++i) {
    radio.build_ep6_frame(f, nullptr);
    for (std::size_t off : protocol::kSubframeOffsets)
      out.push_back({read_be16(f.data() + off + 4), read_be16(f.data() + off + 6), f[off + 3]});
  }
  return out;
}

TEST(EmulatedRadio, StatusWordsFollowDriveAndLevel) {
  EmulatedRadio radio(kA, {}, {});
  auto idle = statuses(radio, 2);
  EXPECT_EQ(idle[0].c0, 0x00);
  EXPECT_EQ(idle[0].c12, 25);  // C1 = 0, C2 = firmware
  EXPECT_EQ(idle[1].c0, 0x08);
  EXPECT_EQ(idle[1].c12, 0);
  EXPECT_EQ(idle[1].c34, 0);
  // This 3200 is the same when idle, at full drive and at zero drive; it does not follow the
  // transmitter.
  EXPECT_EQ(idle[2].c34, 3200);
  EXPECT_EQ(idle[3].c0, 0x18);

  // Full-scale transmit at full drive.
  radio.apply_ep2_subframe(ep2(0x13, 0xFF000000, 1.0, 0.0).data(), nullptr);
  EXPECT_NEAR(radio.tx_level(), 32767.0 / 32768.0, 1e-12);
  radio.apply_ep2_subframe(ep2(0x13, 0xFF000000, 1.0, 0.0).data(), nullptr);
  auto full = statuses(radio, 2);
  EXPECT_EQ(full[0].c0, 0x01);
  // The figures are cut off, not rounded: 800 x 32767/32768 is 799.98 and reads 799.
  EXPECT_EQ(full[1].c12, 799);   // exciter 800 s, s just below 1
  EXPECT_EQ(full[1].c34, 3799);  // forward
  EXPECT_EQ(full[2].c12, 493);   // reverse 0.13 F
  EXPECT_EQ(full[2].c34, 3200);
  EXPECT_EQ(full[3].c12, 1275);  // 5 x drive
  // A level of exactly 1 gives the round figures.
  Sub sub = ep2(0x13, 0xFF000000);
  // 0x8000 is -32768, the only 16-bit value whose size divided by 32768 is exactly 1; the positive
  // side ends at 32767.
  for (std::size_t k = 0; k < protocol::kEp2Slots; ++k) protocol::write_be16(sub.data() + 8 + 8 * k + 4, 0x8000);
  radio.apply_ep2_subframe(sub.data(), nullptr);
  auto exact = statuses(radio, 2);
  EXPECT_EQ(exact[1].c12, 800);
  EXPECT_EQ(exact[1].c34, 3800);
  EXPECT_EQ(exact[2].c12, 494);
  EXPECT_EQ(exact[3].c12, 1275);

  // MOX with drive 0 reports no power.
  radio.apply_ep2_subframe(ep2(0x13, 0x00000000, 1.0).data(), nullptr);
  auto zero = statuses(radio, 2);
  EXPECT_EQ(zero[1].c12, 0);
  EXPECT_EQ(zero[1].c34, 0);
  EXPECT_EQ(zero[2].c12, 0);
  EXPECT_EQ(zero[2].c34, 3200);
}

TEST(EmulatedRadio, NoiseLevelZeroGivesExactZerosAndLayoutPerReceivers) {
  EmulatedRadio radio(kA, {}, {});
  Frame f;
  radio.build_ep6_frame(f, nullptr);
  EXPECT_EQ(protocol::read_be32(f.data() + 4), 0u);
  for (std::size_t off : protocol::kSubframeOffsets)
    for (std::size_t i = 8; i < protocol::kSubframeSize; ++i) ASSERT_EQ(f[off + i], 0);
  radio.set_noise_level(0.1);
  // The fixed seed makes the noise repeat from run to run, so the tolerance on its level cannot
  // fail at random.
  radio.seed(7);
  radio.apply_ep2_subframe(ep2(0x00, 0x00000018).data(), nullptr);  // four DDCs: 19 slots of 26 bytes
  radio.build_ep6_frame(f, nullptr);
  EXPECT_EQ(protocol::read_be32(f.data() + 4), 1u);
  double power = 0;
  int n = 0;
  for (std::size_t slot = 0; slot < 19; ++slot)
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t* p = f.data() + 8 + 8 + slot * 26 + 6 * k;
      const double i = s24(p) / 8388607.0;
      power += i * i;
      ++n;
    }
  EXPECT_NEAR(std::sqrt(power / n), 0.1, 0.03);
  // 504 / 26 leaves 10 bytes over: the slots end at 8 + 494 = 502, and bytes 502 to 511 of the
  // subframe are padding that must stay zero.
  for (std::size_t i = 8 + 19 * 26; i < protocol::kSubframeSize; ++i) EXPECT_EQ(f[8 + i], 0) << i;
}

// --- echo -----------------------------------------------------------------------------------

TEST(EchoLoop, CommitTrimsAddsSilenceAndCrossFades) {
  log::CaptureSink cap("debug");
  EchoState st;
  std::vector<Iq> head(100, Iq{}), body(10000, Iq(0.5, 0.25)), tail(50, Iq{});
  // Distinct first and last samples show exactly where the trim cuts: one sample too many or too
  // few would move the marker off index 9999 below.
  body.front() = Iq(1, 0);
  body.back() = Iq(0, 1);
  st.start_recording(7074000, kA, kT0);
  st.append(7074000, kA, head);
  st.append(7074000, kA, body);
  st.append(7074000, kA, tail);
  st.release_recorder(7074000, kA, kT0 + 1s);
  ASSERT_EQ(st.loops.count(7074000), 1u);
  const auto& loop = st.loops[7074000];
  // 10000 trimmed + 24000 silence = 34000; n = min(8500, 1920); the last 1920 drop.
  ASSERT_EQ(loop.size(), 34000u - 1920u);
  EXPECT_EQ(loop[0], Iq{});  // w = 0 at k = 0: the head becomes the (silent) tail
  const std::size_t k = 960;
  // At k = 960 the cosine is zero, so w = 0.5 and the sample is 0.25; the silent tail adds
  // nothing.
  const double w = (1 - std::cos(std::numbers::pi * k / 1920.0)) / 2;
  EXPECT_NEAR(loop[k].real(), 0.5 * w, 1e-12);
  EXPECT_EQ(loop[5000], Iq(0.5, 0.25));
  // The fade touches only the first 1920 samples, so the end marker comes through unchanged,
  // followed by the added silence.
  EXPECT_EQ(loop[9999], Iq(0, 1));
  EXPECT_EQ(loop[10000], Iq{});
  EXPECT_TRUE(cap.contains("Echo: committed 32080 samples (0.67s) on 7074000 Hz"));
  EXPECT_TRUE(cap.contains("Echo: recording started on 7074000 Hz @ 48000 Hz (mode=Loop)"));
  EXPECT_TRUE(cap.contains("Echo: recording stopped on 7074000 Hz (mode=Loop)"));
}

TEST(EchoLoop, SilenceZeroFrequencyResumeAndTwoClients) {
  log::CaptureSink cap("debug");
  EchoState st;
  st.start_recording(3600000, kA, kT0);
  st.append(3600000, kA, std::vector<Iq>(500, Iq{}));
  st.release_recorder(3600000, kA, kT0);
  EXPECT_TRUE(st.loops.empty());
  EXPECT_TRUE(cap.contains("Echo: recording on 3600000 Hz was all-zero, discarding"));

  st.start_recording(0, kA, kT0);
  st.append(0, kA, std::vector<Iq>(500, Iq(1, 0)));
  st.release_recorder(0, kA, kT0);
  EXPECT_TRUE(st.loops.empty());
  EXPECT_TRUE(cap.contains("Echo: discarding recording with freq=0"));

  // Resume within 30 s: the gap becomes silence.
  st.start_recording(7000000, kA, kT0);
  st.append(7000000, kA, std::vector<Iq>(4800, Iq(0.1, 0)));
  st.release_recorder(7000000, kA, kT0);
  st.start_recording(7000000, kA, kT0 + 2s);
  // The recorder stays in the map with its samples after release, which is what makes resuming
  // possible. Two seconds at 48 kHz add 96000 samples, and 100800 / 48000 gives the 2.10 s in the
  // log.
  EXPECT_EQ(st.recorders[7000000].samples.size(), 4800u + 96000u);
  EXPECT_TRUE(cap.contains("Echo: resuming recording on 7000000 Hz (+2000 ms silence, total 2.10s)"));
  st.release_recorder(7000000, kA, kT0 + 2s);
  // After 30 s a new recording starts.
  st.start_recording(7000000, kA, kT0 + 40s);
  EXPECT_TRUE(st.recorders[7000000].samples.empty());
  // A second client on the same frequency: one recorder, committed when both have left.
  st.start_recording(7000000, kB, kT0 + 40s);
  EXPECT_EQ(st.recorders[7000000].count, 2u);
  EXPECT_TRUE(cap.contains("Echo: additional recorder on 7000000 Hz (count=2)"));
  st.append(7000000, kA, std::vector<Iq>(1000, Iq(0.3, 0)));
  // The earlier releases already left a loop on this frequency; it must go, or the checks below
  // could not tell when the new one is committed.
  st.loops.clear();
  st.release_recorder(7000000, kA, kT0 + 41s);
  EXPECT_TRUE(cap.contains("Echo: recorder left 7000000 Hz (1 remain)"));
  EXPECT_TRUE(st.loops.empty());
  st.release_recorder(7000000, kB, kT0 + 41s);
  EXPECT_EQ(st.loops.count(7000000), 1u);
  // Recording keeps only the newest ten seconds.
  st.start_recording(7100000, kA, kT0 + 100s);
  // 8000 x 63 = 504000 samples, 24000 more than ten seconds at 48 kHz hold, so the oldest 24000
  // must have been dropped.
  for (int i = 0; i < 8000; ++i) st.append(7100000, kA, std::vector<Iq>(63, Iq(0.2, 0)));
  EXPECT_EQ(st.recorders[7100000].samples.size(), 480000u);
}

TEST(EchoLoop, AStartStampedBeforeTheLastStopResumesWithoutSilence) {
  log::CaptureSink cap("info");
  EchoState st;
  st.start_recording(7000000, kA, kT0);
  st.append(7000000, kA, std::vector<Iq>(4800, Iq(0.1, 0)));
  st.release_recorder(7000000, kA, kT0 + 1s);
  // The gap comes out at -5 ms and must count as zero, not as a length of silence.
  st.start_recording(7000000, kB, kT0 + 1s - 5ms);
  EXPECT_EQ(st.recorders[7000000].samples.size(), 4800u);
  EXPECT_TRUE(cap.contains("Echo: resuming recording on 7000000 Hz (+0 ms silence, total 0.10s)"));
}

// The echo clock of the test: a settable time, and whether the echo lock was held when read.
SharedEcho* g_echo = nullptr;
Clock::time_point g_now = kT0;
std::vector<bool> g_read_under_lock;
// Stands in for the echo clock and notes at each reading whether the lock was held exclusively.
// The probe takes a shared lock, so a reader that held the mutex only shared would be recorded as
// not holding it.
Clock::time_point test_clock() {
  // Asked from another thread: try-locking a mutex this thread may hold is not allowed here.
  const bool free = std::async(std::launch::async, [] {
                      if (!g_echo->lock.try_lock_shared()) return false;
                      g_echo->lock.unlock_shared();
                      return true;
                    }).get();
  g_read_under_lock.push_back(!free);
  return g_now;
}

TEST(EchoLoop, ClientsReadTheEchoClockUnderTheLock) {
  log::CaptureSink cap("info");
  SharedEcho echo;
  g_echo = &echo;
  g_read_under_lock.clear();
  echo.clock = &test_clock;
  EmulatedRadio a(kA, {}, {});
  EmulatedRadio b(kB, {}, {});
  g_now = kT0;
  // No frequency has been sent, so the recording lands on the default 7074000 Hz that the later
  // lookup uses.
  a.apply_ep2_subframe(ep2(0x01, 0, 0.5, 0).data(), &echo);  // MOX on, 63 samples
  g_now = kT0 + 1s;
  a.apply_ep2_subframe(ep2(0x00).data(), &echo);
  g_now = kT0 + 1500ms;
  b.apply_ep2_subframe(ep2(0x01, 0, 0.5, 0).data(), &echo);
  // 63 samples, half a second of silence, 63 more.
  EXPECT_EQ(echo.state.recorders.at(7074000).samples.size(), 63u + 24000u + 63u);
  EXPECT_TRUE(cap.contains("(+500 ms silence"));
  g_now = kT0 + 2s;
  EXPECT_TRUE(b.release_on_stop(&echo));
  // One reading for each change of recording: a starts, a stops, b starts, b is released.
  ASSERT_EQ(g_read_under_lock.size(), 4u);
  for (bool held : g_read_under_lock) EXPECT_TRUE(held);
  // The echo is local to this test, so the global pointer must not outlive it.
  g_echo = nullptr;
}

TEST(EchoLoop, BoundedNumberOfFrequencies) {
  EchoState st;
  for (std::uint32_t i = 0; i < 3 * EchoState::kMaxFrequencies; ++i) {
    const std::uint32_t f = 1000000 + 10000 * i;
    // The starts are one second apart, so the last frequency is the newest; its loop must survive
    // when older entries are dropped.
    st.start_recording(f, kA, kT0 + std::chrono::seconds(i));
    st.append(f, kA, std::vector<Iq>(100, Iq(0.5, 0)));
    st.release_recorder(f, kA, kT0 + std::chrono::seconds(i));
  }
  EXPECT_LE(st.recorders.size(), EchoState::kMaxFrequencies);
  EXPECT_LE(st.loops.size(), EchoState::kMaxFrequencies);
  EXPECT_EQ(st.loops.count(1000000 + 10000 * (3 * EchoState::kMaxFrequencies - 1)), 1u);
}

// Decodes receiver 0's samples of a whole frame (one receiver).
std::vector<Iq> rx0(const Frame& f) {
  std::vector<Iq> out;
  for (std::size_t off : protocol::kSubframeOffsets)
    for (std::size_t s = 0; s < 63; ++s) {
      // The stride of 8 bytes is I, Q and 2 more bytes for a single receiver; with more receivers
      // the slots are longer and this would read the wrong bytes.
      const std::uint8_t* p = f.data() + off + 8 + 8 * s;
      out.emplace_back(s24(p) / 8388607.0, s24(p + 3) / 8388607.0);
    }
  return out;
}

TEST(EchoPlayback, LoopWindowAndShortLoopRepeats) {
  EchoState st;
  // At 48 kHz the receiver spans 24 kHz to each side, so 30 kHz away is out of reach; at 192 kHz
  // it spans 96 kHz and takes it in.
  st.loops[7074000 + 30000] = std::vector<Iq>(10, Iq(0.5, 0));
  st.loops[7074000] = std::vector<Iq>{Iq(1, 0), Iq(1, 0), Iq(1, 0)};  // shorter than a subframe
  EmulatedRadio radio(kA, {}, {});
  Frame f;
  radio.build_ep6_frame(f, &st);
  auto s = rx0(f);
  // Only the loop on the receiver's own frequency is heard at 48 kHz: a constant at -30 dB.
  for (const auto& v : s) {
    ASSERT_NEAR(v.real(), st.gain, 1e-6);
    ASSERT_NEAR(v.imag(), 0.0, 1e-6);
  }
  // At 192 kHz the loop 30 kHz away is heard too, turning at (r - f) = -30 kHz.
  radio.apply_ep2_subframe(ep2(0x00, 0x02000000).data(), nullptr);
  // Only the distant loop may remain, or the constant signal on the receiver's own frequency would
  // spoil the phase measured below.
  st.loops.erase(7074000);
  radio.build_ep6_frame(f, &st);
  s = rx0(f);
  for (std::size_t m = 0; m + 1 < 63; ++m) {
    // The loop is constant, so the phase step between neighbours is the frequency shift alone: -2
    // pi x 30000 / 192000, about -0.98 rad.
    const Iq ratio = s[m + 1] / s[m];
    EXPECT_NEAR(std::arg(ratio), -2 * std::numbers::pi * 30000 / 192000, 1e-3);
    EXPECT_NEAR(std::abs(s[m]), 0.5 * st.gain, 1e-5);
  }
}

TEST(EchoPlayback, LiveLagsBehindTheTransmitter) {
  EchoState st;
  st.mode = EchoMode::Live;
  SharedEcho echo;
  echo.state.mode = EchoMode::Live;
  EmulatedRadio tx(kA, {}, {});
  EmulatedRadio rx(kB, {}, {});
  Frame f;
  std::size_t sent = 0;
  bool heard = false;
  std::size_t first_heard_at = 0;
  // Each round sends two subframes of 63 samples and builds one frame of 126 at 48 kHz, so sending
  // and listening advance in step.
  for (int frame = 0; frame < 40; ++frame) {
    for (int s = 0; s < 2; ++s) {
      tx.apply_ep2_subframe(ep2(0x01, 0, 0.5, 0).data(), &echo);
      sent += 63;
    }
    EXPECT_TRUE(tx.recording());
    rx.build_ep6_frame(f, &echo.state);
    auto s = rx0(f);
    const bool any = std::any_of(s.begin(), s.end(), [](const Iq& v) { return std::abs(v) > 1e-9; });
    if (any && !heard) {
      heard = true;
      first_heard_at = sent;
    }
  }
  ASSERT_TRUE(heard);
  // sent grows by 126 a round, so the earliest round that can pass is the ninth, at 1134 samples.
  EXPECT_GT(first_heard_at, 1025u);
  // While the transmitter is on, the newest kept samples stay unplayed.
  const auto& lb = echo.state.live.at(7074000);
  EXPECT_EQ(lb.samples.size(), sent);
  // MOX off releases the recorder; playback then runs to the end.
  tx.apply_ep2_subframe(ep2(0x00).data(), &echo);
  EXPECT_FALSE(tx.recording());
  // The count falls to zero but the entry stays in the map; at() would throw if release had erased
  // it.
  EXPECT_EQ(echo.state.recorders.at(7074000).count, 0u);
}

}  // namespace
}  // namespace tamrix::emu
