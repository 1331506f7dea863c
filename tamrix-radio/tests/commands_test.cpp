// Commands while connected: what each one sends to the link, which events follow (its class's
// state events included), what it stores with its clamps, and the commands that do nothing.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "command_fixture.hpp"
#include "run/keyer_loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/dsp/tx/compressor.hpp"
#include "tamrix/dsp/tx/leveler.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio {
namespace {

using test::CommandFixture;
using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;
using Strings = std::vector<std::string>;

TEST(Commands, EachCommandsLinkTrafficEventsAndStoredValue) {
  struct Case {
    const char* name;
    RadioCommand command;
    Strings link;
    Strings events;
    std::function<void(const Radio&)> check;
  };
  const std::uint64_t a = 7'074'000;  // both VFOs at start
  const std::vector<Case> cases = {
      {"squelch 0 turns every receiver's squelch off", cmd::SetSquelch{0}, {}, {"SquelchLevel(0)"},
       [](const Radio& r) {
         for (const auto& rx : r.state.receivers) {
           EXPECT_FALSE(rx.squelch_enabled);
           EXPECT_EQ(rx.squelch_level, 0.0);
         }
       }},
      {"squelch 150 is 100 %", cmd::SetSquelch{150}, {}, {"SquelchLevel(100)"},
       [](const Radio& r) {
         for (const auto& rx : r.state.receivers) {
           EXPECT_TRUE(rx.squelch_enabled);
           EXPECT_EQ(rx.squelch_level, 1.0);
         }
       }},
      {"RF gain 100 % is LNA 60", cmd::SetRfGain{100}, {"Lna(60)"}, {}, {}},
      {"RF gain 1 % is LNA 0", cmd::SetRfGain{1}, {"Lna(0)"}, {}, {}},
      {"RF gain 255 % is LNA 60", cmd::SetRfGain{255}, {"Lna(60)"}, {},
       [](const Radio& r) { EXPECT_EQ(r.state.link_only.lna_gain, 60); }},
      {"attenuation reaches the link and is a receive-state command", cmd::SetRxAttenuation{20}, {"Attenuation(20)"},
       {"RxState"}, [](const Radio& r) { EXPECT_EQ(r.state.link_only.attenuation_db, 20); }},
      {"a receiver setter for a missing receiver still reports receiver 0", cmd::SetNrMode{3, types::NrMode::Nr2},
       {}, {"RxState"}, [](const Radio& r) { EXPECT_EQ(r.state.receivers[0].nr_mode, types::NrMode::Off); }},
      {"a receiver setter for receiver 1 stores there", cmd::SetAnfEnabled{1, true}, {}, {"RxState"},
       [](const Radio& r) {
         EXPECT_FALSE(r.state.receivers[0].anf_enabled);
         EXPECT_TRUE(r.state.receivers[1].anf_enabled);
       }},
      {"superhet strength is held in 0..1", cmd::SetSuperhetStrength{0, 1.5f}, {}, {"RxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.receivers[0].superhet_strength, 1.0f); }},
      {"transmit audio gain is held in -40..40 dB", cmd::SetTxAudioGain{55.0}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.tx_audio_gain_db, 40.0); }},
      {"transmit audio gain below -40", cmd::SetTxAudioGain{-55.0}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.tx_audio_gain_db, -40.0); }},
      {"mic gain is held in -10..40 dB", cmd::SetMicGain{-20.0}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.mic_gain_db, -10.0); }},
      {"mic gain above 40", cmd::SetMicGain{41.0}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.mic_gain_db, 40.0); }},
      {"volume is held in 0..1 and reports nothing", cmd::SetVolume{2.0}, {}, {},
       [](const Radio& r) { EXPECT_EQ(r.volume, 1.0); }},
      {"tune power above 100 %", cmd::SetTunePower{150}, {}, {"TunePower(100)", "TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.tune_power, 100); }},
      {"SWR threshold below 1.5", cmd::SetSwrProtectionThreshold{0.5}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.swr_protect_threshold, 1.5); }},
      {"SWR threshold above 99", cmd::SetSwrProtectionThreshold{500.0}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.swr_protect_threshold, 99.0); }},
      {"SWR dwell below 10 ms", cmd::SetSwrProtectionDwellMs{1}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.swr_protect_dwell_ms, 10u); }},
      {"SWR dwell above 5000 ms", cmd::SetSwrProtectionDwellMs{99'999}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.swr_protect_dwell_ms, 5000u); }},
      {"monitor volume above 100 %", cmd::SetMonitorVolume{250.0f}, {}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.monitor_volume_pct, 100.0f); }},
      {"drive reaches the pipeline and the link", cmd::SetTxDrive{200}, {"Drive(200)"}, {"TxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.tx.drive, 200); }},
      {"VOX threshold goes to the pipeline only", cmd::SetVoxThreshold{-33.0}, {}, {},
       [](const Radio& r) {
         EXPECT_EQ(r.state.tx.vox_threshold, default_tx_state().vox_threshold);
         EXPECT_EQ(r.state.pipeline_only.vox_threshold_db, -33.0);
       }},
      {"transmit filter size is in neither class", cmd::SetTxFilterSize{types::FilterSize::S2048}, {}, {},
       [](const Radio& r) { EXPECT_EQ(r.state.tx_filter_size, 2048); }},
      {"receive filter reports its edges only", cmd::SetRxFilter{0, -500, 600}, {}, {"RxFilter(0,-500,600)"},
       [](const Radio& r) { EXPECT_EQ(r.state.receivers[0].filter_high, 600); }},
      {"custom filter", cmd::SetRxFilterCustom{1, 100, 900}, {}, {"RxFilter(1,100,900)", "RxState"},
       [](const Radio& r) { EXPECT_EQ(r.state.receivers[1].filter_low, 100); }},
      {"RIT beyond 10 kHz is held at 10 kHz", cmd::SetRit{true, 12'000},
       {fmt::format("RxFreq(0,{})", a + 10'000), fmt::format("TxFreq({})", a)},
       {fmt::format("RxFrequency(0,{})", a + 10'000), "VfoChanged"},
       [](const Radio& r) { EXPECT_EQ(r.state.vfo.rit_hz, 10'000); }},
      {"XIT beyond -10 kHz is held at -10 kHz", cmd::SetXit{true, -12'000},
       {fmt::format("RxFreq(0,{})", a), fmt::format("TxFreq({})", a - 10'000)},
       {fmt::format("RxFrequency(0,{})", a), "VfoChanged"},
       [](const Radio& r) { EXPECT_EQ(r.state.vfo.xit_hz, -10'000); }},
      {"another receiver is tuned directly", cmd::SetRxFrequency{1, 14'000'000}, {"RxFreq(1,14000000)"},
       {"RxFrequency(1,14000000)"}, [](const Radio& r) { EXPECT_EQ(r.state.receivers[1].frequency, 14'000'000u); }},
      {"a missing receiver is not stored, the link still hears it", cmd::SetRxFrequency{5, 3'500'000},
       {"RxFreq(5,3500000)"}, {}, {}},
      {"the QRG offset reaches the link only", cmd::SetQrgOffset{-500},
       {fmt::format("RxFreq(0,{})", a - 500), fmt::format("RxFreq(1,{})", 0), fmt::format("TxFreq({})", a - 500)},
       {}, [](const Radio& r) { EXPECT_EQ(r.state.receivers[0].frequency, 7'074'000u); }},
      {"sample rate outside the fixed list", cmd::SetSampleRate{44'100}, {}, {},
       [](const Radio& r) { EXPECT_EQ(r.state.sample_rate, 48'000u); }},
      {"sample rate equal to the current one", cmd::SetSampleRate{48'000}, {}, {}, {}},
      {"transmit loop stop when not recording", cmd::TxLoopRecordStop{}, {}, {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f;
    f.radio.state.receivers[1].frequency = 0;  // a second receiver never tuned
    f.run(c.command);
    EXPECT_EQ(f.link(), c.link);
    EXPECT_EQ(f.events(), c.events);
    if (c.check) c.check(f.radio);
  }
}

TEST(Commands, TheDoNothingListLeavesNoTrace) {
  const std::vector<RadioCommand> idle = {
      cmd::SetRxAudioSource{},  cmd::SetClientTxDsp{true}, cmd::StartIqCalibration{},   cmd::ResetIqCalibration{},
      cmd::SetCompactIq{true},  cmd::ResetSettings{},      cmd::SetWaterfallPalette{}, cmd::SetSpectrumSmoothing{},
      cmd::SetSpectrumGamma{},
  };
  for (const RadioCommand& c : idle) {
    SCOPED_TRACE(c.index());
    CommandFixture f;
    const RadioState before = f.radio.state;
    log::CaptureSink cap("tamrix_radio=trace");
    f.run(c);
    EXPECT_TRUE(f.link().empty());
    EXPECT_TRUE(f.events().empty());
    EXPECT_TRUE(cap.entries().empty());
    EXPECT_EQ(f.radio.state.vfo, before.vfo);
    EXPECT_EQ(f.radio.state.tx, before.tx);
  }
}

TEST(Commands, LogLinesCarryTheUnclampedAndClampedValues) {
  CommandFixture f;
  log::CaptureSink cap("tamrix_radio::radio=debug");
  f.run(cmd::SetRfGain{255});
  f.run(cmd::SetSquelch{150});
  f.run(cmd::SetTxDrive{255});
  EXPECT_TRUE(cap.contains("[RX] RF gain set to 255% (HL2 LNA 60/60)"));
  EXPECT_TRUE(cap.contains("[RX] squelch set to 100%"));
  EXPECT_TRUE(cap.contains("[TX] Drive set to 255 (100.0%)"));
}

TEST(Commands, PresetsFollowThePitchAndTheLevelerKeepsItsTarget) {
  CommandFixture f;
  f.run(cmd::SetRxMode{0, Mode::CWU});
  f.run(cmd::SetRxFilterPreset{0, types::FilterPreset::F5});
  const types::RxState& rx = f.radio.state.receivers[0];
  f.run(cmd::SetRxFilterCustom{0, -50, 50});
  EXPECT_EQ(rx.filter_low, -50);
  f.run(cmd::SetCwPitch{700});
  const auto table = types::filter_presets_for_mode(Mode::CWU, rx.click_tune_offset);
  ASSERT_TRUE(table);
  EXPECT_EQ(std::pair(rx.filter_low, rx.filter_high),
            std::pair((*table)[types::FilterPreset::F5].low, (*table)[types::FilterPreset::F5].high));

  auto& chain = std::get<TxPipeline::Full>(f.loop->tx.variant()).dsp.chain;
  auto* leveler = chain.find<dsp::Leveler>();
  ASSERT_TRUE(leveler);
  const double target_before = leveler->target();
  f.run(cmd::SetLevelerEnabled{false});
  f.run(cmd::SetLevelerTarget{-12.0});
  EXPECT_EQ(f.radio.state.tx.leveler_target_db, -12.0);
  EXPECT_EQ(leveler->target(), target_before) << "a leveler that is off only stores the target";
  f.run(cmd::SetLevelerEnabled{true});
  EXPECT_TRUE(leveler->enabled());
  EXPECT_NEAR(leveler->target(), std::pow(10.0, -12.0 / 20.0), 1e-12);

  f.run(cmd::SetCompressorMode{types::CompressorMode::Spectral});
  f.run(cmd::SetCompressorEnabled{true});
  EXPECT_TRUE(chain.find<dsp::StftCompressor>()->enabled());
  EXPECT_FALSE(chain.find<dsp::Compressor>()->enabled());
  f.run(cmd::SetCompressorMode{types::CompressorMode::Legacy});
  EXPECT_FALSE(chain.find<dsp::StftCompressor>()->enabled());
  EXPECT_TRUE(chain.find<dsp::Compressor>()->enabled());
}

TEST(Commands, ReceiveStateCommandsCarryReceiverZeroIntoTheDualWatchReceiver) {
  CommandFixture f(2, [](Radio& r) { r.state.vfo.dual_watch = true; });
  ASSERT_TRUE(f.loop->dual);
  auto& dual = std::get<RxPipeline::Full>(f.loop->dual->variant()).rx;
  // The handler sets only the main pipeline; the class follow-up brings the second receiver along.
  f.run(cmd::SetRxFilterCustom{0, -700, 650});
  EXPECT_EQ(dual.filter_low_hz, -700.0);
  EXPECT_EQ(dual.filter_high_hz, 650.0);
  f.run(cmd::SetRxFilterCustom{1, -100, 100});
  EXPECT_EQ(dual.filter_low_hz, -700.0) << "another receiver's filter is not receiver 0's";
}

// The window sends a whole state after each change; the second within a second waits for the
// tick. A setter given meanwhile is the operator's later word and must outlive the waiting state.
TEST(Commands, ASetterGivenWhileAWholeStateWaitsIsNotUndoneByIt) {
  using namespace std::chrono_literals;
  using types::ChangeOrigin;
  CommandFixture f;
  const types::RxState& rx = f.radio.state.receivers[0];
  const types::TxState& tx = f.radio.state.tx;
  auto stamped = [](auto state, std::uint64_t seq) {
    state.origin = ChangeOrigin{7, seq};
    return state;
  };

  types::RxState agc = rx;
  agc.agc_target_db = -25.0f;
  f.run(cmd::ApplyRxState{0, stamped(agc, 1)});
  f.run(cmd::SetRxFilterPreset{0, types::FilterPreset::F3});
  const std::pair edges{rx.filter_low, rx.filter_high};
  types::RxState preset = rx;  // the preset, NR still off, and a setting only whole states carry
  preset.fm_deemphasis = types::Deemphasis::Us50;
  f.run(cmd::ApplyRxState{0, stamped(preset, 2)});
  ASSERT_TRUE(f.loop->limiter.pending_rx_state());

  types::TxState eq = tx;
  eq.eq_enabled = !tx.eq_enabled;
  f.run(cmd::ApplyTxState{stamped(eq, 3)});
  types::TxState ratio = tx;
  ratio.compressor_ratio = 6.0;
  f.run(cmd::ApplyTxState{stamped(ratio, 4)});
  ASSERT_TRUE(f.loop->limiter.pending_tx_state());

  (void)f.raw_events();
  f.run(cmd::SetNrMode{0, types::NrMode::Nr1});
  f.run(cmd::SetCwPitch{720});
  f.run(cmd::SetMicGain{-7.0});
  f.run(cmd::SetTxDrive{90});
  f.loop->limiter.tick(f.radio, f.loop->rx, nullptr, f.loop->tx, std::chrono::steady_clock::now() + 2s);

  EXPECT_EQ(rx.nr_mode, types::NrMode::Nr1);
  EXPECT_EQ(rx.cw_pitch, 720u);
  EXPECT_EQ(rx.filter, types::FilterPreset::F3);
  EXPECT_EQ(std::pair(rx.filter_low, rx.filter_high), edges);
  EXPECT_EQ(rx.agc_target_db, -25.0f);
  EXPECT_EQ(rx.fm_deemphasis, types::Deemphasis::Us50) << "what the waiting state carried still lands";
  EXPECT_EQ(tx.mic_gain_db, -7.0);
  EXPECT_EQ(tx.drive, 90);
  EXPECT_EQ(tx.compressor_ratio, 6.0);

  // The window mirrors every state event: none after the setter may show the older value.
  const auto events = f.raw_events();
  std::vector<types::RxState> rx_events;
  std::vector<types::TxState> tx_events;
  for (const RadioEvent& e : events) {
    if (auto* r = e.get_if<ev::RxState>()) rx_events.push_back(r->state);
    if (auto* t = e.get_if<ev::TxState>()) tx_events.push_back(t->state);
  }
  ASSERT_FALSE(rx_events.empty());
  ASSERT_FALSE(tx_events.empty());
  for (const types::RxState& s : rx_events) EXPECT_EQ(s.nr_mode, types::NrMode::Nr1);
  for (const types::TxState& s : tx_events) EXPECT_EQ(s.mic_gain_db, -7.0);
  EXPECT_EQ(rx_events.back().filter, types::FilterPreset::F3);
  EXPECT_EQ(rx_events.back().cw_pitch, 720u);
  EXPECT_EQ(rx_events.back().fm_deemphasis, types::Deemphasis::Us50);
  EXPECT_EQ(tx_events.back().origin, (ChangeOrigin{7, 4}));
  EXPECT_EQ(tx_events.back().drive, 90);
}

TEST(Commands, CwMacrosAndTextReachTheKeyerAndAreLoggedOnlyWithText) {
  CommandFixture f;
  f.loop->keyer_config.macros[2] = "E";
  f.loop->keyer_config.macros[3] = "";
  log::CaptureSink cap("tamrix_radio=debug");
  // Without a keyer the request is still logged; the text is dropped.
  f.run(cmd::SendCwMacro{2});
  EXPECT_TRUE(cap.contains("[CW Keyer] Sending macro M3"));
  cap.clear();
  for (const RadioCommand& c : std::vector<RadioCommand>{cmd::SendCwMacro{3}, cmd::SendCwMacro{8},
                                                         cmd::SendCwText{""}, cmd::AbortCwMacro{}}) {
    SCOPED_TRACE(c.name());
    f.run(c);
    EXPECT_TRUE(cap.entries().empty());
  }
  f.run(cmd::SendCwText{"CQ"});
  EXPECT_TRUE(cap.contains("[CW Keyer] Sending text via rigctl"));

  // A running keyer sends the macro: its key goes down.
  f.run(cmd::SetTxMode{Mode::CWU});
  f.run(cmd::SetKeyerEnabled{true});
  ASSERT_TRUE(f.loop->seq.keyer.handle);
  f.run(cmd::SendCwMacro{2});
  bool keyed = false;
  for (int i = 0; i < 5'000 && !keyed; ++i) {
    while (auto e = f.loop->seq.keyer.handle->try_recv_event())
      if (*e == keyer::KeyerEvent::KeyDown) keyed = true;
    if (!keyed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(keyed);
  run_detail::stop_keyer(*f.loop, true);
}

TEST(Commands, StopSendsTheLinkStopAndEndsTheLoop) {
  CommandFixture f;
  EXPECT_EQ(f.run(cmd::Stop{}), run_detail::CommandOutcome::Stop);
  const Strings sent = f.link();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "Stop");
  EXPECT_TRUE(f.loop->stop_requested);
}

TEST(Commands, AudioOutputDeviceRestartsThePlaybackThread) {
  CommandFixture f;
  int starts = 0;
  f.loop->options.start_playback = [&](std::optional<std::string> device, std::shared_ptr<audio::Sidetone>) {
    ++starts;
    EXPECT_EQ(device, std::optional<std::string>("card 2"));
    return [](std::string text) -> runtime::Task<PlaybackStart> { co_return PlaybackStart{std::move(text)}; }(
        "no such card");
  };
  // The running thread: told to stop, and gone (its end channel closed).
  auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
  {
    auto [end_tx, end_rx] = runtime::Channel<audio::EngineThreadStop>::bounded(1);
    f.loop->audio_thread_controls.push_back(AudioControl(std::move(stop_tx), std::move(end_rx)));
  }
  log::CaptureSink cap("tamrix_radio::radio=warn");
  f.run(cmd::SetAudioOutputDevice{std::string("card 2")});
  EXPECT_TRUE(stop_rx.try_recv().ok()) << "the old output thread was stopped";
  EXPECT_TRUE(f.loop->audio_thread_controls.empty());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(f.radio.audio_output_device, std::optional<std::string>("card 2"));
  EXPECT_FALSE(f.loop->playback);
  EXPECT_TRUE(cap.contains("Audio output restart failed: no such card"));
}

}  // namespace
}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

TEST(VfoCommands, SplitReverseAndDualWatchDecideBothFrequencies) {
  using test::CommandFixture;
  namespace cmd = types::cmd;
  using Strings = std::vector<std::string>;
  constexpr std::uint64_t kA = 7'000'000, kB = 7'100'000;
  struct Case {
    const char* name;
    std::vector<types::RadioCommand> commands;
    std::uint64_t rx, tx;
  };
  const std::vector<Case> cases = {
      {"split: receive on A with RIT, transmit on B with XIT",
       {cmd::SetRit{true, 100}, cmd::SetXit{true, -200}, cmd::ToggleSplit{true}}, kA + 100, kB - 200},
      {"split and reverse: receive on B, transmit on A, no offsets",
       {cmd::SetRit{true, 100}, cmd::SetXit{true, -200}, cmd::ToggleSplit{true}, cmd::VfoReverse{true}}, kB, kA},
      {"VFO B active", {cmd::SetActiveVfo{types::Vfo::B}}, kB, kB},
      {"VFO B active with dual watch: receiver 0 stays on A",
       {cmd::SetActiveVfo{types::Vfo::B}, cmd::SetDualWatch{true}}, kA, kB},
      {"tuning receiver 0 moves the active VFO",
       {cmd::SetActiveVfo{types::Vfo::B}, cmd::SetRxFrequency{0, 7'200'000}}, 7'200'000, 7'200'000},
      {"equalize copies the active VFO into the other", {cmd::VfoEqualize{}, cmd::ToggleSplit{true}}, kA, kA},
      {"swap", {cmd::VfoSwap{}}, kB, kB},
      {"an offset below 0 Hz leaves 0 Hz", {cmd::SetVfoAFrequency{5'000}, cmd::SetRit{true, -9'000}}, 0, 5'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f;
    f.run(cmd::SetVfoAFrequency{kA});
    f.run(cmd::SetVfoBFrequency{kB});
    for (const auto& command : c.commands) f.run(command);
    EXPECT_EQ(f.radio.state.receivers[0].frequency, c.rx);
    EXPECT_EQ(f.radio.state.tx.frequency, c.tx);
    const Strings sent = f.link();
    ASSERT_GE(sent.size(), 2u);
    // The link hears receive before transmit frequency after every change.
    EXPECT_EQ(sent[sent.size() - 2], fmt::format("RxFreq(0,{})", c.rx));
    EXPECT_EQ(sent.back(), fmt::format("TxFreq({})", c.tx));
    EXPECT_EQ(f.loop->rx_spectrum.center_hz, c.rx);
    EXPECT_EQ(f.loop->tx_signal_spectrum.center_hz, c.tx);
  }
}

TEST(VfoCommands, DualWatchTwiceAndOnALiteProfile) {
  using test::CommandFixture;
  namespace cmd = types::cmd;
  using Strings = std::vector<std::string>;
  CommandFixture f;
  f.run(cmd::SetDualWatch{true});
  ASSERT_TRUE(f.loop->dual);
  (void)f.link();
  (void)f.events();
  f.run(cmd::SetDualWatch{true});
  EXPECT_TRUE(f.link().empty());
  EXPECT_TRUE(f.events().empty());

  CommandFixture lite;
  lite.run(cmd::SetDspProfile{types::DspProfile::lite_f32(63)});
  (void)lite.events();
  log::CaptureSink cap("tamrix_radio::radio=warn");
  lite.run(cmd::SetDualWatch{true});
  EXPECT_TRUE(cap.contains("Dual-watch requested but unsupported"));
  std::optional<VfoState> seen;
  for (const auto& e : lite.raw_events())
    if (auto* v = e.get_if<ev::VfoChanged>()) seen = v->vfo;
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->dual_watch);
  EXPECT_FALSE(lite.loop->dual);
}

TEST(VfoCommands, TheQrgOffsetNeverShowsInTheWindow) {
  using test::CommandFixture;
  namespace cmd = types::cmd;
  using Strings = std::vector<std::string>;
  CommandFixture f;
  f.run(cmd::SetQrgOffset{250});
  (void)f.link();
  f.run(cmd::SetVfoAFrequency{14'074'000});
  EXPECT_EQ(f.link(), (Strings{"RxFreq(0,14074250)", "TxFreq(14074250)"}));
  EXPECT_EQ(f.events(), (Strings{"RxFrequency(0,14074000)", "VfoChanged"}));
  EXPECT_EQ(f.loop->rx_spectrum.center_hz, 14'074'000u);
  f.run(cmd::SetRxFrequency{1, 100});
  f.run(cmd::SetQrgOffset{-1'000});
  EXPECT_EQ(f.link(), (Strings{"RxFreq(1,350)", "RxFreq(0,14073000)", "RxFreq(1,0)", "TxFreq(14073000)"}));
}

}  // namespace
}  // namespace tamrix::radio
