// The pipeline's level readout and its equaliser switch and gains.
#include <gtest/gtest.h>

#include "tamrix/dsp/rx/tone_stages.hpp"
#include "tamrix/radio/rx_pipeline.hpp"

namespace tamrix::radio {
namespace {

using types::DspProfile;
using types::Mode;

TEST(RxPipelineLevel, LiteReadoutsInDecibels) {
  // Single precision compares the amplitude below 1e-20, fixed point the power at or below it.
  EXPECT_NEAR(lite_amplitude_level_db(1e-20f), -400.0, 1e-4);
  EXPECT_EQ(lite_amplitude_level_db(9e-21f), -200.0);
  EXPECT_EQ(lite_amplitude_level_db(0.0f), -200.0);
  EXPECT_EQ(lite_amplitude_level_db(1.0f), 0.0);
  EXPECT_NEAR(lite_amplitude_level_db(0.1f), -20.0, 1e-5);
  EXPECT_EQ(lite_power_level_db(1e-20f), -200.0);
  EXPECT_NEAR(lite_power_level_db(2e-20f), -196.99, 0.01);
  EXPECT_EQ(lite_power_level_db(1.0f), 0.0);
  EXPECT_NEAR(lite_power_level_db(0.01f), -20.0, 1e-5);

  // A fixed-point accumulator of 2^30 is 1.0; silence is the floor.
  auto q15 = build_rx_pipeline(DspProfile::lite_q15(63), Mode::USB, 48'000, 1024);
  EXPECT_EQ(q15.level_db(), -200.0);
  auto f32 = build_rx_pipeline(DspProfile::lite_f32(63), Mode::USB, 48'000, 1024);
  EXPECT_EQ(f32.level_db(), -200.0);
  auto full = build_rx_pipeline(DspProfile::full(), Mode::USB, 48'000, 1024);
  std::get<RxPipeline::Full>(full.variant()).level_db = -73.5;
  EXPECT_EQ(full.level_db(), -73.5);
}

TEST(RxPipelineEq, FullChainActsOnItsFirstEqualiser) {
  auto p = build_rx_pipeline(DspProfile::full(), Mode::USB, 48'000, 1024);
  auto& blocks = std::get<RxPipeline::Full>(p.variant()).rx.chain.blocks();
  const dsp::RxEq* eq = dsp::find_stage<dsp::RxEq>(std::as_const(blocks));
  ASSERT_NE(eq, nullptr);
  p.set_eq_enabled(true);
  p.set_eq_gains(3.0, -2.0, 6.0);
  EXPECT_TRUE(eq->enabled());
  EXPECT_EQ(eq->low_db(), 3.0);
  EXPECT_EQ(eq->mid_db(), -2.0);
  EXPECT_EQ(eq->high_db(), 6.0);
  p.set_eq_enabled(false);
  EXPECT_FALSE(eq->enabled());

  // Without an equaliser stage both calls change nothing.
  const std::size_t at = dsp::stage_index<dsp::RxEq>(blocks);
  blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(at));
  const std::size_t stages = blocks.size();
  p.set_eq_enabled(true);
  p.set_eq_gains(1.0, 1.0, 1.0);
  EXPECT_EQ(blocks.size(), stages);
  EXPECT_EQ(dsp::find_stage<dsp::RxEq>(std::as_const(blocks)), nullptr);
}

}  // namespace
}  // namespace tamrix::radio
