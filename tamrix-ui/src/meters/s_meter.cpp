/*
 * Runs the receive signal meter and chooses, frame by frame, between it and the transmit meters.
 * On receive, a new level updates the state, s_meter_shapes turns the reading into a list of plain
 * shapes, and paint sends that list to the window's draw list. Keeping geometry apart from drawing
 * means the shapes can be computed without a window. On transmit, the event count is refreshed
 * first and the readouts and the mic and ALC meters follow. The DSP load row closes both cases.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "tamrix/base/numeric.hpp"
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::meters {

namespace {

constexpr float kSMeterMaxWidth = 400.0f;
constexpr float kSMeterHeight = 24.0f;
constexpr float kScaleLabelTop = 5.0f;
constexpr float kScaleLabelSize = 8.0f;
constexpr float kReadingSize = 10.0f;  // 14 + 10: the reading ends on the bar's bottom edge
// Where green turns to red, as a share of the width: about 177.8 points along a 400 point bar.
constexpr double kS9Share = (kS9Dbm - kSMeterFloorDbm) / kSMeterSpanDb;  // 48/108

struct ScaleMark {
  double dbm;
  const char* label;
};
constexpr ScaleMark kScale[] = {{-121, "S1"}, {-109, "S3"}, {-97, "S5"}, {-85, "S7"},
                                {-73, "S9"},  {-53, "+20"}, {-33, "+40"}, {-13, "+60"}};

// Position along the bar from 0 to 1: -67 dBm lies 54 dB above the floor and gives 0.5, and levels
// off either end stay on the edge.
double bar_share(double dbm) { return clamp_total((dbm - kSMeterFloorDbm) / kSMeterSpanDb, 0.0, 1.0); }

ImU32 to_u32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// The draw list of one meter, reused so a frame allocates only its texts.
std::vector<Shape>& scratch_shapes() {
  // One list per thread. The next call on the same thread empties it, so a caller must finish with
  // the reference before asking again; clear keeps the capacity.
  thread_local std::vector<Shape> shapes;
  shapes.clear();
  return shapes;
}

}  // namespace

// Below S9 a unit is 6 dB: -97 dBm is 24 dB above the floor, 24 / 6 + 1 gives "S5". From S9 up the
// excess is in dB, so -53 dBm gives "S9+20" and exactly -73 dBm "S9+0".
std::string s_text(double level) {
  if (level <= kSMeterFloorDbm) return "S0";
  if (level < kS9Dbm) {
    const auto s = saturating_cast<int>(std::floor((level - kSMeterFloorDbm) / 6.0)) + 1;
    return fmt::format("S{}", std::clamp(s, 1, 9));
  }
  // std::round is half away from zero; NaN reads as +0.
  return fmt::format("S9+{}", saturating_cast<long long>(std::round(level - kS9Dbm)));
}

std::string s_meter_reading(double level) { return fmt::format("{} ({:.0f} dBm)", s_text(level), level); }

// Appends to out without clearing it. The order of the pushes is the painting order, so the
// background must come first and the marks, peak line and reading after the fill.
void s_meter_shapes(const types::SMeterReading& last, ImVec2 min, float width, const ThemePalette& pal,
                    std::vector<Shape>& out) {
  const float w = width;
  const ImVec2 max{min.x + w, min.y + kSMeterHeight};
  out.push_back({.kind = Shape::Rect, .a = min, .b = max, .color = pal.smeter_bg, .rounding = 2.0f});

  const double f = bar_share(last.smoothed);
  const float x_f = min.x + static_cast<float>(w * f);
  const float x_9 = min.x + static_cast<float>(w * kS9Share);
  if (w * f > 0) {
    // The green part stops at S9 and a second rectangle goes on from there. At -53 dBm on a 400
    // point bar, green runs to about 177.8 and the second colour on to about 251.9.
    const float green_end = std::isnan(x_f) ? x_9 : std::min(x_f, x_9);
    out.push_back({.kind = Shape::Rect, .a = min, .b = {green_end, max.y}, .color = pal.smeter_fill, .rounding = 2.0f});
    if (x_f > x_9)
      out.push_back({.kind = Shape::Rect,
                     .a = {x_9, min.y},
                     .b = {x_f, max.y},
                     .color = last.zone == 3 ? pal.alert_bright : pal.tx_red});
  }

  for (const ScaleMark& m : kScale) {
    const float x = min.x + static_cast<float>(w * (m.dbm - kSMeterFloorDbm) / kSMeterSpanDb);
    out.push_back({.kind = Shape::Line, .a = {x, min.y}, .b = {x, min.y + 4}, .color = pal.text_dim, .thickness = 1.0f});
    // The end marks sit on the bar's edges: their labels end there rather than centre on them,
    // or the panel's edge cuts "S1" to "1".
    const Align align = &m == &kScale[0] ? Align::Left : &m == &kScale[std::size(kScale) - 1] ? Align::Right : Align::Center;
    out.push_back({.kind = Shape::Text,
                   .a = {x, min.y + kScaleLabelTop},
                   .color = pal.text_dim,
                   .text = m.label,
                   .size = kScaleLabelSize,
                   .align = align});
  }

  const double p = bar_share(last.peak);
  // Drawn only when the peak lies beyond the fill; at or below the level it would just cut through
  // the bar.
  if (p > f) {
    const float x = min.x + static_cast<float>(w * p);
    out.push_back({.kind = Shape::Line, .a = {x, min.y}, .b = {x, max.y}, .color = pal.text, .thickness = 2.0f});
  }

  // Below the scale's labels, not across them: on the middle line it covered "+60".
  out.push_back({.kind = Shape::Text,
                 .a = {max.x - 2, min.y + kScaleLabelTop + kScaleLabelSize + 1.0f},
                 .color = pal.text,
                 .text = s_meter_reading(last.smoothed),
                 .size = kReadingSize,
                 .align = Align::Right});
}

// Draws in list order, so later shapes cover earlier ones. Needs a current window, since it takes
// that window's draw list.
void paint(const std::vector<Shape>& shapes, const FontSet& fonts) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const Shape& s : shapes) {
    switch (s.kind) {
      case Shape::Rect:
        dl->AddRectFilled(s.a, s.b, to_u32(s.color), s.rounding);
        break;
      case Shape::Line:
        dl->AddLine(s.a, s.b, to_u32(s.color), s.thickness);
        break;
      case Shape::Text: {
        ImFont* font = fonts.get(s.family, s.size);
        const char* begin = s.text.data();
        const char* end = begin + s.text.size();
        // Measured with the same font and size as the drawing below, without wrapping, so that the
        // centre and right offsets match the drawn width.
        const ImVec2 size = font->CalcTextSizeA(s.size, FLT_MAX, 0.0f, begin, end);
        ImVec2 pos = s.a;
        if (s.align == Align::Center) pos.x -= size.x / 2;
        if (s.align == Align::Right) pos.x -= size.x;
        if (s.middle) pos.y -= size.y / 2;
        // With widget_text set, the style's text colour at painting time replaces the shape's own.
        const ImU32 col = s.widget_text ? ImGui::GetColorU32(ImGuiCol_Text) : to_u32(s.color);
        dl->AddText(font, s.size, pos, col, begin, end);
        break;
      }
    }
  }
}

// Returns the blink result of the mic and ALC meters; on receive it is false.
bool draw_s_meter(MeterState& state, const FontSet& fonts, const TxMeterReadings& tx, const DspLoads& loads,
                  bool transmitting, double rx_level_dbm, double rx_extra) {
  const ThemePalette& pal = theme::theme_palette();
  bool blink = false;
  // Meter time moves one fixed tick per call, whatever the real time between calls, and does so in
  // both modes. A second call in the same tick would make the meters run fast.
  state.clock_ms += kMeterTickMs;
  if (!transmitting) {
    state.last = state.smeter.update(rx_level_dbm, rx_extra, state.clock_ms);
    state.has_reading = true;
    const float w = std::min(ImGui::GetContentRegionAvail().x, kSMeterMaxWidth);
    // Read before Dummy, which reserves the space and moves the cursor past it.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy({std::max(w, 1.0f), kSMeterHeight});
    std::vector<Shape>& shapes = scratch_shapes();
    s_meter_shapes(state.last, min, w, pal, shapes);
    paint(shapes, fonts);
  } else {
    // Must come before the readouts, which print event_count from the state.
    state.event_count = types::meter_event_window(state.events, tx.mic_db, state.clock_ms);
    meter_transmit_readouts(state, tx, pal);
    ImGui::Dummy({0, 4});
    ImGui::BeginGroup();
    blink = draw_mic_alc_meters(fonts, tx, state.cat_alc);
    ImGui::EndGroup();
  }
  ImGui::Dummy({0, 4});
  meter_dsp_load_row(loads, pal, transmitting);
  return blink;
}

}  // namespace tamrix::ui::meters
