/*
 * Sends commands to a radio with no link and checks what ends up in its state and which events
 * come out. Each test builds its own fixture, applies commands in order and reads the record
 * directly. Draining takes the queued events away, so a drain between steps separates the events
 * of one command from those of the next. The last test needs no radio: it checks how commands are
 * sorted into sides.
 */
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using test::of;
using test::RadioFixture;
using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;

TEST(ApplyState, ClampsWhatItStores) {
  RadioFixture f;
  const auto& tx = f.radio.state.tx;
  const auto& v = f.radio.state.vfo;
  // 25,000 Hz is held to the 10,000 Hz limit, and the next command shows the same limit below
  // zero.
  f.apply(cmd::SetRit{true, 25'000});
  EXPECT_EQ(v.rit_hz, 10'000);
  f.apply(cmd::SetXit{true, -25'000});
  EXPECT_EQ(v.xit_hz, -10'000);
  // The dwell is tried on both sides of its range: 5 ms rises to 10 and 9000 ms falls to 5000.
  f.apply(cmd::SetSwrProtectionDwellMs{5});
  EXPECT_EQ(tx.swr_protect_dwell_ms, 10u);
  f.apply(cmd::SetSwrProtectionDwellMs{9000});
  EXPECT_EQ(tx.swr_protect_dwell_ms, 5000u);
  f.apply(cmd::SetSwrProtectionThreshold{1.0});
  EXPECT_EQ(tx.swr_protect_threshold, 1.5);
  f.apply(cmd::SetSwrProtectionThreshold{150.0});
  EXPECT_EQ(tx.swr_protect_threshold, 99.0);
  f.apply(cmd::SetTxAudioGain{60.0});
  EXPECT_EQ(tx.tx_audio_gain_db, 40.0);
  f.apply(cmd::SetMicGain{-30.0});
  EXPECT_EQ(tx.mic_gain_db, -10.0);
  f.apply(cmd::SetVolume{1.5});
  EXPECT_EQ(f.radio.volume, 1.0);
  f.apply(cmd::SetMonitorVolume{120.0f});
  EXPECT_EQ(tx.monitor_volume_pct, 100.0f);
  f.apply(cmd::SetMonitorVolume{-1.0f});
  EXPECT_EQ(tx.monitor_volume_pct, 0.0f);
}

TEST(ApplyState, SampleRatesAndTheWideFmFallback) {
  RadioFixture f;
  // An unsupported rate is refused outright, not rounded to a near one: the state stays at 48,000
  // Hz and no event is sent.
  f.apply(cmd::SetSampleRate{250'000});
  EXPECT_EQ(f.radio.state.sample_rate, 48'000u);
  EXPECT_TRUE(f.drain().empty());

  // The modes are written straight into the state because a mode command at 48 kHz would already
  // turn WFM into FM, leaving the rate change nothing to fall back from.
  f.radio.state.receivers[0].mode = Mode::WFM;
  f.radio.state.tx.mode = Mode::WFM;
  f.apply(cmd::SetSampleRate{96'000});
  EXPECT_EQ(f.radio.state.sample_rate, 96'000u);
  EXPECT_EQ(f.radio.state.receivers[0].mode, Mode::FM);
  EXPECT_EQ(f.radio.state.tx.mode, Mode::FM);
  const auto events = f.drain();
  // The assertion stops the test before events[0] is read from an empty list.
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events[0].is<ev::SampleRateChanged>());
  EXPECT_EQ(events[0].get_if<ev::SampleRateChanged>()->hz, 96'000u);

  // Wide FM is put back by hand, since the 96 kHz step left FM behind.
  f.radio.state.receivers[0].mode = Mode::WFM;
  f.apply(cmd::SetSampleRate{192'000});
  EXPECT_EQ(f.radio.state.receivers[0].mode, Mode::WFM);  // Full at 192 kHz runs wide FM
}

TEST(ApplyState, ModeCommands) {
  RadioFixture f;
  // CW runs on blocks of 64 and voice on blocks of 1024, so a transmit mode change alone has to
  // move the block size both ways.
  f.apply(cmd::SetTxMode{Mode::CWU});
  EXPECT_EQ(f.block_size, 64u);
  f.apply(cmd::SetTxMode{Mode::USB});
  EXPECT_EQ(f.block_size, 1024u);
  EXPECT_EQ(f.radio.state.tx.mode, Mode::USB);
  // A new transmit mode also brings its default passband; the edges from the earlier mode don't
  // survive.
  const auto [lo, hi] = default_passband_i32(Mode::USB);
  EXPECT_EQ(f.radio.state.tx.filter_low, lo);
  EXPECT_EQ(f.radio.state.tx.filter_high, hi);

  // Wide FM at 48 kHz runs as FM, on both sides.
  f.drain();
  f.apply(cmd::SetRxMode{0, Mode::WFM});
  EXPECT_EQ(f.radio.state.receivers[0].mode, Mode::FM);
  EXPECT_EQ(f.radio.state.tx.mode, Mode::FM);
  const auto events = f.drain();
  // The exact count matters: the transmit mode changed too, yet only the receiver's three events
  // appear. The RxState has no origin because no client sent a whole state.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].is<ev::RxMode>());
  EXPECT_TRUE(events[1].is<ev::RxFilter>());
  ASSERT_TRUE(events[2].is<ev::RxState>());
  EXPECT_FALSE(events[2].get_if<ev::RxState>()->origin.has_value());
}

TEST(ApplyState, VfoCommandsAndDualWatch) {
  RadioFixture f;
  f.apply(cmd::SetVfoAFrequency{7'074'000});
  f.apply(cmd::SetVfoBFrequency{7'080'000});
  // With split on, transmit moves to VFO B, 7,080,000 Hz, while A stays at 7,074,000.
  f.apply(cmd::ToggleSplit{true});
  EXPECT_EQ(f.radio.state.tx.frequency, 7'080'000u);
  // The swap brings B's 7,080,000 Hz into A, and receiver 0 must be retuned along with it.
  f.apply(cmd::VfoSwap{});
  EXPECT_EQ(f.radio.state.vfo.vfo_a_hz, 7'080'000u);
  EXPECT_EQ(f.radio.state.receivers[0].frequency, 7'080'000u);
  // Once B is active, tuning receiver 0 writes to B instead of A, and equalizing then copies B's
  // 3,600,000 Hz into A.
  f.apply(cmd::SetActiveVfo{types::Vfo::B});
  f.apply(cmd::SetRxFrequency{0, 3'600'000});
  EXPECT_EQ(f.radio.state.vfo.vfo_b_hz, 3'600'000u);
  f.apply(cmd::VfoEqualize{});
  EXPECT_EQ(f.radio.state.vfo.vfo_a_hz, 3'600'000u);
  // Receiver 1 has a frequency of its own. The spectrum centre stays on receiver 0's 3,600,000 Hz.
  f.apply(cmd::SetRxFrequency{1, 14'000'000});
  EXPECT_EQ(f.radio.state.receivers[1].frequency, 14'000'000u);
  EXPECT_EQ(f.rx_spectrum.center_hz, 3'600'000u);

  f.apply(cmd::SetDualWatch{true});
  EXPECT_TRUE(f.radio.state.vfo.dual_watch);
  // The lite profile turns the request down, so the flag stays false although the command asked
  // for true.
  RadioFixture lite(types::DspProfile::lite_f32(127));
  lite.apply(cmd::SetDualWatch{true});
  EXPECT_FALSE(lite.radio.state.vfo.dual_watch);
}

TEST(ApplyState, SquelchPercentBecomesALevelOnEveryReceiver) {
  RadioFixture f;
  // 140 percent is held to 100, which becomes level 1.0. Every receiver gets it, but a single
  // event reports it.
  f.apply(cmd::SetSquelch{140});
  for (const auto& r : f.radio.state.receivers) {
    EXPECT_TRUE(r.squelch_enabled);
    EXPECT_EQ(r.squelch_level, 1.0);
  }
  auto levels = of<ev::SquelchLevel>(f.drain());
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].percent, 100);
  // Zero percent switches squelch off as well as setting the level to 0.0.
  f.apply(cmd::SetSquelch{0});
  EXPECT_FALSE(f.radio.state.receivers[1].squelch_enabled);
  EXPECT_EQ(f.radio.state.receivers[1].squelch_level, 0.0);
}

TEST(ApplyState, ReceiverIndexedCommandsIgnoreMissingReceivers) {
  RadioFixture f;
  // A copy, not a reference, so comparing the whole list afterwards reveals a write to any
  // receiver.
  const auto before = f.radio.state.receivers;
  f.apply(cmd::SetNbEnabled{9, true});
  f.apply(cmd::SetRxFilterCustom{9, -100, 100});
  f.apply(cmd::SetRxFilterPreset{9, types::FilterPreset::F1});
  EXPECT_EQ(f.radio.state.receivers, before);
  // A valid index shows that the command does work, so the unchanged list above comes from the
  // index check.
  f.apply(cmd::SetNbEnabled{1, true});
  EXPECT_TRUE(f.radio.state.receivers[1].nb_enabled);
  EXPECT_FALSE(f.radio.state.receivers[0].nb_enabled);
}

TEST(ApplyState, WholeStatesKeepTheirFieldsAndEchoTheOrigin) {
  log::CaptureSink cap("tamrix_radio=warn");
  RadioFixture f;
  types::RxState s = f.radio.state.receivers[0];
  // Each field gets a value unlike the stored one, so the checks below can tell kept fields
  // (frequency, mode, squelch) from adopted ones (noise blanker).
  s.frequency = 1;
  s.mode = Mode::AM;
  s.squelch_enabled = true;
  s.nb_enabled = true;
  s.origin = types::ChangeOrigin{3, 9};
  f.apply(cmd::ApplyRxState{0, s});
  const auto& r0 = f.radio.state.receivers[0];
  EXPECT_EQ(r0.frequency, 7'074'000u);
  EXPECT_EQ(r0.mode, Mode::USB);
  EXPECT_FALSE(r0.squelch_enabled);
  EXPECT_TRUE(r0.nb_enabled);
  // The origin travels in the echo only. Left in the record, it would mark later states as this
  // sender's change.
  EXPECT_FALSE(r0.origin.has_value());
  EXPECT_TRUE(cap.contains("ApplyRxState[0]: mode change while disconnected ignored — send SetRxMode for the pipeline "
                           "rebuild"));
  auto echoes = of<ev::RxState>(f.drain());
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].origin, (types::ChangeOrigin{3, 9}));

  // Disconnected, even an unchanged state is echoed so the sender sees its own stamp.
  f.apply(cmd::ApplyRxState{0, s});
  EXPECT_EQ(of<ev::RxState>(f.drain()).size(), 1u);

  types::TxState t = f.radio.state.tx;
  // Keying and frequency in a whole transmit state are not taken over; drive is, which shows the
  // rest of the state was applied.
  t.ptt = true;
  t.frequency = 5;
  t.drive = 77;
  t.origin = types::ChangeOrigin{3, 10};
  f.apply(cmd::ApplyTxState{t});
  EXPECT_FALSE(f.radio.state.tx.ptt);
  EXPECT_NE(f.radio.state.tx.frequency, 5u);
  EXPECT_EQ(f.radio.state.tx.drive, 77);
  auto tx_echoes = of<ev::TxState>(f.drain());
  ASSERT_EQ(tx_echoes.size(), 1u);
  EXPECT_EQ(tx_echoes[0].state.origin, (types::ChangeOrigin{3, 10}));
}

TEST(ApplyState, MicCaptureWhileDisconnectedIsEmpty) {
  RadioFixture f;
  f.apply(cmd::CaptureMicInput{2000});
  const auto caps = of<ev::MicCaptured>(f.drain());
  // The request is still answered, with no samples, so whoever asked isn't left waiting for a
  // capture.
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_TRUE(caps[0].samples.empty());
  EXPECT_EQ(caps[0].sample_rate, 48'000u);
}

TEST(ApplyState, ValuesOnlyTheRadioOrThePipelinesHoldAreKeptWhileDisconnected) {
  RadioFixture f;
  f.apply(cmd::SetRxAttenuation{20});
  // 50 percent of a gain range that tops out at 60 is stored as 30.
  f.apply(cmd::SetRfGain{50});
  f.apply(cmd::SetRxEqEnabled{0, true});
  f.apply(cmd::SetRxEqEnabled{1, false});  // only receiver 0 has a pipeline of its own
  f.apply(cmd::SetFmDeviation{2'500.0});
  f.apply(cmd::SetAlcMaxLevel{-3.0});
  const RadioState& st = f.radio.state;
  EXPECT_EQ(st.link_only.attenuation_db, 20);
  EXPECT_EQ(st.link_only.lna_gain, 30);
  EXPECT_EQ(st.pipeline_only.rx_eq_enabled, true);
  EXPECT_EQ(st.pipeline_only.fm_deviation_hz, 2'500.0);
  EXPECT_EQ(st.pipeline_only.alc_max_level_db, -3.0);
}

TEST(ClassifyRadioCommand, Sides) {
  struct Case {
    RadioCommand c;
    CommandSides sides;
  };
  // The first flag marks commands for the receive side, the second those for the transmit side.
  // Commands with neither, such as PTT, tune and squelch, must not be claimed by one side alone.
  // Only the kind of command counts, so default values are enough.
  const Case cases[] = {
      {cmd::ApplyRxState{}, {true, false}},        {cmd::SetRxAttenuation{}, {true, false}},
      {cmd::SetCwPitch{}, {true, false}},          {cmd::ApplyTxState{}, {false, true}},
      {cmd::SetMonitorVolume{}, {false, true}},    {cmd::SetSwrProtectionDwellMs{}, {false, true}},
      {cmd::SetVoxThreshold{}, {false, false}},    {cmd::SetVoxHangMs{}, {false, false}},
      {cmd::SetTune{}, {false, false}},            {cmd::SetSquelch{}, {false, false}},
      {cmd::SetRxFrequency{}, {false, false}},     {cmd::SetPtt{}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.name());
    EXPECT_EQ(classify_radio_command(c.c), c.sides);
  }
}

}  // namespace
}  // namespace tamrix::radio
