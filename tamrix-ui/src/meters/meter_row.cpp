/*
 * Turns transmitter meter readings into monospaced labels and lists of shapes, and paints them as
 * rows of label and bar. Readings in dB go through a curve in meter_share, while the CAT ALC
 * reading is linear; both then share the same bar background, zones and ticks. The shape builders
 * only append to the caller's list, and labelled_row supplies that list, reserves the space and
 * paints it. The bool handed back up says that a marker is pulsing with time, so the row needs
 * further frames to animate.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tamrix/base/numeric.hpp"
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::meters {

namespace {

constexpr float kLabelWidth = 170.0f;
constexpr float kRowHeight = 14.0f;
constexpr float kBarMaxWidth = 300.0f;
// Gain reduction is negative dB, and both limits are strict: -0.1 shows no marker, and -6.0 still
// gives a steady one.
constexpr double kGrShownBelowDb = -0.1;
constexpr double kGrBlinkBelowDb = -6.0;

// Null means the row has no such reading; NaN fails the comparison and shows nothing either.
bool shows_gain_reduction(const double* gr) { return gr != nullptr && *gr < kGrShownBelowDb; }

// Going from 100 to 200 with k at 0.5 gives 150. The difference is taken as int, so fading
// downwards works too.
std::uint8_t blend_channel(std::uint8_t from, std::uint8_t to, double k) {
  return saturating_cast<std::uint8_t>(clamp_total(from + (to - from) * k, 0.0, 255.0));
}

}  // namespace

// Maps dB to a share of the bar: -40 gives 0, -10 about 0.47, 0 exactly 0.8 and 5 practically 1.
// The input is clamped first because the parabola turns near -43 dB and would rise again below
// that.
double meter_share(double value_db) {
  const double v = clamp_total(value_db, -40.0, 5.0);
  return clamp_total((0.0436 * v * v + 3.7818 * v + 80.0) / 100.0, 0.0, 1.0);
}

// The negated test sends NaN to the dash as well. A level of -12.3 with a reduction of -3 reads
// "ALC:  -12 dB (GR  -3)"; the padding keeps the text from shifting as digits change.
std::string meter_row_label(std::string_view label, double value_db, const double* gr) {
  // The transmitter reports -200 or -400 dB (or nothing) when it has no signal to measure.
  if (!(value_db > kNoReadingBelowDb)) return fmt::format("{}: {:>4}", label, "—");
  if (shows_gain_reduction(gr)) return fmt::format("{}: {:>4.0f} dB (GR {:>3.0f})", label, value_db, *gr);
  return fmt::format("{}: {:>4.0f} dB", label, value_db);
}

namespace {

// The background, the zones and the fill up to `share` of the bar.
void bar_body(double share, ImVec2 min, float w, const ThemePalette& pal, std::vector<Shape>& out) {
  const ImVec2 max{min.x + w, min.y + kRowHeight};
  out.push_back({.kind = Shape::Rect, .a = min, .b = max, .color = pal.meter_bg, .rounding = 2.0f});
  // On a 300 point bar the good zone runs from 192 to 240 and the over zone from 240 to the end.
  // The latter starts at 0.8, which is 0 dB on the meter_share curve.
  out.push_back({.kind = Shape::Rect, .a = {min.x + w * 0.64f, min.y}, .b = {min.x + w * 0.8f, max.y}, .color = pal.meter_zone_good});
  out.push_back({.kind = Shape::Rect, .a = {min.x + w * 0.8f, min.y}, .b = max, .color = pal.meter_zone_over});
  if (w * share > 0)
    out.push_back({.kind = Shape::Rect,
                   .a = min,
                   .b = {min.x + static_cast<float>(w * share), max.y},
                   .color = pal.meter_fill,
                   .rounding = 2.0f});
}

// Five ticks, the last on the right edge: a 300 point bar has them at 60, 120, 180, 240 and 300.
void bar_ticks(ImVec2 min, float w, const ThemePalette& pal, std::vector<Shape>& out) {
  for (int pct = 20; pct <= 100; pct += 20) {
    const float x = min.x + w * static_cast<float>(pct) / 100.0f;
    out.push_back({.kind = Shape::Line, .a = {x, min.y}, .b = {x, min.y + 4}, .color = pal.text_dim, .thickness = 1.0f});
  }
}

}  // namespace

bool meter_bar_shapes(double value_db, const double* gr, double time_s, ImVec2 min, float w, const ThemePalette& pal,
                      std::vector<Shape>& out) {
  const ImVec2 max{min.x + w, min.y + kRowHeight};
  bar_body(meter_share(value_db), min, w, pal, out);

  bool blinking = false;
  // A level of -8 dB with a reduction of -5 puts the marker at the share for -3 dB, about 0.69,
  // while the fill ends at about 0.53.
  if (shows_gain_reduction(gr)) {
    // Where the level would stand without the reduction.
    const float x = min.x + static_cast<float>(w * meter_share(value_db - *gr));
    if (*gr < kGrBlinkBelowDb) {
      // Swings between 0 and 1 about once a second, fading the marker between the two colours.
      const double k = 0.5 + 0.5 * std::sin(6.0 * time_s);
      const Color from = pal.meter_zone_over, to = pal.alert_bright;
      const Color c{blend_channel(from.r, to.r, k), blend_channel(from.g, to.g, k), blend_channel(from.b, to.b, k)};
      out.push_back({.kind = Shape::Line, .a = {x, min.y}, .b = {x, max.y}, .color = c, .thickness = 3.0f});
      blinking = true;
    } else {
      out.push_back({.kind = Shape::Line, .a = {x, min.y}, .b = {x, max.y}, .color = pal.warn_yellow, .thickness = 2.0f});
    }
  }

  bar_ticks(min, w, pal, out);
  return blinking;
}

// The reading is twenty times the share: 10 gives 0.5, and 20 or more gives a full bar.
double cat_alc_share(double twenty_times) {
  if (!(twenty_times > 0.0)) return 0.0;  // NaN too
  return std::min(twenty_times / 20.0, 1.0);
}

std::string cat_alc_row_label(double twenty_times) {
  return fmt::format("ALC: {:>3.0f}%", 100.0 * cat_alc_share(twenty_times));
}

void cat_alc_bar_shapes(double twenty_times, ImVec2 min, float w, const ThemePalette& pal, std::vector<Shape>& out) {
  bar_body(cat_alc_share(twenty_times), min, w, pal, out);
  bar_ticks(min, w, pal, out);
}

namespace {

// The label, then the bar that `bar(min, width, shapes)` lays out; returns what `bar` returns.
template <class Bar>
bool labelled_row(const FontSet& fonts, std::string text, Bar&& bar) {
  // Kept between rows to reuse its storage. The bar callback must not call labelled_row itself, as
  // that would clear the list being filled.
  thread_local std::vector<Shape> shapes;
  shapes.clear();

  // Read before Dummy, which reserves the space and moves the cursor on.
  const ImVec2 label_min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({kLabelWidth, kRowHeight});
  shapes.push_back({.kind = Shape::Text,
                    .a = {label_min.x + 2, label_min.y + kRowHeight / 2},
                    .text = std::move(text),
                    .family = FontFamily::Monospace,
                    .size = 10.0f,
                    .middle = true,
                    .widget_text = true});
  ImGui::SameLine();
  // The bar takes what is left of the line up to its limit: 420 points left give 300, and 180 give
  // 180.
  const float w = std::min(ImGui::GetContentRegionAvail().x, kBarMaxWidth);
  const ImVec2 bar_min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({std::max(w, 1.0f), kRowHeight});
  const bool blinking = bar(bar_min, w, shapes);
  paint(shapes, fonts);
  return blinking;
}

}  // namespace

bool meter_row(const FontSet& fonts, std::string_view label, double value_db, const double* gr,
               const ThemePalette& pal) {
  return labelled_row(fonts, meter_row_label(label, value_db, gr), [&](ImVec2 min, float w, std::vector<Shape>& out) {
    return meter_bar_shapes(value_db, gr, ImGui::GetTime(), min, w, pal, out);
  });
}

// Only the ALC row in dB can make this true: MIC passes no gain reduction, and the CAT row always
// returns false.
bool draw_mic_alc_meters(const FontSet& fonts, const TxMeterReadings& tx, bool cat_alc) {
  const ThemePalette& pal = theme::theme_palette();
  bool blink = meter_row(fonts, "MIC", tx.mic_db, nullptr, pal);
  ImGui::Dummy({0, 2});
  // In this mode alc_db holds not decibels but the twenty-times value that cat_alc_share expects.
  if (cat_alc) {
    // The rig reports no gain reduction: no marker.
    labelled_row(fonts, cat_alc_row_label(tx.alc_db), [&](ImVec2 min, float w, std::vector<Shape>& out) {
      cat_alc_bar_shapes(tx.alc_db, min, w, pal, out);
      return false;
    });
  } else {
    blink |= meter_row(fonts, "ALC", tx.alc_db, &tx.alc_gr_db, pal);
  }
  return blink;
}

}  // namespace tamrix::ui::meters
