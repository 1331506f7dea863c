// The traditional radio's audio step, driven tick by tick with chosen tick instants: receive
// backlog, the audio panadapter, TUNE, the transmit pump's intake and the TX loop.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_step.hpp"
#include "run_harness.hpp"
#include "non_finite_cases.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using detail::AudioPaths;
using detail::AudioStep;
using testing::FakeTransceiver;
using testing::kJoin;
using types::Mode;

// Drives the audio step one tick at a time and checks what comes out of it. Each test builds a
// StepBench, which joins a fake transceiver, a radio record and the step through two sample rings.
// The test pushes receive samples or attaches a CountingMic, sets fields or sends a command, then
// calls tick with a chosen instant. Results are read from the played blocks, the spectrum frames,
// the transmit ring, the event queue and the fake's call list. Tick and command both wait for
// their task to end, so a result can be read as soon as they return.
struct CountingMic final : audio::MicSource {
  std::vector<float> samples;
  // Doubles as the measure of intake: tests read it to see how many samples the step has taken so
  // far.
  std::size_t pos = 0;
  // The subtraction cannot wrap, since read stops at the end of samples and the tests that refill
  // a part-read microphone only make it longer.
  std::size_t available() override { return samples.size() - pos; }
  std::size_t read(std::span<float> out) override {
    const std::size_t n = std::min(available(), out.size());
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    return n;
  }
};

// Members are destroyed in reverse order, so the runtime, declared first, outlives the radio, the
// channels and the step that used it.
struct StepBench {
  explicit StepBench(std::size_t tx_channels = 1)
      : rt(testing::make_runtime()), fake(std::make_shared<FakeTransceiver>()),
        radio(TraditionalRadio::create({}, fake)) {
    // Moving out of an optional leaves it engaged with a moved-from receiver, so it is reset as
    // well; the bench is then the one reader of the queue.
    events = std::move(*radio.events_rx);
    radio.events_rx.reset();
    spectrum = std::move(*radio.spectrum_rx);
    radio.spectrum_rx.reset();
    auto [atx, arx] = runtime::Channel<SampleBlock>::bounded(64);
    radio.audio_tx = std::move(atx);
    played = std::move(arx);
    // The bench keeps the writing end of the receive ring and the reading end of the transmit
    // ring, standing where the sound card would. The largest push in these tests is 12,001
    // samples, well inside 48,000.
    auto [rxw, rxr] = audio::make_ring<float>(48'000);
    auto [txw, txr] = audio::make_ring<float>(48'000);
    rx_in = std::move(rxw);
    tx_out = std::move(txr);
    paths.rx = std::move(rxr);
    paths.tx = std::move(txw);
    // Set before the step is built, so its constructor already sees the channel count.
    radio.tx_channels = tx_channels;
    step.emplace(radio, paths);
  }
  ~StepBench() {
    // The step goes first because it works on the radio and the paths; the transmit owner is then
    // released while the radio still exists.
    step.reset();
    if (radio.transmit_owner) radio.transmit_owner->set_released(true);
  }
  // One audio step for the tick at `ms` after the bench's origin.
  void tick(int ms) {
    // The argument is a position on the bench's time line, not a delay: tick(30) after tick(0)
    // means 30 ms have passed. No real time needs to pass, so missed ticks and stalls cost nothing
    // to test.
    auto h = rt.handle().spawn(step->run(origin + std::chrono::milliseconds(ms)));
    ASSERT_TRUE(h.join_for(kJoin).ok());
  }
  void command(types::RadioCommand c) {
    // Goes through the step and not straight to the radio, so that the audio pipelines follow the
    // change too.
    auto h = rt.handle().spawn(step->serve_command(std::move(c)));
    ASSERT_TRUE(h.join_for(kJoin).ok());
    step->report_when_caught_up(true);  // one command at a time: nothing waits behind it
  }
  std::vector<float> take_tx() {
    // Sized by what is waiting and then cut to what was popped. The ring is left empty, so the
    // next call sees only newer samples.
    std::vector<float> out(tx_out.size());
    out.resize(tx_out.pop(std::span<float>(out)));
    return out;
  }
  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  runtime::Runtime rt;
  std::shared_ptr<FakeTransceiver> fake;
  TraditionalRadio radio;
  runtime::Receiver<RadioEvent> events;
  runtime::Receiver<SpectrumFrame> spectrum;
  runtime::Receiver<SampleBlock> played;
  audio::SampleWriter rx_in;
  audio::SampleReader tx_out;
  AudioPaths paths;
  // Optional because the step can be built only once the constructor body has wired the radio and
  // the paths.
  std::optional<AudioStep> step;
  runtime::Instant origin = runtime::Clock::now();
};

TEST(TraditionalAudioStep, ReceiveBacklogAboveTwelveThousandIsCut) {
  struct Row {
    std::size_t arrived;
    // In sample frames. One sample over the limit does not trim one sample: the backlog drops to
    // the newest 2,400, which is 50 ms at 48 kHz.
    std::size_t played;
  } rows[] = {{12'000, 12'000}, {12'001, 2'400}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arrived);
    StepBench b;
    std::vector<float> in(row.arrived);
    // A ramp makes each sample's value its index, so the last value shows which end was cut: from
    // 12,001 samples, 9,601 to 12,000 remain. Floats hold whole numbers of this size exactly.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    ASSERT_EQ(b.rx_in.push(std::span<const float>(in)), in.size());
    b.tick(0);
    auto block = b.played.try_recv();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 2 * row.played) << "stereo";
    EXPECT_EQ((*block)[0], (*block)[1]);
    EXPECT_EQ(block->back(), static_cast<float>(row.arrived - 1)) << "the newest samples are kept";
  }
}

TEST(TraditionalAudioStep, TwoReceiveChannelsAreAveragedThenGainAndVolume) {
  StepBench b;
  b.radio.rx_channels = 2;
  b.radio.rx_gain = 2.0f;
  b.radio.volume = 0.5f;
  // The first pair averages 0.3, and 2.0 times 0.5 leaves it there; losing the gain would give
  // 0.15, losing the volume 0.6. The second pair averages 0.
  const std::vector<float> in = {0.2f, 0.4f, -0.1f, 0.1f, 0.5f};  // the odd sample waits
  (void)b.rx_in.push(std::span<const float>(in));
  b.tick(0);
  auto block = b.played.try_recv();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 4u);
  EXPECT_NEAR((*block)[0], 0.3f, 1e-6);
  EXPECT_NEAR((*block)[2], 0.0f, 1e-6);
  // Half a frame stays in the ring until its partner arrives; taking it now would swap the two
  // channels from then on.
  EXPECT_EQ(b.paths.rx.size(), 1u);
}

// One panadapter frame's worth of the rig's receive audio: a tone of `hz`, through one step.
void feed_tone(StepBench& b, double hz) {
  std::vector<float> tone(detail::kPanadapterSize);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
  (void)b.rx_in.push(std::span<const float>(tone));
  b.tick(0);
}

// The panadapter bins where a +1 kHz tone lands: below the centre, above it, or both.
std::pair<bool, bool> tone_sides(Mode mode) {
  StepBench b;
  b.radio.rx[0].mode = mode;
  b.radio.rx[0].frequency = 7'100'000;
  feed_tone(b, 1000.0);
  auto frame = b.spectrum.try_recv();
  // An ASSERT cannot be used in a function that returns a value, so the missing frame is recorded
  // here and the next line leaves by hand. The pair it returns matches no expected row.
  EXPECT_TRUE(frame);
  if (!frame) return {false, false};
  EXPECT_EQ(frame->bins.size(), 2048u);
  EXPECT_EQ(frame->center_hz, 7'100'000u);
  EXPECT_EQ(frame->span_hz, 48'000u);
  const std::size_t k = 43;  // 1000 Hz / (48000 / 2048 Hz)
  const bool below = frame->bins[1024 - k] > -20.0f;
  const bool above = frame->bins[1024 + k] > -20.0f;
  // The strongest bin must be one of the two, so a stray peak elsewhere fails even when both flags
  // come out right.
  EXPECT_EQ(*std::max_element(frame->bins.begin(), frame->bins.end()),
            std::max(frame->bins[1024 - k], frame->bins[1024 + k]));
  return {below, above};
}

TEST(TraditionalAudioStep, PanadapterPlacesTheToneByMode) {
  EXPECT_EQ(tone_sides(Mode::LSB), std::make_pair(true, false));
  EXPECT_EQ(tone_sides(Mode::USB), std::make_pair(false, true));
  EXPECT_EQ(tone_sides(Mode::AM), std::make_pair(true, true));
}

// Where the panadapter draws a station the rig plays as an audio tone: the radio frequency of
// the frame's strongest bin, the centre bin being the frame's centre.
TEST(TraditionalAudioStep, PanadapterDrawsTheStationWhereTheRigHearsIt) {
  constexpr double kBinHz = 48000.0 / 2048.0;
  struct Row {
    Mode mode;
    std::uint32_t pitch;
    double tone_hz;
    // USB adds the tone to the dial and LSB subtracts it, whatever the pitch. CWU gives tone minus
    // pitch and CWL pitch minus tone: 300 Hz heard at a 600 Hz pitch is -300 and +300.
    double station_offset_hz;  // from the dial
  } rows[] = {
      {Mode::USB, 600, 1000.0, 1000.0},  {Mode::LSB, 600, 1000.0, -1000.0},
      {Mode::USB, 600, 750.0, 750.0},    {Mode::LSB, 600, 750.0, -750.0},  // on a bin: no rounding
      {Mode::CWU, 600, 600.0, 0.0},      {Mode::CWL, 600, 600.0, 0.0},     // heard at the pitch: on the dial
      {Mode::CWU, 600, 1000.0, 400.0},   {Mode::CWL, 600, 1000.0, -400.0},
      {Mode::CWU, 600, 300.0, -300.0},   {Mode::CWL, 600, 300.0, 300.0},
      {Mode::CWU, 750, 750.0, 0.0},      {Mode::CWL, 750, 750.0, 0.0},
  };
  constexpr std::uint64_t kDial = 7'030'000;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(row.mode) << " pitch " << row.pitch << " tone "
                                      << row.tone_hz);
    StepBench b;
    b.radio.rx[0].mode = row.mode;
    b.radio.rx[0].frequency = kDial;
    b.radio.rx[0].cw_pitch = row.pitch;
    feed_tone(b, row.tone_hz);
    auto frame = b.spectrum.try_recv();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->bins.size(), 2048u);
    const auto peak = std::max_element(frame->bins.begin(), frame->bins.end()) - frame->bins.begin();
    // Uses the frame's own centre and not the dial, so the picture may be moved by its centre or
    // by its bins. The peak index is signed, so bins below 1024 give negative offsets.
    const double drawn_hz = static_cast<double>(frame->center_hz) + static_cast<double>(peak - 1024) * kBinHz;
    // Half a bin is about 11.7 Hz. A 1000 Hz tone falls nearest bin 43, which stands for 1007.8
    // Hz, so it is 7.8 Hz off and passes.
    EXPECT_NEAR(drawn_hz - static_cast<double>(kDial), row.station_offset_hz, kBinHz / 2);
  }
}

TEST(TraditionalAudioStep, TuneAtOverFullPowerIsAFullScaleTone) {
  StepBench b;
  b.radio.tx.ptt = true;
  b.radio.tx.tune_enabled = true;
  b.radio.tx.tune_power = 150;
  b.radio.tx.mic_gain_db = 20;  // bypassed for TUNE
  // Five ticks of 480 samples make 2,400: two blocks of 1024 go out and 352 samples wait.
  for (int t = 0; t < 5; ++t) b.tick(10 * t);
  std::vector<float> out = b.take_tx();
  ASSERT_EQ(out.size(), 2048u) << "whole blocks of 1024";
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 1.0f, 1e-3);
  // A 1 kHz cycle is 48 samples at 48 kHz, so sample 12 is a quarter cycle in, at the crest; a
  // different starting phase would show here.
  EXPECT_NEAR(out[12], std::sin(12 * detail::kTunePhaseStep), 1e-4) << "1 kHz from phase 0";
  EXPECT_NEAR(b.radio.tx_peak->load(), 1.0f, 1e-3);
}

TEST(TraditionalAudioStep, IntakeCatchesUpAfterMissedTicks) {
  StepBench b;
  auto mic = std::make_shared<CountingMic>();
  mic->samples.assign(10'000, 0.1f);
  b.radio.set_mic_source(mic);
  b.radio.tx.ptt = true;
  b.radio.client_tx_dsp = true;
  b.tick(0);
  EXPECT_EQ(mic->pos, 480u);
  b.tick(30);  // the ticks at 10 and 20 ms were missed
  EXPECT_EQ(mic->pos, 480u + 3 * 480u);
  // 1,920 samples were taken in, enough for one block of 1024; the other 896 wait for the next.
  EXPECT_EQ(b.take_tx().size(), 1024u);
  EXPECT_EQ(b.step->tx_input_len(), 1920u - 1024u);
  b.tick(40);
  EXPECT_EQ(mic->pos, 2400u) << "an on-time tick takes 10 ms";
  // The gap of 960 ms would be worth 96 ticks, or 46,080 samples, far more than the microphone
  // holds; the cap decides how many are taken.
  b.tick(1000);
  EXPECT_EQ(mic->pos, 2400u + detail::kMaxIntakeTicks * 480u) << "a long stall is capped";
}

TEST(TraditionalAudioStep, MicrophoneGainAndTxGainWithAndWithoutServerProcessing) {
  for (bool client_dsp : {true, false}) {
    SCOPED_TRACE(client_dsp);
    StepBench b(2);
    auto mic = std::make_shared<CountingMic>();
    mic->samples.assign(4'800, 0.1f);
    b.radio.set_mic_source(mic);
    b.radio.tx.ptt = true;
    b.radio.tx.mic_gain_db = 20;
    b.radio.tx_gain = 2.0f;
    b.radio.client_tx_dsp = client_dsp;
    // Three ticks give 1,440 samples, one whole block of 1024, written once for each of the two
    // channels.
    for (int t = 0; t < 3; ++t) b.tick(10 * t);
    std::vector<float> out = b.take_tx();
    ASSERT_EQ(out.size(), 2 * 1024u) << "every channel";
    EXPECT_EQ(out[0], out[1]);
    if (client_dsp) {
      EXPECT_NEAR(out[100], 0.2f, 1e-6) << "no microphone gain, no stages; tx_gain still";
    } else {
      EXPECT_NE(out[100], 0.2f) << "microphone gain and the stages ran";
    }
    // With the microphone gain applied, 0.1 times 10 times 2 would be 2.0, so this bound has
    // something to hold back.
    for (float v : out) EXPECT_LE(std::abs(v), 1.0f);
  }
}

TEST(TraditionalAudioStep, OneShotLoopUnkeysAtItsEnd) {
  StepBench b;
  b.radio.tx_loop = TxLoopBuffer{};
  b.radio.tx_loop->samples.assign(500, 0.3f);
  b.radio.tx_loop->capacity = 500;
  b.command(types::cmd::TxLoopPlayStart{true, false});
  ASSERT_TRUE(b.radio.tx.ptt);
  // Starting playback keys the radio and reports it; both records are emptied so that only what
  // the end of the clip causes is counted.
  b.drain();
  b.fake->clear_calls();
  // Takes 480 of the 500 samples, so the clip is still playing; the last 20 go in the next tick,
  // which also unkeys.
  b.tick(0);
  EXPECT_TRUE(b.radio.tx_loop_playing);
  EXPECT_TRUE(b.fake->calls().empty());
  b.tick(10);
  EXPECT_FALSE(b.radio.tx_loop_playing);
  EXPECT_FALSE(b.radio.tx.ptt);
  EXPECT_EQ(b.fake->calls(), (std::vector<std::string>{"set_ptt(false)"}));
  auto events = b.drain();
  // The order matters: the radio is reported unkeyed before the loop is reported stopped.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].get_if<ev::Ptt>()->on);
  EXPECT_FALSE(events[1].get_if<ev::TxLoopStatus>()->playing);
}

TEST(TraditionalAudioStep, ReviewPlaybackMutesTheReceiverAndRepeatsAfterItsGap) {
  StepBench b;
  b.radio.tx_loop = TxLoopBuffer{};
  b.radio.tx_loop->samples.assign(600, 0.3f);
  b.radio.tx_loop->capacity = 600;
  b.radio.tx_loop->repeat_gap = 500;
  b.command(types::cmd::TxLoopPlayStart{false, true});
  const std::vector<float> rx(480, 0.9f);
  std::size_t played = 0, loud = 0;
  for (int t = 0; t < 4; ++t) {
    (void)b.rx_in.push(std::span<const float>(rx));
    b.tick(10 * t);
    while (auto block = b.played.try_recv()) {
      for (std::size_t i = 0; i < block->size(); i += 2) {
        EXPECT_NE((*block)[i], 0.9f) << "receive audio muted during review";
        if ((*block)[i] != 0.0f) ++loud;
        ++played;
      }
    }
  }
  EXPECT_EQ(played, 4 * 480u);
  // Four ticks play 1,920 frames: 600 of clip, 500 of gap, 600 of clip and 220 of the next gap.
  // The zeros of the gap are not counted.
  EXPECT_EQ(loud, 1200u) << "clip, gap, clip again";
  EXPECT_TRUE(b.radio.tx_loop_playing);
}

TEST(TraditionalAudioStep, RecordingReportsProgressAndTheClipSurvivesAFullQueue) {
  StepBench b;
  auto mic = std::make_shared<CountingMic>();
  b.radio.set_mic_source(mic);
  b.command(types::cmd::TxLoopRecordStart{0.5f});  // 24,000 samples
  b.drain();
  mic->samples.assign(5'000, 0.2f);
  b.tick(0);
  auto progress = b.drain();
  // One tick took all 5,000 waiting samples: recording is not held to the 480 that a transmit tick
  // takes.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_FLOAT_EQ(progress[0].get_if<ev::TxLoopStatus>()->length_s, 5000.0f / 48000.0f);

  // Fill the window's queue, then the recording fills up.
  while (b.radio.events_tx.try_send(ev::Disconnected{}).ok()) {
  }
  // Another 25,000 samples are now waiting, but the clip has room for 19,000. It fills while the
  // event queue has no space for it.
  mic->samples.resize(30'000, 0.2f);
  b.tick(10);
  EXPECT_FALSE(b.radio.tx_loop_recording);
  // Makes room; without this the next tick would again find the queue full and the clip would stay
  // held.
  b.drain();
  b.tick(20);
  auto later = b.drain();
  ASSERT_EQ(later.size(), 1u);
  const auto* rec = later[0].get_if<ev::TxLoopRecorded>();
  ASSERT_TRUE(rec) << "the clip is sent once there is room";
  EXPECT_EQ(rec->samples.size(), 24'000u);
  b.tick(30);
  EXPECT_TRUE(b.drain().empty()) << "and only once";
}

TEST(TraditionalAudioStep, MicCaptureSendsItsTarget) {
  StepBench b;
  auto mic = std::make_shared<CountingMic>();
  b.radio.set_mic_source(mic);
  b.command(types::cmd::CaptureMicInput{10});  // 480 samples
  mic->samples.assign(300, 0.1f);
  b.tick(0);
  EXPECT_TRUE(b.drain().empty());
  // 700 samples wait and 180 are needed, so the capture must stop in the middle of what is
  // available.
  mic->samples.resize(1'000, 0.1f);
  b.tick(10);
  auto events = b.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get_if<ev::MicCaptured>()->samples.size(), 480u);
  EXPECT_FALSE(b.radio.mic_capture.buffer);
}

TEST(TraditionalAudioStep, SilenceKeepsTheRadioFedWhileReceiving) {
  StepBench b(2);
  b.tick(0);
  // One tick of 480 frames in two channels. While receiving, the feed does not wait for a whole
  // block of 1024.
  EXPECT_EQ(b.take_tx().size(), 960u);
}

TEST(TraditionalAudioStep, MissingMicrophoneIsLoggedOncePerKeying) {
  log::CaptureSink cap("tamrix_radio=info");
  StepBench b;
  b.radio.tx.ptt = true;
  for (int t = 0; t < 5; ++t) b.tick(10 * t);
  b.radio.tx.ptt = false;
  // The step learns of the release only by running once unkeyed; without this tick the second
  // keying would look like the first one going on.
  b.tick(50);
  b.radio.tx.ptt = true;
  b.tick(60);
  EXPECT_EQ(cap.count("pump_tx_audio: PTT on but no mic_source attached"), 2u);
}

TEST(TraditionalAudioStep, ModeChangesRebuildOnlyAcrossCw) {
  StepBench b;
  EXPECT_EQ(b.step->rx_block(), 1024u);
  b.command(types::cmd::SetRxMode{0, Mode::LSB});
  EXPECT_EQ(b.step->rx_block(), 1024u);
  b.command(types::cmd::SetRxMode{0, Mode::CWU});
  // CW works in short blocks, 64 samples or 1.3 ms against 21.3 ms for 1024, in both directions; a
  // change from USB to LSB keeps the long ones.
  EXPECT_EQ(b.step->rx_block(), 64u);
  EXPECT_EQ(b.step->tx_block(), 64u);
  auto events = b.drain();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().is<ev::RxState>()) << "the receive state is announced";
}

// Every floating-point field of every command made not finite: refused before the transceiver,
// the record or the pipelines see it, with its warning once.
TEST(TraditionalAudioStep, NonFiniteCommandsChangeNothingAndReachNoTransceiver) {
  StepBench b;
  (void)b.drain();
  const auto calls_before = b.fake->calls();
  const types::TxState tx_before = b.radio.tx;
  const std::vector<types::RxState> rx_before = b.radio.rx;
  // Compared by value afterwards. A NaN is unequal to everything, itself included, so one that
  // slipped into a gain cannot pass as unchanged.
  const std::array<float, 3> gains_before{b.radio.volume, b.radio.tx_gain, b.radio.rx_gain};
  log::CaptureSink logs("tamrix_radio=warn");
  const auto cases = types::test::non_finite_cases();
  // One bench serves all the cases, so the state checks stop the test at the first change; later
  // cases would otherwise be blamed for it.
  for (const auto& c : cases) {
    b.command(c.command);
    ASSERT_TRUE(b.radio.tx == tx_before && b.radio.rx == rx_before) << c.field;
    ASSERT_EQ((std::array<float, 3>{b.radio.volume, b.radio.tx_gain, b.radio.rx_gain}), gains_before) << c.field;
    EXPECT_TRUE(b.drain().empty()) << c.field;
  }
  EXPECT_EQ(b.fake->calls(), calls_before);
  std::vector<std::string> lines;
  for (const auto& e : logs.entries()) lines.push_back(e.message);
  EXPECT_EQ(types::test::refusal_log_faults(lines, cases), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrix::radio
