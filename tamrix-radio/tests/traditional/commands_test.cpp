// The traditional radio's command handling: each command's CAT effect on the fake
// transceiver, or the value it stores, and the trace line of the commands left to the DSP.
#include <gtest/gtest.h>

#include <functional>

#include "detail.hpp"
#include "run_harness.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransceiver;
using testing::kJoin;
using types::Mode;
namespace cmd = types::cmd;

// Feeds single commands to a traditional radio on a fake transceiver and checks what each one
// does. A Bench runs the command as a task and waits for it, after which the fake's call list, the
// event queue and the radio's stored fields can be read. Most cases are rows of a table: a setup,
// a command, the exact calls and events expected, and a check of the record. The other tests cover
// CAT errors, late frequency polls, models with fewer or more features, and commands that leave
// nothing but a trace line.
struct Bench {
  // The default model is the FT-991A. Tests about scope spans, settable levels or IQ mode pass
  // another model, since the same command then sends different calls.
  explicit Bench(const cat::ModelInfo& model = cat::models::ft991a, devices::CatOpenParams params = {})
      : rt(testing::make_runtime()),
        fake(std::make_shared<FakeTransceiver>(model)),
        radio(TraditionalRadio::create(std::move(params), fake)) {
    // The receiver is taken over and the radio's optional emptied, because a moved-from optional
    // still counts as holding a value. The bench alone then reads the events.
    events = std::move(*radio.events_rx);
    radio.events_rx.reset();
  }
  ~Bench() {
    // Releases the transmit owner before the radio is destroyed, also after a test that left it
    // keyed; the pointer is tested first because it may be empty.
    if (radio.transmit_owner) radio.transmit_owner->set_released(true);
  }
  void handle(types::RadioCommand c) {
    // Calls the radio directly, with no audio step or run loop between, so each call and event
    // seen comes from this one command.
    auto h = rt.handle().spawn(radio.handle_command(std::move(c)));
    // A failed ASSERT returns from this helper only; the test itself goes on and its later checks
    // run.
    ASSERT_TRUE(h.join_for(kJoin).ok());
  }
  std::vector<std::string> handle_and_calls(types::RadioCommand c) {
    // Clears what creation and setup sent, so the returned list belongs to this command alone.
    fake->clear_calls();
    handle(std::move(c));
    return fake->calls();
  }
  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Empties the queue as drain does, so a second call returns only events sent since the first.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const RadioEvent& e : drain()) out.push_back(testing::event_name(e));
    return out;
  }
  runtime::Runtime rt;
  std::shared_ptr<FakeTransceiver> fake;
  TraditionalRadio radio;
  runtime::Receiver<RadioEvent> events;
};

using Calls = std::vector<std::string>;
using Names = std::vector<std::string>;

// One command and everything it may do. The calls and events are compared as whole lists, so an
// extra one, a missing one or a wrong order fails; an empty list means that nothing may be sent.
struct Row {
  const char* name;
  // Runs before the calls and events are cleared, so it may change the radio or make the fake
  // refuse a call without disturbing the expected lists.
  std::function<void(Bench&)> setup;
  types::RadioCommand command;
  Calls calls;
  Names events;
  std::function<void(TraditionalRadio&)> check;
};

// A state in which the fields the command must ignore hold values unlike the defaults, so that
// copying any of them would show. The noise reduction mode is the one that must be taken over,
// beside the filter edges given by the caller.
types::RxState rx_state_with(std::int32_t low, std::int32_t high) {
  types::RxState s = default_rx_state();
  s.frequency = 1;  // kept from the record
  s.mode = Mode::AM;
  s.squelch_level = 0.9;
  s.squelch_enabled = true;
  s.filter_low = low;
  s.filter_high = high;
  s.nr_mode = types::NrMode::Nr2;
  return s;
}

// Builds a new table at each call, so tests that walk it share nothing.
std::vector<Row> rows() {
  types::TxState tx_keyed = default_tx_state();
  tx_keyed.frequency = 1;
  tx_keyed.mode = Mode::FM;
  tx_keyed.tx_audio_gain_db = 30;
  // A drive of 128 out of 255 is sent as the fraction 0.5020.
  tx_keyed.drive = 128;
  // Both this and the drive differ from the defaults, so both calls are expected, the level before
  // the keying: the radio must not transmit at the old power.
  tx_keyed.ptt = true;
  types::TxState tx_same = default_tx_state();
  // The microphone gain has no CAT call of its own, so this record changes something and still
  // sends nothing.
  tx_same.mic_gain_db = 12;
  auto noop = [](Bench&) {};
  auto none = [](TraditionalRadio&) {};
  return {
      {"ApplyRxState keeps frequency, mode and squelch, pushes the new edges", noop,
       cmd::ApplyRxState{0, rx_state_with(200, 2800)}, {"set_filter_bw_hz(1,false,2600)"}, {},
       [](TraditionalRadio& r) {
         // The record offered 1 Hz, AM and an enabled squelch, and the radio keeps its own values.
         // The edges are taken: 2800 minus 200 gives the width of 2600 that was sent.
         EXPECT_EQ(r.rx[0].frequency, 7'074'000u);
         EXPECT_EQ(r.rx[0].mode, Mode::USB);
         EXPECT_FALSE(r.rx[0].squelch_enabled);
         EXPECT_EQ(r.rx[0].nr_mode, types::NrMode::Nr2);
         EXPECT_EQ(r.rx[0].filter_high, 2800);
       }},
      {"ApplyRxState with the same edges sends nothing", noop, cmd::ApplyRxState{0, rx_state_with(100, 3000)}, {}, {},
       none},
      {"ApplyRxState for another receiver does nothing", noop, cmd::ApplyRxState{1, rx_state_with(200, 2800)}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.rx[0].filter_high, 3000); }},
      {"ApplyTxState keeps frequency, mode and TX gain; drive and PTT on a change", noop, cmd::ApplyTxState{tx_keyed},
       {"set_level(3,0.5020)", "set_ptt(true)"}, {"Ptt"},
       [](TraditionalRadio& r) {
         EXPECT_EQ(r.tx.frequency, 7'074'000u);
         EXPECT_EQ(r.tx.mode, Mode::USB);
         // The record carried 30 dB here; this gain changes through its own command,
         // SetTxAudioGain.
         EXPECT_EQ(r.tx.tx_audio_gain_db, 0.0);
         EXPECT_TRUE(r.tx.ptt);
       }},
      {"ApplyTxState without drive or PTT changes sends nothing", noop, cmd::ApplyTxState{tx_same}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.mic_gain_db, 12); }},
      {"SetRxFrequency", noop, cmd::SetRxFrequency{0, 14'200'000}, {"set_frequency(14200000)"},
       {"RxFrequency", "VfoState"},
       [](TraditionalRadio& r) {
         // With VFO A active, one command moves the receive frequency, VFO A and the transmit
         // frequency together.
         EXPECT_EQ(r.vfo.vfo_a_hz, 14'200'000u);
         EXPECT_EQ(r.tx.frequency, 14'200'000u);
       }},
      {"SetRxFrequency for another receiver", noop, cmd::SetRxFrequency{3, 1}, {}, {}, none},
      {"SetRxMode DIGU: data flag, then the filter", noop, cmd::SetRxMode{0, Mode::DIGU},
       {"set_mode(1,true)", "set_filter_bw_hz(1,true,2900)"}, {"RxMode"},
       [](TraditionalRadio& r) {
         // DIGU travels as the code of USB with the data flag set. The filter follows the mode,
         // with the width of the current edges: 3000 minus 100 is 2900.
         EXPECT_EQ(r.tx.mode, Mode::DIGU);
         EXPECT_EQ(r.last_commanded_mode, static_cast<std::uint8_t>(Mode::DIGU));
       }},
      {"SetRxMode CWL", noop, cmd::SetRxMode{0, Mode::CWL}, {"set_mode(5,false)", "set_filter_bw_hz(5,false,2900)"},
       {"RxMode"}, none},
      {"SetRxFilter", noop, cmd::SetRxFilter{0, 300, 2700}, {"set_filter_bw_hz(1,false,2400)"}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.filter_set_at.has_value()); }},
      {"SetRxFilterCustom", noop, cmd::SetRxFilterCustom{0, 50, 550}, {"set_filter_bw_hz(1,false,500)"}, {}, none},
      {"SetRxFilterPreset is ignored", noop, cmd::SetRxFilterPreset{0, types::FilterPreset::F1}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.rx[0].filter_high, 3000); }},
      {"SetCwKey over CAT", [](Bench& b) { b.radio.cw_key() = CwKeyMethod{CwKeyMethod::Cat{cat::CwKeyLine::Rts}}; },
       cmd::SetCwKey{true}, {"set_cw_key(rts,true)"}, {}, none},
      {"SetCwKey without a key method", noop, cmd::SetCwKey{true}, {}, {}, none},
      {"SetTxMode", noop, cmd::SetTxMode{Mode::LSB}, {"set_mode(0,false)"}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.mode, Mode::LSB); }},
      {"SetTxDrive", noop, cmd::SetTxDrive{255}, {"set_level(3,1.0000)"}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.drive, 255); }},
      {"SetTxAudioGain above the limit", noop, cmd::SetTxAudioGain{55.0}, {}, {"TxState"},
       [](TraditionalRadio& r) {
         EXPECT_EQ(r.tx.tx_audio_gain_db, 40.0);
         // The request of 55 dB is held to 40, and 40 dB is a factor of 100 in amplitude: 10 to
         // the power of 40/20.
         EXPECT_FLOAT_EQ(r.tx_gain, 100.0f);
       }},
      {"SetTxAudioGain below the limit", noop, cmd::SetTxAudioGain{-60.0}, {}, {"TxState"},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.tx_audio_gain_db, -40.0); }},
      {"SetMicGain clamped", noop, cmd::SetMicGain{-30.0}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.mic_gain_db, -10.0); }},
      {"SetMicAutoGain", noop, cmd::SetMicAutoGain{true}, {}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.mic_auto_gain); }},
      {"SetVolume clamped", noop, cmd::SetVolume{9.0}, {}, {}, [](TraditionalRadio& r) { EXPECT_EQ(r.volume, 4.0f); }},
      {"SetRxAudioSource IqDsp stays on the radio's audio", noop, cmd::SetRxAudioSource{types::RxAudioSource::IqDsp},
       {}, {"RadioCapabilities", "FilterWidthTables"},
       [](TraditionalRadio& r) { EXPECT_FALSE(r.rx_audio_source); }},
      {"SetClientTxDsp", noop, cmd::SetClientTxDsp{true}, {}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.client_tx_dsp); }},
      {"StartIqCalibration", noop, cmd::StartIqCalibration{}, {}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.iq_calibration_requested); }},
      {"ResetIqCalibration", [](Bench& b) { b.radio.iq_calibration = {0.5f, -0.5f}; }, cmd::ResetIqCalibration{}, {},
       {"IqCalibration"}, [](TraditionalRadio& r) { EXPECT_EQ(r.iq_calibration, (std::array<float, 2>{0, 0})); }},
      {"SetTxFilter", noop, cmd::SetTxFilter{150, 2850}, {}, {},
       [](TraditionalRadio& r) {
         EXPECT_EQ(r.tx.filter_low, 150);
         EXPECT_EQ(r.tx.filter_high, 2850);
       }},
      {"SetCwPitch", noop, cmd::SetCwPitch{700}, {"set_cw_pitch_hz(700)"}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.rx[0].cw_pitch, 700u); }},
      {"SetCwRiseTimeMs", noop, cmd::SetCwRiseTimeMs{6}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.cw_rise_time_ms, 6u); }},
      {"SetTunePower held to 100", noop, cmd::SetTunePower{150}, {}, {"TunePower"},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.tune_power, 100); }},
      {"SetCessb", noop, cmd::SetCessb{true}, {}, {}, [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.cessb_enabled); }},
      {"SetCompressorThreshold", noop, cmd::SetCompressorThreshold{-20}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.compressor_threshold_db, -20); }},
      {"SetCompressorRatio", noop, cmd::SetCompressorRatio{4}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.compressor_ratio, 4); }},
      {"SetSampleRate without scope spans", noop, cmd::SetSampleRate{96000}, {}, {}, none},
      {"SetRfGain held to 100", noop, cmd::SetRfGain{150}, {"set_level(1,1.0000)"}, {},
       [](TraditionalRadio& r) {
         EXPECT_TRUE(r.rf_gain_known);
         // The value is held to the limit before it is stored and sent, so the record and the
         // radio agree: 100 percent goes out as 1.0.
         EXPECT_EQ(r.rf_gain, 100);
         EXPECT_TRUE(r.rf_gain_set_at.has_value());
       }},
      {"SetSquelch 0 opens the squelch", noop, cmd::SetSquelch{0}, {"set_level(2,0.0000)"}, {"Squelch"},
       [](TraditionalRadio& r) {
         // Zero means open: the level is still sent, as 0.0, and the squelch is also marked as off
         // in the receive state.
         EXPECT_FALSE(r.rx[0].squelch_enabled);
         EXPECT_EQ(r.squelch, 0);
         EXPECT_TRUE(r.squelch_set_at.has_value());
       }},
      {"SetSquelch 150 acts as 100", noop, cmd::SetSquelch{150}, {"set_level(2,1.0000)"}, {"Squelch"},
       [](TraditionalRadio& r) {
         EXPECT_TRUE(r.rx[0].squelch_enabled);
         // The command is in percent while the receive state holds a fraction, so 150 becomes 100
         // and then 1.0.
         EXPECT_EQ(r.rx[0].squelch_level, 1.0);
       }},
      {"SetVoxEnabled", noop, cmd::SetVoxEnabled{true}, {}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.vox_enabled); }},
      {"SetVoxThreshold", noop, cmd::SetVoxThreshold{-30}, {}, {},
       [](TraditionalRadio& r) { EXPECT_NEAR(r.tx.vox_threshold, std::pow(10.0, -30.0 / 20.0), 1e-12); }},
      {"SetVoxHangMs", noop, cmd::SetVoxHangMs{400}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.vox_delay_ms, 400u); }},
      {"SetEqEnabled", noop, cmd::SetEqEnabled{true}, {}, {}, [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.eq_enabled); }},
      {"SetEqGains", noop, cmd::SetEqGains{1, 2, 3}, {}, {},
       [](TraditionalRadio& r) {
         // Three different values, so that two bands stored in each other's place would be
         // noticed.
         EXPECT_EQ(r.tx.eq_low_db, 1);
         EXPECT_EQ(r.tx.eq_mid_db, 2);
         EXPECT_EQ(r.tx.eq_high_db, 3);
       }},
      {"SetLevelerEnabled", noop, cmd::SetLevelerEnabled{true}, {}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.leveler_enabled); }},
      {"SetLevelerTarget", noop, cmd::SetLevelerTarget{-6}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.leveler_target_db, -6); }},
      {"SetLevelerMaxGain", noop, cmd::SetLevelerMaxGain{15}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.leveler_max_gain_db, 15); }},
      {"SetCompressorEnabled", noop, cmd::SetCompressorEnabled{true}, {}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.compressor_enabled); }},
      {"SetCompressorMode", noop, cmd::SetCompressorMode{types::CompressorMode::Spectral}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.compressor_mode, types::CompressorMode::Spectral); }},
      {"SetSpectralCompressorSettings", noop, cmd::SetSpectralCompressorSettings{[] {
         // Built in a lambda called on the spot, because one field of the default settings has to
         // change inside a table entry.
         types::SpectralCompressorSettings s;
         s.eq_enabled = true;
         return s;
       }()},
       {}, {}, [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.spectral_compressor.eq_enabled); }},
      {"SetMonitorEnabled", noop, cmd::SetMonitorEnabled{true}, {}, {},
       [](TraditionalRadio& r) { EXPECT_TRUE(r.tx.monitor_enabled); }},
      {"SetMonitorVolume clamped", noop, cmd::SetMonitorVolume{250.0f}, {}, {},
       [](TraditionalRadio& r) { EXPECT_EQ(r.tx.monitor_volume_pct, 100.0f); }},
      {"SetActiveVfo to the active VFO", noop, cmd::SetActiveVfo{types::Vfo::A}, {}, {"VfoState"}, none},
      {"SetActiveVfo B: set, then read back", [](Bench& b) { b.fake->vfo_hz = {7'074'000, 7'150'000}; },
       cmd::SetActiveVfo{types::Vfo::B}, {"set_vfo(B)", "read_vfo", "read_frequency"}, {"RxFrequency", "VfoState"},
       [](TraditionalRadio& r) {
         EXPECT_EQ(r.vfo.active_vfo, types::Vfo::B);
         // The setup gave the fake 7,150,000 for B, but the answer to read_frequency is what
         // counts, and that is still 7,074,000.
         EXPECT_EQ(r.vfo.vfo_b_hz, 7'074'000u) << "the fake reports its receive frequency";
       }},
      {"SetActiveVfo B refused (FT-991A): back on A",
       [](Bench& b) { b.fake->fail("set_vfo", cat::CatError::unsupported("set_vfo (B)")); },
       cmd::SetActiveVfo{types::Vfo::B}, {"set_vfo(B)", "read_vfo", "read_frequency"}, {"RxFrequency", "VfoState"},
       [](TraditionalRadio& r) { EXPECT_EQ(r.vfo.active_vfo, types::Vfo::A); }},
      {"ToggleSplit carries its value", [](Bench& b) { b.radio.vfo.split = true; }, cmd::ToggleSplit{true},
       {"set_split(true)"}, {"VfoState"}, [](TraditionalRadio& r) { EXPECT_TRUE(r.vfo.split); }},
      {"VfoEqualize", [](Bench& b) { b.radio.vfo.vfo_b_hz = 1; }, cmd::VfoEqualize{},
       {"set_vfo_frequency(B,7074000)"}, {"VfoState"},
       [](TraditionalRadio& r) { EXPECT_EQ(r.vfo.vfo_b_hz, 7'074'000u); }},
      {"VfoSwap reads what the radio swapped to",
       [](Bench& b) {
         b.radio.vfo.vfo_b_hz = 3'600'000;  // the console's last word on B; the radio has 3.5 MHz
         // The radio and the console disagree about B on purpose. If the swap used the stored
         // 3,600,000 in place of reading back, the check on VFO A would fail.
         b.fake->frequency = 3'500'000;
       },
       cmd::VfoSwap{}, {"vfo_swap", "read_frequency"}, {"RxFrequency", "VfoState"},
       [](TraditionalRadio& r) {
         EXPECT_EQ(r.vfo.vfo_a_hz, 3'500'000u);
         EXPECT_EQ(r.rx[0].frequency, 3'500'000u);
       }},
      {"VfoSwap without the command writes both VFOs",
       [](Bench& b) {
         // With no swap command to call, the two stored frequencies are exchanged by hand: A is
         // set to 3,500,000 and B to the old 7,074,000. Nothing is read back, since both values
         // came from here.
         b.radio.vfo.vfo_b_hz = 3'500'000;
         b.fake->fail("vfo_swap", cat::CatError::unsupported("vfo_swap"));
       },
       cmd::VfoSwap{}, {"vfo_swap", "set_frequency(3500000)", "set_vfo_frequency(B,7074000)"},
       {"RxFrequency", "VfoState"}, none},
      {"SetVfoAFrequency (active)", noop, cmd::SetVfoAFrequency{10'100'000}, {"set_frequency(10100000)"},
       {"RxFrequency", "VfoState"}, [](TraditionalRadio& r) { EXPECT_EQ(r.tx.frequency, 10'100'000u); }},
      {"SetVfoBFrequency (inactive)", noop, cmd::SetVfoBFrequency{10'100'000}, {"set_vfo_frequency(B,10100000)"},
       {"VfoState"}, [](TraditionalRadio& r) { EXPECT_EQ(r.rx[0].frequency, 7'074'000u); }},
      {"CaptureMicInput 0 prepares 48 samples", noop, cmd::CaptureMicInput{0}, {}, {},
       [](TraditionalRadio& r) {
         // A length of zero is raised to 1 ms, which is 48 samples at 48 kHz, so the capture
         // always has something to collect.
         EXPECT_EQ(r.mic_capture.target_samples, 48u);
         EXPECT_TRUE(r.mic_capture.buffer.has_value());
       }},
  };
}

TEST(TraditionalCommands, EachCommandRowHasItsCatEffectOrStoredValue) {
  // The vector returned by rows lives until the loop ends, so the references stay valid.
  for (Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // A new bench for each row: stored values, failures set on the fake and keying cannot leak
    // into the next one.
    Bench b;
    row.setup(b);
    // Removes the events from creation and setup; it must come before the command, whose own
    // events are compared below.
    b.drain();
    EXPECT_EQ(b.handle_and_calls(row.command), row.calls);
    EXPECT_EQ(b.event_names(), row.events);
    row.check(b.radio);
  }
}

// A failed CAT call is logged and does not undo the stored value, whether the radio stayed silent
// or answered with a refusal.
TEST(TraditionalCommands, CatErrorsKeepTheOperatorsValue) {
  log::CaptureSink cap("tamrix_radio=warn");
  Bench b;
  b.fake->fail("set_frequency", cat::CatError::timeout());
  b.fake->fail("set_level", cat::CatError::nak());
  b.handle(cmd::SetRxFrequency{0, 21'074'000});
  b.handle(cmd::SetRfGain{40});
  EXPECT_EQ(b.radio.rx[0].frequency, 21'074'000u);
  EXPECT_EQ(b.radio.rf_gain, 40);
  EXPECT_TRUE(cap.contains("CAT set_frequency(21074000): timed out waiting for reply"));
  // The log shows the level as sent, 40 percent as 0.4, so a failed command can be matched to what
  // the operator asked for.
  EXPECT_TRUE(cap.contains("CAT set_level(RfGain, 0.4): radio returned NAK (FA) for command"));
}

// A frequency poll asked before the console moved the active VFO reads where it was: its answer
// must not take the display back. One asked before a change elsewhere is still the radio's word.
TEST(TraditionalCommands, AFrequencyPollOlderThanAMoveOfTheActiveVfoIsDropped) {
  struct Case {
    const char* name;
    types::RadioCommand command;
    // True when the command changes which frequency the active VFO is on. This alone decides
    // whether an older poll answer is dropped.
    bool moves;
  };
  const Case cases[] = {
      {"SetRxFrequency", cmd::SetRxFrequency{0, 14'074'000}, true},
      {"SetVfoAFrequency (active)", cmd::SetVfoAFrequency{14'074'000}, true},
      {"SetActiveVfo B", cmd::SetActiveVfo{types::Vfo::B}, true},
      {"VfoSwap", cmd::VfoSwap{}, true},
      {"SetVfoBFrequency (inactive)", cmd::SetVfoBFrequency{14'074'000}, false},
      {"VfoEqualize", cmd::VfoEqualize{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // Taken before the command, as for a poll that was already on its way when the operator acted.
    const auto asked = std::chrono::steady_clock::now();
    b.handle(c.command);
    // Read after the command, since the frequency that must survive differs by case: 14,074,000
    // for SetRxFrequency, the radio's own answer after a swap.
    const std::uint64_t shown = b.radio.rx[0].frequency;
    detail::accept_frequency(b.radio, PolledFrequency{asked, 3'573'000});
    // Changing the inactive VFO says nothing about where the receiver is, so the older answer of
    // 3,573,000 still counts in those cases.
    EXPECT_EQ(b.radio.rx[0].frequency, c.moves ? shown : 3'573'000u);
    // Uses another frequency than the first answer, so it cannot pass on a value left over from
    // it. It shows that polls are dropped by age and not blocked for good after a move.
    detail::accept_frequency(b.radio, PolledFrequency{std::chrono::steady_clock::now(), 3'574'000});
    EXPECT_EQ(b.radio.rx[0].frequency, 3'574'000u) << "asked after the move";
  }
}

TEST(TraditionalCommands, ScopeSpansAndLevelsOnlyWhereTheModelHasThem) {
  {
    Bench b(cat::models::ic7300);
    EXPECT_EQ(b.handle_and_calls(cmd::SetSampleRate{50000}), (Calls{"set_scope_span(50000)"}));
  }
  {
    cat::ModelInfo no_levels = cat::models::ft991a;
    // Everything else stays as on the FT-991A, so the missing calls can be due only to the empty
    // list of levels.
    no_levels.settable_levels = {};
    Bench b(no_levels);
    EXPECT_TRUE(b.handle_and_calls(cmd::SetRfGain{30}).empty()) << "recorded for the poll, not sent";
    EXPECT_EQ(b.radio.rf_gain, 30);
    EXPECT_TRUE(b.handle_and_calls(cmd::SetSquelch{30}).empty());
    // Covers both commands, as the queue was not read in between: the squelch is announced, the RF
    // gain is not.
    EXPECT_EQ(b.event_names(), (Names{"Squelch"}));
  }
  {
    Bench b(cat::models::qmx);  // has an IQ mode: the source change pushes it, unless keyed
    // Even a request for IqDsp sends false here, in line with the table row where the source stays
    // on the radio's audio.
    EXPECT_EQ(b.handle_and_calls(cmd::SetRxAudioSource{types::RxAudioSource::IqDsp}), (Calls{"set_iq_mode(false)"}));
    // From here the radio counts as transmitting, and the source change must not switch its IQ
    // mode in the middle of that.
    b.radio.tx.ptt = true;
    EXPECT_TRUE(b.handle_and_calls(cmd::SetRxAudioSource{types::RxAudioSource::Radio}).empty());
  }
}

TEST(TraditionalCommands, UnmappedCommandsOnlyLogTheirTraceLine) {
  const std::vector<types::RadioCommand> unmapped = {
      cmd::SetOutOfPhase{true},      cmd::SetRxFilterSize{},       cmd::SetTxFilterSize{},      cmd::SetKeyerSpeed{20},
      cmd::SetClickTuneOffset{1500}, cmd::SetNrMode{},             cmd::SetNrReduction{},       cmd::SetNrStrength{},
      cmd::SetNrReleaseMs{},         cmd::SetNrThresholdDb{},      cmd::SetNrKneeDb{},          cmd::SetNbEnabled{},
      cmd::SetNbThreshold{},         cmd::SetAnfEnabled{},         cmd::SetAgc{},               cmd::SetAgcDecay{},
      cmd::SetAgcTarget{},           cmd::SetAgcFixedGain{},       cmd::SetSuperhetEnabled{},   cmd::SetSuperhetStrength{},
      cmd::SetRxEqEnabled{},         cmd::SetRxEqGains{},          cmd::SetRxFreqShift{},       cmd::SetFmDeviation{},
      cmd::SetCarrierLevel{},        cmd::SetAlcEnabled{},         cmd::SetAlcMaxLevel{},       cmd::SetDspProfile{},
      cmd::SetRxAttenuation{},       cmd::SetSwrProtectionEnabled{}, cmd::SetSwrProtectionThreshold{},
      cmd::SetSwrProtectionDwellMs{}, cmd::SetQrgOffset{},         cmd::VfoReverse{},           cmd::SetRit{},
      cmd::SetXit{},                 cmd::SetDualWatch{},          cmd::SetAudioOutputDevice{}, cmd::SetAudioInputDevice{},
      cmd::SetKeyerEnabled{},        cmd::SetKeyerPractice{},      cmd::SetKeyerConfig{},       cmd::SendCwMacro{},
      cmd::SendCwText{"CQ"},         cmd::AbortCwMacro{},          cmd::KeyerPaddleEvent{},     cmd::SetCompactIq{},
      cmd::ResetSettings{},          cmd::Stop{},                  cmd::SetWaterfallPalette{},  cmd::SetSpectrumSmoothing{},
      cmd::SetSpectrumGamma{},       cmd::SetAdcGainCalibration{},
  };
  // Fixes the length of the list, so that an entry dropped by mistake does not pass unnoticed.
  ASSERT_EQ(unmapped.size(), 53u);
  std::size_t mapped = 0;
  // The line is written at trace level; a higher level here would hide it and the counts below
  // would be zero.
  log::CaptureSink cap("tamrix_radio=trace");
  for (const types::RadioCommand& c : unmapped) {
    SCOPED_TRACE(std::string(c.name()));
    // The predicate and the handling are checked on the same command, so the two cannot drift
    // apart.
    EXPECT_FALSE(TraditionalRadio::command_is_mapped(c));
    Bench b;
    b.drain();
    // Drops what building the bench logged, so the count below belongs to this command.
    cap.clear();
    EXPECT_TRUE(b.handle_and_calls(c).empty());
    EXPECT_TRUE(b.drain().empty());
    // Exactly one line, with the command formatted in full, so the log tells which request had no
    // effect and with what values.
    EXPECT_EQ(cap.count("TraditionalRadio: unmapped command (deferred to DSP): " + fmt::format("{}", c)), 1u);
  }
  // The rest of the 108 all act.
  for (Row& row : rows())
    if (TraditionalRadio::command_is_mapped(row.command)) ++mapped;
  // Counts rows and not commands: several commands have more than one row. Equality means that no
  // row uses a command the radio would only log.
  EXPECT_EQ(mapped, rows().size());
}

}  // namespace
}  // namespace tamrix::radio
