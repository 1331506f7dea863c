// The one applier: ranges held, receiver indexing, and the log text it gives the radios.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "apply/apply.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/radio.hpp"

namespace tamrix::radio {
namespace {

namespace cmd = types::cmd;

// Each row applies one command to a fresh record and reads one field back. Most values lie outside
// the range and must land on its edge; 12.5 dB lies inside and must pass unchanged.
TEST(Apply, TransmitterAndVfoValuesAreHeldToTheCommandsRanges) {
  struct Case {
    const char* name;
    std::function<void(types::TxState&, VfoState&)> apply;
    // Reading as double lets one table hold integer, float and double fields.
    std::function<double(const types::TxState&, const VfoState&)> read;
    double expected;
  };
  using T = const types::TxState&;
  using V = const VfoState&;
  const std::vector<Case> cases{
      {"mic gain floor", [](auto& t, auto&) { apply::on(t, cmd::SetMicGain{-20.0}); },
       [](T t, V) { return t.mic_gain_db; }, -10.0},
      {"mic gain ceiling", [](auto& t, auto&) { apply::on(t, cmd::SetMicGain{50.0}); },
       [](T t, V) { return t.mic_gain_db; }, 40.0},
      {"mic gain inside", [](auto& t, auto&) { apply::on(t, cmd::SetMicGain{12.5}); },
       [](T t, V) { return t.mic_gain_db; }, 12.5},
      {"audio gain floor", [](auto& t, auto&) { apply::on(t, cmd::SetTxAudioGain{-99.0}); },
       [](T t, V) { return t.tx_audio_gain_db; }, -40.0},
      {"tune power", [](auto& t, auto&) { apply::on(t, cmd::SetTunePower{200}); },
       [](T t, V) { return t.tune_power; }, 100.0},
      {"SWR threshold", [](auto& t, auto&) { apply::on(t, cmd::SetSwrProtectionThreshold{1.0}); },
       [](T t, V) { return t.swr_protect_threshold; }, 1.5},
      {"SWR dwell floor", [](auto& t, auto&) { apply::on(t, cmd::SetSwrProtectionDwellMs{1}); },
       [](T t, V) { return t.swr_protect_dwell_ms; }, 10.0},
      {"SWR dwell ceiling", [](auto& t, auto&) { apply::on(t, cmd::SetSwrProtectionDwellMs{9999}); },
       [](T t, V) { return t.swr_protect_dwell_ms; }, 5000.0},
      {"monitor volume", [](auto& t, auto&) { apply::on(t, cmd::SetMonitorVolume{150.0f}); },
       [](T t, V) { return t.monitor_volume_pct; }, 100.0},
      {"RIT", [](auto&, auto& v) { apply::on(v, cmd::SetRit{true, 20'000}); }, [](T, V v) { return v.rit_hz; },
       10'000.0},
      {"XIT", [](auto&, auto& v) { apply::on(v, cmd::SetXit{true, -20'000}); }, [](T, V v) { return v.xit_hz; },
       -10'000.0},
  };
  for (const Case& c : cases) {
    // New records for each row keep one command's result from hiding the failure of the next.
    types::TxState tx = default_tx_state();
    VfoState vfo;
    c.apply(tx, vfo);
    // The row's name goes into the message, since all rows fail on this same line.
    EXPECT_EQ(c.read(tx, vfo), c.expected) << c.name;
  }
}

TEST(Apply, AReceiverSettingLandsOnItsReceiverOnly) {
  std::vector<types::RxState> receivers(2, default_rx_state());
  // The returned pointer is the receiver that was changed, so a caller can go on to use its held
  // values without indexing again.
  EXPECT_EQ(apply::on(receivers, cmd::SetNrKneeDb{1, 7.0f}), &receivers[1]);
  EXPECT_EQ(receivers[1].nr_knee_db, 7.0f);
  EXPECT_EQ(receivers[0].nr_knee_db, default_rx_state().nr_knee_db);

  const std::vector<types::RxState> before = receivers;
  // Index 2 is one past the end of two receivers. The answer is null and the list stays as it was,
  // so callers have to test the pointer before using it.
  EXPECT_EQ(apply::on(receivers, cmd::SetNrKneeDb{2, 9.0f}), nullptr);
  EXPECT_EQ(receivers, before);
  // Without a pipeline the state still follows.
  EXPECT_FALSE(apply::receiver_setting(receivers, nullptr, cmd::SetAgc{5, types::AgcMode::Fast}));
  // The result tells whether the receiver exists, not whether a pipeline took the value: index 0
  // succeeds with a null pipeline, while index 5 fails.
  EXPECT_TRUE(apply::receiver_setting(receivers, nullptr, cmd::SetAgc{0, types::AgcMode::Fast}));
  EXPECT_EQ(receivers[0].agc_mode, types::AgcMode::Fast);
}

TEST(Apply, HeldReceiverValuesAndTheirLogText) {
  std::vector<types::RxState> receivers(1, default_rx_state());
  const auto* r = apply::on(receivers, cmd::SetSuperhetStrength{0, 1.5f});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->superhet_strength, 1.0f);
  // The text comes from the record, not from the command, which is default-built here. It
  // therefore shows the held 1.00 and not the 1.5 that was asked for.
  EXPECT_EQ(apply::describe(*r, cmd::SetSuperhetStrength{}), "Superhet strength set to 1.00");
  apply::on(receivers, cmd::SetNbEnabled{0, true});
  EXPECT_EQ(apply::describe(receivers[0], cmd::SetNbEnabled{}), "NB enabled");

  // Squelch carries no receiver index, so this overload returns the held percentage instead of a
  // pointer: 250 gives 100, and the receivers get level 1.0.
  EXPECT_EQ(apply::on(receivers, cmd::SetSquelch{250}), 100);
  EXPECT_TRUE(receivers[0].squelch_enabled);
  EXPECT_EQ(receivers[0].squelch_level, 1.0);
}

TEST(Apply, VolumeHasOneRangeAndANonNumberChangesNothing) {
  // Two kinds of storage are tried, double and float, because both must obey the same range.
  double hpsdr = 0.5;
  float cat = 1.0f;
  apply::on(hpsdr, cmd::SetVolume{1.7});
  apply::on(cat, cmd::SetVolume{3.0});
  EXPECT_EQ(hpsdr, cmd::SetVolume::kMax);
  EXPECT_EQ(cat, static_cast<float>(cmd::SetVolume::kMax));
  // The optional last argument replaces the upper limit: with 4.0, a request for 9.0 gives 4.0
  // instead of the usual maximum.
  apply::on(cat, cmd::SetVolume{9.0}, 4.0);
  EXPECT_EQ(cat, 4.0f);
  apply::on(hpsdr, cmd::SetVolume{-0.2});
  EXPECT_EQ(hpsdr, cmd::SetVolume::kMin);
  apply::on(hpsdr, cmd::SetVolume{0.3});
  apply::on(cat, cmd::SetVolume{0.3});
  // NaN compares false with both limits, so a plain clamp would let it through into the volume.
  // The earlier 0.3 has to survive.
  apply::on(hpsdr, cmd::SetVolume{std::nan("")});
  apply::on(cat, cmd::SetVolume{std::nan("")});
  EXPECT_EQ(hpsdr, 0.3);
  // The float holds the nearest float to 0.3, which differs from the double, hence the f suffix.
  EXPECT_EQ(cat, 0.3f);
}

TEST(Apply, LinkOnlyValuesAndFilterLengths) {
  EXPECT_EQ(apply::rf_gain_percent(cmd::SetRfGain{250}), 100);
  LinkOnlySettings link;
  // 250 is first held to 100 percent and then scaled onto the gain range, giving 60; 50 percent
  // gives 30. The return value is the gain, not the percentage.
  EXPECT_EQ(apply::on(link, cmd::SetRfGain{250}), 60);
  EXPECT_EQ(apply::on(link, cmd::SetRfGain{50}), 30);
  EXPECT_EQ(link.lna_gain, 30);
  apply::on(link, cmd::SetRxAttenuation{12});
  EXPECT_EQ(link.attenuation_db, 12);

  std::uint16_t taps = 0;
  // The size enum is turned into a plain number of taps in the caller's variable.
  apply::on(taps, cmd::SetRxFilterSize{types::FilterSize::S1024});
  EXPECT_EQ(taps, 1024);

  RadioState st = RadioState::create(protocol::HpsdrBoard::Hermes, protocol::HpsdrProtocol::Protocol1, 1);
  apply::on(st, cmd::SetDualWatch{true});
  EXPECT_TRUE(st.vfo.dual_watch);
  // The profile changes while dual watch is on. Asking for it again under the lite profile turns
  // it off, so the command does more than ignore the request.
  st.dsp_profile = types::DspProfile::lite_f32(64);
  apply::on(st, cmd::SetDualWatch{true});
  EXPECT_FALSE(st.vfo.dual_watch);
}

TEST(Apply, DriveUnderTuneWaitsForTuneEndOnlyWhenAsked) {
  types::TxState tx = default_tx_state();
  tx.drive = 40;
  // Without tune the drive is written at once and the call returns true, whatever the policy.
  EXPECT_TRUE(apply::on(tx, cmd::SetTxDrive{90}, apply::UnderTune::KeepForTuneEnd));
  EXPECT_EQ(tx.drive, 90);
  tx.tune_enabled = true;
  // Under tune the request is parked in original_drive and the call returns false, so the caller
  // knows the live drive is still 90. The parked 120 isn't cut to 100 here.
  EXPECT_FALSE(apply::on(tx, cmd::SetTxDrive{120}, apply::UnderTune::KeepForTuneEnd));
  EXPECT_EQ(tx.drive, 90);
  EXPECT_EQ(tx.original_drive, 120);
  // Without the policy argument the drive changes immediately, even though tune is still on.
  EXPECT_TRUE(apply::on(tx, cmd::SetTxDrive{7}));
  EXPECT_EQ(tx.drive, 7);
}

TEST(Apply, AWholeStateKeepsTheRecordsOwnFieldsAndWhatTheRadioAsks) {
  types::RxState rx = default_rx_state();
  rx.frequency = 7'074'000;
  rx.squelch_level = 0.4;
  types::RxState incoming = default_rx_state();
  incoming.frequency = 14'000'000;
  incoming.nr_knee_db = 9.0f;
  incoming.origin = types::ChangeOrigin{1, 2};
  // Default keep rules hold on to the record's frequency and squelch level, take the noise
  // reduction knee from the incoming state and drop its origin.
  const types::RxState cleared = apply::merge(incoming, rx, apply::RxKeep{});
  EXPECT_EQ(cleared.frequency, 7'074'000u);
  EXPECT_EQ(cleared.squelch_level, 0.4);
  EXPECT_EQ(cleared.nr_knee_db, 9.0f);
  EXPECT_FALSE(cleared.origin);
  // With clear_origin off, the incoming stamp passes through the merge.
  EXPECT_EQ(apply::merge(incoming, rx, apply::RxKeep{.clear_origin = false}).origin, incoming.origin);

  types::TxState tx = default_tx_state();
  tx.tune_enabled = true;
  tx.drive = 30;
  tx.tx_audio_gain_db = -3.0;
  types::TxState wanted = default_tx_state();
  wanted.drive = 200;
  wanted.tx_audio_gain_db = 6.0;
  wanted.ptt = true;
  // Keying stays with the record by default: tune remains on and the incoming PTT is dropped.
  // Because tune is on, drive stays at 30 and the wanted 200 waits in original_drive.
  const types::TxState connected = apply::merge(wanted, tx, apply::TxKeep{.drive_under_tune = true});
  EXPECT_TRUE(connected.tune_enabled);
  EXPECT_FALSE(connected.ptt);
  EXPECT_EQ(connected.drive, 30);
  EXPECT_EQ(connected.original_drive, 200);
  EXPECT_EQ(connected.tx_audio_gain_db, 6.0);
  // With keying off, PTT and tune come from the incoming state. Its tune is off, so 200 becomes
  // the live drive, while audio_gain keeps the record's -3.0 dB.
  const types::TxState cat = apply::merge(wanted, tx, apply::TxKeep{.keying = false, .audio_gain = true});
  EXPECT_TRUE(cat.ptt);
  EXPECT_FALSE(cat.tune_enabled);
  EXPECT_EQ(cat.drive, 200);
  EXPECT_EQ(cat.tx_audio_gain_db, -3.0);
}

TEST(Apply, PipelineOnlyValuesAreReceiverZerosAndComeBackAfterARebuild) {
  RadioState st = RadioState::create(protocol::HpsdrBoard::Hermes, protocol::HpsdrProtocol::Protocol1, 1);
  RxPipeline rx = rebuild_rx_pipeline(st, 1024);
  // Only receiver 0 has a pipeline, so index 1 is refused and nothing is recorded. A stored value
  // would otherwise be attributed to receiver 0.
  EXPECT_FALSE(apply::pipeline_setting(st.pipeline_only, rx, cmd::SetRxEqEnabled{1, true}));
  EXPECT_FALSE(st.pipeline_only.rx_eq_enabled);
  EXPECT_TRUE(apply::pipeline_setting(st.pipeline_only, rx, cmd::SetRxEqGains{0, 1.0, 2.0, 3.0}));
  EXPECT_EQ(st.pipeline_only.rx_eq_gains_db, (std::array<double, 3>{1.0, 2.0, 3.0}));
  // The default-built command only selects the text; the gains in it come from the record.
  EXPECT_EQ(apply::describe(st.pipeline_only, cmd::SetRxEqGains{}), "RX EQ gains: low=1.0 mid=2.0 high=3.0 dB");

  RxPipeline lite = build_rx_pipeline(types::DspProfile::lite_f32(64), st.receivers[0].mode, st.sample_rate, 1024);
  // This lite pipeline doesn't take a frequency shift, and the record stays empty as well, so it
  // never claims a setting the pipeline refused.
  EXPECT_FALSE(apply::pipeline_setting(st.pipeline_only, lite, cmd::SetRxFreqShift{0, 50.0}));
  EXPECT_FALSE(st.pipeline_only.rx_freq_shift_hz);

  TxPipeline tx = rebuild_tx_pipeline(st, 1024);
  EXPECT_TRUE(apply::pipeline_setting(st.pipeline_only, tx, cmd::SetVoxHangMs{300}));
  EXPECT_EQ(st.pipeline_only.vox_hang_ms, 300u);
  EXPECT_EQ(apply::describe(st.pipeline_only, cmd::SetVoxHangMs{}), "VOX hang time set to 300 ms");
}

}  // namespace
}  // namespace tamrix::radio
