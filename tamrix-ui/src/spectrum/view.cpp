/*
 * Takes incoming spectrum frames into the view and prepares what the renderer paints. A main frame
 * is reduced to at most kTextureColumns levels in view.latest and uploaded at once as a waterfall
 * row; the trace is smoothed from the same levels later, when a paint is prepared. Intake also
 * times itself and drops frames when its average cost exceeds the budget. Second and monitor
 * frames are only stored here.
 */
#include "tamrix/ui/spectrum/view.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"

namespace tamrix::ui::spectrum {

namespace {

// The constructor indexes this by db_labels' size, so that array must not be longer than this one.
constexpr int kDbGrid[5] = {-20, -40, -60, -80, -100};

double ms_between(Instant a, Instant b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

float channel(std::uint8_t v) { return static_cast<float>(v) / 255.0f; }

}  // namespace

SpectrumView::SpectrumView(std::shared_ptr<GpuSpectrumRenderer> r) : renderer(std::move(r)) {
  for (std::size_t i = 0; i < db_labels.size(); ++i) db_labels[i] = fmt::format("{} dB", kDbGrid[i]);
}

void intake_main_frame(SpectrumView& view, std::optional<Instant>& last_frame_at, const SpectrumFrame& frame, const NowFn& now) {
  FrameStats& st = view.stats;
  // After a slow spell, skip frames are dropped before the next is taken in. With skip = 3 the
  // counter goes 1, 2, 3 and returns each time; the fourth frame resets it and is processed.
  // Dropped frames do not update the axis either.
  if (st.skip != 0) {
    const std::uint32_t c = st.skip_counter + 1;
    if (c <= st.skip) {
      st.skip_counter = c;
      return;
    }
    st.skip_counter = 0;
  }
  const Instant t0 = now();
  view.center_hz = frame.center_hz;
  view.span_hz = frame.span_hz;
  view.axis_known = true;

  const std::size_t n = frame.bins.size();
  if (n > 0) {
    const std::size_t cols = std::min<std::size_t>(n, kTextureColumns);
    view.latest.resize(cols, kDisplayDbMin);
    const float off = view.calibration_db + kDisplayOffsetDb;
    if (n <= kTextureColumns) {
      for (std::size_t i = 0; i < n; ++i) view.latest[i] = frame.bins[i] + off;
    } else {
      // Wider frames: each column the mean of its group's finite bins.
      const std::size_t g = n / kTextureColumns;
      for (std::size_t j = 0; j < cols; ++j) {
        double sum = 0.0;
        std::size_t count = 0;
        const std::size_t end = std::min(j * g + g, n);
        for (std::size_t k = j * g; k < end; ++k) {
          const float v = frame.bins[k];
          if (std::isfinite(v)) {
            sum += v;
            ++count;
          }
        }
        // A group with no finite bin falls to the display floor, which also avoids dividing by
        // zero.
        view.latest[j] = count ? static_cast<float>(sum / static_cast<double>(count)) + off : kDisplayDbMin;
      }
    }
    view.renderer->upload_row(view.latest);
  }

  const Instant t1 = now();
  const double proc_ms = ms_between(t0, t1);
  // The first frame has no predecessor, so a nominal interval stands in.
  const double interval_ms = last_frame_at ? ms_between(*last_frame_at, t1) : 33.3;
  last_frame_at = t1;
  // An average of 0.0 means nothing has been measured yet, so the first cost is taken whole
  // instead of being blended with zero.
  st.avg_ms = st.avg_ms == 0.0 ? proc_ms : proc_ms * st.avg_alpha + st.avg_ms * (1.0 - st.avg_alpha);
  const double budget = st.budget_ms * st.budget_fraction;
  // For example, a budget of 2 ms and an average of 5 ms give ceil(2.5) = 3 frames to drop.
  st.skip = st.avg_ms > budget ? saturating_cast<std::uint32_t>(std::ceil(st.avg_ms / budget)) : 0;
  st.frames += 1;
  st.interval_acc_ms += interval_ms;
  // The rate is renewed about twice a second: 15 frames over 500 ms give 30. Dropped frames are
  // not counted, but their time is.
  if (st.interval_acc_ms >= 500.0) {
    st.fps = static_cast<float>(static_cast<double>(st.frames) / (st.interval_acc_ms / 1000.0));
    st.frames = 0;
    st.interval_acc_ms = 0.0;
  }
}

void intake_second_frame(SpectrumView& view, const SpectrumFrame& frame) {
  if (view.second_bins.size() == frame.bins.size()) {
    std::copy(frame.bins.begin(), frame.bins.end(), view.second_bins.begin());
  } else {
    view.second_bins = frame.bins;
  }
  view.second_center_hz = frame.center_hz;
  view.second_span_hz = frame.span_hz;
}

void intake_monitor_frame(MonitorSpectrum& monitor, SpectrumFrame frame) {
  const std::size_t n = frame.bins.size();
  // Only the upper half of the bins goes into the history; 5 bins keep the last 3. It is copied
  // out before the frame is moved into newest.
  std::vector<float> upper(frame.bins.begin() + static_cast<std::ptrdiff_t>(n / 2), frame.bins.end());
  if (monitor.history.size() > MonitorSpectrum::kHistoryRows - 1) monitor.history.pop_front();
  monitor.history.push_back(std::move(upper));
  monitor.newest = std::move(frame);
}

void prepare_spectrum_paint(SpectrumView& view, const theme::ThemePalette& theme) {
  if (!view.latest.empty()) {
    view.smoothed.resize(view.latest.size(), kDisplayDbMin);
    const float s = view.smoothing;
    const std::size_t n = std::min(view.smoothed.size(), view.latest.size());
    // Each call moves the trace a fraction s towards the latest levels: with s = 0.25, -100 and
    // -60 give -90. The speed therefore follows how often paints are prepared, not how often
    // frames arrive.
    for (std::size_t k = 0; k < n; ++k) view.smoothed[k] = view.smoothed[k] * (1.0f - s) + view.latest[k] * s;
  }
  Params p;
  p.gamma = view.gamma;
  p.bg_r = channel(theme.spectrum_bg.r);
  p.bg_g = channel(theme.spectrum_bg.g);
  p.bg_b = channel(theme.spectrum_bg.b);
  p.wf_r = channel(theme.waterfall_floor.r);
  p.wf_g = channel(theme.waterfall_floor.g);
  p.wf_b = channel(theme.waterfall_floor.b);
  const std::size_t n = std::min<std::size_t>(view.latest.size(), kTextureColumns);
  view.renderer->write_paint(std::span<const float>(view.smoothed).first(std::min(n, view.smoothed.size())), p);
}

void set_palette(SpectrumView& view, WaterfallPalette palette) {
  view.palette = palette;
  view.renderer->set_palette(palette);
}

// The lower limit keeps the trace moving, since at 0 it would not follow new levels at all; 1
// means no smoothing.
void set_spectrum_smoothing(SpectrumView& view, float value) { view.smoothing = clamp_total(value, 0.01f, 1.0f); }
void set_spectrum_gamma(SpectrumView& view, float value) { view.gamma = clamp_total(value, 0.1f, 3.0f); }
void set_adc_gain_calibration(SpectrumView& view, double db) { view.calibration_db = static_cast<float>(db); }

}  // namespace tamrix::ui::spectrum
