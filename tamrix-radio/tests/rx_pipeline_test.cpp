/*
 * Drives receive pipelines built for the full, single-precision and fixed-point profiles and
 * checks block counts, stage settings and audio level. A test builds a pipeline, calls setters or
 * applies a receiver state, pushes synthetic noise or tones through process(), which overwrites
 * the block in place and returns the number of output pairs, then reads the result back from the
 * active variant alternative. The accessors below reach that alternative, so they must match the
 * profile the pipeline was built with. Order matters in many tests, because a setter can overwrite
 * or reset what an earlier one left behind.
 */
#include "tamrix/radio/rx_pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pipeline_signals.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/rx/agc.hpp"
#include "tamrix/dsp/rx/demodulator.hpp"
#include "tamrix/dsp/rx/front_stages.hpp"
#include "tamrix/dsp/rx/squelch.hpp"
#include "tamrix/radio/radio.hpp"

namespace tamrix::radio {
namespace {

using types::DspProfile;
using types::Mode;

// std::get throws std::bad_variant_access when the pipeline holds another alternative, so a helper
// used with the wrong profile fails the test instead of reading unrelated data.
RxPipeline::Full& full(RxPipeline& p) { return std::get<RxPipeline::Full>(p.variant()); }
RxPipeline::LiteF32& f32(RxPipeline& p) { return std::get<RxPipeline::LiteF32>(p.variant()); }
RxPipeline::LiteQ15& q15(RxPipeline& p) { return std::get<RxPipeline::LiteQ15>(p.variant()); }
// Finds a block of the full chain by its type. It goes through full(), so it suits only pipelines
// built with the full profile. Call it again after a setter that may rebuild the chain rather than
// keeping the reference.
template <class T>
T& stage(RxPipeline& p) {
  T* s = dsp::find_stage<T>(full(p).rx.chain.blocks());
  EXPECT_NE(s, nullptr);
  return *s;
}

TEST(RxPipeline, EveryProfileTakesAndGivesTheRightCounts) {
  struct Case {
    DspProfile profile;
    Mode mode;
    std::uint32_t rate;
    // Length asked of the builder, counted at the output. The input length is this times the rate
    // reduction: 192000 / 48000 = 4, so 1024 needs 4096 input pairs.
    std::uint64_t block;
    std::uint64_t input;   // input_block_len
    std::size_t output;    // pairs per input block
  };
  // The wide FM row reduces in two steps: 8192 pairs at 384 kHz become 4096 at the 192 kHz chain
  // rate, and the demodulator's factor of 4 leaves 1024.
  const Case cases[] = {
      {DspProfile::full(), Mode::USB, 48000, 1024, 1024, 1024},
      {DspProfile::full(), Mode::USB, 192000, 1024, 4096, 1024},
      {DspProfile::full(), Mode::CWU, 96000, 64, 128, 64},
      {DspProfile::full(), Mode::AM, 384000, 1024, 8192, 1024},
      {DspProfile::full(), Mode::WFM, 384000, 1024, 8192, 1024},  // 192 kHz chain, x4 in the demodulator
      {DspProfile::full(), Mode::WFM, 96000, 1024, 2048, 1024},   // runs as FM at 48 kHz
      {DspProfile::lite_f32(127), Mode::USB, 48000, 1024, 1024, 1024},
      {DspProfile::lite_f32(63), Mode::LSB, 192000, 1024, 4096, 1024},
      {DspProfile::lite_usdx(), Mode::CWL, 96000, 64, 128, 64},
      {DspProfile::lite_q15(127), Mode::USB, 48000, 1024, 1024, 1024},
      {DspProfile::lite_q15(63), Mode::FM, 384000, 1024, 8192, 1024},
      {DspProfile::lite_q15(63), Mode::AM, 96000, 1024, 2048, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} at {} Hz, block {}", c.profile, c.mode, c.rate, c.block));
    RxPipeline p = build_rx_pipeline(c.profile, c.mode, c.rate, c.block);
    EXPECT_EQ(p.input_block_len(), c.input);
    // A few blocks, so that decimator phases and delays settle into the steady count.
    for (int b = 0; b < 4; ++b) {
      auto block = testing::noise(c.input, 0.01, 11 + b);
      EXPECT_EQ(p.process(block), c.output) << "block " << b;
      // The output sits at the front of the same buffer. ASSERT leaves the test at the first
      // non-finite sample, which avoids a flood of failures, since a NaN in filter or gain state
      // tends to spread to later samples.
      for (std::size_t k = 0; k < c.output; ++k) ASSERT_TRUE(std::isfinite(block[k].real()));
    }
    // An empty block is legal input and must yield zero pairs, here on a pipeline whose stages
    // already hold state.
    std::vector<Iq> empty;
    EXPECT_EQ(p.process(empty), 0u);
  }
}

// Wide FM needs a 192 kHz chain. At 96 kHz input that is out of reach, so the build falls back to
// FM on a 48 kHz chain, and the reduction is 96000 / 48000 = 2.
TEST(RxPipeline, FullBuildFollowsTheRateAndTheWideFmFallback) {
  RxPipeline narrow = build_rx_pipeline(DspProfile::full(), Mode::WFM, 96000, 1024);
  EXPECT_EQ(full(narrow).rx.effective_mode, dsp::Mode::FM);
  EXPECT_EQ(full(narrow).rx.filter_low_hz, -8000.0);
  EXPECT_EQ(full(narrow).rx.filter_high_hz, 8000.0);
  // The filter edge is held both in the receiver's fields and in the filter block itself; the two
  // must agree.
  EXPECT_EQ(stage<dsp::BandPassFilter>(narrow).high_hz(), 8000.0);
  ASSERT_TRUE(full(narrow).rx.ddc.has_value());
  EXPECT_EQ(full(narrow).rx.ddc->factor(), 2u) << "the 48 kHz target, not 192 kHz";

  RxPipeline wide = build_rx_pipeline(DspProfile::full(), Mode::WFM, 384000, 1024);
  EXPECT_EQ(full(wide).rx.chain_rate, 192000u);
  EXPECT_EQ(full(wide).rx.filter_high_hz, 110000.0);

  RxPipeline plain = build_rx_pipeline(DspProfile::full(), Mode::USB, 48000, 1024);
  // Input already at 48 kHz needs no down-converter, so the optional stays empty.
  EXPECT_FALSE(full(plain).rx.ddc.has_value());
  // -200 dB is the level reported before any block has been processed; an inactive pipeline
  // returns to it as well.
  EXPECT_EQ(full(plain).level_db, -200.0);
  EXPECT_EQ(full(plain).frequency_hz, 7'100'000u);
  EXPECT_TRUE(full(plain).active);
  EXPECT_EQ(plain.level_db(), -200.0);
}

TEST(RxPipeline, InactiveFullPipelineGivesSilenceOfTheOutputLength) {
  RxPipeline p = build_rx_pipeline(DspProfile::full(), Mode::USB, 192000, 1024);
  auto warm = testing::tone(4096, 1000, 192000);
  // Raises the meter above its floor first, so the later -200 reading proves a reset and not just
  // an untouched start value.
  p.process(warm);
  EXPECT_GT(p.level_db(), -200.0);
  full(p).active = false;
  // Shorter than the 4096-pair input length: the count follows the block actually passed, 1024 / 4
  // = 256.
  auto block = testing::tone(1024, 1000, 192000);
  EXPECT_EQ(p.process(block), 256u);
  for (std::size_t k = 0; k < 256; ++k) EXPECT_EQ(block[k], Iq{});
  // The tone is generated again because process() has already overwritten the front of the block,
  // and this gives the untouched value to compare with.
  EXPECT_EQ(block[256], testing::tone(1024, 1000, 192000)[256]) << "pairs past the count are left alone";
  EXPECT_EQ(p.level_db(), -200.0);
}

TEST(RxPipeline, LiteBuildsWithItsTapsAndPreDecimator) {
  RxPipeline usdx = build_rx_pipeline(DspProfile::lite_usdx(), Mode::USB, 48000, 1024);
  EXPECT_EQ(f32(usdx).rx.filter_taps(), 63u);
  EXPECT_FALSE(f32(usdx).pre.has_value());
  RxPipeline f = build_rx_pipeline(DspProfile::lite_f32(127), Mode::USB, 96000, 1024);
  EXPECT_EQ(f32(f).rx.filter_taps(), 127u);
  ASSERT_TRUE(f32(f).pre.has_value());
  EXPECT_EQ(f32(f).pre->factor, 2u);
  // 72000 / 48000 = 1.5 is not a whole factor. With 2 chosen, 1024 output pairs take 2 x 1024 =
  // 2048 input pairs.
  RxPipeline odd = build_rx_pipeline(DspProfile::lite_q15(63), Mode::USB, 72000, 1024);
  ASSERT_TRUE(q15(odd).pre.has_value());
  EXPECT_EQ(q15(odd).pre->factor, 2u) << "1.5 rounds up";
  EXPECT_EQ(odd.input_block_len(), 2048u);
  EXPECT_EQ(f.level_db(), -200.0);
  EXPECT_EQ(odd.level_db(), -200.0);

  // Zero taps from a settings file build a working one-tap filter instead of failing.
  RxPipeline zero = build_rx_pipeline(DspProfile::lite_f32(0), Mode::USB, 48000, 1024);
  auto block = testing::noise(1024, 0.01);
  EXPECT_EQ(zero.process(block), 1024u);
}

// Switching the light blanker off puts its threshold back to 0.5. Applying a state must therefore
// set the enable flag before the threshold, or the stored 0.3 would be lost.
TEST(RxPipeline, ApplyingAStateKeepsTheLiteBlankerThreshold) {
  for (DspProfile profile : {DspProfile::lite_f32(63), DspProfile::lite_q15(63)}) {
    RxPipeline p = build_rx_pipeline(profile, Mode::USB, 48000, 1024);
    types::RxState s = default_rx_state();
    s.nb_enabled = false;
    s.nb_threshold = 0.3;
    apply_rx_state_to_pipeline(p, s, 4096);
    // Each alternative compiles only the branch it supports, and the explicit float return gives
    // std::visit one common type. The -1 fallback lies outside the thresholds expected here, so an
    // alternative without a blanker level could not pass by accident.
    auto level = [&] {
      return std::visit([](auto& v) -> float {
        if constexpr (requires { v.rx.nb_level(); }) return v.rx.nb_level(); else return -1.0f;
      }, p.variant());
    };
    EXPECT_FLOAT_EQ(level(), 0.3f) << "the threshold step after the switch-off restores it";
    // Thresholds above 1 are clamped, so 1.7 reads back as 1.0; the full chain does the same with
    // 1.5 further down.
    p.set_nb_threshold(1.7);
    EXPECT_FLOAT_EQ(level(), 1.0f);
    p.set_nb_enabled(false);
    EXPECT_FLOAT_EQ(level(), 0.5f) << "switching off resets the threshold";
  }
  RxPipeline f = build_rx_pipeline(DspProfile::full(), Mode::USB, 48000, 1024);
  f.set_nb_enabled(true);
  f.set_nb_threshold(1.5);
  EXPECT_TRUE(stage<dsp::NoiseBlanker>(f).enabled());
  EXPECT_EQ(stage<dsp::NoiseBlanker>(f).level(), 1.0);
}

TEST(RxPipeline, LiteRefusalsAreTracedWithTheirTexts) {
  // Must exist before the state is applied, since it can only collect entries logged while it is
  // alive.
  log::CaptureSink cap("tamrix_radio::backend=trace");
  RxPipeline p = build_rx_pipeline(DspProfile::lite_q15(63), Mode::USB, 48000, 1024);
  apply_rx_state_to_pipeline(p, default_rx_state(), 4096);
  EXPECT_EQ(cap.count("Lite backend: superhet emulator not supported"), 2u);
  EXPECT_EQ(cap.count("Lite backend: NR not supported"), 2u);
  for (const char* once : {"Lite backend: CW pitch not supported", "Lite backend: set_filter_size not supported",
                           "Lite backend: NR strength not supported", "Lite backend: NR release not supported",
                           "Lite backend: NR threshold not supported", "Lite backend: NR knee not supported"})
    EXPECT_EQ(cap.count(once), 1u) << once;
  // Two texts seen twice plus six seen once make 2 x 2 + 6 = 10, so this total rules out any extra
  // trace line.
  EXPECT_EQ(cap.entries().size(), 10u);

  // Drops the light pipeline's entries, which would otherwise fail the emptiness check for the
  // full one.
  cap.clear();
  RxPipeline f = build_rx_pipeline(DspProfile::full(), Mode::USB, 48000, 1024);
  apply_rx_state_to_pipeline(f, default_rx_state(), 4096);
  EXPECT_TRUE(cap.entries().empty()) << "the full chain has every stage";
}

TEST(RxPipeline, FixedPointAgcShiftsAndSquelchThresholds) {
  RxPipeline p = build_rx_pipeline(DspProfile::lite_q15(63), Mode::USB, 48000, 1024);
  auto& rx = q15(p).rx;
  struct Shift {
    double ms;
    std::uint8_t attack, decay;
  };
  // The values sit on both sides of the two boundaries: below 200 ms gives shifts 4 and 8, from
  // 200 up to 999 gives 6 and 10, and 1000 gives 8 and 12.
  for (const Shift& c : {Shift{199, 4, 8}, Shift{200, 6, 10}, Shift{999, 6, 10}, Shift{1000, 8, 12}}) {
    p.set_agc_decay_ms(c.ms);
    EXPECT_EQ(rx.agc_attack_shift(), c.attack) << c.ms;
    EXPECT_EQ(rx.agc_decay_shift(), c.decay) << c.ms;
  }
  // The loop leaves the slowest shifts, 8 and 12, in place, so reading 4 and 8 here shows that the
  // mode itself changed them.
  p.set_agc_mode(types::AgcMode::Fast);
  EXPECT_TRUE(rx.agc_enabled());
  EXPECT_EQ(rx.agc_attack_shift(), 4);
  EXPECT_EQ(rx.agc_decay_shift(), 8);
  p.set_agc_mode(types::AgcMode::Slow);
  EXPECT_EQ(rx.agc_attack_shift(), 8);
  EXPECT_EQ(rx.agc_decay_shift(), 12);
  p.set_agc_mode(types::AgcMode::Fixed);
  EXPECT_FALSE(rx.agc_enabled());

  p.set_squelch(true, 0.5);
  // The product is truncated, not rounded: 32.8 becomes 32, and at full level 32768 x 10^(-20 /
  // 20) = 3276.8 becomes 3276.
  EXPECT_EQ(rx.squelch_threshold(), 32) << "32768 x 10^((40 - 100) / 20) = 32.8";
  EXPECT_FLOAT_EQ(rx.squelch_fm_threshold(), 1.425f);
  p.set_squelch(true, 2.0);
  EXPECT_EQ(rx.squelch_threshold(), 3276) << "the level is clamped to 1";
}

// The light receivers' AGC brings a steady signal to the operator's target (0.7071 of it on
// each channel at the centre pan), whatever the signal's own level.
TEST(RxPipeline, LiteAgcHoldsTheAudioAtTheTarget) {
  for (DspProfile profile : {DspProfile::lite_f32(63), DspProfile::lite_q15(63)}) {
    for (const double target_db : {-20.0, -6.0}) {
      // The two inputs differ by a factor of 50, about 34 dB, yet both must land within 1.5 dB of
      // the same target.
      for (const double amplitude : {0.001, 0.05}) {
        SCOPED_TRACE(fmt::format("{} target {} dB, input {}", profile, target_db, amplitude));
        RxPipeline p = build_rx_pipeline(profile, Mode::USB, 48000, 1024);
        apply_rx_state_to_pipeline(p, default_rx_state(), 4096);
        // Set after the state is applied, so that the state's own settings cannot replace the
        // target under test.
        p.set_agc_target(target_db);
        double peak = 0.0;
        for (int b = 0; b < 60; ++b) {
          // The last argument is the running sample offset. A block holds 1024 x 1000 / 48000 =
          // 21.33 cycles, so restarting at zero each time would put a phase jump at every block
          // edge.
          auto block = testing::tone(1024, 1000, 48000, amplitude, static_cast<std::size_t>(b) * 1024);
          const std::size_t n = p.process(block);
          // Only the last 20 blocks are measured; the first 40, about 0.85 s at 48 kHz, give the
          // gain time to settle.
          if (b >= 40)
            for (std::size_t k = 0; k < n; ++k) peak = std::max(peak, std::abs(block[k].real()));
        }
        // Dividing by 0.7071 takes out the centre pan. For a -6 dB target the expected peak is
        // about 0.501 x 0.7071 = 0.354.
        EXPECT_NEAR(gain_to_db(peak / 0.7071), target_db, 1.5);
      }
    }
  }
}

TEST(RxPipeline, SquelchAtLevelZeroOpensEveryBackEnd) {
  for (DspProfile profile : {DspProfile::full(), DspProfile::lite_f32(63), DspProfile::lite_q15(63)}) {
    RxPipeline p = build_rx_pipeline(profile, Mode::AM, 48000, 1024);
    p.set_squelch(true, 0.9);
    auto quiet = testing::noise(1024, 1e-5);
    p.process(quiet);
    // No block is processed after this call, so the setter alone must open the gate rather than
    // leave it to the next level measurement.
    p.set_squelch(true, 0.0);
    // The light receivers report the gate themselves, while the full one keeps it in a chain
    // block, so the visitor picks the route at compile time.
    const bool open = std::visit(
        [](auto& v) {
          if constexpr (requires { v.rx.squelch_open(); })
            return v.rx.squelch_open();
          else
            return dsp::find_stage<dsp::Squelch>(v.rx.chain.blocks())->is_open();
        },
        p.variant());
    EXPECT_TRUE(open) << fmt::format("{}", profile);
  }
}

TEST(RxPipeline, SinglePrecisionAgcFollowsItsTimingTable) {
  RxPipeline p = build_rx_pipeline(DspProfile::lite_f32(63), Mode::USB, 48000, 1024);
  auto& rx = f32(p).rx;
  // Taken from the receiver, because the coefficients depend on the rate its gain control runs at.
  const double rate = rx.rate();
  p.set_agc_mode(types::AgcMode::Long);
  EXPECT_FLOAT_EQ(rx.agc_attack(), static_cast<float>(1.0 - std::exp(-1000.0 / (200.0 * rate))));
  EXPECT_FLOAT_EQ(rx.agc_decay(), static_cast<float>(1.0 - std::exp(-1000.0 / (5000.0 * rate))));
  EXPECT_EQ(rx.agc_hang(), static_cast<std::uint32_t>(750.0 * rate / 1000.0));
  // Uses the same exponent as the decay coefficient, -1000 / (5000 x rate), so the two values add
  // up to 1.
  EXPECT_FLOAT_EQ(rx.agc_peak_decay(), static_cast<float>(std::exp(-1.0 / (5000.0 * rate / 1000.0))));
  p.set_agc_decay_ms(100);
  EXPECT_FLOAT_EQ(rx.agc_decay(), static_cast<float>(1.0 - std::exp(-1000.0 / (100.0 * rate))));
  EXPECT_EQ(rx.agc_hang(), static_cast<std::uint32_t>(750.0 * rate / 1000.0)) << "decay leaves the hang";

  // A loud block drives the gain down; switching to Fixed starts from max(gain, 1).
  auto loud = testing::tone(1024, 1000, 48000, 0.9);
  p.process(loud);
  p.set_agc_mode(types::AgcMode::Fixed);
  // The floor of 1 keeps a gain driven down by a loud signal from becoming a fixed attenuation.
  EXPECT_EQ(rx.agc_fixed_gain(), std::max(rx.agc_gain(), 1.0f));
  p.set_agc_target(-6.0);
  EXPECT_FLOAT_EQ(rx.agc_target(), static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
}

TEST(RxPipeline, FullSettersReachTheirStages) {
  RxPipeline p = build_rx_pipeline(DspProfile::full(), Mode::CWU, 48000, 1024);
  // Only the magnitude of the pitch counts; the mode supplies the sign. So -700 gives +700 Hz in
  // CWU and -700 Hz after the change to CWL.
  p.set_cw_pitch(-700);
  EXPECT_EQ(stage<dsp::Demodulator>(p).bfo_hz(), 700.0);
  p.set_mode(Mode::CWL);
  EXPECT_EQ(stage<dsp::Demodulator>(p).bfo_hz(), -700.0) << "the stored pitch survives the rebuild";

  struct Strength {
    float s;
    std::uint8_t level;
  };
  // Probes the steps at 0.8 and 1.5: a strength just below a step keeps the lower level, and one
  // exactly on it takes the higher.
  for (const Strength& c : {Strength{0.79f, 0}, Strength{0.8f, 1}, Strength{1.49f, 1}, Strength{1.5f, 2}}) {
    p.set_nr_strength(c.s);
    EXPECT_EQ(stage<dsp::NrBlock>(p).omlsa_level(), c.level) << c.s;
  }
  p.set_nr_knee_db(0.1f);
  EXPECT_EQ(stage<dsp::NrBlock>(p).expander().knee_db(), 0.5);

  p.set_filter(-300, 300);
  EXPECT_EQ(stage<dsp::BandPassFilter>(p).low_hz(), -300.0);
  EXPECT_EQ(full(p).rx.filter_high_hz, 300.0);
  p.set_filter_size(0);
  EXPECT_EQ(stage<dsp::BandPassFilter>(p).num_taps(), kMinFilterTaps) << "0 taps cannot be designed";
  // Checks that the filter at its minimum length still runs and returns the whole block.
  auto block = testing::noise(1024, 0.01);
  EXPECT_EQ(p.process(block), 1024u);

  p.set_superhet_strength(3.0);
  EXPECT_EQ(full(p).rx.superhet_strength, 1.0);
  // Relies on the pipeline still being in CWL from the earlier mode change. The 400 ms request
  // reaches the active look-ahead clamped to 0.25 s, while the saved value must stay as read here.
  const double saved = stage<dsp::Agc>(p).saved_lookahead_s();
  p.set_agc_lookahead_ms(400);
  EXPECT_EQ(stage<dsp::Agc>(p).saved_lookahead_s(), saved) << "CW timing keeps the saved look-ahead";
  EXPECT_EQ(stage<dsp::Agc>(p).lookahead_s(), 0.25);
}

TEST(RxPipeline, DualWatchOnlyForTheFullProfile) {
  RadioState s = RadioState::create(protocol::HpsdrBoard::Hermes, protocol::HpsdrProtocol::Protocol1, 2);
  // A newly created state has dual watch off, so even the full profile gets no second pipeline.
  EXPECT_FALSE(build_dual_watch_pipeline(s, DspProfile::full(), 48000, 1024).has_value());

  s.vfo.dual_watch = true;
  s.receivers[0].mode = Mode::LSB;
  s.receivers[0].nb_enabled = true;
  auto second = build_dual_watch_pipeline(s, DspProfile::full(), 192000, 1024);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(full(*second).rx.requested_mode, dsp::Mode::LSB);
  EXPECT_TRUE(stage<dsp::NoiseBlanker>(*second).enabled()) << "receiver 0's state is applied";
  EXPECT_EQ(second->input_block_len(), 4096u);

  log::CaptureSink cap("tamrix_radio=warn");
  // Dual watch is still on from above, so the light profile alone causes the refusal, which must
  // be logged exactly once.
  EXPECT_FALSE(build_dual_watch_pipeline(s, DspProfile::lite_f32(63), 48000, 1024).has_value());
  EXPECT_TRUE(cap.contains(fmt::format(
      "Dual-watch requested but unsupported (profile {}, dsp-full=true) — lite backends have no NCO",
      DspProfile::lite_f32(63))));
  EXPECT_EQ(cap.count("Dual-watch requested"), 1u);
}

}  // namespace
}  // namespace tamrix::radio
