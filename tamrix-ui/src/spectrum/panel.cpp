// The spectrum panel's drawing and input. The panadapter and waterfall are GPU paints; the
// grid, labels, passbands and markers are drawn over the panadapter with the draw list. Input
// is read through the toolkit's item behaviour so the filter handles take the pointer before
// the swipe area beneath them.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "../controls/common.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/spectrum/panel.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::spectrum {

namespace {

using theme::Color;
using theme::ThemePalette;
namespace cmd = types::cmd;

constexpr int kDbGrid[5] = {-20, -40, -60, -80, -100};
constexpr float kGridLabelSize = 10.0f;
constexpr float kGridLabelGap = 2.0f;  // least room between two dB labels
constexpr Color kDisconnectedText{160, 160, 160};
constexpr Color kDisabledText{96, 96, 96};
constexpr float kFlingStartSpeed = 0.25f;  // widths per second
constexpr float kFlingStopSpeed = 0.05f;
constexpr int kFlingMaxSeconds = 3;
constexpr double kFlingDecayPerSecond = 3.0;

ImU32 col(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

double seconds_between(Instant a, Instant b) { return std::chrono::duration<double>(b - a).count(); }

// Reports a drawn piece to the UI test observer, as our widgets do.
void observe(std::string_view label, ImVec2 min, ImVec2 max) { report_drawn_item(label, min, max); }

// Text with its anchor at a fraction of its box: (0, 1) bottom-left, (0.5, 0) top centre, …
void draw_text(ImDrawList* dl, const PanelContext& ctx, float size, ImVec2 anchor, ImVec2 align, Color c,
               std::string_view text) {
  ImFont* font = ctx.fonts ? ctx.fonts->get(FontFamily::Proportional, size) : ImGui::GetFont();
  draw_anchored_text(dl, font, size, anchor, align, col(c), text);
}

float text_width(const PanelContext& ctx, float size, std::string_view text) {
  ImFont* font = ctx.fonts ? ctx.fonts->get(FontFamily::Proportional, size) : ImGui::GetFont();
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// The height of one line of the panadapter's 11-point labels, with a point between lines.
constexpr float kLabelLine = 13.0f;

std::uint64_t step_of_index(const viewmodel::ViewState& v) {
  constexpr std::size_t last = std::size(viewmodel::kTuneStepHz) - 1;
  return std::max<std::uint64_t>(viewmodel::kTuneStepHz[std::min<std::size_t>(v.tune_step_idx, last)], 1);
}

// The gestures' step and gain: 1 Hz at the slow gain, or the tune step at gain 1.
struct StepGain {
  std::uint64_t step;
  double gain;
};
StepGain step_and_gain(const viewmodel::ViewState& v) {
  if (!v.swipe_slow) return {step_of_index(v), 1.0};
  using viewmodel::kSwipeSlowGainMax, viewmodel::kSwipeSlowGainMin;
  const double g = std::isnan(v.spectrum_swipe_slow_gain) ? kSwipeSlowGainMin : v.spectrum_swipe_slow_gain;
  return {1, clamp_total(g, kSwipeSlowGainMin, kSwipeSlowGainMax)};
}

// The panadapter rectangle and the view's frequency mapping.
struct Mapping {
  float left, top, right, bottom, width, height;
  double l_hz, span;
  float x_of(double hz) const { return left + static_cast<float>((hz - l_hz) / span) * width; }
  double frac_of(double hz) const { return (hz - l_hz) / span; }
  float y_of(float db) const {
    const float v = clamp_total(db, kDisplayDbMin, kDisplayDbMax);
    return top + ((v - kDisplayDbMax) / (kDisplayDbMin - kDisplayDbMax)) * height;
  }
  // The pointer's frequency, clamped to the rectangle (a non-finite pointer counts as the left edge).
  double pointer_hz(float x) const {
    float f = (x - left) / width;
    if (std::isnan(f)) f = 0.0f;
    return static_cast<double>(clamp_total(f, 0.0f, 1.0f)) * span + l_hz;
  }
  bool visible(double hz) const {
    const double f = frac_of(hz);
    return f >= 0.0 && f <= 1.0;
  }
};

void vline(ImDrawList* dl, const Mapping& m, float x, float thickness, Color c) {
  dl->AddLine({x, m.top}, {x, m.bottom}, col(c), thickness);
}

// A passband from hz + low to hz + high, clamped to the rectangle; false when none of it shows.
bool passband(ImDrawList* dl, const Mapping& m, double hz, std::int32_t low, std::int32_t high, Color c, float& mid) {
  float x1 = clamp_total(m.x_of(hz + low), m.left, m.right);
  float x2 = clamp_total(m.x_of(hz + high), m.left, m.right);
  if (x1 > x2) std::swap(x1, x2);
  if (!(x2 > x1)) return false;
  dl->AddRectFilled({x1, m.top}, {x2, m.bottom}, col(c));
  mid = (x1 + x2) * 0.5f;
  return true;
}

void draw_overlay(ImDrawList* dl, PanelContext& ctx, const Mapping& m, const viewmodel::ViewState& v, SpectrumView& s,
                  const ThemePalette& pal) {
  // dB grid. Every label hangs just below its own line, so it can only be read as that line's:
  // the top line has no room above it, and one side for all keeps the scale unambiguous. In a
  // low panel a label that would overlap the one above it is left out (its line stays).
  float labels_end = -FLT_MAX;
  for (std::size_t i = 0; i < std::size(kDbGrid); ++i) {
    const float y = m.y_of(static_cast<float>(kDbGrid[i]));
    dl->AddLine({m.left, y}, {m.right, y}, col(pal.grid_line), 0.5f);
    const float label_top = y + kGridLabelGap;
    if (label_top < labels_end + kGridLabelGap) continue;
    labels_end = label_top + kGridLabelSize;
    draw_text(dl, ctx, kGridLabelSize, {m.left + 2, label_top}, {0, 0}, pal.grid_label, s.db_labels[i]);
  }
  // Frequency axis: the first and last labels end at the panel's edges rather than centre on them.
  const std::size_t last_label = s.freq_labels.size() - 1;
  for (std::size_t k = 0; k < s.freq_labels.size(); ++k) {
    const float align_x = k == 0 ? 0.0f : k == last_label ? 1.0f : 0.5f;
    draw_text(dl, ctx, kGridLabelSize, {m.left + static_cast<float>(k) * 0.25f * m.width, m.bottom - 2},
              {align_x, 1}, pal.grid_label, s.freq_labels[k]);
  }

  // Second stream: the transmitted IQ around the transmit LO. Keyed CW (either sideband) and the
  // TUNE carrier both sit at the stream's centre, on the dial, not a pitch away from it.
  s.trace_points.clear();
  const std::size_t n = s.second_bins.size();
  if (n > 0 && s.second_span_hz != 0 && m.width >= 1.0f) {
    const auto columns = static_cast<std::size_t>(std::floor(m.width));
    const double ss = s.second_span_hz;
    const double shift = ss / 2 - static_cast<double>(s.second_center_hz);
    const double nd = static_cast<double>(n);
    // Bins per column: where a column covers several (the stream is finer than the view, as at
    // receive rates above the transmit rate), it shows the strongest, so a carrier narrower than a
    // column is not lost between two samples.
    const double bins_per_column = m.span / static_cast<double>(columns) / ss * nd;
    for (std::size_t j = 0; j < columns; ++j) {
      const double g = ((static_cast<double>(j) + 0.5) / static_cast<double>(columns) * m.span + m.l_hz + shift) / ss;
      if (!(g >= 0.0 && g < 1.0)) continue;
      const std::size_t idx = std::min(static_cast<std::size_t>(g * nd), n - 1);
      float bin = s.second_bins[idx];
      if (bins_per_column > 1.0) {
        const double first = std::max(std::floor(g * nd - bins_per_column / 2), 0.0);
        const double last = std::min(std::ceil(g * nd + bins_per_column / 2), nd);
        for (auto k = static_cast<std::size_t>(first); k < static_cast<std::size_t>(last); ++k)
          if (s.second_bins[k] > bin) bin = s.second_bins[k];
      }
      const float level = bin + kDisplayOffsetDb + s.calibration_db;
      s.trace_points.push_back({m.left + static_cast<float>(j) / static_cast<float>(columns) * m.width, m.y_of(level)});
    }
    if (s.trace_points.size() >= 2) {
      dl->PathClear();
      for (const TracePoint& p : s.trace_points) dl->PathLineTo({p.x, p.y});
      dl->PathStroke(col(pal.tx_marker), 0, 1.5f);
    }
  }

  float mid = 0.0f, tx_mid = 0.0f;
  bool tx_label = false;
  const double marker = static_cast<double>(receive_marker_frequency(v));
  const double vfo_b = static_cast<double>(v.vfo_b_frequency);
  if (v.split) {
    tx_label = passband(dl, m, vfo_b, v.tx_filter_low, v.tx_filter_high, pal.tx_passband, tx_mid);
    if (m.visible(vfo_b)) vline(dl, m, m.x_of(vfo_b), 1.0f, pal.tx_marker);
  } else if (v.dual_watch) {
    passband(dl, m, vfo_b, v.filter_low, v.filter_high, pal.tx_passband, mid);
  }
  const bool rx_label = passband(dl, m, marker, v.filter_low, v.filter_high, pal.rx_passband, mid) && v.split;
  if (rx_label) draw_text(dl, ctx, 11, {mid, m.top + 14}, {0.5f, 0}, pal.rx_label, "RX");
  if (tx_label) {
    // A split of (nearly) nothing puts both passbands in one place: "TX" goes a line lower
    // instead of over "RX".
    const float width = text_width(ctx, 11, "TX") + 4.0f;
    const bool clash = rx_label && std::abs(tx_mid - mid) < width;
    draw_text(dl, ctx, 11, {tx_mid, m.top + 14 + (clash ? kLabelLine : 0.0f)}, {0.5f, 0}, pal.tx_label, "TX");
  }
  if (m.visible(marker)) vline(dl, m, m.x_of(marker), 1.0f, pal.rx_marker);
  if (v.dual_watch && !v.split && m.visible(vfo_b)) {
    const float x = m.x_of(vfo_b);
    vline(dl, m, x, 1.0f, pal.vfo_b_marker);
    draw_text(dl, ctx, 11, {x, m.top + 2}, {0.5f, 0}, pal.vfo_b_marker, "B");
  }
  if (s.stats.fps > 0.0f)
    draw_text(dl, ctx, 11, {m.right - 4, m.top + 4}, {1, 0}, pal.fps_label, fmt::format("{:.1f} fps", s.stats.fps));
}

// A toolkit item over `bb` that takes the pointer; returns the behaviour's "pressed".
bool pointer_item(const char* id_text, ImVec2 min, ImVec2 max, bool& hovered, bool& held) {
  const ImGuiID id = ImGui::GetID(id_text);
  const ImRect bb(min, max);
  hovered = held = false;
  observe(id_text, min, max);
  if (!ImGui::ItemAdd(bb, id)) return false;
  return ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_PressedOnClickRelease);
}

// A fling goes on after the swipe that started it, slowing down, until it is slow or old enough.
template <class Snap>
void advance_fling(const PanelContext& ctx, SpectrumView& s, Instant now, Snap&& snap) {
  if (!s.fling) return;
  Fling& fl = *s.fling;
  const double dt = std::max(seconds_between(fl.last_tick, now), 0.0001);
  fl.last_tick = now;
  const double move = fl.velocity * dt;
  fl.velocity = static_cast<float>(fl.velocity * std::exp(-kFlingDecayPerSecond * dt));
  s.tune_accumulator -= static_cast<double>(fl.span) * move * fl.gain;
  snap(fl.step);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - fl.start).count();
  if (std::fabs(fl.velocity) < kFlingStopSpeed || whole >= kFlingMaxSeconds) {
    s.fling.reset();
    s.tune_accumulator = 0.0;
  }
  if (ctx.request_repaint) ctx.request_repaint();
}

void interact(PanelContext& ctx, const Mapping& m, ImVec2 area_min, ImVec2 area_max, viewmodel::ViewState& v,
              SpectrumView& s, viewmodel::CommandSink& sink, ImDrawList* dl, const ThemePalette& pal) {
  PanelPointer& ptr = ctx.pointer;
  const ImGuiIO& io = ImGui::GetIO();
  const Instant now = ctx.now();
  const bool pointer_known = ImGui::IsMousePosValid();
  const double marker = static_cast<double>(receive_marker_frequency(v));

  // Filter handles first, so they take the pointer before the swipe area beneath them.
  bool low_hover = false, low_held = false, high_hover = false, high_held = false;
  const float x_low = m.x_of(marker + v.filter_low);
  const float x_high = m.x_of(marker + v.filter_high);
  pointer_item("spec_filter_low_drag", {x_low - kHandleHalfWidth, m.top}, {x_low + kHandleHalfWidth, m.bottom}, low_hover,
               low_held);
  pointer_item("spec_filter_high_drag", {x_high - kHandleHalfWidth, m.top}, {x_high + kHandleHalfWidth, m.bottom},
               high_hover, high_held);
  if (low_hover || high_hover) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (pointer_known && (low_held || high_held)) {
    // The edge follows the pointer from where it was grabbed: a handle is 12 points wide, which
    // at a wide span is kHz, and a press alone must not move the edge to the pointer.
    const double pointer = m.pointer_hz(io.MousePos.x);
    const std::int32_t edge = low_held ? v.filter_low : v.filter_high;
    if ((low_held && !ptr.low_held) || (high_held && !ptr.high_held)) ptr.grab_offset_hz = pointer - (marker + edge);
    const double p_hz = pointer - ptr.grab_offset_hz - marker;
    const auto p = static_cast<std::int64_t>(saturating_cast<std::int32_t>(p_hz));
    const std::int32_t moved =
        low_held ? saturating_cast<std::int32_t>(std::min<std::int64_t>(p, std::int64_t{v.filter_high} - kMinFilterGap))
                 : saturating_cast<std::int32_t>(std::max<std::int64_t>(p, std::int64_t{v.filter_low} + kMinFilterGap));
    if (moved != edge) {
      (low_held ? v.filter_low : v.filter_high) = moved;
      v.filter.reset();  // the filter becomes custom
    }
  }
  if (low_hover || high_hover) vline(dl, m, m.x_of(marker + (low_hover ? v.filter_low : v.filter_high)), 2.0f, pal.filter_edge);
  const bool filter_drag_ended = (ptr.low_held && !low_held) || (ptr.high_held && !high_held);
  ptr.low_held = low_held;
  ptr.high_held = high_held;

  bool swipe_hover = false, swipe_held = false;
  const bool released_on_area = pointer_item("spec_swipe_tune", area_min, area_max, swipe_hover, swipe_held);
  bool click = false;
  if (!low_held && !high_held) {
    const StepGain sg = step_and_gain(v);
    const std::uint64_t f = tuned_frequency(v);
    auto snap = [&](std::uint64_t step) {
      const std::uint64_t to = snap_to_steps(f, s.tune_accumulator, step);
      if (to != f) s.pending_tune = to;
    };

    // Swipe.
    bool drag_start = false, drag_end = false;
    if (swipe_held) {
      if (!ptr.swipe_held) ptr.swipe_dragging = false;
      ptr.swipe_held = true;
      if (!ptr.swipe_dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) drag_start = ptr.swipe_dragging = true;
    } else {
      if (ptr.swipe_held) {
        drag_end = ptr.swipe_dragging;
        click = !ptr.swipe_dragging && released_on_area;
      }
      ptr.swipe_held = ptr.swipe_dragging = false;
    }
    if (drag_start) {
      s.fling.reset();
      s.tune_accumulator = 0.0;
      s.drag_last = now;
      s.drag_velocity = 0.0f;
    }
    if (ptr.swipe_dragging && s.drag_last) {
      float dx = io.MouseDelta.x;
      if (!std::isfinite(dx)) dx = 0.0f;
      const double dt = std::max(seconds_between(*s.drag_last, now), 0.001);
      s.drag_last = now;
      const double frac = static_cast<double>(dx) / m.width;
      s.drag_velocity = saturating_float_cast<float>(0.6 * s.drag_velocity + 0.4 * (frac / dt));
      s.tune_accumulator -= m.span * frac * sg.gain;  // the spectrum follows the pointer
      snap(sg.step);
    }
    if (drag_end) {
      const float vel = s.drag_velocity;
      const bool was_swiping = s.drag_last.has_value();
      s.drag_last.reset();
      if (was_swiping) {
        if (std::isnan(vel) || std::fabs(vel) < kFlingStartSpeed)
          s.tune_accumulator = 0.0;
        else
          s.fling = Fling{now, now, sg.step, sg.gain, vel, saturating_cast<std::uint32_t>(m.span)};
      }
    }

    // Horizontal scroll over the panel.
    const bool over = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(area_min, area_max, false);
    if (!ptr.swipe_dragging && over && io.MouseWheelH != 0.0f && std::isfinite(io.MouseWheelH)) {
      const double d = static_cast<double>(io.MouseWheelH) * kScrollPointsPerNotch;
      s.tune_accumulator -= m.span * (d / m.width) * sg.gain;
      snap(sg.step);
    }

    advance_fling(ctx, s, now, snap);
  } else {
    ptr.swipe_held = ptr.swipe_dragging = false;
  }

  std::optional<std::uint64_t> tune = std::exchange(s.pending_tune, std::nullopt);
  if (click && pointer_known) {
    s.drag_last.reset();
    s.fling.reset();
    s.tune_accumulator = 0.0;
    const double c = m.pointer_hz(io.MousePos.x);
    tune = click_tune(tuned_frequency(v), c, step_of_index(v));
  }
  if (filter_drag_ended) sink.route_radio_command(cmd::SetRxFilterCustom{0, v.filter_low, v.filter_high});
  if (tune) controls::detail::tune_active_vfo(v, *tune, sink, true);
}

void placeholder(const PanelContext& ctx, ImVec2 origin, ImVec2 avail, float size, Color c, std::string_view text) {
  const ImVec2 centre{origin.x + avail.x * 0.5f, origin.y + avail.y * 0.5f};
  draw_text(ImGui::GetWindowDrawList(), ctx, size, centre, {0.5f, 0.5f}, c, text);
}

}  // namespace

PaintCallbacks gl_paint_callbacks(std::shared_ptr<const GlSpectrumGpu> gpu) {
  if (!gpu) return {};
  return {[gpu](ImDrawList* dl, ImVec2 a, ImVec2 b) { add_spectrum_paint(dl, a, b, gpu); },
          [gpu](ImDrawList* dl, ImVec2 a, ImVec2 b) { add_waterfall_paint(dl, a, b, gpu); }};
}

PaintCallbacks paint_callbacks_for(const std::shared_ptr<SpectrumGpu>& gpu) {
  return gl_paint_callbacks(std::dynamic_pointer_cast<const GlSpectrumGpu>(gpu));
}

void spectrum_panel(PanelContext& ctx, bool connected, bool spectrum_disabled, viewmodel::ViewState& v,
                    SpectrumView& s, viewmodel::CommandSink* sink_or_null) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  if (!connected) {
    end_gestures(s);
    ctx.pointer = {};
    placeholder(ctx, origin, avail, 18, kDisconnectedText, "Discover and connect to a device to begin");
    return;
  }
  if (spectrum_disabled) {
    end_gestures(s);
    ctx.pointer = {};
    placeholder(ctx, origin, avail, 14, kDisabledText, "Spectrum disabled");
    return;
  }
  if (!s.axis_known) {
    // A radio that sends no spectrum (a CAT rig without its sound card): an axis left from
    // before would show another band and a click on it would retune the radio there.
    end_gestures(s);
    ctx.pointer = {};
    placeholder(ctx, origin, avail, 14, kDisabledText, "No spectrum from this radio yet");
    return;
  }

  const ThemePalette& pal = theme::theme_palette();
  const float w = std::max(avail.x, 0.0f);
  const float h = std::max(avail.y * 0.5f, 100.0f);
  prepare_spectrum_paint(s, pal);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  const ImVec2 spec_min = origin, spec_max{origin.x + w, origin.y + h};
  ImGui::Dummy({w, h});
  if (ctx.paints.spectrum && w > 0) ctx.paints.spectrum(dl, spec_min, spec_max);
  const ImVec2 fall_min{origin.x, origin.y + h}, fall_max{origin.x + w, origin.y + 2 * h};
  ImGui::Dummy({w, h});
  if (ctx.paints.waterfall && w > 0) ctx.paints.waterfall(dl, fall_min, fall_max);
  ImGui::PopStyleVar();

  const Mapping m{spec_min.x, spec_min.y, spec_max.x, spec_max.y, w, h,
                  static_cast<double>(s.center_hz) - static_cast<double>(s.span_hz) / 2.0, static_cast<double>(s.span_hz)};
  if (s.center_hz != s.labels_center_hz || s.span_hz != s.labels_span_hz) {
    s.labels_center_hz = s.center_hz;
    s.labels_span_hz = s.span_hz;
    for (std::size_t k = 0; k < s.freq_labels.size(); ++k)
      s.freq_labels[k] = frequency_label(m.l_hz + static_cast<double>(k) * 0.25 * m.span);
  }
  draw_overlay(dl, ctx, m, v, s, pal);

  if (m.span != 0.0 && w > 0.0f) {
    viewmodel::NullSink dropped;
    interact(ctx, m, spec_min, fall_max, v, s, sink_or_null ? *sink_or_null : dropped, dl, pal);
  } else {
    // Nothing to map the pointer onto: no gesture survives.
    end_gestures(s);
    ctx.pointer = {};
  }
}

void central_panel(PanelContext& ctx, bool connected, bool spectrum_disabled, viewmodel::ViewState& view,
                   SpectrumView& spectrum, viewmodel::CommandSink* sink) {
  // The panel claims its whole rectangle, whatever the contents take.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  window->DC.CursorMaxPos = ImMax(window->DC.CursorMaxPos, ImVec2(start.x + avail.x, start.y + avail.y));
  spectrum_panel(ctx, connected, spectrum_disabled, view, spectrum, sink);
}

}  // namespace tamrix::ui::spectrum
