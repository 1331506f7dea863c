// The spectrum panel in headless frames: labels, placeholders, passbands and markers, and the
// commands that clicks, swipes, flings, scrolls and filter drags send. The clock is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "headless_ui.hpp"
#include "recording_sink.hpp"
#include "recording_gpu.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/spectrum/panel.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::spectrum {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessUi;
using testing::RecordingGpu;
using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using testing::RecordingSink;

struct PaintCall {
  ImVec2 min, max;
};

// A 960 × 600 panel at the origin: the panadapter is (0, 0)–(960, 300), the waterfall below.
// The view spans 9600 Hz around 7 074 000, so one point is 10 Hz and x = (f − 7 069 200)/10.
struct PanelTest : ::testing::Test {
  static constexpr float kW = 960, kH = 600;
  static constexpr double kLeftHz = 7'069'200;
  HeadlessUi ui{{kW, kH}};
  std::shared_ptr<RecordingGpu> gpu = std::make_shared<RecordingGpu>();
  SpectrumView spectrum{std::make_shared<GpuSpectrumRenderer>(gpu)};
  viewmodel::ViewState view;
  RecordingSink sink;
  PanelContext ctx;
  Instant t{std::chrono::seconds(5000)};
  int repaints = 0;
  bool connected = true;
  bool disabled = false;
  bool with_sink = true;
  std::vector<PaintCall> spectrum_paints, waterfall_paints;
  std::size_t params_before_spectrum_paint = 0;

  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({kW, kH});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    central_panel(ctx, connected, disabled, view, spectrum, with_sink ? &sink : nullptr);
    ImGui::End();
  };

  PanelTest() {
    theme::apply_theme(ui.context(), types::UiTheme::Dark);
    ctx.fonts = &ui.fonts();
    ctx.now = [this] { return t; };
    ctx.request_repaint = [this] { ++repaints; };
    ctx.paints.spectrum = [this](ImDrawList*, ImVec2 a, ImVec2 b) {
      params_before_spectrum_paint = gpu->params.size();
      spectrum_paints.push_back({a, b});
    };
    ctx.paints.waterfall = [this](ImDrawList*, ImVec2 a, ImVec2 b) { waterfall_paints.push_back({a, b}); };
    spectrum.center_hz = 7'074'000;
    spectrum.span_hz = 9'600;
    spectrum.axis_known = true;  // as a frame of the radio leaves it
    view.mode = Mode::USB;
    view.frequency = 7'074'000;
    view.tune_step_idx = 2;  // 100 Hz
    view.filter_low = 100;
    view.filter_high = 3000;
  }

  static float x_of(double hz) { return static_cast<float>((hz - kLeftHz) / 10.0); }
  void frame(std::chrono::steady_clock::duration advance = 10ms) {
    t += advance;
    ui.frame(draw);
  }
  void layout() { ui.layout(draw); }
  void press(float x, float y = 150) {
    ui.mouse_move({x, y});
    ui.mouse_button(0, true);
    frame();
  }
  void move(float x, float y = 150, std::chrono::steady_clock::duration advance = 10ms) {
    ui.mouse_move({x, y});
    frame(advance);
  }
  void release(std::chrono::steady_clock::duration advance = 10ms) {
    ui.mouse_button(0, false);
    frame(advance);
  }
  void click(float x, float y = 150) {
    press(x, y);
    release();
  }
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
  bool drawn_in(theme::Color c) const { return testing::draw_data_has_colour(IM_COL32(c.r, c.g, c.b, c.a)); }
  const theme::ThemePalette& pal() const { return theme::dark_palette(); }
  std::vector<RadioCommand> tunes() const {
    std::vector<RadioCommand> out;
    for (const auto& c : sink.commands)
      if (std::holds_alternative<cmd::SetRxFrequency>(c) || std::holds_alternative<cmd::SetVfoBFrequency>(c)) out.push_back(c);
    return out;
  }
};

// ---- the arithmetic ----

TEST(SnapToSteps, MovesInWholeStepsOntoTheGridAndKeepsTheRemainder) {
  struct Case {
    std::uint64_t f;
    double a;
    std::uint64_t step;
    std::uint64_t want_f;
    double want_a;
  };
  const Case cases[] = {
      {7'074'050, 300, 100, 7'074'300, 50},     // 50 to the grid, then two steps
      {7'074'050, -300, 100, 7'073'800, -50},   // down likewise
      {7'074'050, 40, 100, 7'074'050, 40},      // not yet to the grid
      {7'074'000, -99.5, 100, 7'074'000, -99.5},
      {50, -1000, 100, 0, 0},                   // the bottom stops it and clears the rest
      {0, -5, 1, 0, 0},
      {7'074'000, 1e12, 1, 7'074'000 + 1'000'000'000'000ull, 0},  // one pass, not 10^12
      {kMax64 - 5, 1e30, 1, kMax64, 1.8446744073709552e19 - 5},  // saturates at the top
      {kMax64, 10, 1, kMax64, 10},
      {7'074'000, std::nan(""), 100, 7'074'000, 0},
  };
  for (const Case& c : cases) {
    double a = c.a;
    EXPECT_EQ(snap_to_steps(c.f, a, c.step), c.want_f) << c.f << " " << c.a;
    EXPECT_DOUBLE_EQ(a, c.want_a) << c.f << " " << c.a;
  }
}

TEST(ClickTune, TakesTheNearestWholeNumberOfStepsAndStaysInRange) {
  EXPECT_EQ(click_tune(7'074'000, 7'074'260, 100), 7'074'300u);
  EXPECT_EQ(click_tune(7'074'000, 7'073'740, 100), 7'073'700u);
  EXPECT_EQ(click_tune(7'074'000, 7'074'040, 100), 7'074'000u);
  EXPECT_EQ(click_tune(7'074'000, 7'073'960, 100), 7'074'000u);
  EXPECT_EQ(click_tune(7'074'050, 7'075'250, 1000), 7'075'050u);  // the off-grid offset stays
  EXPECT_EQ(click_tune(7'074'000, -5, 100), 0u);
  EXPECT_EQ(click_tune(700, 0, 1000), 0u);  // 700 − 1000 is below the bottom
  EXPECT_EQ(click_tune(500, 0, 1000), 500u);
  EXPECT_EQ(click_tune(kMax64 - 10, 1e30, 1), kMax64);
  EXPECT_EQ(click_tune(7'074'000, std::nan(""), 100), 0u);
}

TEST(FrequencyLabel, MegahertzFromOneMegahertzElseKilohertz) {
  EXPECT_EQ(frequency_label(7'048'000), "7.048 MHz");
  EXPECT_EQ(frequency_label(1'000'000), "1.000 MHz");
  EXPECT_EQ(frequency_label(999'999.9), "1000.0 kHz");  // truncated first: 999 999 Hz
  EXPECT_EQ(frequency_label(950'000), "950.0 kHz");
  EXPECT_EQ(frequency_label(-24'000), "0.0 kHz");
}

// ---- drawing ----

TEST_F(PanelTest, LabelsOfA192KilohertzView) {
  spectrum.center_hz = 7'096'000;
  spectrum.span_hz = 192'000;
  layout();
  EXPECT_EQ(spectrum.freq_labels, (std::array<std::string, 5>{"7.000 MHz", "7.048 MHz", "7.096 MHz", "7.144 MHz", "7.192 MHz"}));
  EXPECT_EQ(spectrum.labels_center_hz, 7'096'000u);
  EXPECT_EQ(spectrum.labels_span_hz, 192'000u);
  const testing::ObservedItem* mid = ui.find("7.096 MHz");
  ASSERT_NE(mid, nullptr);
  EXPECT_NEAR(mid->center().x, kW / 2, 1.0);
  EXPECT_NEAR(mid->max.y, 300 - 2, 0.5);
  for (const char* db : {"-20 dB", "-40 dB", "-60 dB", "-80 dB", "-100 dB"}) EXPECT_TRUE(shown(db)) << db;
  // −60 dB is at 40/110 of the height; its label's top 2 points below the line.
  EXPECT_NEAR(ui.find("-60 dB")->min.y, 300.0f * 40 / 110 + 2, 0.5);
  // Nothing is cut at the panel's edges: the top dB label sits below its line at the top edge,
  // the first and last frequency labels end at the sides.
  EXPECT_NEAR(ui.find("-20 dB")->min.y, 2, 0.5);
  EXPECT_NEAR(ui.find("7.000 MHz")->min.x, 0, 0.5);
  EXPECT_NEAR(ui.find("7.192 MHz")->max.x, kW, 0.5);
}

// Panels from the smallest (100 points of panadapter) up: every dB label drawn hangs just below
// its own line, nearer to it than to any other, stays apart from the others and inside the
// panadapter. At these heights there is room for all five.
TEST_F(PanelTest, EachDbLabelSitsOnItsOwnLine) {
  const std::array<const char*, 5> names{"-20 dB", "-40 dB", "-60 dB", "-80 dB", "-100 dB"};
  for (const float panel_h : {90.0f, 160.0f, 220.0f, 290.0f, 400.0f, 600.0f}) {
    auto low = [&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({kW, panel_h});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
      ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::PopStyleVar();
      central_panel(ctx, connected, disabled, view, spectrum, with_sink ? &sink : nullptr);
      ImGui::End();
    };
    ui.layout(low);
    const float pan_h = std::max(panel_h * 0.5f, 100.0f);
    auto line_y = [&](std::size_t i) { return pan_h * static_cast<float>(20 * i) / 110.0f; };
    std::vector<const testing::ObservedItem*> labels;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const testing::ObservedItem* it = ui.find(names[i]);
      ASSERT_NE(it, nullptr) << names[i] << " at " << panel_h;
      labels.push_back(it);
      EXPECT_NEAR(it->min.y, line_y(i) + 2, 0.5) << names[i] << " at " << panel_h;
      const float mid = it->center().y;
      for (std::size_t k = 0; k < names.size(); ++k)
        if (k != i) EXPECT_LT(std::fabs(mid - line_y(i)), std::fabs(mid - line_y(k))) << names[i] << " at " << panel_h;
      EXPECT_LE(it->max.y, pan_h) << names[i] << " at " << panel_h;
    }
    for (std::size_t i = 0; i + 1 < labels.size(); ++i)
      EXPECT_LE(labels[i]->max.y, labels[i + 1]->min.y) << names[i] << " overlaps the next at " << panel_h;
  }
}

TEST_F(PanelTest, PaintsBothHalvesAfterPreparingThem) {
  layout();
  ASSERT_EQ(spectrum_paints.size(), 2u);
  EXPECT_EQ(spectrum_paints.back().min.y, 0);
  EXPECT_EQ(spectrum_paints.back().max.x, kW);
  EXPECT_EQ(spectrum_paints.back().max.y, 300);
  ASSERT_EQ(waterfall_paints.size(), 2u);
  EXPECT_EQ(waterfall_paints.back().min.y, 300);
  EXPECT_EQ(waterfall_paints.back().max.y, 600);
  EXPECT_EQ(params_before_spectrum_paint, gpu->params.size());  // prepare ran first, this frame
  EXPECT_EQ(gpu->params.size(), 2u);
}

TEST_F(PanelTest, PlaceholdersDrawNothingElse) {
  connected = false;
  layout();
  const testing::ObservedItem* text = ui.find("Discover and connect to a device to begin");
  ASSERT_NE(text, nullptr);
  EXPECT_NEAR(text->center().x, kW / 2, 1.0);
  EXPECT_NEAR(text->center().y, kH / 2, 1.0);
  EXPECT_TRUE(drawn_in({160, 160, 160}));
  EXPECT_FALSE(shown("spec_swipe_tune"));
  EXPECT_TRUE(spectrum_paints.empty());
  EXPECT_TRUE(gpu->params.empty());

  connected = true;
  disabled = true;
  layout();
  EXPECT_TRUE(shown("Spectrum disabled"));
  EXPECT_FALSE(shown("Discover and connect to a device to begin"));
  EXPECT_TRUE(drawn_in({96, 96, 96}));
  EXPECT_FALSE(shown("spec_swipe_tune"));
  EXPECT_TRUE(spectrum_paints.empty());
}

TEST_F(PanelTest, SplitShowsTheTransmitBandAndBothLabels) {
  view.vfo_b_frequency = 7'075'000;
  layout();
  EXPECT_FALSE(shown("TX"));
  EXPECT_FALSE(shown("RX"));
  EXPECT_FALSE(drawn_in(pal().tx_passband));
  EXPECT_TRUE(drawn_in(pal().rx_passband));
  EXPECT_TRUE(drawn_in(pal().rx_marker));

  view.split = true;
  view.dual_watch = true;  // split wins: no B marker
  layout();
  const testing::ObservedItem* tx = ui.find("TX");
  ASSERT_NE(tx, nullptr);
  // The band 7 075 100 … 7 077 900 is x 590 … 870; the label sits at its middle, top + 14.
  EXPECT_NEAR(tx->center().x, (x_of(7'075'100) + x_of(7'077'900)) / 2, 0.5);
  EXPECT_NEAR(tx->min.y, 14, 0.5);
  EXPECT_TRUE(shown("RX"));
  EXPECT_TRUE(drawn_in(pal().tx_passband));
  EXPECT_TRUE(drawn_in(pal().tx_marker));
  EXPECT_FALSE(shown("B"));
}

TEST_F(PanelTest, DualWatchShowsTheBMarkerAndKeepsTheReceiveBandOnVfoA) {
  view.dual_watch = true;
  view.vfo_b_active = true;
  view.vfo_b_frequency = 7'076'000;
  layout();
  const testing::ObservedItem* b = ui.find("B");
  ASSERT_NE(b, nullptr);
  EXPECT_NEAR(b->center().x, x_of(7'076'000), 0.5);
  EXPECT_NEAR(b->min.y, 2, 0.5);
  EXPECT_TRUE(drawn_in(pal().vfo_b_marker));
  EXPECT_TRUE(drawn_in(pal().tx_passband));  // VFO B's band
  // The filter handles sit on VFO A's band although VFO B is tuned.
  const testing::ObservedItem* low = ui.find("spec_filter_low_drag");
  ASSERT_NE(low, nullptr);
  EXPECT_NEAR(low->center().x, x_of(7'074'100), 0.01);
  EXPECT_NEAR(low->max.x - low->min.x, 12, 0.01);

  view.vfo_b_frequency = 8'000'000;  // off the view: no marker
  layout();
  EXPECT_FALSE(shown("B"));
}

TEST_F(PanelTest, SecondTraceLevelsAndTheFpsLabelShow) {
  spectrum.second_bins = {-10.0f, -20.0f, -30.0f, -40.0f};
  spectrum.second_center_hz = 7'074'000;
  spectrum.second_span_hz = 9'600;
  spectrum.stats.fps = 29.5f;
  layout();
  EXPECT_EQ(spectrum.trace_points.size(), 960u);
  // Bin −10 dB is drawn at −30 display dB: 10/110 of the height below the top.
  EXPECT_NEAR(spectrum.trace_points.front().y, 300.0f * 10 / 110, 1e-3);
  EXPECT_TRUE(drawn_in(pal().tx_marker));
  EXPECT_TRUE(shown("29.5 fps"));
  EXPECT_NEAR(ui.find("29.5 fps")->max.x, kW - 4, 0.5);
  spectrum.stats.fps = 12.011879f;
  layout();
  EXPECT_TRUE(shown("12.0 fps"));

  spectrum.second_span_hz = 0;
  layout();
  EXPECT_TRUE(spectrum.trace_points.empty());
}

// The transmitted IQ has its signal at the stream's centre, the transmit LO, however it is made:
// the TUNE carrier and keyed CW in either sideband are generated at baseband zero. The trace's
// peak therefore sits on the dial line, whatever the mode and pitch.
TEST_F(PanelTest, TransmitTracePeaksWhereTheRadioTransmits) {
  struct Case {
    Mode mode;
    bool tune;
    std::uint32_t pitch;
  };
  const Case cases[] = {
      {Mode::CWU, true, 600}, {Mode::CWU, false, 600}, {Mode::CWL, true, 600},
      {Mode::CWL, false, 700}, {Mode::USB, true, 600}, {Mode::LSB, false, 600},
  };
  constexpr std::size_t kBins = 960;
  spectrum.second_bins.assign(kBins, -100.0f);
  spectrum.second_bins[kBins / 2] = -10.0f;  // the carrier, at the centre bin
  spectrum.second_center_hz = 7'074'000;
  spectrum.second_span_hz = 9'600;
  for (const Case& c : cases) {
    view.mode = c.mode;
    view.cw_pitch = c.pitch;
    view.tune_enabled = c.tune;
    view.ptt = true;
    layout();
    ASSERT_EQ(spectrum.trace_points.size(), 960u) << static_cast<int>(c.mode);
    const auto peak = std::min_element(spectrum.trace_points.begin(), spectrum.trace_points.end(),
                                       [](const TracePoint& a, const TracePoint& b) { return a.y < b.y; });
    EXPECT_NEAR(peak->x, x_of(7'074'000), 1.0) << static_cast<int>(c.mode) << (c.tune ? " tune" : " keyed");
  }
}

// At a receive rate above the transmit rate a column covers many bins of the transmit stream:
// the TUNE carrier, one bin wide, still shows at its level on the dial.
TEST_F(PanelTest, ANarrowTransmitCarrierShowsWhenAColumnCoversManyBins) {
  spectrum.span_hz = 192'000;  // 200 Hz a column
  constexpr std::size_t kBins = 4096;  // 48 kHz: about 11.7 Hz a bin
  spectrum.second_bins.assign(kBins, -100.0f);
  spectrum.second_bins[kBins / 2] = -10.0f;
  spectrum.second_center_hz = 7'074'000;
  spectrum.second_span_hz = 48'000;
  view.mode = Mode::USB;
  view.tune_enabled = true;
  view.ptt = true;
  layout();
  ASSERT_EQ(spectrum.trace_points.size(), 240u) << "a quarter of the width";
  const auto peak = std::min_element(spectrum.trace_points.begin(), spectrum.trace_points.end(),
                                     [](const TracePoint& a, const TracePoint& b) { return a.y < b.y; });
  EXPECT_NEAR(peak->y, 300.0f * 10 / 110, 1e-3) << "the carrier's -10 dB, drawn at -30 display dB";
  EXPECT_NEAR(peak->x, kW / 2, 1.0);
  const auto lit = std::count_if(spectrum.trace_points.begin(), spectrum.trace_points.end(),
                                 [&](const TracePoint& p) { return p.y == peak->y; });
  EXPECT_LE(lit, 2) << "one carrier, one or two columns";
}

// ---- input ----

TEST_F(PanelTest, ClickTunesTheNearestStep) {
  layout();
  click(x_of(7'074'260));
  EXPECT_EQ(view.frequency, 7'074'300u);
  ASSERT_EQ(sink.commands.size(), 1u);
  EXPECT_EQ(sink.commands[0], (RadioCommand(cmd::SetRxFrequency{0, 7'074'300})));

  view.frequency = 7'074'000;
  click(x_of(7'073'740), 450);  // in the waterfall
  EXPECT_EQ(view.frequency, 7'073'700u);

  for (double off : {40.0, -40.0}) {
    view.frequency = 7'074'000;
    click(x_of(7'074'000 + off));
    EXPECT_EQ(view.frequency, 7'074'000u) << off;
  }

  // The tune step counts whatever the swipe mode; the off-grid offset stays.
  view.frequency = 7'074'050;
  view.tune_step_idx = 4;
  view.swipe_slow = true;
  sink.commands.clear();
  click(x_of(7'075'250));
  EXPECT_EQ(view.frequency, 7'075'050u);
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetRxFrequency{0, 7'075'050}}));
}

TEST_F(PanelTest, ClickOnVfoBSendsTheVfoBCommand) {
  view.vfo_b_active = true;
  view.vfo_b_frequency = 7'074'000;
  layout();
  click(x_of(7'074'260));
  EXPECT_EQ(view.vfo_b_frequency, 7'074'300u);
  EXPECT_EQ(view.frequency, 7'074'000u);
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetVfoBFrequency{7'074'300}}));
}

TEST_F(PanelTest, WithoutASinkTheStateStillChanges) {
  with_sink = false;
  layout();
  click(x_of(7'074'260));
  EXPECT_EQ(view.frequency, 7'074'300u);
}

TEST_F(PanelTest, SwipeLeftWorth300HzTunesUpAndKeepsTheRemainder) {
  view.frequency = 7'074'050;
  layout();
  press(600);
  move(570);  // 30 points left: 300 Hz
  EXPECT_EQ(view.frequency, 7'074'300u);
  EXPECT_DOUBLE_EQ(spectrum.tune_accumulator, 50.0);
  EXPECT_EQ(tunes(), (std::vector<RadioCommand>{cmd::SetRxFrequency{0, 7'074'300}}));
  move(580);  // back 100 Hz: not yet a whole step down
  EXPECT_EQ(view.frequency, 7'074'300u);
  EXPECT_DOUBLE_EQ(spectrum.tune_accumulator, -50.0);
  move(590);
  EXPECT_EQ(view.frequency, 7'074'200u);
  EXPECT_DOUBLE_EQ(spectrum.tune_accumulator, -50.0);
}

TEST_F(PanelTest, SlowSwipeMovesInHertzAtTheClampedGain) {
  view.swipe_slow = true;
  view.spectrum_swipe_slow_gain = 5.0;  // clamped to 0.2
  layout();
  press(600);
  move(570);  // 300 Hz at gain 0.2
  EXPECT_EQ(view.frequency, 7'074'060u);
}

TEST_F(PanelTest, AFastReleaseFlingsAndTheFlingDecaysAndEnds) {
  layout();
  press(100);
  // 0.025 widths (24 points: the toolkit keeps whole points) per 12.5 ms: 2 widths per second
  // to the right.
  float x = 100;
  for (int i = 0; i < 30; ++i) move(x += 24, 150, 12500us);
  release();
  ASSERT_TRUE(spectrum.fling.has_value());
  EXPECT_NEAR(spectrum.fling->velocity, 2.0f, 1e-3);
  EXPECT_EQ(spectrum.fling->step, 100u);
  EXPECT_EQ(spectrum.fling->span, 9'600u);
  const std::uint64_t at_release = view.frequency;
  const int repaints_before = repaints;

  frame(1s);
  ASSERT_TRUE(spectrum.fling.has_value());
  EXPECT_NEAR(spectrum.fling->velocity, 2.0 * std::exp(-3.0), 1e-3);
  EXPECT_LT(view.frequency, at_release);  // a rightward fling lowers the frequency
  EXPECT_GT(repaints, repaints_before);
  frame(1s);  // 2·e^−6 < 0.05
  EXPECT_FALSE(spectrum.fling.has_value());
  EXPECT_EQ(spectrum.tune_accumulator, 0.0);
}

TEST_F(PanelTest, AFlingEndsAfterThreeSecondsWhateverItsSpeed) {
  layout();
  spectrum.fling = Fling{t, t, 100, 1.0, 1000.0f, 0};
  frame(1s);
  frame(1s);
  EXPECT_TRUE(spectrum.fling.has_value());
  frame(1s);  // 1000·e^−9 ≈ 0.12: still fast, but 3 s have passed
  EXPECT_FALSE(spectrum.fling.has_value());
}

TEST_F(PanelTest, ASlowReleaseDoesNotFling) {
  layout();
  press(600);
  move(593);  // the drag starts
  float x = 593;
  for (int i = 0; i < 20; ++i) move(x -= 1);  // about 0.1 widths per second
  release();
  EXPECT_FALSE(spectrum.fling.has_value());
  EXPECT_EQ(spectrum.tune_accumulator, 0.0);
}

TEST_F(PanelTest, AClickDuringAFlingStopsItAndTunes) {
  layout();
  spectrum.fling = Fling{t, t, 100, 1.0, 2.0f, 9'600};
  frame();
  ASSERT_TRUE(spectrum.fling.has_value());
  view.frequency = 7'074'000;
  click(x_of(7'074'260));
  EXPECT_FALSE(spectrum.fling.has_value());
  EXPECT_EQ(view.frequency, 7'074'300u);
  EXPECT_EQ(spectrum.tune_accumulator, 0.0);
  frame(1s);
  EXPECT_EQ(view.frequency, 7'074'300u);
}

TEST_F(PanelTest, HorizontalScrollTunesLikeASwipe) {
  layout();
  ui.mouse_move({400, 150});
  ui.wheel(0, 1.0f);  // one notch: 50 points, 500 Hz down
  frame();
  EXPECT_EQ(view.frequency, 7'073'500u);
  EXPECT_EQ(tunes(), (std::vector<RadioCommand>{cmd::SetRxFrequency{0, 7'073'500}}));
}

TEST_F(PanelTest, DraggingTheLowEdgeStopsBelowTheHighEdgeAndSendsOnce) {
  layout();
  const float x = x_of(7'074'100);
  ui.mouse_move({x, 100});
  frame();
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
  EXPECT_TRUE(drawn_in(pal().filter_edge));
  press(x, 100);
  move(900, 100);  // 4200 Hz above the marker, past the high edge
  move(910, 100);
  EXPECT_EQ(view.filter_low, 2950);
  EXPECT_EQ(view.filter_high, 3000);
  EXPECT_FALSE(view.filter.has_value());
  EXPECT_TRUE(sink.commands.empty());  // nothing until the release, and no tuning
  EXPECT_EQ(view.frequency, 7'074'000u);
  release();
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetRxFilterCustom{0, 2950, 3000}}));
  frame();
  EXPECT_EQ(sink.commands.size(), 1u);
}

TEST_F(PanelTest, DraggingTheHighEdgeOutsideClampsToThePanel) {
  layout();
  press(x_of(7'077'000), 100);
  move(-500, 100);  // left of the panel: the left edge, 4800 Hz below the marker
  EXPECT_EQ(view.filter_high, 150);  // kept 50 Hz above the low edge
  move(2000, 100);  // right of it
  EXPECT_EQ(view.filter_high, 4800);
  release();
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetRxFilterCustom{0, 100, 4800}}));
  EXPECT_TRUE(tunes().empty());
}

// A handle is 12 points wide: at a wide span (here 100 Hz a point) a press beside the edge, or a
// click, leaves the edge where it is; a drag moves it by the pointer's movement.
TEST_F(PanelTest, AnEdgeMovesByTheDragNotToWhereItWasGrabbed) {
  spectrum.span_hz = 96'000;  // x = 480 + (f - 7 074 000)/100: the high edge at 510
  view.filter = types::FilterPreset::F2;
  layout();
  press(514, 100);  // 4 points right of the edge, on its handle
  EXPECT_EQ(view.filter_high, 3000);
  EXPECT_EQ(view.filter, types::FilterPreset::F2) << "a press is no change";
  move(524, 100);
  EXPECT_EQ(view.filter_high, 4000);
  EXPECT_FALSE(view.filter.has_value());
  release();
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetRxFilterCustom{0, 100, 4000}}));
  EXPECT_TRUE(tunes().empty());

  sink.commands.clear();
  click(476);  // on the low edge's handle, 5 points left of it (481)
  EXPECT_EQ(view.filter_low, 100);
  EXPECT_EQ(view.filter_high, 4000);
  EXPECT_TRUE(tunes().empty());
}

// A radio that has sent no spectrum yet (a CAT rig without its sound card never does): the axis
// left from before is not offered, or a click would retune the radio to another band.
TEST_F(PanelTest, UntilTheRadiosFirstFrameThePanelShowsNoAxisAndTunesNothing) {
  spectrum.axis_known = false;
  spectrum.center_hz = 14'074'000;  // where an earlier radio was
  layout();
  EXPECT_TRUE(shown("No spectrum from this radio yet"));
  EXPECT_FALSE(shown("spec_swipe_tune"));
  EXPECT_TRUE(spectrum_paints.empty());
  click(480);
  ui.wheel(0, 1.0f);
  frame();
  EXPECT_EQ(view.frequency, 7'074'000u);
  EXPECT_TRUE(sink.commands.empty());

  SpectrumFrame f;
  f.center_hz = 7'074'000;
  f.span_hz = 9'600;
  f.bins.assign(64, -100.0f);
  std::optional<Instant> last;
  intake_main_frame(spectrum, last, f, ctx.now);
  layout();
  EXPECT_FALSE(shown("No spectrum from this radio yet"));
  click(x_of(7'074'260));
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetRxFrequency{0, 7'074'300}}));
}

TEST_F(PanelTest, AZeroSpanDisablesEveryGesture) {
  spectrum.span_hz = 0;
  spectrum.fling = Fling{t, t, 100, 1.0, 2.0f, 9'600};
  layout();
  EXPECT_FALSE(shown("spec_swipe_tune"));
  EXPECT_FALSE(spectrum.fling.has_value());
  click(480);
  ui.wheel(0, 1.0f);
  frame();
  EXPECT_EQ(view.frequency, 7'074'000u);
  EXPECT_TRUE(sink.commands.empty());
}

TEST_F(PanelTest, EndGesturesClearsSwipeFlingAndPendingTune) {
  layout();
  press(600);
  move(570);
  spectrum.fling = Fling{t, t, 100, 1.0, 2.0f, 9'600};
  spectrum.pending_tune = 1;
  end_gestures(spectrum);
  EXPECT_FALSE(spectrum.drag_last.has_value());
  EXPECT_FALSE(spectrum.fling.has_value());
  EXPECT_FALSE(spectrum.pending_tune.has_value());
  EXPECT_EQ(spectrum.tune_accumulator, 0.0);
  const std::uint64_t f = view.frequency;
  move(500);  // the swipe no longer tunes
  EXPECT_EQ(view.frequency, f);
}

}  // namespace
}  // namespace tamrix::ui::spectrum
