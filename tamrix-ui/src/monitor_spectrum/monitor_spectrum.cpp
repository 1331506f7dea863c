/*
 * Shows the spectrum of the monitor audio as a line plot with a waterfall below it. The window
 * function derives the upper frequency from the transmit filter and stores it in the monitor, and
 * the widget then asks monitor_scale for the frequency axis. That scale decides how many bins are
 * shown, and its ratio is applied to the history rows too, so both pictures cover the same range.
 * Without a usable frame the widget draws only a waiting label. Levels pass through level_position
 * for both the trace height and the waterfall colour.
 */
#include "tamrix/ui/monitor_spectrum.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::monitor_spectrum {

namespace {

using theme::Color;

constexpr float kGridLevels[] = {-90, -70, -50, -30, -10};
// Height of the 0 dBFS line as a share of the plot: 150 points up on a 160 point plot. The line is
// placed from this value and not through level_position, so it must agree with kMinDbfs and
// kMaxDbfs.
constexpr float kZeroDbfsPosition = 90.0f / 96.0f;
constexpr std::size_t kWaterfallRows = MonitorSpectrum::kHistoryRows;

struct Stop {
  float pos;
  std::uint8_t r, g, b;
};
// Positions must rise, as monitor_colour takes the first stop at or above its input and blends
// from the one before.
constexpr Stop kStops[] = {
    {0.0f, 0, 0, 0}, {0.2f, 0, 0, 100}, {0.4f, 0, 120, 180}, {0.6f, 40, 200, 80}, {0.8f, 240, 220, 60}, {1.0f, 255, 80, 40},
};

ImU32 col(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void observe(std::string_view label, ImVec2 min, ImVec2 max) { report_drawn_item(label, min, max); }

// Text with its anchor at a fraction of its box ((0, 1) bottom-left, (1, 1) bottom-right, …).
void draw_text(ImDrawList* dl, const FontSet* fonts, float size, ImVec2 anchor, ImVec2 align, Color c, std::string_view text) {
  ImFont* font = fonts ? fonts->get(FontFamily::Proportional, size) : ImGui::GetFont();
  draw_anchored_text(dl, font, size, anchor, align, col(c), text);
}

// ceil(r·m) limited to [2, m]; nothing when m < 2.
std::optional<std::size_t> shown_count(float r, std::size_t m) {
  // Two points are the fewest that form a line, and the clamp below needs its upper limit to be at
  // least 2.
  if (m < 2) return std::nullopt;
  const auto c = saturating_cast<std::size_t>(std::ceil(static_cast<double>(r) * static_cast<double>(m)));
  return std::clamp<std::size_t>(c, 2, m);
}

}  // namespace

// NaN is put at the bottom of the scale, so a bad bin reads as silence.
float level_position(float v) noexcept {
  if (std::isnan(v)) return 0.0f;
  return clamp_total((v - kMinDbfs) / (kMaxDbfs - kMinDbfs), 0.0f, 1.0f);
}

// Blends linearly between neighbouring stops: 0.3 lies halfway from 0.2 to 0.4 and gives about (0,
// 60, 140). Inputs below 0 take the first stop's colour.
Color monitor_colour(float t) noexcept {
  for (std::size_t k = 1; k < std::size(kStops); ++k) {
    // Written as a negation so that NaN skips each stop and, like values above 1, ends at the
    // fixed colour after the loop.
    if (!(t <= kStops[k].pos)) continue;
    const Stop& a = kStops[k - 1];
    const Stop& b = kStops[k];
    const float f = clamp_total((t - a.pos) / std::max(b.pos - a.pos, 1e-6f), 0.0f, 1.0f);
    auto mix = [f](std::uint8_t x, std::uint8_t y) {
      return static_cast<std::uint8_t>(clamp_total(static_cast<float>(x) + (static_cast<float>(y) - x) * f, 0.0f, 255.0f));
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), 255};
  }
  return {255, 80, 40, 255};
}

// Twice the filter edge farther from zero, so edges of -2700 and -300 give 5400 Hz before the cap
// at kMaxShownHz. Edges nearer than 500 Hz count as 500. The 64-bit arithmetic keeps the smallest
// 32-bit value from overflowing.
float monitor_max_hz(std::int32_t low, std::int32_t high) noexcept {
  const std::int64_t wider = std::max({std::llabs(low), std::llabs(high), 500LL});
  return static_cast<float>(std::min<std::int64_t>(2 * wider, static_cast<std::int64_t>(kMaxShownHz)));
}

// Yields nothing when there is no frame, fewer than three bins or no positive span. With three
// bins, half is 1 and m is 2, the least shown_count accepts, which is why its result can be
// dereferenced unchecked below.
std::optional<MonitorScale> monitor_scale(const MonitorSpectrum& monitor) {
  if (!monitor.newest || monitor.newest->bins.size() < 3) return std::nullopt;
  const spectrum::SpectrumFrame& fr = *monitor.newest;
  const float nyquist = static_cast<float>(fr.span_hz) * 0.5f;
  if (!(nyquist > 0.0f)) return std::nullopt;  // no audio range to map onto
  MonitorScale s;
  const std::size_t n = fr.bins.size();
  s.half = n / 2;
  const std::size_t m = n - s.half;
  // A NaN max_hz means no limit was set, and the whole range up to half the span is shown.
  s.fmax = std::max(std::isnan(monitor.max_hz) ? nyquist : std::min(monitor.max_hz, nyquist), kMinShownHz);
  s.ratio = s.fmax / nyquist;
  s.count = *shown_count(s.ratio, m);
  s.grid_step = s.fmax > 4000.0f ? 1000.0f : 500.0f;
  for (float f = s.grid_step; f < s.fmax; f += s.grid_step) s.grid_hz.push_back(f);
  // Stops 250 Hz short of the right edge to leave room for right_label: at 3000 Hz this gives "1k"
  // and "2k", and the edge itself reads "3.0k".
  for (int k = 1; static_cast<float>(k) * 1000.0f < s.fmax - 250.0f; ++k)
    s.labels.push_back({fmt::format("{}k", k), static_cast<float>(k) * 1000.0f});
  s.right_label = s.fmax >= 1000.0f ? fmt::format("{:.1f}k", s.fmax / 1000.0f) : fmt::format("{}", s.fmax);
  return s;
}

void monitor_waiting_label() {
  const char* text = "waiting for monitor audio…";
  const float avail = ImGui::GetContentRegionAvail().x;
  const float tw = ImGui::CalcTextSize(text).x;
  // Centred only when it fits; in a narrower region the text starts at the normal cursor position.
  if (avail > tw) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - tw) * 0.5f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ui::text(text);
  ImGui::PopStyleColor();
}

void monitor_spectrum_widget(const MonitorSpectrum& monitor, const FontSet* fonts) {
  // No spacing, so the waterfall starts directly below the plot. Both ways out of the function
  // must pop this.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const std::optional<MonitorScale> scale = monitor_scale(monitor);
  if (!scale) {
    monitor_waiting_label();
    ImGui::PopStyleVar();
    return;
  }
  const theme::ThemePalette& pal = theme::theme_palette();
  const std::vector<float>& bins = monitor.newest->bins;
  ImDrawList* dl = ImGui::GetWindowDrawList();

  const float w = std::max(avail.x, kMinWidth);
  const float total = std::max(avail.y, kMinHeight);
  // The plot takes half the height but at least kMinPlotHeight, and the waterfall gets what is
  // left, with a minimum of its own. In a very low region the two together can exceed the space
  // available.
  const float ph = std::max(0.5f * total, kMinPlotHeight);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy({w, ph});
  const float left = p0.x, top = p0.y, right = p0.x + w, bottom = p0.y + ph;
  dl->AddRectFilled({left, top}, {right, bottom}, col(pal.monitor_bg), 2.0f);
  observe("monitor_plot", {left, top}, {right, bottom});

  auto y_of = [&](float dbfs) { return bottom - level_position(dbfs) * ph; };
  auto x_of = [&](float hz) { return left + hz / scale->fmax * w; };
  for (float level : kGridLevels) dl->AddLine({left, y_of(level)}, {right, y_of(level)}, col(pal.monitor_grid), 1.0f);
  for (float hz : scale->grid_hz) dl->AddLine({x_of(hz), top}, {x_of(hz), bottom}, col(pal.monitor_grid), 1.0f);

  const float y0 = bottom - kZeroDbfsPosition * ph;
  dl->AddLine({left, y0}, {right, y0}, col(pal.monitor_ref_line), 1.2f);
  draw_text(dl, fonts, 9, {left + 3, y0 - 1}, {0, 1}, pal.monitor_ref_label, "0 dBFS");

  // The first shown bin sits on the left edge and the last on the right, so the width is divided
  // by count - 1: with five bins, the third is in the middle.
  const float last = static_cast<float>(scale->count - 1);
  ImVec2 prev{left, bottom - level_position(bins[scale->half]) * ph};
  for (std::size_t i = 1; i < scale->count; ++i) {
    const ImVec2 p{left + static_cast<float>(i) / last * w, bottom - level_position(bins[scale->half + i]) * ph};
    dl->AddLine(prev, p, col(pal.monitor_trace), 1.5f);
    prev = p;
  }

  draw_text(dl, fonts, 9, {left + 2, bottom - 1}, {0, 1}, pal.text_dim, "0");
  for (const auto& l : scale->labels) draw_text(dl, fonts, 9, {x_of(l.hz), bottom - 1}, {0.5f, 1}, pal.text_dim, l.text);
  draw_text(dl, fonts, 9, {right - 2, bottom - 1}, {1, 1}, pal.text_dim, scale->right_label);

  // The waterfall, newest row at the top.
  const float wh = std::max(total - ph, kMinWaterfallHeight);
  const ImVec2 q0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy({w, wh});
  const float wtop = q0.y, wbottom = q0.y + wh;
  dl->AddRectFilled(q0, {q0.x + w, wbottom}, col(pal.waterfall_floor), 2.0f);
  observe("monitor_waterfall", q0, {q0.x + w, wbottom});
  // Rows are at least one point high, so a low waterfall shows fewer of them and the loop stops at
  // the bottom edge.
  const float row_h = std::max(wh / static_cast<float>(kWaterfallRows), 1.0f);
  std::size_t k = 0;
  for (auto it = monitor.history.rbegin(); it != monitor.history.rend(); ++it, ++k) {
    const float ry = wtop + static_cast<float>(k) * row_h;
    if (ry >= wbottom) break;
    const std::vector<float>& row = *it;
    // Rows are read from index 0 and sized by their own length, while the trace starts at half
    // within the frame's bins.
    const std::optional<std::size_t> ck = shown_count(scale->ratio, row.size());
    // The row counter still advances, so a row too short to show leaves an empty strip and the
    // older ones keep their places.
    if (!ck) continue;
    // With more bins than points the cells overlap instead of becoming thinner than a point.
    const float cell = std::max(w / static_cast<float>(*ck), 1.0f);
    for (std::size_t i = 0; i < *ck; ++i) {
      const float x = q0.x + static_cast<float>(i) / static_cast<float>(*ck) * w;
      dl->AddRectFilled({x, ry}, {x + cell, ry + row_h}, col(monitor_colour(level_position(row[i]))));
    }
  }
  ImGui::PopStyleVar();
}

void tx_monitor_window(viewmodel::ViewState& view, MonitorSpectrum& monitor, const FontSet* fonts) {
  if (!view.monitor_show_spectrum_window) return;
  // Set before the widget runs, so a filter change already shows in this frame.
  monitor.max_hz = monitor_max_hz(view.tx_filter_low, view.tx_filter_high);
  ImGui::SetNextWindowSize({320, 240}, ImGuiCond_FirstUseEver);
  // Opaque: the built-in look lets the controls behind show through the text.
  ImGui::SetNextWindowBgAlpha(1.0f);
  // Its close button turns the setting off, as the Monitor/Rec tab's switch does.
  if (ImGui::Begin("TX monitor", &view.monitor_show_spectrum_window)) monitor_spectrum_widget(monitor, fonts);
  // Called even when Begin returns false for a collapsed window, as ImGui requires.
  ImGui::End();
}

}  // namespace tamrix::ui::monitor_spectrum
