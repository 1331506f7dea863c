// However a keyed radio's run ends, the radio hears MOX off before the stop datagram and the
// console hears PTT off: a loopback radio records every datagram and streams EP6 back until told
// to go quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_udp.hpp"
#include "fake_playback.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/protocol/frame.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/run.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using protocol::SocketAddr;
using protocol::testing::FakeUdpPeer;
using Datagram = FakeUdpPeer::Datagram;
using Clock = std::chrono::steady_clock;
namespace cmd = types::cmd;

// The size is tested first, which keeps the two index reads in range for short datagrams.
bool is_ep2(const Datagram& d) {
  return d.bytes.size() == protocol::kFrameSize && d.bytes[2] == 0x01 && d.bytes[3] == 0x02;
}
// A frame carries two 512-byte halves, starting at 8 and 520. After three sync bytes each has a
// control byte whose lowest bit is MOX, and one set bit is enough to count as keyed. Call it on
// EP2 frames only, since it reads without checking the length.
bool mox_of(const Datagram& d) { return (d.bytes[8 + 3] & 1) != 0 || (d.bytes[520 + 3] & 1) != 0; }
// The lengths are compared first, so std::equal cannot read past the end of a shorter datagram.
bool is_stop(const Datagram& d) {
  const auto stop = protocol::build_stop_datagram();
  return d.bytes.size() == stop.size() && std::equal(stop.begin(), stop.end(), d.bytes.begin());
}

enum class Keying { Ptt, Tune, CwKey };
// Stop, Abort and RuntimeShutdown end the run itself. Silence and SwrTrip unkey while the run goes
// on, and the test then sends the stop.
enum class Ending { Stop, Abort, RuntimeShutdown, Silence, SwrTrip };

struct Case {
  const char* name;
  Keying keying;
  Ending ending;
};

std::size_t keyed_frames(const std::vector<Datagram>& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](const Datagram& d) { return is_ep2(d) && mox_of(d); }));
}

// Drains the events that have arrived and tells whether a PTT off (or TUNE off) is among them.
bool wait_release_event(runtime::Receiver<RadioEvent>& events, Clock::duration timeout) {
  // The end time is fixed once and each wait gets only what is left, so a steady flow of other
  // events cannot stretch the timeout. Events passed over on the way are gone for later calls.
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto e = events.recv_for(until - Clock::now());
    if (!e) return false;
    if (auto* p = e->get_if<ev::Ptt>(); p && !p->on) return true;
    if (auto* t = e->get_if<ev::Tune>(); t && !t->on) return true;
  }
  return false;
}

TEST(Unkey, EveryEndingOfAKeyedRunUnkeysBeforeTheStop) {
  const Case cases[] = {
      {"ptt stop", Keying::Ptt, Ending::Stop},
      {"ptt abort", Keying::Ptt, Ending::Abort},
      {"ptt runtime shutdown", Keying::Ptt, Ending::RuntimeShutdown},
      {"ptt silence", Keying::Ptt, Ending::Silence},
      {"ptt swr trip", Keying::Ptt, Ending::SwrTrip},
      {"tune swr trip", Keying::Tune, Ending::SwrTrip},
      {"cw key swr trip", Keying::CwKey, Ending::SwrTrip},
      {"tune stop", Keying::Tune, Ending::Stop},
      {"tune abort", Keying::Tune, Ending::Abort},
      {"tune runtime shutdown", Keying::Tune, Ending::RuntimeShutdown},
      {"tune silence", Keying::Tune, Ending::Silence},
      {"cw key stop", Keying::CwKey, Ending::Stop},
      {"cw key abort", Keying::CwKey, Ending::Abort},
      {"cw key runtime shutdown", Keying::CwKey, Ending::RuntimeShutdown},
      {"cw key silence", Keying::CwKey, Ending::Silence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink cap("tamrix_radio=warn,tamrix_protocol=warn");
    auto rt = std::move(runtime::Runtime::create()).value();
    protocol::testing::StreamingRadio fake;
    ASSERT_TRUE(fake.ok());
    protocol::DiscoveredDevice device;
    device.addr = fake.address();
    device.board = protocol::HpsdrBoard::HermesLite;
    device.mac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x77};
    device.receivers = 1;
    device.protocol = protocol::HpsdrProtocol::Protocol1;
    Radio radio = std::move(Radio::create(device)).value();
    radio.state.tx.drive = 100;
    radio.state.tx.swr_protect_enabled = true;
    // The trip needs an SWR above 3.0 for 50 ms, which the power reported further down exceeds.
    radio.state.tx.swr_protect_threshold = 3.0;
    radio.state.tx.swr_protect_dwell_ms = 50;
    // Transmitter and receiver both start in a CW mode, set before the run takes up the state.
    if (c.keying == Keying::CwKey) {
      radio.state.tx.mode = types::Mode::CWU;
      radio.state.receivers.at(0).mode = types::Mode::CWU;
    }
    auto [mic, source] = audio::HeadlessMicSource::create();
    radio.set_mic_source(std::move(source));
    auto events = std::move(radio.take_event_rx()).value();
    RunOptions options;
    auto [ring_w, ring_r] = audio::make_ring<float>(1 << 20);
    test::FakePlayback playback;
    options.start_playback = playback.starter(std::move(ring_w));
    // The run refers to the radio: on a failed assertion the runtime goes first.
    struct ShutdownFirst {
      runtime::Runtime& rt;
      // Being declared after the radio, this is destroyed before it, so the task has lost its
      // runtime by the time the radio goes. In the shutdown case it is a second call.
      ~ShutdownFirst() { rt.shutdown(); }
    } shutdown_first{rt};
    auto task = rt.handle().spawn(radio.run(options));

    // Streaming and heard before it is keyed.
    ASSERT_TRUE(fake.peer().wait_until(
        [](const std::vector<Datagram>& v) { return std::count_if(v.begin(), v.end(), is_ep2) > 20; }, 30000ms));
    std::this_thread::sleep_for(50ms);
    // The CW key sends on a transmitter keyed in a CW mode.
    if (c.keying == Keying::CwKey) ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{cmd::SetPtt{true}}).ok());
    // Kept in a variable because the silence case sends the same command again later to see it
    // refused.
    const types::RadioCommand key = c.keying == Keying::Ptt    ? types::RadioCommand{cmd::SetPtt{true}}
                                    : c.keying == Keying::Tune ? types::RadioCommand{cmd::SetTune{true}}
                                                               : types::RadioCommand{cmd::SetCwKey{true}};
    ASSERT_TRUE(radio.command_tx.try_send(key).ok());
    // Voice PTT sends frames as microphone samples turn into transmit IQ.
    std::atomic<bool> talking{true};
    std::thread talker([&] {
      // 480 samples every 10 ms are 48,000 a second. Zeros will do, as the frames matter here and
      // not the sound.
      std::vector<float> piece(480, 0.0f);
      while (talking) {
        mic.append(piece);
        std::this_thread::sleep_for(10ms);
      }
    });
    struct Join {
      std::atomic<bool>& flag;
      std::thread& t;
      // Runs on every way out, failed assertions included. Destroying a std::thread that can still
      // be joined would end the program.
      ~Join() {
        flag = false;
        if (t.joinable()) t.join();
      }
    } join_talker{talking, talker};
    // Five keyed frames prove that the radio heard MOX on, without which an unkeyed frame later
    // would prove nothing.
    ASSERT_TRUE(fake.peer().wait_until([](const std::vector<Datagram>& v) { return keyed_frames(v) >= 5; }, 30000ms))
        << "never keyed on the wire";

    // Taken before the ending is triggered, so a frame stamped earlier cannot be its result.
    const Clock::time_point ended = Clock::now();
    switch (c.ending) {
      case Ending::Stop: ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{cmd::Stop{}}).ok()); break;
      case Ending::Abort: task.abort(); break;
      case Ending::RuntimeShutdown: rt.shutdown(); break;
      case Ending::Silence: fake.go_quiet(); break;
      // The ratio follows from the two readings: (3800 + 3000) / (3800 - 3000) = 8.5.
      case Ending::SwrTrip: fake.report_power(3800, 3000); break;  // 5 W forward, SWR 8.5
    }

    if (c.ending == Ending::SwrTrip) {
      // MOX off on the wire once the trip's dwell has passed, and the window is told.
      ASSERT_TRUE(fake.peer().wait_until(
          [&](const std::vector<Datagram>& v) {
            // Searched from the newest frame back. The time test matters because the frames sent
            // before keying are unkeyed as well.
            for (std::size_t i = v.size(); i-- > 0;)
              if (is_ep2(v[i]) && v[i].at >= ended && !mox_of(v[i])) return true;
            return false;
          },
          30000ms));
      EXPECT_TRUE(wait_release_event(events, 30s)) << "the window was not told PTT off";
      EXPECT_TRUE(cap.contains("[SWR PROTECT]"));
      // A trip only takes the transmitter off and the run continues, so it has to be stopped for
      // the common checks below.
      ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{cmd::Stop{}}).ok());
    }

    if (c.ending == Ending::Silence) {
      // Unkeyed on the wire within a second of the silence, long before the link counts as lost,
      // and the window is told.
      std::size_t first_off = 0;
      ASSERT_TRUE(fake.peer().wait_until(
          [&](const std::vector<Datagram>& v) {
            for (std::size_t i = v.size(); i-- > 0;) {
              if (!is_ep2(v[i]) || v[i].at < ended) continue;
              if (!mox_of(v[i])) {
                // The index is kept for the timing check and for the scan that looks for a frame
                // keyed again.
                first_off = i;
                return true;
              }
            }
            return false;
          },
          30000ms));
      auto got = fake.peer().received();
      EXPECT_LT(got[first_off].at - ended, 1s);
      EXPECT_TRUE(wait_release_event(events, 30s)) << "the window was not told PTT off";
      EXPECT_TRUE(cap.contains("while transmitting: PTT forced OFF"));
      // Keying again while the radio stays silent is refused.
      ASSERT_TRUE(radio.command_tx.try_send(key).ok());
      // Another 100 datagrams must arrive after the repeated key command, so that a MOX it caused
      // would have had time to show on the wire.
      const auto marked = fake.peer().count();
      ASSERT_TRUE(fake.peer().wait_for_count(marked + 100, 30000ms));
      got = fake.peer().received();
      for (std::size_t i = first_off + 1; i < got.size(); ++i)
        if (is_ep2(got[i])) ASSERT_FALSE(mox_of(got[i])) << "MOX on again in frame " << i << " while the radio is silent";
      ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{cmd::Stop{}}).ok());
    }

    ASSERT_TRUE(fake.peer().wait_until(
        [](const std::vector<Datagram>& v) { return std::any_of(v.begin(), v.end(), is_stop); }, 30000ms))
        << "no stop datagram";
    const auto got = fake.peer().received();
    const auto stop_at = std::find_if(got.begin(), got.end(), is_stop);
    // The reversed range starts at the datagram just before the stop and runs towards the oldest,
    // so the first EP2 frame found is the last one sent before the stop.
    const auto last_frame =
        std::find_if(std::make_reverse_iterator(stop_at), got.rend(), [](const Datagram& d) { return is_ep2(d); });
    ASSERT_NE(last_frame, got.rend());
    EXPECT_FALSE(mox_of(*last_frame)) << "the radio was left keyed when the stream stopped";
    // In the other two cases the stop was sent by the test much later and the release event has
    // already been consumed, so neither check would fit them.
    if (c.ending != Ending::Silence && c.ending != Ending::SwrTrip) {
      EXPECT_LT(stop_at->at - ended, 100ms);
      EXPECT_TRUE(wait_release_event(events, 30s)) << "the window was not told PTT off";
    }
    // At a shutdown the link may go first: the run then logs the release as a link loss.
    if (c.ending == Ending::Abort)
      EXPECT_TRUE(cap.contains("Radio task ended without a stop while transmitting: PTT forced OFF"));
    if (c.ending == Ending::RuntimeShutdown) EXPECT_TRUE(cap.contains("PTT forced OFF"));
    (void)task.join_for(30s);
  }
}

}  // namespace
}  // namespace tamrix::radio
