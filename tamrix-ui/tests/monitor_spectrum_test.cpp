// The TX monitor: its scale and labels per display limit, the colour map, the history, and the
// widget and window in headless frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <imgui_internal.h>

#include "headless_ui.hpp"
#include "tamrix/ui/monitor_spectrum.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::ui::monitor_spectrum {
namespace {

using spectrum::SpectrumFrame;
using testing::HeadlessUi;

// A flat spectrum, with the same level in each bin, so that expected colours and history rows can
// be written as one value.
SpectrumFrame audio_frame(float level, std::size_t bins = 2048, std::uint32_t rate = 48'000) {
  return SpectrumFrame{std::vector<float>(bins, level), 0, 0, rate};
}

// Goes through the real intake function, so the newest frame and the history are filled as they
// are in use.
MonitorSpectrum with_frame(float max_hz, SpectrumFrame f = audio_frame(-40)) {
  MonitorSpectrum m;
  m.max_hz = max_hz;
  spectrum::intake_monitor_frame(m, std::move(f));
  return m;
}

std::vector<std::string> texts(const MonitorScale& s) {
  std::vector<std::string> out;
  for (const auto& l : s.labels) out.push_back(l.text);
  return out;
}

TEST(MonitorScale, ShowsTheBinsGridAndLabelsOfTheDisplayLimit) {
  const auto s6 = monitor_scale(with_frame(6000));
  ASSERT_TRUE(s6);
  // Half of the 2048 bins cover 0 to 24 kHz, the part that is shown. A limit of 6 kHz is a quarter
  // of that, so 256 of the 1024 bins are used.
  EXPECT_EQ(s6->half, 1024u);
  EXPECT_EQ(s6->count, 256u);
  EXPECT_EQ(s6->fmax, 6000.0f);
  EXPECT_EQ(s6->grid_hz, (std::vector<float>{1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(texts(*s6), (std::vector<std::string>{"1k", "2k", "3k", "4k", "5k"}));
  EXPECT_EQ(s6->right_label, "6.0k");

  const auto s3 = monitor_scale(with_frame(3000));
  // At 3 kHz the grid tightens to 500 Hz, while labels stay on whole kilohertz.
  EXPECT_EQ(s3->grid_step, 500.0f);
  EXPECT_EQ(s3->grid_hz, (std::vector<float>{500, 1000, 1500, 2000, 2500}));
  EXPECT_EQ(texts(*s3), (std::vector<std::string>{"1k", "2k"}));  // 3k is past 3000 − 250
  EXPECT_EQ(s3->right_label, "3.0k");

  // No whole kilohertz lies below 800 Hz, so the right-hand label stands alone, written in plain
  // hertz.
  const auto s08 = monitor_scale(with_frame(800));
  EXPECT_TRUE(texts(*s08).empty());
  EXPECT_EQ(s08->right_label, "800");

  // Limits beyond what the frame holds: Nyquist; below 500 Hz: 500.
  EXPECT_EQ(monitor_scale(with_frame(30000))->count, 1024u);
  EXPECT_EQ(monitor_scale(with_frame(std::nanf("")))->fmax, 24000.0f);
  EXPECT_EQ(monitor_scale(with_frame(100))->fmax, 500.0f);
  // Four bins leave a half of two, and 500 Hz of 24 kHz would be a small fraction of one bin, so
  // the minimum of two takes over.
  EXPECT_EQ(monitor_scale(with_frame(100, audio_frame(-40, 4)))->count, 2u);  // at least two
}

TEST(MonitorScale, WaitsWithoutAUsableFrame) {
  EXPECT_FALSE(monitor_scale(MonitorSpectrum{}));
  // Two bins are too few to draw a line from; three, as the last check shows, are enough.
  EXPECT_FALSE(monitor_scale(with_frame(6000, audio_frame(-40, 2))));
  EXPECT_FALSE(monitor_scale(with_frame(6000, audio_frame(-40, 2048, 0))));  // no audio range
  EXPECT_TRUE(monitor_scale(with_frame(6000, audio_frame(-40, 3))));
}

TEST(MonitorColour, SixStopsFromBlackToOrangeRed) {
  EXPECT_EQ(monitor_colour(level_position(-90)), (theme::Color{0, 0, 0, 255}));
  EXPECT_EQ(monitor_colour(level_position(-120)), (theme::Color{0, 0, 0, 255}));
  EXPECT_EQ(monitor_colour(level_position(6)), (theme::Color{255, 80, 40, 255}));
  EXPECT_EQ(monitor_colour(level_position(20)), (theme::Color{255, 80, 40, 255}));
  // The stops are 0.2 apart, so 0.1 is halfway from black to {0, 0, 100} and gives a blue of 50.
  EXPECT_EQ(monitor_colour(0.1f), (theme::Color{0, 0, 50, 255}));
  EXPECT_EQ(monitor_colour(0.2f), (theme::Color{0, 0, 100, 255}));
  EXPECT_EQ(monitor_colour(0.6f), (theme::Color{40, 200, 80, 255}));
  EXPECT_EQ(monitor_colour(std::nanf("")), (theme::Color{255, 80, 40, 255}));
  // NaN goes opposite ways in the two functions: as a level it maps to position 0 and so to black,
  // as a position it gives the top colour.
  EXPECT_EQ(level_position(std::nanf("")), 0.0f);
  // The range runs from -90 to 6 dB, 96 dB in all, so 0 dB sits at 90 / 96 = 0.9375.
  EXPECT_FLOAT_EQ(level_position(0), 0.9375f);
}

// The edge with the larger magnitude is doubled and held between 1000 and 24000 Hz: 2900 gives
// 5800, and 0 is lifted to 1000.
TEST(MonitorMaxHz, TwiceTheWiderTransmitEdgeWithinItsRange) {
  EXPECT_EQ(monitor_max_hz(100, 2900), 5800.0f);
  EXPECT_EQ(monitor_max_hz(-3000, -100), 6000.0f);
  EXPECT_EQ(monitor_max_hz(0, 0), 1000.0f);
  EXPECT_EQ(monitor_max_hz(0, 20000), 24000.0f);
  // The magnitude of the smallest int32 does not fit in an int32, so this input fails if the sign
  // is removed in that type.
  EXPECT_EQ(monitor_max_hz(std::numeric_limits<std::int32_t>::min(), 0), 24000.0f);
}

TEST(MonitorHistory, TheNinetySeventhFrameEvictsTheOldestRow) {
  MonitorSpectrum m;
  // Levels run from 0 down to -96, so a row's value tells which frame it came from. The history
  // holds 96 rows, so the frame at 0 has gone and -1 is the oldest.
  for (int i = 0; i < 97; ++i) spectrum::intake_monitor_frame(m, audio_frame(static_cast<float>(-i), 8));
  ASSERT_EQ(m.history.size(), 96u);
  EXPECT_EQ(m.history.front(), std::vector<float>(4, -1.0f));
  EXPECT_EQ(m.history.back(), std::vector<float>(4, -96.0f));
  // History rows keep half of the bins, four of eight, while the newest frame keeps its full set.
  EXPECT_EQ(m.newest->bins.size(), 8u);
}

struct WidgetTest : ::testing::Test {
  HeadlessUi ui{{400, 300}};
  MonitorSpectrum monitor;
  ImVec2 size{300, 220};
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(size);
    // With no padding the widget gets the full 300 by 220 points, which is where the expected 110
    // for each half comes from. Begin has read the value by the time it is popped, so the widget
    // draws with the normal style.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::Begin("monitor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    monitor_spectrum_widget(monitor, &ui.fonts());
    ImGui::End();
  };
  WidgetTest() {
    theme::apply_theme(ui.context(), types::UiTheme::Dark);
    // The window's GL back end draws lists beyond 64k vertices; so must this one.
    ui.io().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  bool shown(std::string_view l) const { return ui.find(l) != nullptr; }
  // Looks for the colour in the draw data, so a frame must have been drawn first.
  bool drawn_in(theme::Color c) const { return testing::draw_data_has_colour(IM_COL32(c.r, c.g, c.b, c.a)); }
};

TEST_F(WidgetTest, WaitsForMonitorAudio) {
  ui.layout(draw);
  EXPECT_TRUE(shown("waiting for monitor audio…"));
  EXPECT_FALSE(shown("0 dBFS"));
  // A frame has arrived, but its two bins are too few for a scale, so the waiting text must stay.
  spectrum::intake_monitor_frame(monitor, audio_frame(-40, 2));
  ui.layout(draw);
  EXPECT_TRUE(shown("waiting for monitor audio…"));
}

TEST_F(WidgetTest, DrawsThePlotLabelsAndAFullWaterfall) {
  // Rows alternate between the top and the bottom of the colour map, so both end colours must turn
  // up below. 96 frames fill the history exactly.
  for (int i = 0; i < 96; ++i) spectrum::intake_monitor_frame(monitor, audio_frame(i % 2 ? 6.0f : -90.0f));
  ui.layout(draw);
  EXPECT_FALSE(shown("waiting for monitor audio…"));
  for (const char* l : {"0 dBFS", "0", "1k", "2k", "3k", "4k", "5k", "6.0k"}) EXPECT_TRUE(shown(l)) << l;
  const testing::ObservedItem* plot = ui.find("monitor_plot");
  const testing::ObservedItem* fall = ui.find("monitor_waterfall");
  ASSERT_TRUE(plot && fall);
  EXPECT_FLOAT_EQ(plot->max.x - plot->min.x, 300);
  EXPECT_FLOAT_EQ(plot->max.y - plot->min.y, 110);
  EXPECT_FLOAT_EQ(fall->min.y, plot->max.y);  // directly below
  EXPECT_FLOAT_EQ(fall->max.y - fall->min.y, 110);
  // "3k" centred at 3000/6000 of the width.
  EXPECT_NEAR(ui.find("3k")->center().x, plot->min.x + 150, 0.5);
  // The last label is right-aligned, ending 2 points inside the plot's edge, and not centred on
  // its frequency like the others.
  EXPECT_NEAR(ui.find("6.0k")->max.x, plot->max.x - 2, 0.5);
  EXPECT_TRUE(drawn_in({255, 80, 40, 255}));
  EXPECT_TRUE(drawn_in({0, 0, 0, 255}));
  EXPECT_TRUE(drawn_in(theme::dark_palette().monitor_trace));
}

TEST_F(WidgetTest, KeepsItsMinimumSizeInASmallWindow) {
  // Smaller than the widget's minimum in both directions: it keeps a width of 120 and two halves
  // of 55 and runs past the window.
  size = {60, 40};
  spectrum::intake_monitor_frame(monitor, audio_frame(-40));
  ui.layout(draw);
  const testing::ObservedItem* plot = ui.find("monitor_plot");
  const testing::ObservedItem* fall = ui.find("monitor_waterfall");
  ASSERT_TRUE(plot && fall);
  EXPECT_FLOAT_EQ(plot->max.x - plot->min.x, 120);
  EXPECT_FLOAT_EQ(plot->max.y - plot->min.y, 55);
  EXPECT_FLOAT_EQ(fall->max.y - fall->min.y, 55);
}

TEST(TxMonitorWindow, ShownWhileTheSettingIsOnWithTheTransmitFilterLimit) {
  HeadlessUi ui;
  viewmodel::ViewState view;
  MonitorSpectrum monitor;
  view.tx_filter_low = 100;
  view.tx_filter_high = 1400;
  auto draw = [&] { tx_monitor_window(view, monitor, &ui.fonts()); };
  ui.layout(draw);
  EXPECT_EQ(ui.find("waiting for monitor audio…"), nullptr);
  // While the window is off the display limit keeps its initial 6000; the filter edges are applied
  // once it is shown, as 2 x 1400 = 2800.
  EXPECT_EQ(monitor.max_hz, 6000.0f);

  view.monitor_show_spectrum_window = true;
  ui.layout(draw);
  EXPECT_NE(ui.find("waiting for monitor audio…"), nullptr);
  EXPECT_EQ(monitor.max_hz, 2800.0f);
  EXPECT_NE(ImGui::FindWindowByName("TX monitor"), nullptr);

  // The title bar's close button turns the setting off, so the window stays closed.
  const ImGuiWindow* w = ImGui::FindWindowByName("TX monitor");
  const ImGuiStyle& style = ImGui::GetStyle();
  const float button = ImGui::GetFontSize();
  // Aims at the middle of the close button, a square one font size wide that sits one frame
  // padding in from the top right corner.
  ui.mouse_move({w->Pos.x + w->Size.x - style.FramePadding.x - button / 2, w->Pos.y + style.FramePadding.y + button / 2});
  // Movement, press and release get a frame each: ImGui has to see the pointer over the button
  // before the press, and the button acts on release.
  ui.frame(draw);
  ui.mouse_button(0, true);
  ui.frame(draw);
  ui.mouse_button(0, false);
  ui.frame(draw);
  EXPECT_FALSE(view.monitor_show_spectrum_window);
  ui.layout(draw);
  EXPECT_EQ(ui.find("waiting for monitor audio…"), nullptr);
}

}  // namespace
}  // namespace tamrix::ui::monitor_spectrum
