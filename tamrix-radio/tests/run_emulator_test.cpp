// A radio run against the built-in emulator on a loopback address: it connects, IQ turns into
// panadapter frames, it survives the emulator going away and coming back, its stop reaches the
// emulator, and microphone audio reaches it as transmit IQ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "fake_udp.hpp"
#include "fake_playback.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/run.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using protocol::SocketAddr;

constexpr protocol::MacAddress kMac{0x02, 0x10, 0x20, 0x30, 0x40, 0x51};

class EmulatorAt {
 public:
  EmulatorAt(runtime::Runtime& rt, SocketAddr address, std::shared_ptr<emu::SharedEcho> echo = nullptr) : rt_(rt) {
    start(address, std::move(echo));
  }
  ~EmulatorAt() { stop(); }
  // Away, the address stays taken by a socket that answers nothing, as a radio switched off:
  // tests running beside this one bind 127.0.0.N:1024 too, and none may take it meanwhile.
  void go_away() {
    stop();
    // The emulator's client tasks let go of its socket a moment after it ends.
    for (int i = 0; i < 2000; ++i) {
      held_ = std::make_unique<protocol::testing::FakeUdpPeer>(*address_, false);
      if (held_->ok()) return;
      std::this_thread::sleep_for(1ms);
    }
    held_.reset();
  }
  // Back at the address it went away from.
  bool come_back() {
    held_.reset();
    start(*address_, nullptr);
    return ok();
  }
  bool ok() const { return task_.valid(); }
  bool holds_address() const { return held_ && held_->ok(); }
  SocketAddr address() const { return *address_; }

 private:
  void start(SocketAddr address, std::shared_ptr<emu::SharedEcho> echo) {
    auto b = emu::bind_emulator_socket(address);
    if (!b.ok()) return;
    address_ = b->address;
    emu::EmulatorIdentity id;
    id.mac = kMac;
    auto settings = std::make_shared<emu::SharedSignalSettings>();
    settings->value.noise_level = 0.01;
    task_ = rt_.handle().spawn(emu::run_emulator_task(*b, id, settings, std::move(echo)));
  }
  void stop() {
    if (!task_.valid()) return;
    task_.abort();
    (void)task_.join_for(10s);
    task_ = {};
  }

  runtime::Runtime& rt_;
  std::optional<SocketAddr> address_;
  runtime::TaskHandle<void> task_;
  std::unique_ptr<protocol::testing::FakeUdpPeer> held_;
};

std::unique_ptr<EmulatorAt> emulator_on_free_host(runtime::Runtime& rt, std::shared_ptr<emu::SharedEcho> echo = nullptr) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto e = std::make_unique<EmulatorAt>(rt, SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024), echo);
    if (e->ok()) return e;
  }
  return nullptr;
}

// The emulator's radio, as discovery finds it at the emulator's address.
std::optional<Radio> discovered_radio(runtime::Runtime& rt, const EmulatorAt& emulator) {
  auto found = rt.handle().spawn(protocol::discover_protocol1_at(emulator.address(), 2s)).join();
  if (!found.ok() || !found->ok() || (*found)->size() != 1u) return std::nullopt;
  return std::move(Radio::create((*found)->front())).value();
}

// A link whose rediscovery rounds ask only `at`, from loopback (the broadcast round only
// reaches loopback), with the silence limit `silence`.
std::unique_ptr<Protocol1Link> link_asking(SocketAddr at, std::chrono::milliseconds round,
                                           std::chrono::steady_clock::duration silence) {
  return std::make_unique<Protocol1Link>(
      RediscoveryTiming{round},
      [at] {
        protocol::DiscoveryTargets t;
        t.bind.push_back(SocketAddr::v4(127, 0, 0, 1, 0));
        t.destination.push_back(at);
        return t;
      },
      protocol::Protocol1Timing{silence});
}

// Run options whose playback goes into a ring the test reads, as a sound card's would.
struct PlayedRun {
  explicit PlayedRun(std::size_t ring_size, runtime::Duration backoff_unit = {})
      : PlayedRun(audio::make_ring<float>(ring_size), backoff_unit) {}
  RunOptions options;
  test::FakePlayback playback;
  audio::SampleReader ring;

 private:
  PlayedRun(std::pair<audio::SampleWriter, audio::SampleReader> ends, runtime::Duration backoff_unit)
      : ring(std::move(ends.second)) {
    if (backoff_unit != runtime::Duration{}) options.timing.backoff_unit = backoff_unit;
    options.start_playback = playback.starter(std::move(ends.first));
  }
};

template <class E>
bool wait_event(runtime::Receiver<RadioEvent>& rx, std::vector<RadioEvent>& seen, std::size_t n = 1,
                std::chrono::steady_clock::duration timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto count = [&] {
    std::size_t c = 0;
    for (const auto& e : seen) c += e.is<E>();
    return c;
  };
  while (count() < n) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto e = rx.recv_for(deadline - now);
    if (!e) return false;
    seen.push_back(std::move(e).value());
  }
  return true;
}

// The emulator's radio, set up by `set_up` and run with its audio played into a ring until it
// reports its VFOs; `body` gets the radio, the ring's reading end, its event queue and the events
// seen so far, then the radio is stopped and must end cleanly.
template <class SetUp, class Body>
void with_running_radio(std::shared_ptr<emu::SharedEcho> echo, SetUp set_up, Body body) {
  auto rt = std::move(runtime::Runtime::create()).value();
  auto emulator = emulator_on_free_host(rt, std::move(echo));
  ASSERT_TRUE(emulator);
  auto discovered = discovered_radio(rt, *emulator);
  ASSERT_TRUE(discovered);
  Radio radio = std::move(*discovered);
  set_up(radio);
  auto events = std::move(radio.take_event_rx()).value();
  PlayedRun played(1 << 22);
  auto& ring_r = played.ring;
  auto task = rt.handle().spawn(radio.run(played.options));
  std::vector<RadioEvent> seen;
  ASSERT_TRUE(wait_event<ev::VfoChanged>(events, seen));
  body(radio, ring_r, events, seen);
  ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::Stop{}}).ok());
  auto ended = task.join_for(30s);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->ok());
}

TEST(RunEmulator, RunsStreamsSurvivesTheEmulatorGoingAwayAndStopsCleanly) {
  log::CaptureSink cap("tamrix_radio=debug,tamrix_emu=info");
  auto rt = std::move(runtime::Runtime::create()).value();
  auto emulator = emulator_on_free_host(rt);
  ASSERT_TRUE(emulator);
  const SocketAddr where = emulator->address();
  auto discovered = discovered_radio(rt, *emulator);
  ASSERT_TRUE(discovered);

  Radio radio = std::move(*discovered);
  // Short silence limit and rediscovery rounds; the broadcast round only reaches loopback.
  radio.link = link_asking(where, 300ms, 1s);
  auto events = std::move(radio.take_event_rx()).value();
  auto spectrum = std::move(radio.take_rx_spectrum_rx()).value();
  PlayedRun played(1 << 20, 50ms);
  auto& ring_r = played.ring;
  auto& playback = played.playback;
  auto task = rt.handle().spawn(radio.run(played.options));
  std::vector<RadioEvent> seen;

  ASSERT_TRUE(wait_event<ev::Connected>(events, seen));
  ASSERT_TRUE(wait_event<ev::VfoChanged>(events, seen));
  for (int frames = 0; frames < 3; ++frames) {
    auto f = spectrum.recv_for(30s);
    ASSERT_TRUE(f.ok()) << "no panadapter frame";
    EXPECT_EQ(f->bins.size(), 4096u);
  }
  // Stereo audio in whole 1024-frame blocks, and the meters every tenth block.
  for (int i = 0; i < 30'000 && ring_r.size() < 10 * 2048; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ring_r.size(), 10u * 2048);
  EXPECT_EQ(ring_r.size() % 2048, 0u);
  ASSERT_TRUE(wait_event<ev::RxMeter>(events, seen));
  ASSERT_TRUE(wait_event<ev::DspLoad>(events, seen));

  // The emulator goes: the silent link is lost and looked for again with backoff.
  emulator->go_away();
  ASSERT_TRUE(emulator->holds_address());
  ASSERT_TRUE(wait_event<ev::Reconnecting>(events, seen, 2));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.template is<ev::Reconnected>(); }),
            0);
  EXPECT_TRUE(cap.contains("IQ channel closed (connection lost)"));

  // It comes back at the same address: found, connected and announced once it streams.
  ASSERT_TRUE(emulator->come_back());
  ASSERT_EQ(emulator->address(), where);
  ASSERT_TRUE(wait_event<ev::Reconnected>(events, seen));
  while (spectrum.try_recv().ok()) {
  }
  auto f = spectrum.recv_for(30s);
  EXPECT_TRUE(f.ok()) << "no panadapter frame after reconnecting";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.template is<ev::Connected>(); }), 1);

  ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::Stop{}}).ok());
  auto ended = task.join_for(30s);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->ok());
  ASSERT_TRUE(wait_event<ev::Disconnected>(events, seen));
  // The stop datagram reached the emulator.
  for (int i = 0; i < 3000 && !cap.contains("Client disconnected"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cap.contains("Client disconnected"));
  EXPECT_TRUE(cap.contains("Radio run loop ended"));
  EXPECT_TRUE(playback.stopped(0));  // the playback thread was told to stop
}

// The loss is noticed one silence limit after the radio went quiet; the rediscovery that follows
// at once finds nobody, so the window hears "Reconnecting" within the next limit, not after a
// blind link has waited out a second one.
TEST(RunEmulator, ReconnectingFollowsTheLossWithinOneSilenceLimit) {
  log::CaptureSink cap("tamrix_radio=debug");
  auto rt = std::move(runtime::Runtime::create()).value();
  auto emulator = emulator_on_free_host(rt);
  ASSERT_TRUE(emulator);
  const SocketAddr where = emulator->address();
  auto discovered = discovered_radio(rt, *emulator);
  ASSERT_TRUE(discovered);
  Radio radio = std::move(*discovered);
  constexpr auto kSilence = 2s;
  radio.link = link_asking(where, 150ms, kSilence);
  auto events = std::move(radio.take_event_rx()).value();
  auto spectrum = std::move(radio.take_rx_spectrum_rx()).value();
  PlayedRun played(1 << 20, 50ms);
  auto task = rt.handle().spawn(radio.run(played.options));
  std::vector<RadioEvent> seen;
  ASSERT_TRUE(wait_event<ev::Connected>(events, seen));
  ASSERT_TRUE(spectrum.recv_for(30s).ok()) << "no panadapter frame";

  emulator->go_away();
  const auto quiet = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_event<ev::Reconnecting>(events, seen));
  const auto after = std::chrono::steady_clock::now() - quiet;
  EXPECT_LT(after, 2 * kSilence) << "the first Reconnecting came "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms after";
  EXPECT_TRUE(cap.contains("Device not found during re-discovery"));
  EXPECT_EQ(cap.count("Radio run loop started"), 1u) << "no blind link after the loss";

  ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::Stop{}}).ok());
  auto ended = task.join_for(30s);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->ok());
}

TEST(RunEmulator, ARadioThatComesBackAtAnotherAddressIsReportedThere) {
  auto rt = std::move(runtime::Runtime::create()).value();
  auto emulator = emulator_on_free_host(rt);
  ASSERT_TRUE(emulator);
  auto discovered = discovered_radio(rt, *emulator);
  ASSERT_TRUE(discovered);
  Radio radio = std::move(*discovered);
  // The address it comes back at, known before it goes: the broadcast round asks there.
  std::unique_ptr<protocol::testing::FakeUdpPeer> elsewhere;
  for (int attempt = 0; attempt < 20 && !(elsewhere && elsewhere->ok()); ++attempt)
    elsewhere = std::make_unique<protocol::testing::FakeUdpPeer>(
        SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024), false);
  ASSERT_TRUE(elsewhere && elsewhere->ok());
  const SocketAddr moved_to = elsewhere->address();
  radio.link = link_asking(moved_to, 150ms, 2s);
  auto events = std::move(radio.take_event_rx()).value();
  PlayedRun played(1 << 20, 50ms);
  auto task = rt.handle().spawn(radio.run(played.options));
  std::vector<RadioEvent> seen;
  ASSERT_TRUE(wait_event<ev::Connected>(events, seen));

  emulator->go_away();
  elsewhere.reset();
  EmulatorAt back(rt, moved_to);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(wait_event<ev::Reconnected>(events, seen));
  const auto reconnected = std::find_if(seen.begin(), seen.end(), [](const RadioEvent& e) { return e.is<ev::Reconnected>(); });
  EXPECT_EQ(reconnected->get_if<ev::Reconnected>()->device.addr, moved_to);
  EXPECT_EQ(reconnected->get_if<ev::Reconnected>()->device.mac, kMac);

  ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::Stop{}}).ok());
  auto ended = task.join_for(30s);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->ok());
}

}  // namespace
}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

// Commands against the emulator: what reaches the radio over the wire, and that the receive
// side keeps streaming whole blocks after each rebuild.
TEST(RunEmulator, CommandsReachTheRadioAndRebuildsKeepItStreaming) {
  log::CaptureSink cap("tamrix_radio=info,tamrix_emu=info");
  std::optional<runtime::Receiver<SpectrumFrame>> spectrum;
  auto set_up = [&](Radio& radio) { spectrum = std::move(radio.take_rx_spectrum_rx()).value(); };
  with_running_radio(nullptr, set_up, [&](Radio& radio, auto& ring_r, auto& events, auto& seen) {
    // The meters fill the event queue while nobody reads it: what was queued goes first.
    auto send = [&](types::RadioCommand c) {
      while (events.try_recv().ok()) {
      }
      ASSERT_TRUE(radio.command_tx.try_send(std::move(c)).ok());
    };
    auto wait_log = [&](const std::string& line) {
      for (int i = 0; i < 60'000 && !cap.contains(line); ++i) std::this_thread::sleep_for(1ms);
      return cap.contains(line);
    };
    // Audio keeps coming, in whole blocks of the current size.
    auto streams = [&](std::size_t block_floats) {
      std::vector<float> sink(ring_r.size());
      (void)ring_r.pop(sink);
      for (int i = 0; i < 60'000 && ring_r.size() < 20 * block_floats; ++i) std::this_thread::sleep_for(1ms);
      return ring_r.size() >= 20 * block_floats;
    };

    namespace cmd = types::cmd;
    send(cmd::SetSampleRate{192'000});
    EXPECT_TRUE(wait_log("Sample rate -> 192000 Hz"));
    ASSERT_TRUE(wait_event<ev::SampleRateChanged>(events, seen));
    EXPECT_TRUE(streams(2048));

    send(cmd::SetQrgOffset{100});
    send(cmd::SetVfoAFrequency{14'074'000});
    EXPECT_TRUE(wait_log("RX0 freq -> 14074100 Hz"));
    EXPECT_TRUE(wait_log("TX freq -> 14074100 Hz"));
    send(cmd::SetTxDrive{200});
    EXPECT_TRUE(wait_log("TX drive -> 200"));

    send(cmd::SetRxMode{0, types::Mode::CWU});
    EXPECT_TRUE(wait_log("[DSP] Block size → 64 (CWU)"));
    EXPECT_TRUE(streams(128));
    send(cmd::SetDspProfile{types::DspProfile::lite_f32(63)});
    ASSERT_TRUE(wait_event<ev::DspProfileChanged>(events, seen));
    EXPECT_TRUE(streams(128));
    EXPECT_TRUE(spectrum->recv_for(30s).ok()) << "the panadapter keeps going";
    EXPECT_FALSE(cap.contains("out of step"));
  });
}

}  // namespace
}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

// Microphone audio through the voice path, the transmit pipeline and the protocol-1 link: the
// emulator records what it receives while MOX is on, and keeps only a recording that is not all
// zeros.
TEST(RunEmulator, MicrophoneAudioGoesOnTheAirAsTransmitIq) {
  log::CaptureSink cap("tamrix_radio=debug,tamrix_emu=info");
  auto echo = std::make_shared<emu::SharedEcho>();
  auto [mic, source] = audio::HeadlessMicSource::create();
  auto set_up = [&](Radio& radio) {
    radio.state.tx.drive = 200;
    radio.set_mic_source(std::move(source));
  };
  with_running_radio(echo, set_up, [&](Radio& radio, auto&...) {
    ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::SetPtt{true}}).ok());
    // A second of a 1 kHz tone, in 10 ms pieces as a capture callback delivers them.
    std::vector<float> piece(480);
    for (int k = 0; k < 100; ++k) {
      for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k * 480 + i) / 48'000.0));
      mic.append(piece);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::SetPtt{false}}).ok());
    for (int i = 0; i < 30'000 && !cap.contains("Echo: committed"); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(cap.contains("[TX] PTT ON — mic already active"));
    EXPECT_TRUE(cap.contains("Echo: committed")) << "nothing but zeros reached the radio";
    double peak = 0.0;
    {
      std::shared_lock lock(echo->lock);
      for (const auto& [f, loop] : echo->state.loops)
        for (const auto& x : loop) peak = std::max(peak, std::abs(x));
    }
    EXPECT_GT(peak, 0.01);
  });
}

}  // namespace
}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

// The drive word the emulator last reported receiving, or -1.
int last_drive_word(const log::CaptureSink& cap) {
  int word = -1;
  for (const auto& e : cap.entries()) {
    const auto at = e.message.find("TX drive -> ");
    if (e.target.rfind("tamrix_emu", 0) == 0 && at != std::string::npos)
      word = std::stoi(e.message.substr(at + 12));
  }
  return word;
}

// What leaves the radio, at the emulator's end, in every processing choice: the drive word
// follows the window's whole-state drive from the first state after connecting, and TUNE's
// carrier is at tune power (a share of that drive) while the word stays the operator's.
TEST(RunEmulator, DriveWordFollowsTheWindowAndTuneCarriesItsPowerInEveryChoice) {
  struct Row {
    const char* name;
    types::DspProfile profile;
    std::uint8_t drive;
    std::uint8_t tune_percent;
    double full_scale;  // the carrier at 100 %: the Lite ALC holds its output at -1 dBFS
  };
  const Row rows[] = {
      {"Full, 10 %", types::DspProfile::full(), 100, 10, 1.0},
      {"Full, 60 %", types::DspProfile::full(), 200, 60, 1.0},
      {"LiteF32, 10 %", types::DspProfile::lite_f32(63), 150, 10, 0.891},
      {"LiteQ15, 40 %", types::DspProfile::lite_q15(63), 80, 40, 0.891},
      {"LiteUsdx, 30 %", types::DspProfile::lite_usdx(), 120, 30, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureSink cap("tamrix_radio=info,tamrix_emu=info");
    auto echo = std::make_shared<emu::SharedEcho>();
    auto [mic, source] = audio::HeadlessMicSource::create();
    auto set_up = [&](Radio& radio) {
      radio.state.dsp_profile = row.profile;
      radio.set_mic_source(std::move(source));
    };
    with_running_radio(echo, set_up, [&](Radio& radio, auto&...) {
      auto send = [&](types::RadioCommand c) { ASSERT_TRUE(radio.command_tx.try_send(std::move(c)).ok()); };
      auto wait_for = [&](auto&& done) {
        for (int i = 0; i < 30'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
        return done();
      };

      // The window's first whole state after connecting carries its saved drive.
      types::TxState window = radio.state.tx;
      window.drive = row.drive;
      send(types::cmd::ApplyTxState{window});
      EXPECT_TRUE(wait_for([&] { return last_drive_word(cap) == row.drive; })) << "word " << last_drive_word(cap);

      send(types::cmd::SetTunePower{row.tune_percent});
      send(types::cmd::SetTune{true});
      std::this_thread::sleep_for(600ms);
      send(types::cmd::SetTune{false});
      ASSERT_TRUE(wait_for([&] { return cap.contains("Echo: committed"); })) << "no carrier reached the radio";
      std::vector<double> magnitudes;
      {
        std::shared_lock lock(echo->lock);
        for (const auto& [f, loop] : echo->state.loops)
          for (const auto& x : loop)
            if (std::abs(x) > 1e-4) magnitudes.push_back(std::abs(x));  // not the silence between repeats
      }
      ASSERT_FALSE(magnitudes.empty());
      std::nth_element(magnitudes.begin(), magnitudes.begin() + magnitudes.size() / 2, magnitudes.end());
      const double carrier = magnitudes[magnitudes.size() / 2];
      const double tune_drive = row.full_scale * std::round(row.tune_percent * 2.55) / 255.0;
      EXPECT_NEAR(carrier, tune_drive, 0.02 * tune_drive + 0.002);
      EXPECT_EQ(last_drive_word(cap), row.drive) << "TUNE left the operator's drive word";
    });
  }
}

}  // namespace
}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

// Power of one frequency in the samples (Goertzel).
double tone_power(std::span<const float> x, double hz) {
  const double w = 2.0 * M_PI * hz / 48'000.0, c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (const float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// CW zero-beat, end to end: what the KEY sends comes back through the emulator's echo on the
// same VFO and is heard at the pitch, in both sidebands, so a station heard at the pitch is
// answered on its own frequency.
TEST(RunEmulator, CwIsSentWhereTheReceiverHearsItAtThePitch) {
  struct Row {
    types::Mode mode;
    std::uint32_t pitch;
  };
  for (const Row row : {Row{types::Mode::CWU, 700}, Row{types::Mode::CWL, 500}}) {
    SCOPED_TRACE(row.pitch);
    log::CaptureSink cap("tamrix_radio=info,tamrix_emu=info");
    auto set_up = [&](Radio& radio) {
      radio.state.receivers[0].mode = row.mode;
      radio.state.receivers[0].cw_pitch = row.pitch;
      radio.state.receivers[0].filter_low = -250;  // a CW filter about the dial frequency
      radio.state.receivers[0].filter_high = 250;
      radio.state.tx.mode = row.mode;
    };
    with_running_radio(std::make_shared<emu::SharedEcho>(), set_up, [&](Radio& radio, auto& ring_r, auto&...) {

      ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::SetCwKey{true}}).ok());
      std::this_thread::sleep_for(400ms);
      ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::SetCwKey{false}}).ok());
      for (int i = 0; i < 30'000 && !cap.contains("Echo: committed"); ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(cap.contains("Echo: committed")) << "the key put nothing on the air";

      // A second and a half of the echo as the receiver plays it (left channel).
      std::vector<float> stale(ring_r.size());
      (void)ring_r.pop(stale);
      for (int i = 0; i < 30'000 && ring_r.size() < 144'000; ++i) std::this_thread::sleep_for(1ms);
      std::vector<float> stereo(ring_r.size());
      stereo.resize(ring_r.pop(stereo));
      std::vector<float> left;
      for (std::size_t k = 0; k < stereo.size(); k += 2) left.push_back(stereo[k]);
      ASSERT_GE(left.size(), 48'000u);
      const double at_pitch = tone_power(left, row.pitch);
      for (const double other : {row.pitch - 300.0, row.pitch + 300.0, 2.0 * row.pitch})
        EXPECT_GT(at_pitch, 20.0 * tone_power(left, other)) << "heard at " << other << " Hz rather than the pitch";
    });
  }
}

// The spectrum of the transmitted IQ, which the window draws as its transmit trace, has its
// peak at its centre, the transmit frequency: keyed CW in either sideband and the TUNE carrier
// are made at baseband zero, whatever the pitch.
TEST(RunEmulator, TransmitSpectrumPeaksAtTheTransmitFrequency) {
  struct Row {
    types::Mode mode;
    bool tune;
  };
  for (const Row row : {Row{types::Mode::CWU, false}, Row{types::Mode::CWL, false}, Row{types::Mode::CWU, true}}) {
    SCOPED_TRACE(std::string(types::name(row.mode)) + (row.tune ? " tune" : " keyed"));
    std::optional<runtime::Receiver<SpectrumFrame>> tx_spectrum;
    std::uint64_t dial = 0;
    auto set_up = [&](Radio& radio) {
      radio.state.receivers[0].mode = row.mode;
      radio.state.receivers[0].cw_pitch = 700;
      radio.state.tx.mode = row.mode;
      tx_spectrum = std::move(radio.take_tx_spectrum_rx()).value();
      dial = radio.state.vfo.vfo_a_hz;
    };
    with_running_radio(std::make_shared<emu::SharedEcho>(), set_up, [&](Radio& radio, auto&...) {

      const types::RadioCommand on = row.tune ? types::RadioCommand{types::cmd::SetTune{true}}
                                              : types::RadioCommand{types::cmd::SetCwKey{true}};
      ASSERT_TRUE(radio.command_tx.try_send(on).ok());
      std::this_thread::sleep_for(300ms);
      std::optional<SpectrumFrame> last;
      for (int i = 0; i < 30'000 && !last; ++i) {
        while (auto f = tx_spectrum->try_recv()) last = std::move(f).value();
        if (!last) std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(last) << "no transmit spectrum while transmitting";
      const auto peak = std::max_element(last->bins.begin(), last->bins.end());
      const auto at = static_cast<std::ptrdiff_t>(peak - last->bins.begin());
      const auto centre = static_cast<std::ptrdiff_t>(last->bins.size() / 2);
      EXPECT_LE(std::abs(at - centre), 1) << "peak at bin " << at << " of " << last->bins.size();
      EXPECT_GT(*peak, last->bins[static_cast<std::size_t>(centre) + last->bins.size() / 8] + 40.0f);
      EXPECT_EQ(last->center_hz, dial);

      const types::RadioCommand off = row.tune ? types::RadioCommand{types::cmd::SetTune{false}}
                                               : types::RadioCommand{types::cmd::SetCwKey{false}};
      ASSERT_TRUE(radio.command_tx.try_send(off).ok());
    });
  }
}

}  // namespace
}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

// Index of the highest bin from `from` on.
std::ptrdiff_t peak_bin(const SpectrumFrame& f, std::size_t from = 0) {
  return std::max_element(f.bins.begin() + static_cast<std::ptrdiff_t>(from), f.bins.end()) - f.bins.begin();
}

std::optional<SpectrumFrame> newest_frame(runtime::Receiver<SpectrumFrame>& rx) {
  std::optional<SpectrumFrame> last;
  for (int i = 0; i < 30'000 && !last; ++i) {
    while (auto f = rx.try_recv()) last = std::move(f).value();
    if (!last) std::this_thread::sleep_for(1ms);
  }
  return last;
}

// The transmitted IQ and the monitored audio run at 48 kHz whatever the receiver's rate: their
// spectra say so, so the window draws a 1 kHz tone 1 kHz from the dial, at 48 kHz as at 192 kHz
// and after a change of rate while connected.
TEST(RunEmulator, TransmitSpectraSpanTheTransmitAudioRateAtEveryReceiveRate) {
  for (const bool change_while_connected : {false, true}) {
    SCOPED_TRACE(change_while_connected ? "192 kHz chosen while connected" : "connected at 192 kHz");
    auto [mic, source] = audio::HeadlessMicSource::create();
    std::optional<runtime::Receiver<SpectrumFrame>> tx_spectrum, monitor;
    auto set_up = [&](Radio& radio) {
      radio.state.sample_rate = change_while_connected ? 48'000 : 192'000;
      radio.state.receivers[0].mode = types::Mode::USB;
      radio.state.tx.mode = types::Mode::USB;
      radio.state.tx.monitor_enabled = true;
      radio.set_mic_source(std::move(source));
      tx_spectrum = std::move(radio.take_tx_spectrum_rx()).value();
      monitor = std::move(radio.take_monitor_spectrum_rx()).value();
    };
    with_running_radio(std::make_shared<emu::SharedEcho>(), set_up, [&](Radio& radio, auto&, auto& events, auto& seen) {
      if (change_while_connected) {
        ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::SetSampleRate{192'000}}).ok());
        ASSERT_TRUE(wait_event<ev::SampleRateChanged>(events, seen));
      }
      ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::SetPtt{true}}).ok());
      std::vector<float> piece(480);
      for (int k = 0; k < 100; ++k) {
        for (std::size_t i = 0; i < piece.size(); ++i)
          piece[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k * 480 + i) / 48'000.0));
        mic.append(piece);
        std::this_thread::sleep_for(10ms);
      }
      const auto tx = newest_frame(*tx_spectrum);
      const auto mon = newest_frame(*monitor);
      ASSERT_TRUE(radio.command_tx.try_send(types::RadioCommand{types::cmd::SetPtt{false}}).ok());
      ASSERT_TRUE(tx && mon) << "no transmit spectra while transmitting";
      EXPECT_EQ(tx->span_hz, 48'000u);
      EXPECT_EQ(mon->span_hz, 48'000u);
      // 1 kHz above the centre: 1000 / 48000 of the bins.
      const auto tx_n = static_cast<std::ptrdiff_t>(tx->bins.size());
      EXPECT_NEAR(static_cast<double>(peak_bin(*tx)), tx_n / 2 + 1000.0 / 48'000.0 * tx_n, 1.5);
      // The monitor is real audio: its upper half is the audio spectrum.
      const auto mon_n = static_cast<std::ptrdiff_t>(mon->bins.size());
      EXPECT_NEAR(static_cast<double>(peak_bin(*mon, mon->bins.size() / 2)), mon_n / 2 + 1000.0 / 48'000.0 * mon_n, 1.5);
    });
  }
}

}  // namespace
}  // namespace tamrix::radio
