/*
 * Builds transmit pipelines for the full and the light DSP profiles, feeds them synthetic
 * microphone blocks and checks the IQ, levels and settings that come out. A pipeline holds one
 * backend in a variant: the same calls go to whichever it holds, and the tests reach into the
 * variant when a value has no common accessor. Settings arrive through apply_tx_state or single
 * setters, and process then turns a block into IQ in place. The full backend needs apply_tx_state
 * first, since it stays silent until then. The tests build their own pipelines, so the log and its
 * once-per-process warning are what they share.
 */
#include "tamrix/radio/tx_pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pipeline_signals.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"
#include "tamrix/radio/radio.hpp"

namespace tamrix::radio {
namespace {

using types::DspProfile;
using types::Mode;

// Works for the full profile only: std::get throws std::bad_variant_access when the pipeline holds
// a light backend.
TxPipeline::Full& full(TxPipeline& p) { return std::get<TxPipeline::Full>(p.variant()); }
template <class T>
T& stage(TxPipeline& p) {
  // Stages are looked up by type in the full chain, so a test can read back what a pipeline call
  // has set on one of them.
  T* s = full(p).dsp.chain.find<T>();
  EXPECT_NE(s, nullptr);
  return *s;
}

double rms(const std::vector<Iq>& v) {
  double s = 0;
  for (const auto& x : v) s += std::norm(x);
  return std::sqrt(s / static_cast<double>(v.size()));
}

TEST(TxPipeline, EveryProfileTurnsAMicrophoneBlockIntoIqOfTheSameLength) {
  const DspProfile profiles[] = {DspProfile::full(), DspProfile::lite_f32(127), DspProfile::lite_q15(63),
                                 DspProfile::lite_usdx()};
  struct M {
    Mode mode;
    std::size_t block;
  };
  for (const DspProfile& profile : profiles) {
    // The CW mode runs with blocks of 64 samples and the voice modes with 1,024, so both sizes
    // pass through each profile.
    for (M m : {M{Mode::USB, 1024}, M{Mode::LSB, 1024}, M{Mode::AM, 1024}, M{Mode::FM, 1024}, M{Mode::CWU, 64}}) {
      SCOPED_TRACE(fmt::format("{} {}", profile, m.mode));
      TxPipeline p = build_tx_pipeline(profile, m.mode, m.block);
      p.apply_tx_state(default_tx_state(), 4096, 600.0);
      // The key is held down in every mode, because CW gives no carrier without it.
      p.set_cw_key(true);
      double energy = 0.0;
      for (int b = 0; b < 8; ++b) {
        // The last argument moves the tone on by the samples already sent, so it runs on without a
        // phase jump between blocks.
        auto block = testing::mic_tone(m.block, 1000, 0.3, b * m.block);
        p.process(block);
        ASSERT_EQ(block.size(), m.block);
        for (const auto& x : block) ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
        energy += rms(block);
      }
      // The uSDX backend is not expected to send a CW carrier. Length and finite values are still
      // checked for it above.
      const bool modulates = !(m.mode == Mode::CWU && std::holds_alternative<TxPipeline::LiteUsdx>(p.variant()));
      if (modulates) EXPECT_GT(energy, 1e-3);
    }
  }
}

TEST(TxPipeline, FullIsSilentUntilAStateMarksItActive) {
  TxPipeline p = build_tx_pipeline(DspProfile::full(), Mode::USB, 1024);
  auto block = testing::mic_tone(1024, 1000);
  // No state has been applied yet, so the block must come back as exact zeros and both levels stay
  // at their idle -400.
  p.process(block);
  EXPECT_EQ(rms(block), 0.0);
  EXPECT_EQ(p.mic_level_db(), -400.0) << "meters untouched";
  EXPECT_EQ(p.output_level_db(), -400.0);

  p.apply_tx_state(default_tx_state(), 4096, 600.0);
  EXPECT_TRUE(full(p).dsp.active);
  EXPECT_EQ(full(p).dsp.frequency_hz, 7'074'000u);
  for (int b = 0; b < 6; ++b) {  // past the band-pass delay and the chain's first ramps
    block = testing::mic_tone(1024, 1000, 0.3, b * 1024);
    p.process(block);
  }
  EXPECT_GT(rms(block), 1e-3);
  EXPECT_GT(p.mic_level_db(), -400.0);
  EXPECT_GT(p.output_level_db(), -400.0);
  // A reset puts the microphone level back to the idle value it had before any block was
  // processed.
  p.reset();
  EXPECT_EQ(p.mic_level_db(), -400.0);
}

TEST(TxPipeline, FixedPointDriveAndSinglePrecisionDrive) {
  TxPipeline q = build_tx_pipeline(DspProfile::lite_q15(63), Mode::USB, 1024);
  auto& qtx = std::get<TxPipeline::LiteQ15>(q.variant()).tx;
  // Full drive stops at 0.999 because 1.0 x 32,768 would not fit in a signed 16-bit gain. It is a
  // ceiling and not a factor: 0.5 still gives 16,384, and a negative drive gives 0.
  q.set_drive(1.0);
  EXPECT_EQ(qtx.out_gain(), 32735) << "0.999 x 32768, truncated";
  q.set_drive(0.5);
  EXPECT_EQ(qtx.out_gain(), 16384);
  q.set_drive(-3.0);
  EXPECT_EQ(qtx.out_gain(), 0);

  TxPipeline f = build_tx_pipeline(DspProfile::lite_f32(63), Mode::USB, 1024);
  f.apply_tx_state(default_tx_state(), 4096, 600.0);  // drive 255
  EXPECT_EQ(std::get<TxPipeline::LiteF32>(f.variant()).tx.out_gain(), 1.0f);
  // The single-precision gain is held at 1.0, so a drive of 7 changes nothing after the full drive
  // set by the state.
  f.set_drive(7.0);
  EXPECT_EQ(std::get<TxPipeline::LiteF32>(f.variant()).tx.out_gain(), 1.0f);

  TxPipeline full_p = build_tx_pipeline(DspProfile::full(), Mode::USB, 1024);
  full_p.set_drive(128 / 255.0);
  EXPECT_DOUBLE_EQ(full(full_p).drive, 128 / 255.0);
}

TEST(TxPipeline, CwRiseTimeIsHeldBetweenOneAndFifteenMilliseconds) {
  for (double ms : {0.0, 40.0, 5.0}) {
    // 0 ms is raised to 1 ms, 40 ms is cut to 15 ms, and 5 ms passes unchanged. Each backend is
    // then asked for the same time in seconds.
    const double expected = std::clamp(ms, 1.0, 15.0) / 1000.0;
    TxPipeline f = build_tx_pipeline(DspProfile::full(), Mode::CWU, 64);
    f.set_cw_rise_time(ms);
    EXPECT_DOUBLE_EQ(stage<dsp::Modulator>(f).rise_s(), expected) << ms;
    TxPipeline l = build_tx_pipeline(DspProfile::lite_f32(63), Mode::CWU, 64);
    l.set_cw_rise_time(ms);
    EXPECT_FLOAT_EQ(std::get<TxPipeline::LiteF32>(l.variant()).tx.cw_rise_s(), static_cast<float>(expected)) << ms;
    TxPipeline q = build_tx_pipeline(DspProfile::lite_q15(63), Mode::CWU, 64);
    q.set_cw_rise_time(ms);
    EXPECT_FLOAT_EQ(std::get<TxPipeline::LiteQ15>(q.variant()).tx.cw_rise_s(), static_cast<float>(expected)) << ms;
    // The fixed-point shaper steps 32767 / (ramp x 48000) per sample: its edge takes the ramp.
    q.set_cw_key(true);
    // The step is truncated, so the edge may take a few samples more than the ramp.
    auto block = std::vector<Iq>(static_cast<std::size_t>(expected * 48000 * 1.02) + 2);
    q.process(block);
    // At 5 ms the ramp is 240 samples and the step 32,767 / 240, truncated to 136. It takes 241
    // steps to reach full scale, and the block holds 246 samples.
    EXPECT_EQ(std::get<TxPipeline::LiteQ15>(q.variant()).tx.cw_envelope(), 32767) << ms;
  }
}

TEST(TxPipeline, IsKeyedCountsTheReleaseRamp) {
  for (const DspProfile& profile : {DspProfile::full(), DspProfile::lite_f32(63), DspProfile::lite_q15(63)}) {
    SCOPED_TRACE(fmt::format("{}", profile));
    TxPipeline p = build_tx_pipeline(profile, Mode::CWU, 64);
    p.apply_tx_state(default_tx_state(), 4096, 600.0);  // 8 ms edges: 384 samples
    EXPECT_FALSE(p.is_keyed());
    p.set_cw_key(true);
    EXPECT_TRUE(p.is_keyed());
    // 8 blocks of 64 are 512 samples, more than any of the three rises needs, so the release below
    // starts from a full carrier.
    for (int b = 0; b < 8; ++b) {
      std::vector<Iq> block(64);
      p.process(block);
    }
    p.set_cw_key(false);
    EXPECT_TRUE(p.is_keyed()) << "the carrier is still up";
    int blocks = 0;
    // The bound of 100 ends the loop with a failed count if a backend never reports the key as up.
    while (p.is_keyed() && blocks < 100) {
      std::vector<Iq> block(64);
      p.process(block);
      ++blocks;
    }
    // 384 samples of release at 64 per block; the fixed-point step (32767 / 384, truncated to
    // 85) needs 386.
    const bool fixed = std::holds_alternative<TxPipeline::LiteQ15>(p.variant());
    // 384 / 64 is exactly 6 blocks, while 386 samples run just into a seventh.
    EXPECT_EQ(blocks, fixed ? 7 : 6);
  }
  TxPipeline p = build_tx_pipeline(DspProfile::full(), Mode::CWU, 64);
  p.set_cw_key(true);
  EXPECT_TRUE(p.cw_key_down());
  // The key is down but no block has been processed, so the envelope has not begun to rise.
  EXPECT_EQ(p.cw_envelope(), 0.0);
  TxPipeline lite = build_tx_pipeline(DspProfile::lite_f32(63), Mode::CWU, 64);
  lite.set_cw_key(true);
  EXPECT_FALSE(lite.cw_key_down()) << "only the full modulator answers";
  EXPECT_FALSE(lite.cw_envelope().has_value());
}

TEST(TxPipeline, CwToneFollowsTheModeAndThePitch) {
  TxPipeline p = build_tx_pipeline(DspProfile::full(), Mode::CWU, 64);
  p.set_cw_pitch(700);
  EXPECT_EQ(p.cw_tone_hz(), 700.0);
  // Changing the mode alone turns the tone to the other side of the carrier, without the pitch
  // being set again.
  p.set_mode(Mode::CWL);
  EXPECT_EQ(p.cw_tone_hz(), -700.0);
  // In CWL a pitch of -650 gives the same side as a positive one: the tone stays at -650 and is
  // not turned to +650.
  p.set_cw_pitch(-650);
  EXPECT_EQ(p.cw_tone_hz(), -650.0);
}

TEST(TxPipeline, SpectralCompressorTakesEightSortedAnchors) {
  TxPipeline p = build_tx_pipeline(DspProfile::full(), Mode::USB, 1024);
  types::SpectralCompressorSettings s;
  // The count claims twelve anchors while eight are filled in, so the pipeline has to limit it.
  s.anchor_count = 12;
  const float freqs[8] = {3000, 200, 1500, 800, 2500, 400, 1200, 100};
  for (int k = 0; k < 8; ++k) s.anchors[k] = {freqs[k], -3.0f, 1.0f};
  s.pre_gain_db = 6.0f;
  s.eq_enabled = true;
  p.set_spectral_compressor(s);
  const auto& c = stage<dsp::StftCompressor>(p);
  ASSERT_EQ(c.anchors().size(), 8u);
  // The anchors went in unsorted and must come out strictly rising: 100, 200, 400, 800, 1200,
  // 1500, 2500, 3000.
  for (std::size_t k = 1; k < 8; ++k) EXPECT_LT(c.anchors()[k - 1].frequency_hz, c.anchors()[k].frequency_hz);
  EXPECT_TRUE(c.eq_enabled());
  EXPECT_NEAR(c.pre_gain(), std::pow(10.0, 6.0 / 20.0), 1e-6);
}

TEST(TxPipeline, LiteSpectralRequestFallsBackToTheTimeDomainCompressorWithOneWarning) {
  log::CaptureSink cap("tamrix_radio=warn");
  types::TxState tx = default_tx_state();
  tx.compressor_enabled = true;
  tx.compressor_mode = types::CompressorMode::Spectral;
  TxPipeline f = build_tx_pipeline(DspProfile::lite_f32(63), Mode::USB, 1024);
  TxPipeline q = build_tx_pipeline(DspProfile::lite_q15(63), Mode::USB, 1024);
  // Six applications over two backends may warn only once between them. An earlier request of this
  // kind in the same process would already have used up the warning.
  for (int i = 0; i < 3; ++i) {
    f.apply_tx_state(tx, 4096, 600.0);
    q.apply_tx_state(tx, 4096, 600.0);
  }
  EXPECT_TRUE(std::get<TxPipeline::LiteF32>(f.variant()).tx.compressor_enabled());
  EXPECT_TRUE(std::get<TxPipeline::LiteQ15>(q.variant()).tx.compressor_enabled());
  EXPECT_EQ(cap.count("Lite DSP backend: spectral compressor is not available; falling back to the time-domain "
                      "compressor."),
            1u)
      << "once per process";

  // The full backend takes the same state as it is and turns on its spectral stage.
  TxPipeline full_p = build_tx_pipeline(DspProfile::full(), Mode::USB, 1024);
  full_p.apply_tx_state(tx, 4096, 600.0);
  EXPECT_TRUE(stage<dsp::StftCompressor>(full_p).enabled());
}

// The compressor's threshold and ratio shape a loud voice in the light transmitters as in the
// full one: a low threshold at a high ratio holds the output lower than a threshold above it.
TEST(TxPipeline, LiteCompressorFollowsItsThresholdAndRatio) {
  for (const DspProfile& profile : {DspProfile::lite_f32(63), DspProfile::lite_q15(63)}) {
    SCOPED_TRACE(fmt::format("{}", profile));
    // Each measurement builds a new pipeline, so no gain left by the first setting reaches the
    // second.
    auto out_rms = [&](double threshold_db, double ratio) {
      types::TxState tx = default_tx_state();
      tx.compressor_enabled = true;
      tx.compressor_mode = types::CompressorMode::Legacy;
      tx.compressor_threshold_db = threshold_db;
      tx.compressor_ratio = ratio;
      tx.alc_enabled = false;  // the ALC would hold both at its ceiling
      tx.drive = 255;
      TxPipeline p = build_tx_pipeline(profile, Mode::USB, 1024);
      p.apply_tx_state(tx, 4096, 600.0);
      double r = 0.0;
      for (int b = 0; b < 20; ++b) {
        // An amplitude of 0.05 is about -26 dB: above the -40 dB threshold, so it is compressed,
        // and below the 0 dB one.
        auto block = testing::mic_tone(1024, 1000.0, 0.05, static_cast<std::size_t>(b) * 1024);
        p.process(block);
        // Overwritten for each block, so only the last of the 20 counts, after the compressor has
        // settled.
        r = rms(block);
      }
      return r;
    };
    const double gentle = out_rms(0.0, 1.0), hard = out_rms(-40.0, 8.0);
    EXPECT_LT(hard, 0.5 * gentle) << "gentle " << gentle << ", hard " << hard;
  }
}

TEST(TxPipeline, LiteRefusalsAreTraced) {
  log::CaptureSink cap("tamrix_radio::backend=trace");
  for (const DspProfile& profile : {DspProfile::lite_f32(63), DspProfile::lite_q15(63), DspProfile::lite_usdx()}) {
    TxPipeline p = build_tx_pipeline(profile, Mode::USB, 1024);
    p.apply_tx_state(default_tx_state(), 4096, 600.0);
  }
  // Each of the three backends traces a refused setting once for each applied state, which makes
  // three.
  EXPECT_EQ(cap.count("Lite backend: CW pitch not supported"), 3u);
  EXPECT_EQ(cap.count("Lite backend: set_tx_filter_size not supported"), 3u);
}

TEST(TxPipeline, FullVoxSettingsAndDetectionWhileReceiving) {
  TxPipeline p = build_tx_pipeline(DspProfile::full(), Mode::USB, 1024);
  types::TxState tx = default_tx_state();
  tx.vox_enabled = true;
  tx.vox_threshold = 0.1;
  tx.vox_delay_ms = 500;
  p.apply_tx_state(tx, 4096, 600.0);
  EXPECT_NEAR(stage<dsp::Vox>(p).threshold(), 0.1, 1e-12);
  // 500 ms x 48 samples are 24,000.
  EXPECT_EQ(stage<dsp::Vox>(p).hang_samples(), 24000u);
  EXPECT_FALSE(p.vox_active());
  const auto voice = testing::mic_tone(2048, 500, 0.8);
  // Detection has its own entry, so a voice can trip it without process turning the samples into
  // IQ.
  p.feed_vox(voice);
  EXPECT_TRUE(p.vox_active());
  EXPECT_EQ(voice, testing::mic_tone(2048, 500, 0.8)) << "detection leaves the samples alone";
}

TEST(TxPipeline, LiteUsdxPutsAToneIntoTheChosenSideband) {
  struct Case {
    Mode mode;
    bool lower;
  };
  for (const Case& c : {Case{Mode::USB, false}, Case{Mode::DIGU, false}, Case{Mode::LSB, true}, Case{Mode::DIGL, true}}) {
    TxPipeline p = build_tx_pipeline(DspProfile::lite_usdx(), c.mode, 1024);
    std::vector<Iq> out;
    for (int b = 0; b < 8; ++b) {
      auto block = testing::mic_tone(1024, 1000, 0.3, b * 1024);
      p.process(block);
      // The first two blocks are left out because they hold the start-up of the backend; the other
      // six give 6,144 samples to measure.
      if (b >= 2) out.insert(out.end(), block.begin(), block.end());
    }
    // A real tone has equal energy at +1 kHz and -1 kHz, so a tenfold difference shows that one
    // sideband was suppressed.
    const double up = testing::energy_at(out, 1000, 48000);
    const double down = testing::energy_at(out, -1000, 48000);
    SCOPED_TRACE(fmt::format("{}: +1 kHz {} -1 kHz {}", c.mode, up, down));
    if (c.lower)
      EXPECT_GT(down, 10 * up);
    else
      EXPECT_GT(up, 10 * down);
  }
}

TEST(TxPipeline, LiteUsdxStartsFromZeroAndSettlesToNothingOnDc) {
  TxPipeline p = build_tx_pipeline(DspProfile::lite_usdx(), Mode::USB, 1024);
  // No state is applied here: unlike the full backend, this one processes at once.
  std::vector<Iq> first(1024, Iq{0.5, 0.0});
  p.process(first);
  EXPECT_EQ(first[0], Iq{}) << "the first step interpolates from zero";
  for (int b = 0; b < 20; ++b) {
    std::vector<Iq> block(1024, Iq{0.5, 0.0});
    p.process(block);
    if (b == 19) EXPECT_LT(rms(block), 1e-4);
  }
  // After 21 blocks the level is still the idle value: this backend does not update it.
  EXPECT_EQ(p.mic_level_db(), -400.0);
  EXPECT_FALSE(p.is_keyed());
  EXPECT_FALSE(p.vox_active());
}

}  // namespace
}  // namespace tamrix::radio
