/*
 * Checks the receive S-meter, the transmit level bars and the readout texts, first as plain shape
 * lists and then as a whole block in headless frames. The shape functions append rectangles, lines
 * and texts to a vector, and the tests pick them out by colour, line thickness or text size, then
 * compare coordinates. BlockTest runs draw_s_meter instead, whose MeterState carries the held peak
 * and the clip count from one frame to the next, so the order of frames matters there. NaN and
 * out-of-range readings are tested next to ordinary ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "headless_ui.hpp"
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/theme.hpp"

namespace tamrix::ui::meters {
namespace {

using testing::HeadlessUi;

const ThemePalette& pal() { return theme::dark_palette(); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Off zero in both directions, so a coordinate computed without the origin fails the checks.
const ImVec2 kOrigin{10, 20};
constexpr float kWidth = 400;

// The zone is derived from the level, not from the peak, so a high peak over a low level leaves
// the zone as it is.
std::vector<Shape> s_meter_at(double level, double peak) {
  std::vector<Shape> out;
  s_meter_shapes({level, peak, 0, 0, types::s_zone_for(level)}, kOrigin, kWidth, pal(), out);
  return out;
}

// The pointers refer into the shapes vector and last only as long as it does. An empty result
// means nothing was drawn in that colour.
std::vector<const Shape*> rects_in(const std::vector<Shape>& shapes, Color c) {
  std::vector<const Shape*> r;
  for (const Shape& s : shapes)
    if (s.kind == Shape::Rect && s.color == c) r.push_back(&s);
  return r;
}

// Thickness tells the lines apart: 2 is the peak line or the steady gain-reduction marker, 3 the
// blinking marker. Exact comparison works because these widths are small whole numbers, which a
// float holds exactly.
const Shape* line_of_width(const std::vector<Shape>& shapes, float thickness) {
  for (const Shape& s : shapes)
    if (s.kind == Shape::Line && s.thickness == thickness) return &s;
  return nullptr;
}

TEST(SMeter, ReadingTexts) {
  struct Case {
    double dbm;
    const char* text;
  };
  // S9 is -73 dBm and an S unit is 6 dB, so -85 lies two units below and reads S7. -73.5 is still
  // short of S9 and reads S8, though its dBm figure rounds to -74. -52.6 is 20.4 dB over S9 and
  // reads +20. From -121 down the reading is S0, and NaN takes the S9 form.
  for (const Case& c : std::vector<Case>{{-121, "S0 (-121 dBm)"},
                                         {-130, "S0 (-130 dBm)"},
                                         {-120, "S1 (-120 dBm)"},
                                         {-85, "S7 (-85 dBm)"},
                                         {-73.5, "S8 (-74 dBm)"},
                                         {-73, "S9+0 (-73 dBm)"},
                                         {-52.6, "S9+20 (-53 dBm)"},
                                         {-13, "S9+60 (-13 dBm)"},
                                         {kNaN, "S9+0 (nan dBm)"}})
    EXPECT_EQ(s_meter_reading(c.dbm), c.text) << c.dbm;
}

// The reading and the scale's labels never share a point and stay on the bar, at any level and
// bar width.
TEST(SMeter, ReadingStaysClearOfTheScale) {
  HeadlessUi ui;
  // Turns a text shape into its rectangle on screen by measuring it in its own font and undoing
  // the alignment. Shape::a is the anchor, so a centred text 20 points wide anchored at x = 100
  // covers 90 to 110.
  auto box = [&](const Shape& s) {
    const ImVec2 size = ui.fonts().get(s.family, s.size)->CalcTextSizeA(s.size, FLT_MAX, 0.0f, s.text.c_str());
    ImVec2 pos = s.a;
    if (s.align == Align::Center) pos.x -= size.x / 2;
    if (s.align == Align::Right) pos.x -= size.x;
    if (s.middle) pos.y -= size.y / 2;
    return std::pair<ImVec2, ImVec2>{pos, {pos.x + size.x, pos.y + size.y}};
  };
  // The levels take in both ends of the scale, S9 itself and a value below the scale; narrower
  // bars bring the labels closer to the reading.
  for (const float width : {400.0f, 300.0f, 200.0f})
    for (const double level : {-13.0, -121.0, -73.0, -140.0}) {
      SCOPED_TRACE(::testing::Message() << "width " << width << ", " << level << " dBm");
      std::vector<Shape> out;
      s_meter_shapes({level, level, 0, 0, types::s_zone_for(level)}, kOrigin, width, pal(), out);
      const std::string reading = s_meter_reading(level);
      // The reading has no marker of its own among the shapes, so it is found by its exact text.
      const auto it = std::find_if(out.begin(), out.end(), [&](const Shape& s) { return s.text == reading; });
      ASSERT_NE(it, out.end());
      const auto [rmin, rmax] = box(*it);
      // The bar ends 24 points below the origin; half a point of overshoot is tolerated.
      EXPECT_LE(rmax.y, kOrigin.y + 24.0f + 0.5f) << "the reading leaves the bar";
      EXPECT_LE(rmax.x, kOrigin.x + width);
      for (const Shape& s : out) {
        // The reading is left out by address, since it would of course overlap itself.
        if (s.kind != Shape::Text || &s == &*it) continue;
        const auto [lmin, lmax] = box(s);
        // Two boxes are apart when one ends before the other begins on at least one axis. Boxes
        // that just touch count as apart because of the <=.
        const bool apart = lmax.x <= rmin.x || rmax.x <= lmin.x || lmax.y <= rmin.y || rmax.y <= lmin.y;
        EXPECT_TRUE(apart) << "\"" << reading << "\" covers \"" << s.text << "\" at width " << width;
        // The panel ends with the bar: a label past its edge is cut.
        EXPECT_GE(lmin.x, kOrigin.x) << "\"" << s.text << "\" starts left of the bar";
        EXPECT_LE(lmax.x, kOrigin.x + width) << "\"" << s.text << "\" ends right of the bar";
      }
    }
}

TEST(SMeter, FillAndRedPartFollowTheZone) {
  // -121 dBm is the zero of the bar, so no fill rectangle exists at all; NaN must leave the bar
  // empty in the same way.
  EXPECT_TRUE(rects_in(s_meter_at(-121, -121), pal().smeter_fill).empty());
  EXPECT_TRUE(rects_in(s_meter_at(kNaN, kNaN), pal().smeter_fill).empty());

  // The bar spans 108 dB, from -121 to -13 dBm, and S9 at -73 lies 48 dB up. With a width of 400
  // that is 177.8 points, so x9 is about 187.8.
  const float x9 = kOrigin.x + kWidth * 48.0f / 108.0f;
  {  // S9 exactly: green up to the S9 point, nothing red
    const auto shapes = s_meter_at(-73, -73);
    ASSERT_EQ(rects_in(shapes, pal().smeter_fill).size(), 1u);
    EXPECT_NEAR(rects_in(shapes, pal().smeter_fill)[0]->b.x, x9, 1e-3);
    EXPECT_TRUE(rects_in(shapes, pal().tx_red).empty());
  }
  {  // between S9 and S9+20: red in tx_red
    const auto shapes = s_meter_at(-60, -60);
    ASSERT_EQ(rects_in(shapes, pal().tx_red).size(), 1u);
    // The red part begins where the green one stops, so its left edge is the S9 point.
    EXPECT_NEAR(rects_in(shapes, pal().tx_red)[0]->a.x, x9, 1e-3);
    EXPECT_TRUE(rects_in(shapes, pal().alert_bright).empty());
  }
  {  // from S9+20 in alert_bright; -13 fills the whole bar
    // -53 dBm is exactly S9+20, which shows that the limit itself already belongs to the brighter
    // colour.
    EXPECT_EQ(rects_in(s_meter_at(-53, -53), pal().alert_bright).size(), 1u);
    const auto shapes = s_meter_at(-13, -13);
    ASSERT_EQ(rects_in(shapes, pal().alert_bright).size(), 1u);
    EXPECT_FLOAT_EQ(rects_in(shapes, pal().alert_bright)[0]->b.x, kOrigin.x + kWidth);
    EXPECT_TRUE(rects_in(shapes, pal().tx_red).empty());
  }
}

TEST(SMeter, PeakLineOnlyAboveTheLevel) {
  // With the peak equal to the level the line would only repeat the end of the fill, so none is
  // drawn.
  EXPECT_EQ(line_of_width(s_meter_at(-85, -85), 2.0f), nullptr);
  const Shape* peak = line_of_width(s_meter_at(-85, -73), 2.0f);
  ASSERT_NE(peak, nullptr);
  EXPECT_NEAR(peak->a.x, kOrigin.x + kWidth * 48.0f / 108.0f, 1e-3);
  EXPECT_EQ(peak->color, pal().text);
}

TEST(SMeter, ScaleMarksAndLabels) {
  std::vector<std::string> labels;
  // The reading is a text too; size 8 is what separates the scale labels from it.
  for (const Shape& s : s_meter_at(-100, -100))
    if (s.kind == Shape::Text && s.size == 8.0f) labels.push_back(s.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"S1", "S3", "S5", "S7", "S9", "+20", "+40", "+60"}));
}

TEST(MeterRow, LabelsAndShare) {
  // The number is right-aligned in four characters after a fixed space, so rows line up: 8 gets
  // three blanks in front, and -120 fills the field.
  EXPECT_EQ(meter_row_label("MIC", 8.0, nullptr), "MIC:    8 dB");
  // Levels above 5 dB are held at 5, so 8 dB gives the same share.
  EXPECT_DOUBLE_EQ(meter_share(8.0), meter_share(5.0));
  EXPECT_GT(meter_share(5.0), 0.9999);
  // 0 dB falls at 0.8 of the bar, which is where the red zone starts.
  EXPECT_DOUBLE_EQ(meter_share(0.0), 0.8);
  EXPECT_DOUBLE_EQ(meter_share(-40.0), 0.0);
  EXPECT_DOUBLE_EQ(meter_share(-100.0), 0.0);  // held at -40 before the curve
  // Gain reduction is passed by pointer, null meaning there is none to show. A reduction of 0.1 dB
  // is too small to be mentioned, while 3 dB is added to the label.
  const double gr01 = -0.1, gr3 = -3.0;
  EXPECT_EQ(meter_row_label("ALC", -2.0, &gr01), "ALC:   -2 dB");
  EXPECT_EQ(meter_row_label("ALC", -2.0, &gr3), "ALC:   -2 dB (GR  -3)");
  // No microphone, no ALC reading: no number at all, with or without a gain reduction.
  EXPECT_EQ(meter_row_label("MIC", kNaN, nullptr), "MIC:    —");
  EXPECT_EQ(meter_row_label("MIC", -400.0, nullptr), "MIC:    —");
  EXPECT_EQ(meter_row_label("ALC", -200.0, &gr3), "ALC:    —");
  // -120 still prints as a number while -200 does not, so the cut-off for "no reading" lies
  // between them.
  EXPECT_EQ(meter_row_label("MIC", -120.0, nullptr), "MIC: -120 dB");
}

TEST(MeterRow, GainReductionMarker) {
  // Draws a bar at a fixed -10 dB for a given gain reduction and time. The shapes are returned,
  // and whether the marker blinks comes back through the reference.
  auto bar = [](double gr, double t, bool& blinking) {
    std::vector<Shape> out;
    blinking = meter_bar_shapes(-10.0, &gr, t, kOrigin, 300, pal(), out);
    return out;
  };
  // Starts true, so the first EXPECT_FALSE proves that the call reported a steady state.
  bool blinking = true;
  auto shapes = bar(-0.1, 0, blinking);
  EXPECT_FALSE(blinking);
  EXPECT_EQ(line_of_width(shapes, 2.0f), nullptr);
  EXPECT_EQ(line_of_width(shapes, 3.0f), nullptr);

  shapes = bar(-3.0, 0, blinking);
  EXPECT_FALSE(blinking);
  const Shape* steady = line_of_width(shapes, 2.0f);
  ASSERT_NE(steady, nullptr);
  EXPECT_EQ(steady->color, pal().warn_yellow);
  // The marker shows where the level would be without the reduction: -10 dB plus the 3 dB taken
  // off is -7 dB.
  EXPECT_NEAR(steady->a.x, kOrigin.x + 300 * meter_share(-7.0), 1e-3);  // the level without the reduction

  // At 7 dB of reduction the marker changes to the blinking, 3-point kind; the limit lies
  // somewhere between 3 and 7 dB.
  shapes = bar(-7.0, 0, blinking);
  EXPECT_TRUE(blinking);
  const Shape* blink0 = line_of_width(shapes, 3.0f);
  ASSERT_NE(blink0, nullptr);
  const Color mid = blink0->color;  // k = 0.5 at t = 0
  const Color over = pal().meter_zone_over, bright = pal().alert_bright;
  // The cast drops the fraction, so the expected value has to be truncated and not rounded to
  // match the blended channel.
  EXPECT_EQ(mid.r, static_cast<std::uint8_t>(over.r + (bright.r - over.r) * 0.5));
  // acos(-1) is pi, so t = pi/12 makes 6t = pi/2, the crest of the sine.
  shapes = bar(-7.0, std::acos(-1.0) / 12.0, blinking);  // sin(6t) = 1: full alert_bright
  EXPECT_EQ(line_of_width(shapes, 3.0f)->color, bright);
}

TEST(MeterRow, FullBarAndZoneTints) {
  std::vector<Shape> out;
  meter_bar_shapes(8.0, nullptr, 0, kOrigin, 300, pal(), out);
  const auto fill = rects_in(out, pal().meter_fill);
  ASSERT_EQ(fill.size(), 1u);
  // A tolerance is used because the share at the 5 dB cap is known to exceed 0.9999, not to be
  // exactly 1.
  EXPECT_NEAR(fill[0]->b.x, kOrigin.x + 300, 0.01);
  ASSERT_EQ(rects_in(out, pal().meter_zone_good).size(), 1u);
  EXPECT_FLOAT_EQ(rects_in(out, pal().meter_zone_good)[0]->a.x, kOrigin.x + 300 * 0.64f);
  // The shape functions append, so without clearing, the full bar's fill from above would still be
  // found.
  out.clear();
  meter_bar_shapes(-40.0, nullptr, 0, kOrigin, 300, pal(), out);
  EXPECT_TRUE(rects_in(out, pal().meter_fill).empty());
}

// A CAT rig's ALC arrives as 20 x its own 0..1 meter: an idle ALC is an empty bar, not full scale.
TEST(MeterRow, CatAlcShowsTheRigsOwnReading) {
  struct Case {
    double twenty_times;
    const char* label;
    double share;
  };
  // The share is the value divided by 20: 5 gives 25 % and 16 gives 80 %. 30 is held at 100 %,
  // while -1 and NaN count as 0.
  for (const Case& c : std::vector<Case>{{0.0, "ALC:   0%", 0.0},
                                         {5.0, "ALC:  25%", 0.25},
                                         {16.0, "ALC:  80%", 0.8},
                                         {20.0, "ALC: 100%", 1.0},
                                         {30.0, "ALC: 100%", 1.0},
                                         {-1.0, "ALC:   0%", 0.0},
                                         {kNaN, "ALC:   0%", 0.0}}) {
    EXPECT_EQ(cat_alc_row_label(c.twenty_times), c.label) << c.twenty_times;
    std::vector<Shape> out;
    cat_alc_bar_shapes(c.twenty_times, kOrigin, 300, pal(), out);
    const auto fill = rects_in(out, pal().meter_fill);
    // A zero share produces no fill rectangle, not one of zero width, hence the separate branch.
    if (c.share == 0.0) {
      EXPECT_TRUE(fill.empty()) << c.twenty_times;
    } else {
      ASSERT_EQ(fill.size(), 1u) << c.twenty_times;
      EXPECT_NEAR(fill[0]->b.x, kOrigin.x + 300 * c.share, 0.01) << c.twenty_times;
    }
    // The same zones as the dB bar, and no gain-reduction marker: the rig reports none.
    ASSERT_EQ(rects_in(out, pal().meter_zone_over).size(), 1u);
    EXPECT_FLOAT_EQ(rects_in(out, pal().meter_zone_over)[0]->a.x, kOrigin.x + 300 * 0.8f);
    EXPECT_EQ(line_of_width(out, 2.0f), nullptr);
    EXPECT_EQ(line_of_width(out, 3.0f), nullptr);
  }
}

TEST(Readouts, ColoursAndPowerTexts) {
  // A limit belongs to the worse colour: exactly 50 is yellow, exactly 80 red. NaN gets the most
  // alarming colour here and for the SWR, so a broken reading does not look healthy.
  EXPECT_EQ(load_color(49.99, pal()), pal().ok_green);
  EXPECT_EQ(load_color(50.0, pal()), pal().warn_yellow);
  EXPECT_EQ(load_color(80.0, pal()), pal().alert_red);
  EXPECT_EQ(load_color(kNaN, pal()), pal().alert_red);
  EXPECT_EQ(swr_color(1.99, pal()), pal().ok_green);
  EXPECT_EQ(swr_color(2.0, pal()), pal().power_text);
  EXPECT_EQ(swr_color(2.999, pal()), pal().power_text);
  EXPECT_EQ(swr_color(3.0, pal()), pal().swr_high);
  EXPECT_EQ(swr_color(kNaN, pal()), pal().swr_high);
  // Without forward-power readings in watts the label is a percentage of 5: 2.5 gives 50 %, and 6
  // gives 120 % because it is not capped.
  EXPECT_EQ(power_label(false, 2.5), "PWR: 50%");
  EXPECT_EQ(power_label(false, 6.0), "PWR: 120%");
  EXPECT_EQ(power_label(true, 2.5), "FWD: 2.5W");
  EXPECT_EQ(power_label(true, kNaN), "FWD: nanW");
}

// The whole block in a window.
struct BlockTest : ::testing::Test {
  HeadlessUi ui;
  MeterState state;
  TxMeterReadings tx;
  // Loads are fractions, receive first, and are shown as percentages with two decimals: 0.4999
  // becomes "RX: 49.99%".
  DspLoads loads{0.4999, 0.9};
  bool transmitting = false;
  double level = -85;
  bool wants_repaint = false;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({600, 300});
    ImGui::Begin("meter", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    wants_repaint = draw_s_meter(state, ui.fonts(), tx, loads, transmitting, level, 0.0);
    ImGui::End();
  };
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
};

TEST_F(BlockTest, ReceiveShowsOnlyTheReceiveLoad) {
  ui.frame(draw);
  EXPECT_TRUE(shown("DSP"));
  EXPECT_TRUE(shown("RX: 49.99%"));
  EXPECT_FALSE(shown("TX: 90.00%"));
  EXPECT_TRUE(state.has_reading);
  EXPECT_DOUBLE_EQ(state.clock_ms, 16.0);
  // The loads step through both colour limits and then past full load; the last one shows that the
  // text is not capped at 100 %.
  for (double load : {0.5, 0.8, 1.234}) {
    loads.rx = load;
    ui.frame(draw);
  }
  EXPECT_TRUE(shown("RX: 123.40%"));
}

TEST_F(BlockTest, PeakIsHeldSixtyThreeCalls) {
  level = -50;
  ui.frame(draw);
  // The level drops sharply after one loud frame, so from here on the hold alone keeps the peak at
  // -50. At the 16 ms seen after one frame above, 62 calls make 992 ms and 63 make 1008 ms.
  level = -100;
  for (int call = 1; call <= 62; ++call) {
    ui.frame(draw);
    ASSERT_DOUBLE_EQ(state.last.peak, -50.0) << "call " << call;
  }
  ui.frame(draw);  // the 63rd call after the peak lets it fall
  EXPECT_LT(state.last.peak, -50.0);
}

TEST_F(BlockTest, TransmitRowsAndClipCount) {
  transmitting = true;
  tx = {.forward_w = 2.5, .reflected_w = 0.1, .swr = 1.5, .alc_db = -3, .alc_gr_db = -7, .mic_db = 0};
  // Without a coupler the power is shown as a percentage, and the reflected power and SWR rows
  // stay away although tx carries values for them.
  state.has_coupler = false;
  state.has_reflected = false;
  ui.frame(draw);
  EXPECT_TRUE(shown("PWR: 50%"));
  EXPECT_FALSE(shown("REV: 0.1W"));
  EXPECT_FALSE(shown("SWR: 1.5"));
  EXPECT_TRUE(shown("TX: 90.00%"));
  // A blinking marker has to be redrawn even when no input arrives, so the block asks for another
  // frame.
  EXPECT_TRUE(wants_repaint);  // the ALC marker blinks
  // The microphone is at 0 dB in the very first frame, and that already counts as one clip.
  EXPECT_EQ(state.event_count, 1u);
  EXPECT_TRUE(shown("\u20221"));

  state.has_coupler = state.has_reflected = true;
  // A clip is counted when the level rises to the limit, so it has to fall first. Two rounds of
  // -20 then 0 dB add two to the first clip, giving three.
  for (int rise = 0; rise < 2; ++rise) {
    tx.mic_db = -20;
    ui.frame(draw);
    tx.mic_db = 0;
    ui.frame(draw);
  }
  EXPECT_EQ(state.event_count, 3u);
  EXPECT_TRUE(shown("\u20223"));
  EXPECT_TRUE(shown("FWD: 2.5W"));
  EXPECT_TRUE(shown("REV: 0.1W"));
  EXPECT_TRUE(shown("SWR: 1.5"));
  EXPECT_FALSE(shown("S7 (-85 dBm)"));

  // Back to receive in the same frame; the smoothed level survived the transmission.
  transmitting = false;
  ui.frame(draw);
  EXPECT_FALSE(shown("FWD: 2.5W"));
  EXPECT_FALSE(wants_repaint);
}

TEST_F(BlockTest, NoClipsNoCountLabel) {
  transmitting = true;
  tx.mic_db = -20;
  ui.frame(draw);
  EXPECT_EQ(state.event_count, 0u);
  // With a count of zero the bullet is left out altogether, so no label may contain it, not even
  // one showing 0.
  for (const auto& item : ui.items()) EXPECT_EQ(item.label.find("\u2022"), std::string::npos) << item.label;
}

}  // namespace
}  // namespace tamrix::ui::meters
