// Rebuilding the radio's pipelines from its state: nothing the operator set is lost.
#include "tamrix/radio/pipelines.hpp"

#include <gtest/gtest.h>

#include "tamrix/dsp/rx/front_stages.hpp"
#include "tamrix/dsp/rx/tone_stages.hpp"
#include "tamrix/dsp/tx/alc.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"

namespace tamrix::radio {
namespace {

using types::DspProfile;
using types::Mode;

// Settings come from two places, the receiver and transmit records and pipeline_only, and a
// rebuild has to apply both. The values should differ from the defaults, as 0.7 does from a
// blanker threshold of 0.3, or a lost setting would go unnoticed.
RadioState operated_state() {
  RadioState s = RadioState::create(protocol::HpsdrBoard::Hermes, protocol::HpsdrProtocol::Protocol1, 1);
  s.receivers[0].nb_enabled = true;
  s.receivers[0].nb_threshold = 0.7;
  s.receivers[0].anf_enabled = true;
  s.receivers[0].cw_pitch = 650;
  s.tx.vox_enabled = true;
  s.pipeline_only.rx_eq_enabled = true;
  s.pipeline_only.rx_eq_gains_db = std::array<double, 3>{3.0, -2.0, 6.0};
  s.pipeline_only.rx_freq_shift_hz = 250.0;
  s.pipeline_only.fm_deviation_hz = 2500.0;
  s.pipeline_only.carrier_level = 0.25;
  s.pipeline_only.alc_max_level_db = -3.0;
  // The transmit state has VOX fields of its own, vox_threshold and vox_delay_ms. While these two
  // are set they take precedence, which is why 750 ms is expected later and not the state's delay.
  s.pipeline_only.vox_threshold_db = -30.0;
  s.pipeline_only.vox_hang_ms = 750;
  return s;
}

// Works for a full pipeline; std::get throws for a lite one. The reference points into p, so it
// must not be used once p is gone or rebuilt.
template <class T>
T& rx_stage(RxPipeline& p) {
  T* s = dsp::find_stage<T>(std::get<RxPipeline::Full>(p.variant()).rx.chain.blocks());
  EXPECT_NE(s, nullptr);
  return *s;
}
template <class T>
T& tx_stage(TxPipeline& p) {
  T* s = std::get<TxPipeline::Full>(p.variant()).dsp.chain.find<T>();
  EXPECT_NE(s, nullptr);
  return *s;
}

// Reads the values back from the running stages and not from the state, so a setting that was
// stored but not applied shows up.
void expect_rx_kept(RxPipeline& p) {
  EXPECT_TRUE(rx_stage<dsp::NoiseBlanker>(p).enabled());
  EXPECT_EQ(rx_stage<dsp::NoiseBlanker>(p).level(), 0.7);
  EXPECT_TRUE(rx_stage<dsp::AutoNotch>(p).enabled());
  EXPECT_TRUE(rx_stage<dsp::RxEq>(p).enabled());
  EXPECT_EQ(rx_stage<dsp::RxEq>(p).high_db(), 6.0);
  EXPECT_EQ(rx_stage<dsp::FreqShift>(p).offset_hz(), 250.0);
}

void expect_tx_kept(TxPipeline& p) {
  EXPECT_EQ(tx_stage<dsp::Modulator>(p).fm_deviation_hz(), 2500.0);
  EXPECT_EQ(tx_stage<dsp::Modulator>(p).carrier_level(), 0.25);
  // Levels in dB become amplitude ratios by 10^(dB/20): -3 dB is about 0.708, and the VOX
  // threshold of -30 dB about 0.0316.
  EXPECT_NEAR(tx_stage<dsp::ALC>(p).ceiling(), std::pow(10.0, -3.0 / 20.0), 1e-9);
  EXPECT_TRUE(tx_stage<dsp::Vox>(p).enabled());
  EXPECT_NEAR(tx_stage<dsp::Vox>(p).threshold(), std::pow(10.0, -30.0 / 20.0), 1e-12);
  // 750 ms at 48 samples per ms are 36000 samples.
  EXPECT_EQ(tx_stage<dsp::Vox>(p).hang_samples(), 36000u);
  EXPECT_EQ(p.cw_tone_hz().value_or(0), 650.0) << "the transmitter follows receiver 0's pitch";
}

TEST(Pipelines, ARebuildForAnotherRateKeepsEverySetting) {
  RadioState s = operated_state();
  RxPipeline rx = rebuild_rx_pipeline(s, 1024);
  TxPipeline tx = rebuild_tx_pipeline(s, 1024);
  expect_rx_kept(rx);
  expect_tx_kept(tx);

  s.sample_rate = 192000;
  RxPipeline faster = rebuild_rx_pipeline(s, 1024);
  expect_rx_kept(faster);
  // The block length given to the rebuild counts samples at 48 kHz. At 192000 Hz four times as
  // many must come in for the same 1024, so 4096.
  EXPECT_EQ(faster.input_block_len(), 4096u);
}

TEST(Pipelines, AModeChangeInPlaceKeepsEverySetting) {
  RadioState s = operated_state();
  RxPipeline rx = rebuild_rx_pipeline(s, 1024);
  TxPipeline tx = rebuild_tx_pipeline(s, 1024);
  s.receivers[0].mode = Mode::AM;
  s.tx.mode = Mode::AM;
  // The state has to carry the new mode before these calls, which take it from there. The
  // pipelines stay the same objects, so their settings must survive the switch.
  change_rx_mode(rx, s);
  change_tx_mode(tx, s);
  EXPECT_EQ(std::get<RxPipeline::Full>(rx.variant()).rx.requested_mode, dsp::Mode::AM);
  EXPECT_EQ(std::get<TxPipeline::Full>(tx.variant()).dsp.mode, dsp::Mode::AM);
  expect_rx_kept(rx);
  expect_tx_kept(tx);
}

TEST(Pipelines, ALiteProfileGetsTheSettingsItCanHold) {
  RadioState s = operated_state();
  // Set before both builds, since the profile decides which variant of the pipeline comes out.
  s.dsp_profile = DspProfile::lite_f32(63);
  RxPipeline rx = rebuild_rx_pipeline(s, 1024);
  const auto& lite = std::get<RxPipeline::LiteF32>(rx.variant()).rx;
  EXPECT_TRUE(lite.nb_enabled());
  EXPECT_FLOAT_EQ(lite.nb_level(), 0.7f);
  EXPECT_TRUE(lite.anf_enabled());
  TxPipeline tx = rebuild_tx_pipeline(s, 1024);
  const auto& ltx = std::get<TxPipeline::LiteF32>(tx.variant()).tx;
  EXPECT_TRUE(ltx.vox_enabled());
  EXPECT_NEAR(ltx.vox_threshold(), std::pow(10.0, -30.0 / 20.0), 1e-6);
  EXPECT_EQ(ltx.vox_hang(), 36000u);
}

TEST(Pipelines, AWholeTransmitStateTakesOverTheFieldsItCarries) {
  RadioState s = operated_state();
  // Drops the pipeline-only values that the transmit state also carries, so the two set next
  // decide. Without this call the old -30 dB and 750 ms would still win.
  s.pipeline_only.forget_tx_state_fields();
  s.tx.vox_threshold = 0.5;
  s.tx.vox_delay_ms = 100;
  TxPipeline tx = rebuild_tx_pipeline(s, 1024);
  // The state's threshold is already an amplitude ratio and is used as it is, without a conversion
  // from dB. The delay of 100 ms becomes 4800 samples.
  EXPECT_NEAR(tx_stage<dsp::Vox>(tx).threshold(), 0.5, 1e-12);
  EXPECT_EQ(tx_stage<dsp::Vox>(tx).hang_samples(), 4800u);
  EXPECT_EQ(tx_stage<dsp::Modulator>(tx).fm_deviation_hz(), 2500.0) << "pipeline-only values stay";
}

TEST(Pipelines, NoFilterLengthTheOperatorCanSetStopsABuild) {
  RadioState s = operated_state();
  // 0 and 65535 are the ends of the 16-bit type, and 1 is the shortest filter that is not empty.
  for (std::uint16_t taps : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{65535}}) {
    s.rx_filter_size = taps;
    s.tx_filter_size = taps;
    RxPipeline rx = rebuild_rx_pipeline(s, 1024);
    TxPipeline tx = rebuild_tx_pipeline(s, 1024);
    // Building is not enough: a block is run through both pipelines, so a filter length that fails
    // only when samples arrive is caught too.
    std::vector<Iq> block(1024, Iq{0.01, 0.0});
    EXPECT_EQ(rx.process(block), 1024u);
    tx.process(block);
  }
}

}  // namespace
}  // namespace tamrix::radio
