// When the radio transmits, driven on the loop's record: the link commands of every PTT, VOX,
// CW, TUNE and SWR edge, the trail counted in received blocks, the trail timeout on a stepped
// clock, TUNE's restore on every way PTT can drop, VOX through its own reset, frames without a
// microphone, and the keyer following the mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run/loop.hpp"
#include "fake_mics.hpp"
#include "state_fixture.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/keyer/merged.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio::run_detail {
namespace {

using namespace std::chrono_literals;
using types::Mode;
namespace cmd = types::cmd;
using Cmd = protocol::Protocol1Command;
using keyer::KeyerEvent;

// A microphone the test fills.
class TestMic final : public audio::MicSource {
 public:
  explicit TestMic(std::shared_ptr<std::vector<float>> q) : q_(std::move(q)) {}
  std::size_t available() override { return q_->size(); }
  std::size_t read(std::span<float> out) override {
    const std::size_t n = std::min(out.size(), q_->size());
    std::copy_n(q_->begin(), n, out.begin());
    q_->erase(q_->begin(), q_->begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  std::shared_ptr<std::vector<float>> q_;
};

struct Options {
  Mode mode = Mode::USB;
  bool mic = true;  // a microphone source attached before the loop starts
  bool headless = false;  // the session owns the sound cards (a headless audio sink)
  types::DspProfile profile = types::DspProfile::full();
};

// The loop as a connection leaves it, with the link's command queue and transmit ring read back
// by the test. Only the transmit side runs: no receive accumulators are made.
struct Seq {
  explicit Seq(Options o = {})
      : radio(std::move(Radio::create(test::hermes(1))).value()),
        events(std::move(radio.take_event_rx()).value()) {
    radio.state.receivers[0].mode = o.mode;
    radio.state.tx.mode = o.mode;
    radio.state.dsp_profile = o.profile;
    if (o.mic) radio.set_mic_source(std::make_unique<TestMic>(mic));
    if (o.headless) {
      auto [sink, sink_rx] = runtime::Channel<SampleBlock>::bounded(64);
      radio.audio_out_tx = std::move(sink);
      headless_rx = std::move(sink_rx);
    }
    RunOptions options;
    options.start_mic = [this](std::optional<std::string>) { return failing_mic(this); };
    loop = std::make_unique<RunLoop>(radio, std::move(options));
    loop->commands = std::move(radio.take_command_rx()).value();
    tx_ring = std::make_shared<SpscRing<Iq>>(1 << 20);
    auto [c_tx, c_rx] = runtime::Channel<Cmd>::bounded(256);
    protocol::LinkHandles h;
    h.tx_iq = protocol::TxIqProducer(tx_ring);
    h.commands = std::move(c_tx);
    link_rx = std::move(c_rx);
    loop->link = std::move(h);
    loop->seq.now = [this] { return clock; };
  }
  ~Seq() {
    if (loop) stop_keyer(*loop, true);
  }

  static runtime::Task<MicStart> failing_mic(Seq* self) {
    ++self->mic_starts;
    co_return MicStart{std::string("no capture device")};
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto h = rt.handle().spawn(std::move(task));
    auto r = h.join();
    EXPECT_TRUE(r.ok());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
  }
  void command(types::RadioCommand c) { (void)run(handle_command(*loop, c)); }
  void keyer(std::initializer_list<KeyerEvent> list) {
    std::vector<keyer::KeyerReport> v;
    for (const KeyerEvent e : list) v.push_back({e});
    run(handle_keyer_events(*loop, v));
  }
  void status(std::uint16_t forward, std::uint16_t reverse) {
    protocol::Protocol1Status s;
    s.forward_power = forward;
    s.reverse_power = reverse;
    if (status_step(*loop, s)) run(swr_release(*loop));
  }
  // One received item of `n` samples (63 per subframe on a network radio), then its edges.
  void block(std::size_t n = 63) {
    std::vector<Iq> iq(n);
    on_iq_block(*loop, iq);
    run(flush_edges(*loop));
  }
  void blocks(std::size_t count, std::size_t n = 63) {
    for (std::size_t i = 0; i < count; ++i) block(n);
  }
  void speak(std::size_t n, float amplitude) { mic->insert(mic->end(), n, amplitude); }

  // PTT and CW-mode commands the link got since the last call, as "cw:1 ptt:1".
  std::string edges() {
    std::string out;
    while (auto c = link_rx.try_recv()) {
      if (auto* p = std::get_if<Cmd::SetPtt>(&c->v)) out += std::string(out.empty() ? "" : " ") + "ptt:" + (p->on ? "1" : "0");
      if (auto* m = std::get_if<Cmd::SetCwMode>(&c->v)) out += std::string(out.empty() ? "" : " ") + "cw:" + (m->on ? "1" : "0");
      if (std::holds_alternative<Cmd::SetDrive>(c->v)) out += std::string(out.empty() ? "" : " ") + "drive";
    }
    return out;
  }
  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(e).value());
    return out;
  }
  template <class E>
  std::vector<E> of() {
    std::vector<E> out;
    for (auto& e : drain())
      if (auto* p = e.get_if<E>()) out.push_back(*p);
    return out;
  }
  std::size_t ring_size() const { return tx_ring->size(); }
  // The largest magnitude sent to the radio since the last call.
  double sent_peak() {
    double peak = 0.0;
    Iq x;
    while (tx_ring->pop(x)) peak = std::max(peak, std::abs(x));
    return peak;
  }

  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  Radio radio;
  runtime::Receiver<RadioEvent> events;
  std::shared_ptr<std::vector<float>> mic = std::make_shared<std::vector<float>>();
  std::unique_ptr<RunLoop> loop;
  std::shared_ptr<SpscRing<Iq>> tx_ring;
  runtime::Receiver<Cmd> link_rx;
  std::optional<runtime::Receiver<SampleBlock>> headless_rx;
  std::chrono::steady_clock::time_point clock{};
  int mic_starts = 0;
};

// The edge table, case by case: what the link hears at each step.
struct EdgeCase {
  const char* name;
  Options options;
  std::vector<std::pair<std::function<void(Seq&)>, std::string>> steps;
};

void ptt(Seq& s, bool on) { s.command(cmd::SetPtt{on}); }

// Voice VOX set-up: a fast detector with a short hang.
void vox_ready(Seq& s) {
  s.command(cmd::SetVoxEnabled{true});
  s.loop->tx.set_vox_threshold_db(-30.0);
  s.loop->tx.set_vox_hang_ms(100.0);
}

TEST(Sequencing, EveryEdgeSendsExactlyTheCommandsOfTheEdgeTable) {
  const std::vector<EdgeCase> cases = {
      {"voice PTT",
       {Mode::USB},
       {{[](Seq& s) { ptt(s, true); }, "cw:0 ptt:1"},
        {[](Seq& s) { s.blocks(5); }, ""},
        {[](Seq& s) { ptt(s, false); }, "ptt:0"},
        {[](Seq& s) { ptt(s, false); }, ""}}},
      {"CW PTT and its trail: 960 samples, counted from the block after it starts",
       {Mode::CWU},
       {{[](Seq& s) { ptt(s, true); }, "cw:1 ptt:1"},
        {[](Seq& s) { s.blocks(20); }, ""},
        {[](Seq& s) { ptt(s, false); }, ""},
        // the first block starts the trail, 15 more leave 15 samples of it
        {[](Seq& s) { s.blocks(16); }, ""},
        {[](Seq& s) { s.block(); }, "ptt:0"},
        {[](Seq& s) { s.blocks(5); }, ""}}},
      {"keyer QSK, a PttOn during the trail ignored",
       {Mode::CWU},
       {{[](Seq& s) { s.keyer({KeyerEvent::PttOn}); }, "cw:1 ptt:1"},
        {[](Seq& s) { s.keyer({KeyerEvent::PttOn}); }, ""},
        {[](Seq& s) { s.keyer({KeyerEvent::PttOff}); }, ""},
        {[](Seq& s) { s.blocks(3); }, ""},
        {[](Seq& s) { s.keyer({KeyerEvent::PttOn}); }, ""},
        {[](Seq& s) { s.blocks(14); }, "ptt:0"},
        {[](Seq& s) { s.keyer({KeyerEvent::PttOn}); }, "cw:1 ptt:1"}}},
      {"keyer PttOff while receiving",
       {Mode::CWU},
       {{[](Seq& s) { s.keyer({KeyerEvent::PttOff}); }, ""}, {[](Seq& s) { s.blocks(20); }, ""}}},
      {"VOX raises and drops PTT",
       {Mode::USB},
       {{[](Seq& s) {
           vox_ready(s);
           s.speak(63, 0.5f);
           s.block();
         },
         "cw:0 ptt:1"},
        {[](Seq& s) {
           s.speak(63 * 60, 0.5f);
           s.blocks(60);
         },
         ""},
        // silence: the hang (100 ms) runs out once the silent blocks have been processed
        {[](Seq& s) {
           s.speak(63 * 200, 0.0f);
           s.blocks(200);
         },
         "ptt:0"}}},
      {"the operator takes a VOX PTT over",
       {Mode::USB},
       {{[](Seq& s) {
           vox_ready(s);
           s.speak(63, 0.5f);
           s.block();
         },
         "cw:0 ptt:1"},
        {[](Seq& s) { ptt(s, true); }, "cw:0 ptt:1"},
        {[](Seq& s) {
           s.speak(63 * 200, 0.0f);
           s.blocks(200);
         },
         ""},
        {[](Seq& s) { s.command(cmd::SetVoxEnabled{false}); }, ""},
        {[](Seq& s) { ptt(s, false); }, "ptt:0"}}},
      {"VOX disabled during VOX PTT",
       {Mode::USB},
       {{[](Seq& s) {
           vox_ready(s);
           s.speak(63, 0.5f);
           s.block();
         },
         "cw:0 ptt:1"},
        {[](Seq& s) { s.command(cmd::SetVoxEnabled{false}); }, "ptt:0"}}},
      {"TUNE, in CW",
       {Mode::CWU},
       {{[](Seq& s) { s.command(cmd::SetTune{true}); }, "cw:0 ptt:1"},
        {[](Seq& s) { s.command(cmd::SetTune{true}); }, ""},
        {[](Seq& s) { s.blocks(10); }, ""},
        {[](Seq& s) { s.command(cmd::SetTunePower{30}); }, ""},
        {[](Seq& s) { s.command(cmd::SetTune{false}); }, "ptt:0"},
        {[](Seq& s) { s.command(cmd::SetTune{false}); }, ""}}},
      {"mode switch out of CW during the ramp-down",
       {Mode::CWU},
       {{[](Seq& s) { ptt(s, true); }, "cw:1 ptt:1"},
        {[](Seq& s) { s.command(cmd::SetCwKey{true}); }, ""},
        {[](Seq& s) { ptt(s, false); }, ""},
        {[](Seq& s) { s.command(cmd::SetRxMode{0, Mode::USB}); }, "ptt:0"},
        {[](Seq& s) { s.blocks(20); }, ""}}},
      {"trail timeout with the key held down",
       {Mode::CWU},
       {{[](Seq& s) { ptt(s, true); }, "cw:1 ptt:1"},
        {[](Seq& s) {
           ptt(s, false);
           s.keyer({KeyerEvent::KeyDown});
           s.blocks(30);
         },
         ""},
        {[](Seq& s) {
           s.clock += 200ms;
           s.block();
         },
         ""},
        {[](Seq& s) {
           s.clock += 1ms;
           s.block();
         },
         "ptt:0"}}},
  };
  for (const EdgeCase& c : cases) {
    Seq s(c.options);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].first(s);
      EXPECT_EQ(s.edges(), c.steps[i].second) << c.name << ", step " << i;
    }
    EXPECT_FALSE(s.loop->transmitting && c.steps.back().second == "ptt:0") << c.name;
  }
}

TEST(Sequencing, SwrProtectionReleasesThroughTheSetPttOffTransition) {
  struct Case {
    Mode mode;
    bool tune;
    std::string at_trip;
    std::size_t blocks_after;  // until the link hears PTT off in CW
  };
  for (const Case c : {Case{Mode::USB, false, "ptt:0", 0}, Case{Mode::CWU, false, "", 17},
                       Case{Mode::USB, true, "ptt:0", 0}}) {
    Seq s({c.mode});
    types::TxState& t = s.radio.state.tx;
    t.swr_protect_enabled = true;
    t.swr_protect_threshold = 2.0;
    t.swr_protect_dwell_ms = 10;
    const std::uint8_t drive_before = t.drive;
    if (c.tune)
      s.command(cmd::SetTune{true});
    else
      ptt(s, true);
    (void)s.edges();
    s.status(3000, 2000);  // SWR 5: the dwell starts
    std::this_thread::sleep_for(20ms);
    s.status(3000, 2000);
    EXPECT_EQ(s.edges(), c.at_trip) << static_cast<int>(c.mode);
    EXPECT_FALSE(t.ptt);
    if (c.blocks_after) {
      s.blocks(c.blocks_after - 1);
      EXPECT_EQ(s.edges(), "");
      s.block();
      EXPECT_EQ(s.edges(), "ptt:0");
    }
    EXPECT_FALSE(s.loop->transmitting);
    EXPECT_EQ(s.of<ev::SwrTrip>().size(), 1u);
    if (c.tune) {
      EXPECT_FALSE(t.tune_enabled);
      EXPECT_EQ(t.mode, Mode::USB);
      EXPECT_EQ(t.drive, drive_before);
    }
    // The backstop the protection queued finds nothing left to release.
    auto queued = s.loop->commands.try_recv();
    ASSERT_TRUE(queued);
    s.command(*queued);
    s.blocks(20);
    EXPECT_EQ(s.edges(), "");
  }
}

TEST(Sequencing, EveryWayPttDropsWhileTuningRestoresModeAndDrive) {
  const std::vector<std::pair<const char*, std::function<void(Seq&)>>> ways = {
      {"operator PTT off", [](Seq& s) { ptt(s, false); }},
      {"link loss", [](Seq& s) { drop_on_link_loss(*s.loop); }},
      {"safety lane", [](Seq& s) {
         s.radio.safety->release_ptt();
         (void)s.run(serve_safety_lane(*s.loop));
       }},
  };
  for (const auto& [name, drop] : ways) {
    Seq s({Mode::CWU});
    types::TxState& t = s.radio.state.tx;
    t.drive = 40;
    t.tune_power = 50;
    const Mode before = t.mode;
    s.command(cmd::SetTune{true});
    EXPECT_EQ(t.mode, Mode::TUNE) << name;
    EXPECT_EQ(t.drive, 128) << name;  // round(127.5)
    EXPECT_EQ(t.original_mode, before) << name;
    s.blocks(4);
    (void)s.drain();
    drop(s);
    EXPECT_FALSE(t.tune_enabled) << name;
    EXPECT_EQ(t.mode, before) << name;
    EXPECT_EQ(t.drive, 40) << name;
    EXPECT_FALSE(t.original_mode) << name;
    EXPECT_FALSE(t.original_drive) << name;
    EXPECT_FALSE(t.ptt) << name;
    EXPECT_FALSE(s.loop->transmitting) << name;
    const auto tunes = s.of<ev::Tune>();
    ASSERT_EQ(tunes.size(), 1u) << name;
    EXPECT_FALSE(tunes[0].on) << name;
    // The next PTT is an ordinary one.
    (void)s.edges();
    ptt(s, true);
    EXPECT_EQ(t.mode, before) << name;
    EXPECT_EQ(t.drive, 40) << name;
  }
}

TEST(Sequencing, AnotherModeChosenWhileTuningEndsTheTuneAndIsTheModeThatStays) {
  const std::vector<std::pair<const char*, types::RadioCommand>> changes = {
      {"receiver mode", cmd::SetRxMode{0, Mode::LSB}},
      {"transmit mode", cmd::SetTxMode{Mode::LSB}},
      {"receiver mode into CW", cmd::SetRxMode{0, Mode::CWU}},
  };
  for (const auto& [name, change] : changes) {
    Seq s;
    types::TxState& t = s.radio.state.tx;
    t.drive = 40;
    t.tune_power = 50;
    s.command(cmd::SetTune{true});
    s.blocks(4);
    (void)s.drain();
    (void)s.edges();
    s.command(change);
    const Mode chosen = t.mode;
    EXPECT_NE(chosen, Mode::USB) << name;
    EXPECT_NE(chosen, Mode::TUNE) << name;
    EXPECT_FALSE(t.tune_enabled) << name;
    EXPECT_EQ(t.drive, 40) << name;
    EXPECT_FALSE(t.original_mode) << name;
    EXPECT_FALSE(s.loop->transmitting) << name;
    EXPECT_EQ(s.edges().substr(0, 5), "ptt:0") << name;
    const auto tunes = s.of<ev::Tune>();
    ASSERT_EQ(tunes.size(), 1u) << name;
    EXPECT_FALSE(tunes[0].on) << name;
    // The next over is in the mode chosen, not the one the tune started from.
    ptt(s, true);
    EXPECT_EQ(t.mode, chosen) << name;
  }
  // The tune's own mode chosen again changes nothing.
  Seq s;
  s.command(cmd::SetTune{true});
  s.command(cmd::SetRxMode{0, Mode::USB});
  EXPECT_TRUE(s.radio.state.tx.tune_enabled);
  EXPECT_TRUE(s.loop->transmitting);
}

TEST(Sequencing, TunePressedDuringVoxPttBelongsToTheOperator) {
  Seq s;
  vox_ready(s);
  s.speak(63, 0.5f);
  s.block();
  ASSERT_TRUE(s.loop->seq.vox_ptt);
  s.command(cmd::SetTune{true});
  EXPECT_EQ(s.edges(), "cw:0 ptt:1 cw:0 ptt:1");
  // Neither VOX silence nor VOX switched off ends the tune half-way.
  s.speak(63 * 200, 0.0f);
  s.blocks(200);
  s.command(cmd::SetVoxEnabled{false});
  EXPECT_EQ(s.edges(), "");
  EXPECT_TRUE(s.radio.state.tx.tune_enabled);
  EXPECT_TRUE(s.loop->transmitting);
  s.command(cmd::SetTune{false});
  EXPECT_EQ(s.edges(), "ptt:0");
  EXPECT_EQ(s.radio.state.tx.mode, Mode::USB);
}

TEST(Sequencing, TunePowerIsCappedAndMovesTheDriveOnlyWhileTuning) {
  Seq s;
  types::TxState& t = s.radio.state.tx;
  t.drive = 10;
  s.command(cmd::SetTunePower{150});
  EXPECT_EQ(t.tune_power, 100);
  EXPECT_EQ(t.drive, 10);
  s.command(cmd::SetTune{true});
  EXPECT_EQ(t.drive, 255);
  s.command(cmd::SetTunePower{50});
  EXPECT_EQ(t.drive, 128);
  const auto powers = s.of<ev::TunePower>();
  ASSERT_EQ(powers.size(), 2u);
  EXPECT_EQ(powers[0].percent, 100);
  EXPECT_EQ(powers[1].percent, 50);
  EXPECT_EQ(s.edges(), "cw:0 ptt:1");  // the drive is never sent from here
}

TEST(Sequencing, VoxStaysKeyedThroughTheResetOfItsOwnEdge) {
  Seq s;
  vox_ready(s);
  s.speak(63, 0.5f);
  s.block();
  ASSERT_EQ(s.edges(), "cw:0 ptt:1");
  ASSERT_TRUE(s.loop->tx.vox_active());
  // Speech continues: no transmit block has been processed yet, and PTT stays up.
  for (int i = 0; i < 40; ++i) {
    s.speak(63, 0.5f);
    s.block();
    ASSERT_EQ(s.edges(), "") << i;
    ASSERT_TRUE(s.loop->transmitting) << i;
  }
  EXPECT_GT(s.ring_size(), 0u);
}

// One broken microphone sample (a sound card's glitch, a float capture's NaN) must neither
// deafen VOX nor leave the transmit processing at NaN, which the radio would send as silence.
TEST(Sequencing, ANonFiniteMicrophoneSampleNeitherDeafensVoxNorSilencesTheVoice) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (float b : bad) {
    SCOPED_TRACE(b);
    Seq s;
    vox_ready(s);
    std::size_t n = 0;
    auto speak_tone = [&](std::size_t count, float amplitude) {
      for (std::size_t i = 0; i < count; ++i, ++n)
        s.mic->push_back(amplitude * static_cast<float>(std::sin(2.0 * M_PI * 700.0 * static_cast<double>(n) / 48000.0)));
    };
    s.mic->push_back(b);
    s.block();
    speak_tone(63, 0.5f);
    s.block();
    ASSERT_TRUE(s.loop->tx.vox_active()) << "VOX no longer hears speech";
    ASSERT_TRUE(s.loop->transmitting);
    speak_tone(200, 0.5f);
    s.mic->push_back(b);
    for (int i = 0; i < 200; ++i) {
      speak_tone(63, 0.5f);
      s.block();
    }
    (void)s.sent_peak();
    for (int i = 0; i < 100; ++i) {
      speak_tone(63, 0.5f);
      s.block();
    }
    EXPECT_GT(s.sent_peak(), 0.05) << "the speech after the broken sample went out as silence";
  }
}

TEST(Sequencing, TuneAndVoiceWithoutAMicrophoneStillSendFrames) {
  log::CaptureSink cap("tamrix_radio=warn");
  {
    Seq s({Mode::USB, false});
    s.radio.state.tx.tune_power = 50;
    s.command(cmd::SetTune{true});
    s.blocks(64);  // 64 x 63 = 4032 samples: three whole 1024-sample blocks of carrier
    EXPECT_EQ(s.ring_size(), 3u * 1024);
    std::vector<Iq> out(s.ring_size());
    s.tx_ring->pop_bulk(std::span<Iq>(out));
    EXPECT_GT(std::abs(out.back()), 0.1);
    EXPECT_EQ(s.mic_starts, 0);  // TUNE opens no microphone
  }
  {
    Seq s({Mode::USB, false});
    ptt(s, true);
    EXPECT_EQ(s.mic_starts, 1);
    const auto texts = s.of<ev::StatusText>();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].text.find("no capture device"), std::string::npos);
    EXPECT_TRUE(cap.contains("[TX] PTT ON — no capture device"));
    EXPECT_TRUE(s.loop->transmitting);
    s.blocks(15);  // 945 samples: not yet 20 ms without samples
    EXPECT_EQ(s.ring_size(), 0u);
    s.blocks(64);
    EXPECT_GE(s.ring_size(), 2u * 1024);
  }
}

TEST(Sequencing, AHeadlessRadioOpensNoMicrophoneOfItsOwnAtPtt) {
  log::CaptureSink cap("tamrix_radio=debug");
  {
    // Without the session's microphone: no device of its own, and the status says why the
    // over is silent.
    Seq s({Mode::USB, false, true});
    ptt(s, true);
    EXPECT_EQ(s.mic_starts, 0);
    EXPECT_TRUE(s.loop->transmitting);
    const auto texts = s.of<ev::StatusText>();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].text.find("headless"), std::string::npos);
  }
  {
    // With it: its buffer is the session's, kept as it is.
    Seq s({Mode::USB, true, true});
    s.speak(600, 0.25f);
    ptt(s, true);
    EXPECT_EQ(s.mic_starts, 0);
    EXPECT_EQ(s.mic->size(), 600u);
    EXPECT_TRUE(cap.contains("[TX] PTT ON — headless mic, pre-buffer kept"));
  }
}

TEST(Sequencing, VoicePttDrainsStaleMicrophoneSamplesAndStartsWithTheLead) {
  Seq s;
  s.speak(5000, 0.25f);  // left from before PTT
  ptt(s, true);
  EXPECT_TRUE(s.mic->empty());
  EXPECT_EQ(s.loop->lead_remaining, kVoiceLead);
  s.speak(1024, 0.25f);
  s.block(63);
  EXPECT_EQ(s.loop->lead_remaining, 0u);
  EXPECT_EQ(s.loop->mic_samples_total, 1024u);
}

TEST(Sequencing, AnInputDeviceChosenBetweenOversIsTheOneTheNextOverOpens) {
  Seq s({Mode::USB, false});
  test::FakeMics mics;
  s.loop->options.start_mic = mics.starter();
  s.command(cmd::SetAudioInputDevice{std::string("Mic A")});
  ptt(s, true);
  ptt(s, false);
  ptt(s, true);  // the same device: the open microphone serves again
  ptt(s, false);
  ASSERT_EQ(mics.devices, (std::vector<std::optional<std::string>>{"Mic A"}));

  s.command(cmd::SetAudioInputDevice{std::string("Mic B")});
  ptt(s, true);
  EXPECT_EQ(mics.devices, (std::vector<std::optional<std::string>>{"Mic A", "Mic B"}));
  EXPECT_TRUE(mics.stopped(0));
  EXPECT_FALSE(mics.stopped(1));
  // What the new device says is what goes out.
  std::vector<float> speech(4096, 0.25f);
  mics.writer->push(std::span<const float>(speech));
  s.blocks(4);
  EXPECT_EQ(s.loop->mic_samples_total, 4096u);
}

TEST(Sequencing, AMicrophoneThatFallsSilentMidOverIsShownAndOpenedAgainAtTheNextOver) {
  Seq s({Mode::USB, false});
  test::FakeMics mics;
  s.loop->options.start_mic = mics.starter();
  ptt(s, true);
  std::vector<float> speech(4096, 0.25f);
  mics.writer->push(std::span<const float>(speech));
  s.blocks(4);
  ASSERT_EQ(s.loop->mic_samples_total, 4096u);
  s.blocks(700);  // 0.92 s without a sample: a pause of the device's, not yet a loss
  EXPECT_TRUE(s.of<ev::StatusText>().empty());
  EXPECT_FALSE(mics.stopped(0));

  // The device was pulled: nothing more comes.
  s.blocks(100);
  const auto texts = s.of<ev::StatusText>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Microphone failed: the input device stopped delivering sound — transmitting silence");
  EXPECT_TRUE(mics.stopped(0));
  EXPECT_TRUE(s.loop->transmitting);  // the operator's PTT stays; the radio keeps getting frames
  const std::size_t frames = s.ring_size();
  s.blocks(64);
  EXPECT_GT(s.ring_size(), frames);
  EXPECT_TRUE(s.of<ev::StatusText>().empty());  // said once

  ptt(s, false);
  ptt(s, true);
  EXPECT_EQ(mics.devices.size(), 2u);  // plugged in again, it is heard again
  mics.writer->push(std::span<const float>(speech));
  s.blocks(4);
  EXPECT_EQ(s.loop->mic_samples_total, 4096u);
}

TEST(Sequencing, VoxOpensTheMicrophoneItListensToAndSaysOnceWhenItCannot) {
  {
    // A session whose first over is to be keyed by the voice: no PTT has opened the microphone.
    Seq s({Mode::USB, false});
    test::FakeMics mics;
    s.loop->options.start_mic = mics.starter();
    s.run(keep_vox_microphone(*s.loop));
    EXPECT_TRUE(mics.devices.empty());  // VOX off: nothing opens
    vox_ready(s);
    s.run(keep_vox_microphone(*s.loop));
    s.run(keep_vox_microphone(*s.loop));
    ASSERT_EQ(mics.devices.size(), 1u);
    std::vector<float> speech(63, 0.5f);
    mics.writer->push(std::span<const float>(speech));
    s.block();
    EXPECT_EQ(s.edges(), "cw:0 ptt:1");
    EXPECT_TRUE(s.loop->seq.vox_ptt);
    // Another device chosen while VOX is on: it listens to that one once the over has ended.
    s.command(cmd::SetAudioInputDevice{std::string("USB mic")});
    s.run(keep_vox_microphone(*s.loop));
    EXPECT_EQ(mics.devices.size(), 1u);
    s.command(cmd::SetVoxEnabled{false});
    s.command(cmd::SetVoxEnabled{true});
    s.run(keep_vox_microphone(*s.loop));
    EXPECT_EQ(mics.devices, (std::vector<std::optional<std::string>>{std::nullopt, "USB mic"}));
    EXPECT_TRUE(mics.stopped(0));
  }
  {
    Seq s({Mode::USB, false});
    vox_ready(s);
    for (int i = 0; i < 3; ++i) s.run(keep_vox_microphone(*s.loop));
    EXPECT_EQ(s.mic_starts, 1);
    const auto texts = s.of<ev::StatusText>();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "Microphone failed: no capture device — VOX cannot key the transmitter");
    // Another device chosen is tried.
    s.command(cmd::SetAudioInputDevice{std::string("USB mic")});
    s.run(keep_vox_microphone(*s.loop));
    EXPECT_EQ(s.mic_starts, 2);
  }
}

TEST(Sequencing, PttOffInVoiceDropsAtOnceAndPttOnAgainResendsWithoutAReset) {
  Seq s;
  ptt(s, true);
  s.speak(2048, 0.25f);
  s.blocks(2);
  const std::uint64_t total = s.loop->mic_samples_total;
  ptt(s, true);  // already transmitting: the link hears it again, nothing restarts
  EXPECT_EQ(s.edges(), "cw:0 ptt:1 cw:0 ptt:1");
  EXPECT_EQ(s.loop->mic_samples_total, total);
  ptt(s, false);
  EXPECT_EQ(s.edges(), "ptt:0");
  EXPECT_FALSE(s.loop->transmitting);
  const auto ptts = s.of<ev::Ptt>();
  ASSERT_EQ(ptts.size(), 3u);
  EXPECT_FALSE(ptts.back().on);
}

// A keyer handle the test counts.
struct SpawnCount {
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  KeyerInLoop::Spawner spawner() const {
    return [n = n](const types::KeyerConfig& c, keyer::PaddleInputs in, std::shared_ptr<audio::Sidetone> st) {
      ++*n;
      return keyer::KeyerHandle::spawn(c, std::move(in.input), std::move(st));
    };
  }
};

TEST(Sequencing, TheKeyerStartsInCwWhenEnabledAndStopsOutsideIt) {
  log::CaptureSink cap("tamrix_radio=info");
  Seq s;
  SpawnCount spawns;
  s.loop->seq.keyer.spawn = spawns.spawner();
  const double tone_before = s.loop->sidetone->frequency_hz.load();
  s.command(cmd::SetKeyerEnabled{true});
  EXPECT_FALSE(s.loop->seq.keyer.handle);  // USB: nothing starts yet
  s.loop->sidetone->frequency_hz.store(777.0);
  s.command(cmd::SetRxMode{0, Mode::CWU});
  EXPECT_TRUE(s.loop->seq.keyer.handle);
  EXPECT_TRUE(cap.contains("[CW Keyer] Started (mode changed to CW)"));
  EXPECT_EQ(s.loop->sidetone->frequency_hz.load(), 777.0);  // the mode change leaves the tone
  s.command(cmd::SetRxMode{0, Mode::CWL});
  EXPECT_EQ(*spawns.n, 1);  // CW to CW keeps the thread
  s.command(cmd::SetRxMode{0, Mode::USB});
  EXPECT_FALSE(s.loop->seq.keyer.handle);
  EXPECT_FALSE(s.loop->sidetone->key_down.load());
  s.command(cmd::SetRxMode{0, Mode::CWU});
  EXPECT_EQ(*spawns.n, 2);
  s.command(cmd::SetKeyerEnabled{false});
  EXPECT_FALSE(s.loop->seq.keyer.handle);
  EXPECT_TRUE(cap.contains("[CW Keyer] Stopped"));
  // Enabled in CW: started at once with the configuration's tone.
  s.command(cmd::SetKeyerEnabled{true});
  EXPECT_TRUE(s.loop->seq.keyer.handle);
  EXPECT_EQ(s.loop->sidetone->frequency_hz.load(), static_cast<double>(s.loop->keyer_config.sidetone_freq));
  EXPECT_TRUE(cap.contains("[CW Keyer] Started (sidetone: 600Hz, vol=0.70)"));
  (void)tone_before;
}

// The keyer keyed by its keyboard paddle, its events taken on fast ticks until it holds the
// transmitter with the key down.
bool key_from_paddle(Seq& s) {
  s.command(cmd::SetKeyerEnabled{true});
  s.command(cmd::KeyerPaddleEvent{types::PaddleEvent::DashDown});
  for (int i = 0; i < 5000; ++i) {
    if (take_keyer_events(*s.loop) != 0) s.run(handle_keyer_events(*s.loop, s.loop->seq.keyer.taken_events()));
    if (s.loop->transmitting && s.loop->tx.cw_key_down()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Sequencing, StoppingTheKeyerMidOverReleasesTheKeyAndThePtt) {
  struct Case {
    const char* name;
    std::function<void(Seq&)> stop;
    std::string at_stop;  // what the link hears at once
  };
  const std::vector<Case> cases = {
      {"keyer disabled: the trail ends the over", [](Seq& s) { s.command(cmd::SetKeyerEnabled{false}); }, ""},
      {"mode out of CW: the switch ends it", [](Seq& s) { s.command(cmd::SetRxMode{0, Mode::USB}); }, "ptt:0"},
  };
  for (const Case& c : cases) {
    Seq s({Mode::CWU});
    ASSERT_TRUE(key_from_paddle(s)) << c.name;
    EXPECT_EQ(s.edges(), "cw:1 ptt:1") << c.name;
    c.stop(s);  // the paddle is still held
    EXPECT_FALSE(s.loop->seq.keyer.handle) << c.name;
    EXPECT_FALSE(s.loop->tx.cw_key_down()) << c.name;
    EXPECT_FALSE(s.loop->sidetone->key_down.load()) << c.name;
    EXPECT_EQ(s.edges(), c.at_stop) << c.name;
    s.blocks(40);  // the envelope dies out, then the 960-sample trail
    EXPECT_EQ(s.edges(), c.at_stop.empty() ? "ptt:0" : "") << c.name;
    EXPECT_FALSE(s.loop->transmitting) << c.name;
    EXPECT_FALSE(s.radio.state.tx.ptt) << c.name;
    s.blocks(20);
    EXPECT_EQ(s.edges(), "") << c.name;
  }
}

TEST(Sequencing, KeyerSpeedIsClampedAndOnlyNewInputSourcesRestartTheThread) {
  log::CaptureSink cap("tamrix_radio=info");
  Seq s;
  SpawnCount spawns;
  s.loop->seq.keyer.spawn = spawns.spawner();
  s.command(cmd::SetKeyerSpeed{3});
  EXPECT_EQ(s.loop->keyer_config.speed_wpm, 5);
  s.command(cmd::SetKeyerSpeed{80});
  EXPECT_EQ(s.loop->keyer_config.speed_wpm, 60);
  s.command(cmd::SetKeyerEnabled{true});  // USB: not running
  types::KeyerConfig c = s.loop->keyer_config;
  c.speed_wpm = 25;
  c.sidetone_freq = 700;
  s.command(cmd::SetKeyerConfig{c});
  EXPECT_EQ(*spawns.n, 0);
  EXPECT_EQ(s.loop->sidetone->frequency_hz.load(), 700.0);
  c.midi_device = "Paddle MIDI";  // new sources restart it, in USB too
  s.command(cmd::SetKeyerConfig{c});
  EXPECT_EQ(*spawns.n, 1);
  EXPECT_TRUE(cap.contains("[CW Keyer] Restarted with new input sources"));
  EXPECT_TRUE(s.loop->seq.keyer.control);  // the external device's messages, for the bindings
  c.speed_wpm = 30;
  s.command(cmd::SetKeyerConfig{c});
  EXPECT_EQ(*spawns.n, 1);
  EXPECT_EQ(s.loop->keyer_config.speed_wpm, 30);
}

TEST(Sequencing, KeyerSettingsStillApplyWhileWaitingToReconnect) {
  Seq s({Mode::CWU});
  EXPECT_TRUE(keyer_setting_while_disconnected(*s.loop, types::RadioCommand{cmd::SetKeyerSpeed{22}}));
  EXPECT_TRUE(keyer_setting_while_disconnected(*s.loop, types::RadioCommand{cmd::SetKeyerEnabled{true}}));
  EXPECT_EQ(s.loop->keyer_config.speed_wpm, 22);
  EXPECT_TRUE(s.loop->seq.keyer.handle);
  // Nothing keys while disconnected.
  EXPECT_FALSE(keyer_setting_while_disconnected(*s.loop, types::RadioCommand{cmd::SetCwKey{true}}));
  EXPECT_FALSE(keyer_setting_while_disconnected(*s.loop, types::RadioCommand{cmd::SendCwText{"CQ"}}));
}

TEST(Sequencing, KeyerEventsMoveTheKeyAndPracticeModeNeverKeysTheTransmitter) {
  Seq s({Mode::CWU});
  s.command(cmd::SetKeyerPractice{true});
  s.keyer({KeyerEvent::PttOn, KeyerEvent::KeyDown, KeyerEvent::KeyUp, KeyerEvent::PttOff});
  const auto keys = s.of<ev::CwKey>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].down);
  EXPECT_FALSE(keys[1].down);
  EXPECT_EQ(s.edges(), "");
  EXPECT_FALSE(s.loop->transmitting);
  // Outside CW the events are dropped.
  s.command(cmd::SetKeyerPractice{false});
  s.command(cmd::SetRxMode{0, Mode::USB});
  (void)s.drain();
  s.keyer({KeyerEvent::PttOn, KeyerEvent::KeyDown});
  EXPECT_EQ(s.edges(), "");
  EXPECT_TRUE(s.of<ev::CwKey>().empty());
  EXPECT_FALSE(s.loop->tx.cw_key_down());
}

// The sidetone stays on the CW pitch set after the last keyer record when the keyer is
// switched off and on again.
TEST(Sequencing, SwitchingTheKeyerOnKeepsTheSidetoneOnTheCwPitch) {
  Seq s({Mode::CWU});
  s.command(cmd::SetKeyerConfig{types::KeyerConfig{}});  // 600 Hz, as the connect sent it
  s.command(cmd::SetKeyerEnabled{true});
  s.command(cmd::SetCwPitch{700});
  ASSERT_EQ(s.loop->sidetone->frequency_hz.load(), 700.0);
  s.command(cmd::SetKeyerEnabled{false});
  s.command(cmd::SetKeyerEnabled{true});
  EXPECT_EQ(s.loop->sidetone->frequency_hz.load(), 700.0);
}

// Practice switched on in the middle of an over the keyer put on the air: the transmitter
// drops at once, and the rest of the over keys only the sidetone.
TEST(Sequencing, PracticeSwitchedOnMidOverEndsTheOver) {
  Seq s({Mode::CWU});
  s.keyer({KeyerEvent::PttOn, KeyerEvent::KeyDown, KeyerEvent::KeyUp});
  EXPECT_EQ(s.edges(), "cw:1 ptt:1");
  ASSERT_TRUE(s.loop->transmitting);
  s.command(cmd::SetKeyerPractice{true});
  s.blocks(60);
  EXPECT_EQ(s.edges(), "ptt:0");
  EXPECT_FALSE(s.loop->transmitting);
  s.keyer({KeyerEvent::KeyDown});
  EXPECT_FALSE(s.loop->tx.cw_key_down());
  s.keyer({KeyerEvent::KeyUp, KeyerEvent::PttOff});
  s.blocks(60);
  EXPECT_EQ(s.edges(), "");
  // The next over in practice stays off the air.
  s.keyer({KeyerEvent::PttOn, KeyerEvent::KeyDown});
  EXPECT_EQ(s.edges(), "");
  EXPECT_FALSE(s.loop->tx.cw_key_down());
  s.keyer({KeyerEvent::KeyUp, KeyerEvent::PttOff});
  EXPECT_EQ(s.of<ev::CwKey>().size(), 6u);  // the window still sees every edge
}

// Key-downs the running keyer reports within `window`, waiting for at least `wanted`.
std::size_t keyer_key_downs(Seq& s, std::chrono::milliseconds window, std::size_t wanted = SIZE_MAX) {
  std::size_t downs = 0;
  const auto end = std::chrono::steady_clock::now() + window;
  while (downs < wanted && std::chrono::steady_clock::now() < end) {
    for (const keyer::KeyerReport r : std::span(s.loop->seq.keyer.taken.data(), take_keyer_events(*s.loop)))
      downs += r.event == KeyerEvent::KeyDown;
    std::this_thread::sleep_for(1ms);
  }
  return downs;
}

// Practice ticked while the keyer sends a message on the air: the message ends there, and
// nothing of it is left to go out when practice is switched off again.
TEST(Sequencing, PracticeSwitchedOnMidMessageDropsTheRestOfIt) {
  Seq s({Mode::CWU});
  s.command(cmd::SetKeyerSpeed{60});
  s.command(cmd::SetKeyerEnabled{true});
  ASSERT_TRUE(s.loop->seq.keyer.handle);
  s.command(cmd::SendCwText{"PARIS PARIS PARIS PARIS PARIS"});  // some 5 s at 60 WPM
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!s.loop->transmitting && std::chrono::steady_clock::now() < until) {
    std::vector<keyer::KeyerReport> taken(s.loop->seq.keyer.taken.data(),
                                          s.loop->seq.keyer.taken.data() + take_keyer_events(*s.loop));
    s.run(handle_keyer_events(*s.loop, taken));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(s.loop->transmitting) << "the message did not go on the air";
  s.command(cmd::SetKeyerPractice{true});
  (void)keyer_key_downs(s, 200ms);  // the element under way
  s.command(cmd::SetKeyerPractice{false});
  EXPECT_EQ(keyer_key_downs(s, 300ms), 0u) << "the rest of the message is still being keyed";
}

void fill_commands(Seq& s) {
  while (s.radio.command_tx.try_send(types::RadioCommand{cmd::SetVolume{0.3}}).ok()) {
  }
}

// The paddle releases the window routes to the lane stop the keyer when the queue is full, the
// lane is served on the fast tick or while waiting to reconnect, and a press queued before a
// release is stale.
TEST(Sequencing, TheSafetyLaneLetsGoOfThePaddlesPastAFullQueue) {
  using PE = types::PaddleEvent;
  const std::vector<std::pair<const char*, std::function<void(Seq&)>>> serves = {
      {"fast tick", [](Seq& s) { EXPECT_FALSE(s.run(serve_safety_lane(*s.loop))); }},
      {"waiting to reconnect", [](Seq& s) { EXPECT_FALSE(serve_safety_lane_disconnected(*s.loop)); }},
  };
  for (const auto& [name, serve] : serves) {
    SCOPED_TRACE(name);
    Seq s({Mode::CWU});
    s.command(cmd::SetKeyerSpeed{60});
    s.command(cmd::SetKeyerEnabled{true});
    ASSERT_TRUE(s.loop->seq.keyer.handle);
    s.command(cmd::KeyerPaddleEvent{PE::DitDown});
    s.command(cmd::KeyerPaddleEvent{PE::DashDown});
    ASSERT_GE(keyer_key_downs(s, 5s, 3), 3u) << "the keyer sends while both paddles are held";

    fill_commands(s);
    ASSERT_FALSE(s.radio.command_tx.try_send(types::RadioCommand{cmd::KeyerPaddleEvent{PE::DitUp}}).ok());
    s.radio.safety->release_dit();
    s.radio.safety->release_dash();
    serve(s);
    (void)keyer_key_downs(s, 300ms);  // the element under way and the one in memory
    EXPECT_EQ(keyer_key_downs(s, 300ms), 0u) << "the keyer still sends";

    // A press queued before its paddle's release was sent before it; the other paddle's was not.
    const auto queued_before_dit_release = [&](PE press) {
      while (auto c = s.loop->commands.try_recv()) s.command(*c);
      ASSERT_TRUE(s.radio.command_tx.try_send(types::RadioCommand{cmd::KeyerPaddleEvent{press}}).ok());
      fill_commands(s);
      s.radio.safety->release_dit();
      serve(s);
      while (auto c = s.loop->commands.try_recv()) s.command(*c);
    };
    queued_before_dit_release(PE::DitDown);
    EXPECT_EQ(keyer_key_downs(s, 300ms), 0u) << "a stale dit press keyed the keyer";
    s.command(cmd::KeyerPaddleEvent{PE::DitDown});  // the next one counts
    EXPECT_GE(keyer_key_downs(s, 5s, 1), 1u);
    s.command(cmd::KeyerPaddleEvent{PE::DitUp});
    (void)keyer_key_downs(s, 300ms);
    queued_before_dit_release(PE::DashDown);
    EXPECT_GE(keyer_key_downs(s, 5s, 1), 1u) << "the dah press was taken for stale";
  }
}

TEST(Sequencing, KeyBindingMessagesOfThePaddleDeviceBecomeKeymapInputs) {
  keyer::MidiMessage m;
  m.kind = types::MidiMessageKind::ControlChange;
  m.pressed = true;
  m.channel = 3;
  m.number = 21;
  m.value = 64;
  EXPECT_EQ(keymap_value(m), 64u | 21u << 8 | 3u << 16 | 1u << 24);
  Seq s;
  auto [tx, rx] = runtime::Channel<keyer::MidiMessage>::bounded(8);
  s.loop->seq.keyer.control = std::move(rx);
  ASSERT_TRUE(tx.try_send(m).ok());
  ASSERT_TRUE(tx.try_send(m).ok());
  s.block();
  const auto inputs = s.of<ev::KeymapInput>();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].kind, 1);
  EXPECT_EQ(inputs[0].value, keymap_value(m));
}

// A PTT release whose abort a full command queue lost still ends the macro: the release the
// safety lane carries aborts it, or the keyer would go on keying the transmitter.
TEST(Sequencing, APttReleaseOnTheSafetyLaneEndsACwMacro) {
  Seq s({Mode::CWU});
  SpawnCount spawns;
  s.loop->seq.keyer.spawn = spawns.spawner();
  s.command(cmd::SetKeyerEnabled{true});
  ASSERT_TRUE(s.loop->seq.keyer.handle);
  s.command(cmd::SendCwText{std::string(40, 'E')});  // about ten seconds of dits
  keyer::KeyerHandle& k = *s.loop->seq.keyer.handle;
  auto key_downs_within = [&k](std::chrono::milliseconds window) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      while (auto e = k.try_recv_event()) n += *e == KeyerEvent::KeyDown;
      std::this_thread::sleep_for(5ms);
    }
    return n;
  };
  ASSERT_GT(key_downs_within(1500ms), 0) << "the macro keys";
  // A bare PTT release (a MIDI push-to-talk) does not end the macro.
  s.radio.safety->release_ptt();
  (void)s.run(serve_safety_lane(*s.loop));
  ASSERT_GT(key_downs_within(1s), 0) << "the macro keys on";
  // The operator's release: PTT off and its abort, both on the lane.
  s.radio.safety->release_ptt();
  s.radio.safety->abort_cw_macro();
  (void)s.run(serve_safety_lane(*s.loop));
  (void)key_downs_within(300ms);  // the element under way ends
  EXPECT_EQ(key_downs_within(1s), 0);
}

// The keyer's engine run by the test in step with the loop, a millisecond at a time, as the
// keyer thread runs it: what the radio hears from it, and what went on the air each millisecond.
struct StepKeyer {
  explicit StepKeyer(Seq& seq) : s(seq) {}
  void send(const std::string& text) {
    s.command(cmd::SendCwText{text});
    core.queue_text(text);
  }
  void step(std::size_t ms = 1) {
    for (std::size_t i = 0; i < ms; ++i) {
      if (auto e = core.tick()) {
        const std::vector<keyer::KeyerReport> r{{*e, *e == KeyerEvent::KeyDown && core.key_down_from_press()}};
        s.run(handle_keyer_events(*s.loop, r));
      }
      on_iq_block(*s.loop, iq);
      if (s.loop->seq.outbox.count != 0) s.run(flush_edges(*s.loop));
      s.clock += 1ms;
      on_air.push_back(s.sent_peak() > 0.5);
    }
  }
  // Runs until the keyer is idle and the over has ended.
  void finish() {
    for (int i = 0; i < 10'000 && !(core.fully_idle() && !s.loop->transmitting); ++i) step();
  }
  // Carrier rises on the air from millisecond `from` on.
  std::size_t rises(std::size_t from = 0) const {
    std::size_t n = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < on_air.size(); ++i) n += on_air[i] && !on_air[i - 1];
    return n;
  }
  Seq& s;
  keyer::KeyerCore core{types::KeyerConfig{}};
  std::vector<Iq> iq = std::vector<Iq>(48);  // a received block of 1 ms at 48 kHz
  std::vector<bool> on_air;
};

// A keyer message stopped at any point of its elements and gaps, by the TX button (PTT off,
// then the abort) or by rigctld's stop (the abort, then key up): the carrier stops, the over
// ends, and the next message goes on the air whole, every element of it, whether it is sent at
// once, once the over has ended, as the keyer's PTT drops (its PttOn meets the trail) or once
// the keyer is idle.
TEST(Sequencing, AKeyerMessageStoppedAnywhereLeavesTheNextOneWhole) {
  const std::vector<std::pair<const char*, std::function<void(Seq&, keyer::KeyerCore&)>>> stops = {
      {"TX button",
       [](Seq& s, keyer::KeyerCore& core) {
         s.command(cmd::SetPtt{false});
         s.command(cmd::AbortCwMacro{});
         core.abort_text();  // what the keyer thread does with the abort
       }},
      {"stop_morse",
       [](Seq& s, keyer::KeyerCore& core) {
         s.command(cmd::AbortCwMacro{});
         core.abort_text();
         s.command(cmd::SetCwKey{false});
       }},
  };
  enum class Next { AtOnce, OverEnded, KeyerPttOff, KeyerIdle };
  // T is a dah from 2 to 202 ms, its letter gap to 402, E a dit to 469, then S: stops on the PTT
  // and key-down ticks, inside and at the ends of elements, and inside the gaps.
  const std::vector<std::size_t> stop_at = {1, 2, 3, 100, 201, 202, 203, 300, 401, 402, 403, 440, 469, 470, 600};
  for (const auto& [stop_name, stop] : stops) {
    for (const Next next : {Next::AtOnce, Next::OverEnded, Next::KeyerPttOff, Next::KeyerIdle}) {
      for (const std::size_t at : stop_at) {
        SCOPED_TRACE(::testing::Message() << stop_name << " at " << at << " ms, next " << static_cast<int>(next));
        Seq s({Mode::CWU});
        StepKeyer k(s);
        k.send("TEST");
        k.step(at);
        ASSERT_TRUE(s.loop->transmitting);
        stop(s, k.core);
        if (next == Next::OverEnded) {
          for (int i = 0; i < 2000 && s.loop->transmitting; ++i) k.step();
        } else if (next == Next::KeyerPttOff) {
          for (int i = 0; i < 2000 && k.core.ptt_on(); ++i) k.step();
        } else if (next == Next::KeyerIdle) {
          k.finish();
        }
        if (next != Next::KeyerPttOff) k.step(5);  // the carrier's fall
        const std::size_t sent_from = k.on_air.size();
        // (A stop in the element's PTT millisecond still lets that element out: it is under way.)
        EXPECT_EQ(k.rises(at + 5), 0u) << "the stopped message went on";
        k.send("TEST");
        k.finish();
        EXPECT_EQ(k.rises(sent_from), 6u) << "the next message did not go out whole";
        EXPECT_FALSE(s.loop->tx.cw_key_down());
        EXPECT_FALSE(s.loop->transmitting);
        EXPECT_FALSE(s.radio.state.tx.ptt);
        const std::string edges = s.edges();
        EXPECT_EQ(edges.substr(edges.size() - std::min<std::size_t>(edges.size(), 5)), "ptt:0") << edges;
        if (HasFailure()) return;
      }
    }
  }
}

// The TX button ends an over the paddle was keying; the keyer holds its own PTT through its hang
// time. A new press within it goes on the air, pressed at once or once the over has ended; a
// paddle held on across the stop, or a press in practice, stays off it.
TEST(Sequencing, APaddlePressAfterTheTxButtonStoppedTheOverGoesOnTheAir) {
  struct Case {
    const char* name;
    bool held_across;     // the paddle is still held at the stop
    bool wait_for_end;    // pressed once the trail has ended the over
    bool practice;        // switched on after the stop
    bool on_air;
  };
  const std::vector<Case> cases = {
      {"pressed at once, within the trail", false, false, false, true},
      {"pressed once the over has ended", false, true, false, true},
      {"held on across the stop (off the air), then pressed anew", true, true, false, true},
      {"pressed in practice", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seq s({Mode::CWU});
    StepKeyer k(s);
    k.core.update_paddles(true, false);  // dits at 2, 136, 269 ms
    k.step(c.held_across ? 250 : 150);
    if (!c.held_across) {
      k.core.update_paddles(false, false);
      // The dit under way ends at 202; a press at once keys the next dit slot, at 269.
      k.step(c.wait_for_end ? 60 : 112);
    }
    ASSERT_TRUE(s.loop->transmitting);
    s.command(cmd::SetPtt{false});
    s.command(cmd::AbortCwMacro{});
    if (c.wait_for_end) {
      for (int i = 0; i < 200 && s.loop->transmitting; ++i) k.step();
      ASSERT_FALSE(s.loop->transmitting);
    }
    if (c.practice) s.command(cmd::SetKeyerPractice{true});
    k.step(5);  // the carrier's fall
    const std::size_t from = k.on_air.size();
    if (c.held_across) {
      k.step(150);  // one more dit of the held paddle
      k.core.update_paddles(false, false);
      k.step(200);
      EXPECT_EQ(k.rises(from), 0u) << "the paddle held across the stop went on the air";
      k.core.update_paddles(true, false);  // let go and pressed again
    } else {
      k.core.update_paddles(true, false);
    }
    ASSERT_TRUE(k.core.ptt_on()) << "the press comes within the keyer's hang time";
    k.step(40);
    k.core.update_paddles(false, false);
    k.finish();
    EXPECT_EQ(k.rises(from), c.on_air ? 1u : 0u) << "the new press, its dit";
    const auto keyed_ms = std::count(k.on_air.begin() + static_cast<std::ptrdiff_t>(from), k.on_air.end(), true);
    if (c.on_air) {
      EXPECT_GE(keyed_ms, 60) << "the dit was cut short";
    }
    EXPECT_FALSE(s.loop->transmitting);
    EXPECT_FALSE(s.radio.state.tx.ptt);
  }
}

// Every paddle reaches the keyer thread: the window's through the radio, a serial or MIDI
// paddle past it (here another input the radio never sees, merged as the device would be). A
// press after the TX button ended the over keys the transmitter again from either.
TEST(Sequencing, EveryPaddleKeysAgainAfterTheTxButtonEndedItsOver) {
  using PE = types::PaddleEvent;
  for (const bool device : {false, true}) {
    SCOPED_TRACE(device ? "serial or MIDI paddle" : "window paddle");
    Seq s({Mode::CWU});
    std::optional<keyer::KeyboardPaddleSender> device_paddle;
    s.loop->seq.keyer.spawn = [&device_paddle](const types::KeyerConfig& c, keyer::PaddleInputs in,
                                               std::shared_ptr<audio::Sidetone> st) -> Result<keyer::KeyerHandle, std::string> {
      auto other = keyer::KeyboardPaddle::create();
      device_paddle = other.sender;
      std::vector<std::unique_ptr<keyer::PaddleInput>> sources;
      sources.push_back(std::move(in.input));
      sources.push_back(std::move(other.input));
      auto merged = keyer::MergedPaddleInput::create(std::move(sources));
      if (!merged) return Err{std::move(merged).error()};
      return keyer::KeyerHandle::spawn(c, std::move(*merged), std::move(st));
    };
    types::KeyerConfig config;
    config.hang_time_ms = 5000;  // the second press comes well within it
    s.command(cmd::SetKeyerConfig{config});
    s.command(cmd::SetKeyerEnabled{true});
    ASSERT_TRUE(s.loop->seq.keyer.handle);
    ASSERT_TRUE(device_paddle);
    auto paddle = [&](PE e) {
      if (device) {
        ASSERT_TRUE(device_paddle->send(e));
      } else {
        s.command(cmd::KeyerPaddleEvent{e});
      }
    };
    auto keyed_within = [&](std::chrono::milliseconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        if (take_keyer_events(*s.loop) != 0) s.run(handle_keyer_events(*s.loop, s.loop->seq.keyer.taken_events()));
        s.block();
        if (s.loop->transmitting && s.loop->tx.cw_key_down()) return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    paddle(PE::DitDown);
    ASSERT_TRUE(keyed_within(5s)) << "the first press";
    paddle(PE::DitUp);
    s.command(cmd::SetPtt{false});
    for (int i = 0; i < 200 && s.loop->transmitting; ++i) {
      if (take_keyer_events(*s.loop) != 0) s.run(handle_keyer_events(*s.loop, s.loop->seq.keyer.taken_events()));
      s.block();
    }
    ASSERT_FALSE(s.loop->transmitting);
    std::this_thread::sleep_for(200ms);  // the dit under way ends
    paddle(PE::DitDown);
    EXPECT_TRUE(keyed_within(3s)) << "the press after the stop keyed nothing on the air";
    paddle(PE::DitUp);
  }
}

// The KEY button is a straight key: from receive it raises PTT and the sidetone, goes on the
// air after the CW lead, and drops PTT after key-up and the trail, however the key-up came
// (its command or the window's safety lane), with the keyer running or not.
TEST(Sequencing, KeyButtonKeysTheTransmitterAsAStraightKey) {
  for (const bool keyer_on : {false, true}) {
    SCOPED_TRACE(keyer_on ? "keyer on" : "keyer off");
    Seq s({Mode::CWU});
    if (keyer_on) {
      s.command(cmd::SetKeyerEnabled{true});
      ASSERT_TRUE(s.loop->seq.keyer.handle);
    }
    const auto& sidetone = s.loop->sidetone;
    for (const bool through_lane : {false, true}) {
      s.command(cmd::SetCwKey{true});
      EXPECT_EQ(s.edges(), "cw:1 ptt:1");
      EXPECT_TRUE(s.radio.state.tx.ptt);
      EXPECT_TRUE(sidetone->key_down.load());
      s.blocks(10);  // 630 samples: inside the 20 ms lead
      EXPECT_EQ(s.loop->tx.cw_envelope().value_or(1.0), 0.0) << "on the air before the lead ended";
      s.blocks(20);
      EXPECT_GT(s.loop->tx.cw_envelope().value_or(0.0), 0.99);
      EXPECT_EQ(s.edges(), "");
      if (through_lane) {
        s.radio.safety->release_cw_key();
        (void)s.run(serve_safety_lane(*s.loop));
      } else {
        s.command(cmd::SetCwKey{false});
      }
      EXPECT_FALSE(sidetone->key_down.load());
      s.blocks(60);
      EXPECT_EQ(s.edges(), "ptt:0");
      EXPECT_FALSE(s.radio.state.tx.ptt);
      EXPECT_FALSE(s.loop->transmitting);
    }
  }
  // Keyed again within the trail, the over goes on; practice keys only the sidetone.
  Seq s({Mode::CWU});
  s.command(cmd::SetCwKey{true});
  s.blocks(30);
  s.command(cmd::SetCwKey{false});
  s.blocks(8);
  s.command(cmd::SetCwKey{true});
  s.blocks(60);
  EXPECT_EQ(s.edges(), "cw:1 ptt:1");
  EXPECT_TRUE(s.loop->transmitting);
  s.command(cmd::SetCwKey{false});
  s.blocks(60);
  EXPECT_EQ(s.edges(), "ptt:0");
  s.command(cmd::SetKeyerPractice{true});
  s.command(cmd::SetCwKey{true});
  s.blocks(30);
  EXPECT_EQ(s.edges(), "");
  EXPECT_TRUE(s.loop->sidetone->key_down.load());
  s.command(cmd::SetCwKey{false});
}

// Every processing choice, by name.
std::vector<std::pair<const char*, types::DspProfile>> every_profile() {
  return {{"Full", types::DspProfile::full()},
          {"LiteF32", types::DspProfile::lite_f32(63)},
          {"LiteQ15", types::DspProfile::lite_q15(63)}};
}

// A held KEY stays on the air in every processing choice that sends CW, silent through the lead
// and until it is let go.
TEST(Sequencing, HeldKeyStaysOnTheAirInEveryProfile) {
  for (const auto& [name, profile] : every_profile()) {
    SCOPED_TRACE(name);
    Seq s({.mode = Mode::CWU, .profile = profile});
    s.command(cmd::SetCwKey{true});
    EXPECT_EQ(s.edges(), "cw:1 ptt:1");
    s.blocks(10);  // inside the 20 ms lead
    EXPECT_EQ(s.sent_peak(), 0.0) << "on the air before the lead ended";
    for (int i = 0; i < 1500; ++i) {  // about two seconds, on the clock too
      s.clock += 1312us;
      s.block();
    }
    EXPECT_EQ(s.edges(), "");
    EXPECT_TRUE(s.loop->transmitting);
    EXPECT_TRUE(s.radio.state.tx.ptt);
    s.sent_peak();
    s.blocks(10);
    EXPECT_GT(s.sent_peak(), 0.5) << "the carrier is off while the key is held";
    s.command(cmd::SetCwKey{false});
    s.blocks(60);
    EXPECT_EQ(s.edges(), "ptt:0");
    EXPECT_FALSE(s.loop->transmitting);
  }
}

// VOX keys the transmitter from receive in every processing choice with a voice detector, and
// lets it go after its hang once the voice stops.
TEST(Sequencing, VoxKeysFromReceiveInEveryProfile) {
  for (const auto& [name, profile] : every_profile()) {
    SCOPED_TRACE(name);
    Seq s({.mode = Mode::USB, .profile = profile});
    vox_ready(s);
    s.speak(63 * 40, 0.5f);
    s.blocks(40);
    EXPECT_EQ(s.edges(), "cw:0 ptt:1");
    s.speak(63 * 400, 0.0f);
    s.blocks(400);
    EXPECT_EQ(s.edges(), "ptt:0");
  }
}

// Commands that queued up while the radio was busy (a late start, with the operator already
// choosing a mode and VOX) are reported once the queue is served: a report made mid-burst told
// the window of a state older than what it had sent since, and the window sent it back.
TEST(Sequencing, QueuedCommandsAreReportedOnceTheQueueIsServed) {
  Seq s;
  types::TxState cw = s.radio.state.tx;
  cw.mode = Mode::CWU;
  cw.filter_low = -400;
  cw.filter_high = 400;
  cw.vox_threshold = 0.01;
  types::RxState rx = s.radio.state.receivers[0];
  rx.agc_target_db = -20.0f;
  const types::RadioCommand burst[] = {
      cmd::SetTxMode{Mode::CWU},   cmd::SetTxFilter{-400, 400}, cmd::ApplyTxState{cw},
      cmd::SetTxMode{Mode::USB},   cmd::SetTxFilter{100, 3000}, cmd::ApplyRxState{0, rx},
      cmd::SetVoxEnabled{true},    cmd::SetMicGain{3.0},
  };
  s.drain();
  for (const auto& c : burst) ASSERT_TRUE(s.radio.command_tx.try_send(c).ok());
  while (auto c = s.loop->commands.try_recv()) {
    s.command(std::move(c).value());
    if (s.loop->commands.size() != 0) {
      EXPECT_TRUE(s.drain().empty()) << "reported mid-burst";
    }
  }
  const auto events = s.drain();
  std::vector<types::TxState> tx;
  std::vector<types::RxState> rxs;
  for (const auto& e : events) {
    if (const auto* t = e.get_if<ev::TxState>()) tx.push_back(t->state);
    if (const auto* r = e.get_if<ev::RxState>()) rxs.push_back(r->state);
  }
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].mode, Mode::USB);
  EXPECT_EQ(tx[0].filter_low, 100);
  EXPECT_EQ(tx[0].filter_high, 3000);
  EXPECT_TRUE(tx[0].vox_enabled);
  EXPECT_DOUBLE_EQ(tx[0].vox_threshold, 0.01);
  EXPECT_DOUBLE_EQ(tx[0].mic_gain_db, 3.0);
  EXPECT_FALSE(tx[0].origin.has_value());
  ASSERT_EQ(rxs.size(), 1u);
  EXPECT_EQ(rxs[0].agc_target_db, -20.0f);

  // Alone, a setter is reported at once, and so is a whole state that names its sender.
  s.command(cmd::SetMicGain{6.0});
  EXPECT_EQ(s.of<ev::TxState>().size(), 1u);
  types::TxState mine = s.radio.state.tx;
  mine.mic_gain_db = 9.0;
  mine.origin = types::ChangeOrigin{7, 1};
  s.loop->limiter = StateApplyLimiter{};
  s.command(cmd::ApplyTxState{mine});
  const auto answers = s.of<ev::TxState>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].state.origin, mine.origin);
}

// A whole state held back by the rate limit and applied by the state tick while commands wait
// is reported once they are served, as a command's own report is; one naming its sender still
// answers at once.
TEST(Sequencing, AHeldStateAppliedWhileCommandsWaitIsReportedOnceTheyAreServed) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named sender" : "no origin");
    Seq s;
    s.loop->limiter = StateApplyLimiter{200ms};
    types::TxState tx = s.radio.state.tx;
    types::RxState rx = s.radio.state.receivers[0];
    tx.mic_gain_db = 1.0;
    rx.agc_target_db = -21.0f;
    s.command(cmd::ApplyTxState{tx});
    s.command(cmd::ApplyRxState{0, rx});
    tx.mic_gain_db = 2.0;
    rx.agc_target_db = -22.0f;
    if (named) {
      tx.origin = types::ChangeOrigin{7, 1};
      rx.origin = types::ChangeOrigin{7, 2};
    }
    s.command(cmd::ApplyTxState{tx});
    s.command(cmd::ApplyRxState{0, rx});
    ASSERT_TRUE(s.loop->limiter.pending_tx_state() && s.loop->limiter.pending_rx_state());
    s.drain();
    std::this_thread::sleep_for(250ms);
    for (const types::RadioCommand& c : {types::RadioCommand{cmd::SetVoxEnabled{true}},
                                        types::RadioCommand{cmd::SetAgcTarget{0, -23.0f}},
                                        types::RadioCommand{cmd::SetMicGain{3.0}}})
      ASSERT_TRUE(s.radio.command_tx.try_send(c).ok());
    s.run(serve_state_tick(*s.loop));
    EXPECT_FALSE(s.loop->limiter.pending_tx_state() || s.loop->limiter.pending_rx_state());
    const auto at_tick = s.drain();
    std::size_t answers = 0;
    for (const auto& e : at_tick) {
      const auto* t = e.get_if<ev::TxState>();
      const auto* r = e.get_if<ev::RxState>();
      if (!t && !r) continue;
      EXPECT_TRUE(named) << "reported while commands wait";
      EXPECT_EQ(t ? t->state.origin : r->state.origin, t ? tx.origin : rx.origin);
      ++answers;
    }
    EXPECT_EQ(answers, named ? 2u : 0u);
    while (auto c = s.loop->commands.try_recv()) s.command(std::move(c).value());
    const auto tx_reports = s.of<ev::TxState>();
    ASSERT_FALSE(tx_reports.empty());
    EXPECT_DOUBLE_EQ(tx_reports.back().state.mic_gain_db, 3.0);
    EXPECT_TRUE(tx_reports.back().state.vox_enabled);
  }
}

// The radio's drive word is the operator's drive: a whole state sends it when it changed, and
// while TUNE holds the pipeline at tune power a new drive goes to the word and to TUNE's restore.
TEST(Sequencing, WholeStateDriveReachesTheLinkAndTuneKeepsItsPower) {
  Seq s;
  types::TxState window = s.radio.state.tx;
  window.drive = 90;
  s.command(cmd::ApplyTxState{window});
  EXPECT_EQ(s.edges(), "drive");
  EXPECT_EQ(s.radio.state.tx.drive, 90);
  window.mic_gain_db = 3.0;  // the same drive: no word
  s.loop->limiter = StateApplyLimiter{};
  s.command(cmd::ApplyTxState{window});
  EXPECT_EQ(s.edges(), "");

  s.command(cmd::SetTunePower{20});
  s.command(cmd::SetTune{true});
  EXPECT_EQ(s.edges(), "cw:0 ptt:1");
  EXPECT_EQ(s.radio.state.tx.drive, 51);
  window.drive = 120;
  s.loop->limiter = StateApplyLimiter{};
  s.command(cmd::ApplyTxState{window});
  EXPECT_EQ(s.edges(), "drive");
  EXPECT_EQ(s.radio.state.tx.drive, 51) << "TUNE left its power";
  s.command(cmd::SetTxDrive{140});
  EXPECT_EQ(s.edges(), "drive");
  EXPECT_EQ(s.radio.state.tx.drive, 51);
  s.command(cmd::SetTune{false});
  EXPECT_EQ(s.radio.state.tx.drive, 140);
}

}  // namespace
}  // namespace tamrix::radio::run_detail
