#pragma once
// The window's panadapter and waterfall state and the per-frame intake of the three spectrum
// streams of a radio (main panadapter, transmitted-IQ spectrum, transmit-audio monitor).
// UI thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/spectrum/frame.hpp"
#include "tamrix/ui/spectrum/renderer.hpp"
#include "tamrix/ui/theme.hpp"

namespace tamrix::ui::spectrum {

using tamrix::spectrum::SpectrumFrame;
using Instant = std::chrono::steady_clock::time_point;
using NowFn = std::function<Instant()>;

// Inertial continuation after a swipe on the spectrum.
struct Fling {
  Instant start;
  Instant last_tick;
  std::uint64_t step = 0;  // Hz
  double gain = 0.0;
  float velocity = 0.0f;  // widths per second
  std::uint32_t span = 0;  // Hz
};

struct FrameStats {
  double budget_ms = 33.3;
  double budget_fraction = 0.6;
  double avg_ms = 0.0;  // smoothed processing time per frame
  double interval_acc_ms = 0.0;
  double avg_alpha = 0.2;
  std::uint32_t skip = 0;  // frames to drop between processed ones
  std::uint32_t skip_counter = 0;
  std::uint32_t frames = 0;
  float fps = 0.0f;  // processed frames per second
};

struct TracePoint {
  float x, y;
};

struct SpectrumView {
  explicit SpectrumView(std::shared_ptr<GpuSpectrumRenderer> renderer);

  // Tuning gestures of the spectrum panel.
  std::optional<std::uint64_t> pending_tune;
  std::optional<Instant> drag_last;
  float drag_velocity = 0.0f;
  std::optional<Fling> fling;
  double tune_accumulator = 0.0;

  std::vector<float> latest;       // newest reduced row, ≤ 2048 values, display dB
  std::vector<float> smoothed;     // the trace as drawn
  std::vector<float> second_bins;  // newest frame of the second stream, raw
  std::shared_ptr<GpuSpectrumRenderer> renderer;
  std::uint64_t center_hz = 7'074'000;
  // A frame of the connected radio has set center_hz and span_hz; until then they are stale.
  bool axis_known = false;
  std::uint64_t second_center_hz = 0;
  std::uint32_t span_hz = 48'000;
  std::uint32_t second_span_hz = 0;

  std::vector<TracePoint> trace_points;
  std::array<std::string, 5> db_labels;  // −20 … −100 dB
  std::array<std::string, 5> freq_labels;
  FrameStats stats;
  std::uint64_t labels_center_hz = 0;
  float smoothing = 0.25f;  // weight of the newest row, [0.01, 1]
  float calibration_db = 0.0f;
  float gamma = 1.0f;  // [0.1, 3.0]
  std::uint32_t labels_span_hz = 0;
  WaterfallPalette palette = WaterfallPalette::Classic;
};

// The transmit-audio monitor's share of the application record.
struct MonitorSpectrum {
  static constexpr std::size_t kHistoryRows = 96;
  std::deque<std::vector<float>> history;  // upper halves, oldest first
  std::optional<SpectrumFrame> newest;
  float max_hz = 6000.0f;  // highest audio frequency shown
};

// Display level of a bin: dB + calibration − 20.
inline constexpr float kDisplayOffsetDb = -20.0f;

// Main stream, one UI frame. `next` yields queued frames until it returns nothing; only the
// newest is used. `last_frame_at` is the application's instant of the last processed frame.
template <class Next>
void intake_main(SpectrumView& view, std::optional<Instant>& last_frame_at, Next&& next, const NowFn& now);
// The newest frame of this UI frame, after draining.
void intake_main_frame(SpectrumView& view, std::optional<Instant>& last_frame_at, const SpectrumFrame& frame, const NowFn& now);

template <class Next>
void intake_second(SpectrumView& view, Next&& next);
void intake_second_frame(SpectrumView& view, const SpectrumFrame& frame);

template <class Next>
void intake_monitor(MonitorSpectrum& monitor, Next&& next);
void intake_monitor_frame(MonitorSpectrum& monitor, SpectrumFrame frame);

// Smooths the trace towards `latest`, uploads it and writes the parameter block with the
// theme's backdrop and floor colours. Once per UI frame, before the rectangles are laid out.
void prepare_spectrum_paint(SpectrumView& view, const theme::ThemePalette& theme);

void set_palette(SpectrumView& view, WaterfallPalette palette);
void set_spectrum_smoothing(SpectrumView& view, float value);  // clamped to [0.01, 1]
void set_spectrum_gamma(SpectrumView& view, float value);      // clamped to [0.1, 3.0]
void set_adc_gain_calibration(SpectrumView& view, double db);  // narrowed to 32 bits

template <class Next>
void intake_main(SpectrumView& view, std::optional<Instant>& last_frame_at, Next&& next, const NowFn& now) {
  std::optional<SpectrumFrame> newest;
  while (auto f = next()) newest = std::move(f);
  if (newest) intake_main_frame(view, last_frame_at, *newest, now);
}

template <class Next>
void intake_second(SpectrumView& view, Next&& next) {
  std::optional<SpectrumFrame> newest;
  while (auto f = next()) newest = std::move(f);
  if (newest) intake_second_frame(view, *newest);
}

template <class Next>
void intake_monitor(MonitorSpectrum& monitor, Next&& next) {
  while (auto f = next()) intake_monitor_frame(monitor, std::move(*f));
}

}  // namespace tamrix::ui::spectrum
