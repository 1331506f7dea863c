/*
 * Feeds hand-made frames through the spectrum intake, setters and paint preparation, with a GPU
 * double that records every upload in place of a real one. Most tests queue frames, call intake,
 * then compare the view's levels and statistics with the recorded rows, traces, palettes and
 * parameter blocks. Time comes from a stepped clock, so processing cost and frame spacing are
 * exact numbers and no test sleeps. Rows are recorded during intake, while traces and parameters
 * appear only once a paint is prepared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "recording_gpu.hpp"
#include "tamrix/ui/spectrum/view.hpp"

namespace tamrix::ui::spectrum {
namespace {

using namespace std::chrono_literals;
using testing::RecordingGpu;

// A clock that moves on by `step` at every reading.
struct SteppingClock {
  Instant t{std::chrono::seconds(1000)};
  std::chrono::steady_clock::duration step = 1ms;
  // The returned function holds a pointer to this clock, so the clock must outlive it and stay in
  // place. Two consecutive readings differ by one step, which is how a test chooses the processing
  // time that intake measures.
  NowFn fn() {
    return [this] {
      const Instant now = t;
      t += step;
      return now;
    };
  }
};

// Declaration order matters: the renderer is built from gpu and the view from renderer. Both stay
// shared, so a test can inspect the uploads and the ring position behind the view.
struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingGpu> gpu = std::make_shared<RecordingGpu>();
  std::shared_ptr<GpuSpectrumRenderer> renderer = std::make_shared<GpuSpectrumRenderer>(gpu);
  SpectrumView view{renderer};
  std::optional<Instant> last_frame_at;
  SteppingClock clock;
  std::deque<SpectrumFrame> queue;

  // Hands out the oldest frame first; nullopt tells the intake that the queue is drained.
  std::optional<SpectrumFrame> next() {
    if (queue.empty()) return std::nullopt;
    SpectrumFrame f = std::move(queue.front());
    queue.pop_front();
    return f;
  }
  // last_frame_at lives in the fixture, so the interval between frames is measured across separate
  // calls.
  void intake() {
    intake_main(view, last_frame_at, [this] { return next(); }, clock.fn());
  }
  static SpectrumFrame frame(std::vector<float> bins, std::uint64_t center = 14'074'000, std::uint32_t span = 192'000) {
    return SpectrumFrame{std::move(bins), center, 0, span};
  }
};

using SpectrumViewTest = Fixture;

TEST_F(SpectrumViewTest, StartsWithItsDocumentedValues) {
  EXPECT_EQ(view.center_hz, 7'074'000u);
  EXPECT_EQ(view.span_hz, 48'000u);
  EXPECT_FLOAT_EQ(view.smoothing, 0.25f);
  EXPECT_FLOAT_EQ(view.gamma, 1.0f);
  EXPECT_FLOAT_EQ(view.calibration_db, 0.0f);
  EXPECT_EQ(view.palette, WaterfallPalette::Classic);
  EXPECT_EQ(view.db_labels, (std::array<std::string, 5>{"-20 dB", "-40 dB", "-60 dB", "-80 dB", "-100 dB"}));
  EXPECT_FLOAT_EQ(static_cast<float>(view.stats.budget_ms * view.stats.budget_fraction), 19.98f);
  EXPECT_EQ(renderer->current_row(), 0u);
  EXPECT_EQ(renderer->num_stops(), 9u);
}

TEST_F(SpectrumViewTest, OnlyTheNewestQueuedFrameIsProcessedAndCounted) {
  for (int i = 0; i < 10; ++i) queue.push_back(frame(std::vector<float>(16, -50.0f - static_cast<float>(i)), 1000 + i));
  intake();
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(gpu->rows.size(), 1u);
  // The tenth frame holds -50 - 9 = -59, and the display level is 20 dB lower at calibration 0:
  // -79.
  EXPECT_FLOAT_EQ(gpu->rows[0].levels[0], -59.0f - 20.0f);
  EXPECT_EQ(view.center_hz, 1009u);
  EXPECT_EQ(view.stats.frames, 1u);
  EXPECT_EQ(renderer->current_row(), 1u);
  intake();  // nothing queued: nothing happens
  EXPECT_EQ(gpu->rows.size(), 1u);
  EXPECT_EQ(view.stats.frames, 1u);
}

// 4096 bins over 2048 columns gives two bins per column, so column c averages bins 2c and 2c + 1.
TEST_F(SpectrumViewTest, WideFramesAreAveragedOverFiniteBins) {
  std::vector<float> bins(4096);
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = -40.0f - static_cast<float>(i % 2) * 10.0f;  // pairs -40, -50
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  bins[10] = nan;  // column 5: only -50 counts
  bins[20] = nan;  // column 10: both non-finite
  bins[21] = -inf;
  queue.push_back(frame(bins));
  intake();
  ASSERT_EQ(view.latest.size(), 2048u);
  EXPECT_FLOAT_EQ(view.latest[0], -45.0f - 20.0f);
  EXPECT_FLOAT_EQ(view.latest[2047], -65.0f);
  EXPECT_FLOAT_EQ(view.latest[5], -70.0f);
  // With no finite bin to average, the column falls to -130, the bottom of the display range, so
  // no NaN reaches the texture.
  EXPECT_FLOAT_EQ(view.latest[10], -130.0f);
  ASSERT_EQ(gpu->rows.size(), 1u);
  EXPECT_EQ(gpu->rows[0].levels, view.latest);
}

TEST_F(SpectrumViewTest, NarrowFramesLeaveTheRestOfTheRowZero) {
  queue.push_back(frame(std::vector<float>(1024, 0.0f)));
  intake();
  ASSERT_EQ(gpu->rows.size(), 1u);
  const auto& row = gpu->rows[0].levels;
  ASSERT_EQ(row.size(), 2048u);
  EXPECT_FLOAT_EQ(row[1023], -20.0f);  // 0 dB at calibration 0 is the top of the range
  // Zero lies above the -20 top of the range, so this padding is not a floor level; the real width
  // is carried by the length of latest.
  for (std::size_t i = 1024; i < 2048; ++i) ASSERT_EQ(row[i], 0.0f) << i;
  EXPECT_EQ(view.latest.size(), 1024u);
}

TEST_F(SpectrumViewTest, CalibrationShiftsTheDisplayLevel) {
  queue.push_back(frame({0.0f, -110.0f}));
  intake();
  EXPECT_FLOAT_EQ(view.latest[0], -20.0f);
  EXPECT_FLOAT_EQ(view.latest[1], -130.0f);
  set_adc_gain_calibration(view, 12.5);
  queue.push_back(frame({0.0f, -110.0f}));
  intake();
  // Display level is bin + calibration - 20, here 0 + 12.5 - 20. It is not clamped to the top of
  // the range.
  EXPECT_FLOAT_EQ(view.latest[0], -7.5f);
  EXPECT_FLOAT_EQ(view.latest[1], -117.5f);
}

TEST_F(SpectrumViewTest, FrameWithoutBinsUpdatesCentreSpanAndStatisticsOnly) {
  queue.push_back(frame({}, 3'573'000, 96'000));
  intake();
  EXPECT_EQ(view.center_hz, 3'573'000u);
  EXPECT_EQ(view.span_hz, 96'000u);
  EXPECT_TRUE(gpu->rows.empty());
  EXPECT_EQ(view.stats.frames, 1u);
  EXPECT_TRUE(last_frame_at.has_value());
}

TEST_F(SpectrumViewTest, SlowProcessingSkipsFramesUntilTheAverageRecovers) {
  clock.step = 40ms;  // every frame seems to take 40 ms
  queue.push_back(frame({-60.0f}));
  intake();
  EXPECT_DOUBLE_EQ(view.stats.avg_ms, 40.0);
  // 40 / 19.98 is just over 2, so rounding up gives 3.
  EXPECT_EQ(view.stats.skip, 3u);  // ceil(40 / 19.98)

  clock.step = 1ms;
  std::vector<bool> processed;
  for (int i = 0; i < 12; ++i) {
    // A processed frame uploads exactly one row, so a growing row count tells it from a dropped
    // one.
    const std::size_t before = gpu->rows.size();
    queue.push_back(frame({-60.0f}));
    intake();
    processed.push_back(gpu->rows.size() > before);
  }
  // Three dropped, one processed (average 32.2 → skip 2); two dropped, one processed
  // (average 25.96 → skip 2); two dropped, one processed (average 20.97 → skip 2); two dropped,
  // one processed (average 16.98 → skip 0).
  const std::vector<bool> want = {false, false, false, true, false, false, true, false, false, true, false, false};
  EXPECT_EQ(processed, want);
  // Two frames have been dropped since this was set, so skip holds the setting and is not itself
  // counted down.
  EXPECT_EQ(view.stats.skip, 2u);
  // The first of these brings the average to about 16.98, under the budget, so the second is
  // processed as well.
  for (int i = 0; i < 2; ++i) {
    queue.push_back(frame({-60.0f}));
    intake();
  }
  EXPECT_EQ(view.stats.skip, 0u);
  EXPECT_LE(view.stats.avg_ms, 19.98);
}

TEST_F(SpectrumViewTest, FpsIsSetOnceHalfASecondOfIntervalsHasPassed) {
  clock.step = 0ms;  // processing takes no time; frames arrive 100 ms apart
  for (int i = 0; i < 5; ++i) {
    queue.push_back(frame({-60.0f}));
    intake();
    // Moving the clock after the intake makes the gap show up as the next frame's interval.
    clock.t += 100ms;
  }
  // The first interval is the assumed 33.3 ms, then 100 ms each: 433.3 ms after five frames.
  EXPECT_EQ(view.stats.fps, 0.0f);
  EXPECT_EQ(view.stats.frames, 5u);
  queue.push_back(frame({-60.0f}));
  intake();
  // The sixth frame brings the sum to 533.3 ms, past the half second: 6 frames / 0.5333 s is about
  // 11.25. The counters then restart from zero.
  EXPECT_NEAR(view.stats.fps, 6.0 / 0.5333, 0.01);
  EXPECT_EQ(view.stats.frames, 0u);
  EXPECT_EQ(view.stats.interval_acc_ms, 0.0);
}

// At the default 1 ms step the average stays under budget, so none of the 513 frames is skipped
// and each gets a row.
TEST_F(SpectrumViewTest, RowUploadsWrapTheRing) {
  for (int i = 0; i < 513; ++i) {
    queue.push_back(frame({-100.0f + static_cast<float>(i % 50)}));
    intake();
  }
  ASSERT_EQ(gpu->rows.size(), 513u);
  EXPECT_EQ(gpu->rows[511].row, 511u);
  EXPECT_EQ(gpu->rows[512].row, 0u);
  // current_row is the next row to be written, one past the newest.
  EXPECT_EQ(renderer->current_row(), 1u);
}

TEST_F(SpectrumViewTest, SecondStreamKeepsTheNewestRawFrame) {
  std::deque<SpectrumFrame> second;
  second.push_back(frame({-1.0f, -2.0f}, 7'100'000, 48'000));
  second.push_back(frame({-3.0f, -4.0f}, 7'200'000, 96'000));
  auto next = [&]() -> std::optional<SpectrumFrame> {
    if (second.empty()) return std::nullopt;
    auto f = std::move(second.front());
    second.pop_front();
    return f;
  };
  // Unlike the main stream, the levels are stored without the 20 dB offset and nothing is
  // uploaded.
  intake_second(view, next);
  EXPECT_EQ(view.second_bins, (std::vector<float>{-3.0f, -4.0f}));
  EXPECT_EQ(view.second_center_hz, 7'200'000u);
  EXPECT_EQ(view.second_span_hz, 96'000u);
  const float* storage = view.second_bins.data();
  second.push_back(frame({-5.0f, -6.0f}));
  intake_second(view, next);
  EXPECT_EQ(view.second_bins.data(), storage);  // same length: copied in place
  EXPECT_EQ(view.second_bins, (std::vector<float>{-5.0f, -6.0f}));
  EXPECT_TRUE(gpu->rows.empty());
}

// Every queued frame enters the history here, not just the newest. Frame i contributes its upper
// two bins, -i and -i - 1, so after 97 frames the oldest row left is i = 1. The newest frame is
// still kept whole, with four bins.
TEST_F(SpectrumViewTest, MonitorKeepsNinetySixUpperHalves) {
  MonitorSpectrum monitor;
  std::deque<SpectrumFrame> mq;
  for (int i = 0; i < 97; ++i) mq.push_back(frame({-90.0f, -80.0f, static_cast<float>(-i), static_cast<float>(-i - 1)}, 0, 48'000));
  intake_monitor(monitor, [&]() -> std::optional<SpectrumFrame> {
    if (mq.empty()) return std::nullopt;
    auto f = std::move(mq.front());
    mq.pop_front();
    return f;
  });
  ASSERT_EQ(monitor.history.size(), 96u);
  EXPECT_EQ(monitor.history.front(), (std::vector<float>{-1.0f, -2.0f}));  // row 0 evicted
  EXPECT_EQ(monitor.history.back(), (std::vector<float>{-96.0f, -97.0f}));
  ASSERT_TRUE(monitor.newest);
  EXPECT_EQ(monitor.newest->bins.size(), 4u);
}

TEST_F(SpectrumViewTest, DisplaySettersClamp) {
  set_spectrum_gamma(view, 5.0f);
  EXPECT_FLOAT_EQ(view.gamma, 3.0f);
  set_spectrum_gamma(view, 0.0f);
  EXPECT_FLOAT_EQ(view.gamma, 0.1f);
  set_spectrum_smoothing(view, 0.0f);
  // At zero the trace would never move towards new data; at 1 it equals the newest row at once.
  EXPECT_FLOAT_EQ(view.smoothing, 0.01f);
  set_spectrum_smoothing(view, 2.0f);
  EXPECT_FLOAT_EQ(view.smoothing, 1.0f);
  set_adc_gain_calibration(view, 0.1);
  EXPECT_EQ(view.calibration_db, 0.1f);
}

TEST_F(SpectrumViewTest, PaletteSwitchWritesTheWholeBlock) {
  set_palette(view, WaterfallPalette::Grayscale);
  EXPECT_EQ(view.palette, WaterfallPalette::Grayscale);
  EXPECT_EQ(renderer->num_stops(), 2u);
  ASSERT_EQ(gpu->palettes.size(), 1u);
  ASSERT_EQ(gpu->palettes[0].size(), 256u);
  // Two stops occupy the first 32 bytes. The rest must be zeroed, so that nothing of the longer
  // Classic palette remains.
  for (std::size_t i = 32; i < 256; ++i) ASSERT_EQ(gpu->palettes[0][i], std::byte{0});
  EXPECT_TRUE(gpu->rows.empty());
  EXPECT_TRUE(gpu->traces.empty());
}

TEST_F(SpectrumViewTest, PaintSmoothsTowardsTheNewestRowAndWritesParams) {
  prepare_spectrum_paint(view, theme::dark_palette());
  ASSERT_EQ(gpu->params.size(), 1u);
  EXPECT_EQ(gpu->params[0].num_bins, 0u);  // no data yet
  EXPECT_TRUE(gpu->traces.empty());

  queue.push_back(frame({-20.0f, -60.0f}));  // display -40, -80
  intake();
  prepare_spectrum_paint(view, theme::light_palette());
  // New elements start at -130 and move a quarter of the way per paint.
  ASSERT_EQ(view.smoothed.size(), 2u);
  // -97.5 - 10 = -107.5; the second paint continues from there to -90.625. Smoothing therefore
  // advances per paint, even when no new frame has arrived.
  EXPECT_FLOAT_EQ(view.smoothed[0], -130.0f * 0.75f + -40.0f * 0.25f);
  prepare_spectrum_paint(view, theme::light_palette());
  EXPECT_FLOAT_EQ(view.smoothed[0], (-130.0f * 0.75f + -40.0f * 0.25f) * 0.75f + -40.0f * 0.25f);
  ASSERT_EQ(gpu->traces.size(), 2u);
  EXPECT_EQ(gpu->traces[1], view.smoothed);

  const Params& p = gpu->params.back();
  EXPECT_EQ(p.num_bins, 2u);
  EXPECT_EQ(p.num_rows, 512u);
  EXPECT_EQ(p.current_row, 1u);
  EXPECT_EQ(p.db_min, -130.0f);
  EXPECT_EQ(p.db_max, -20.0f);
  EXPECT_EQ(p.num_stops, 9u);
  EXPECT_EQ(p.num_cols, 2048u);
  EXPECT_EQ(p.gamma, 1.0f);
  // The colours follow the theme passed to the latest paint, not the dark one used first.
  EXPECT_FLOAT_EQ(p.bg_r, 0xf6 / 255.0f);
  EXPECT_FLOAT_EQ(p.bg_b, 0xfa / 255.0f);
  EXPECT_FLOAT_EQ(p.wf_g, 0xfa / 255.0f);
  EXPECT_FLOAT_EQ(p.wf_b, 0xfc / 255.0f);
  EXPECT_EQ(p._pad0, 0.0f);
  EXPECT_EQ(p._pad1, 0.0f);
}

// Fields are set by name and read back by byte offset, so a reordered or inserted member fails
// here. Those left unset check the defaults, such as 512 rows at offset 4.
TEST(SpectrumParams, BlockLayoutMatchesTheShader) {
  Params p;
  p.num_bins = 7;
  p.current_row = 9;
  p.num_stops = 5;
  p.gamma = 2.0f;
  p.bg_g = 0.5f;
  p.wf_b = 0.25f;
  const auto b = params_bytes(p);
  auto u32 = [&](std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  auto f32 = [&](std::size_t off) {
    float v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 7u);
  EXPECT_EQ(u32(4), 512u);
  EXPECT_EQ(u32(8), 9u);
  EXPECT_EQ(f32(12), -130.0f);
  EXPECT_EQ(f32(16), -20.0f);
  EXPECT_EQ(u32(20), 5u);
  EXPECT_EQ(u32(24), 2048u);
  EXPECT_EQ(f32(28), 2.0f);
  EXPECT_EQ(f32(36), 0.5f);
  EXPECT_EQ(f32(52), 0.25f);
  EXPECT_EQ(f32(60), 0.0f);
}

}  // namespace
}  // namespace tamrix::ui::spectrum
