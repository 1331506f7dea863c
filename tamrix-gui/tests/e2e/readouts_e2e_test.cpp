// What the window's readouts and labels say, read from their pixels and the widget observer in
// the real Xvfb window: the console on the built-in emulator, driven by the X server's pointer.
#include <gtest/gtest.h>

#include <imgui.h>

#include <vector>

#include "console_harness.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui {
namespace {

using namespace e2e;

// The columns of `r` that hold text: the span from the first to the last column with a pixel
// bright in every channel (the dark theme's text is white; the slider's frame and grab are blue).
float text_span(const Pixels& p) {
  int first = -1, last = -1;
  for (int x = 0; x < p.width; ++x)
    for (int y = 0; y < p.height; ++y) {
      const auto c = p.at(x, y);
      if (c[0] > 180 && c[1] > 180 && c[2] > 180) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  return first < 0 ? 0.0f : static_cast<float>(last - first + 1);
}

// The noise-reduction amount is a factor (the spectral over-subtraction; the expander's floor
// follows from it): the NR pill's pop-up shows it as the DSP-RX tab does, a bare number, not
// as decibels.
TEST(ReadoutsEndToEnd, TheNoiseReductionAmountReadsAsAFactor) {
  ConfigFolder config;
  log::CaptureSink log("info,tamrix_emu=warn");
  Console c(log);
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  ASSERT_NO_FATAL_FAILURE(switch_emulator_on(c, log));
  ASSERT_EQ(app.settings.view.nr_reduction, 2.0);
  ASSERT_TRUE(c.click("NR·Off"));
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("##nr_reduction") != nullptr; }));
  ASSERT_TRUE(c.point_at({1000, 400}));  // off the slider: no hover colour
  for (int i = 0; i < 4; ++i) c.frame();
  const Rect slider = c.items().find("##nr_reduction")->rect;
  const Pixels shown = c.frame_and_read(slider);
  EXPECT_TRUE(write_png(artifacts() / "readout-nr-reduction.png", c.frame_and_read({{0, 0}, {1200, 800}})));

  ImGui::SetCurrentContext(c.host().imgui_context());
  const float factor = ImGui::CalcTextSize("2.00").x, decibels = ImGui::CalcTextSize("2.0 dB").x;
  const float span = text_span(shown);
  EXPECT_NEAR(span, factor, 3.0f) << "the slider's text is " << span << " points wide; \"2.00\" is " << factor
                                  << ", \"2.0 dB\" " << decibels;
}

// The texts drawn straight onto the panadapter with these labels, as the observer hears of them
// (before the observer of the harness, which it passes every item on to).
class OverlayLabels final : public ui::ItemObserver {
 public:
  explicit OverlayLabels(ImGuiContext* ctx) : ctx_(ctx) { next_ = ui::set_item_observer(ctx_, this); }
  ~OverlayLabels() override { ui::set_item_observer(ctx_, next_); }
  OverlayLabels(const OverlayLabels&) = delete;
  OverlayLabels& operator=(const OverlayLabels&) = delete;
  std::vector<Rect> take(std::string_view label) {
    std::vector<Rect> out;
    for (const auto& [l, r] : seen_)
      if (l == label) out.push_back(r);
    seen_.clear();
    return out;
  }

 private:
  void on_item(const ui::DrawnItem& item) override {
    if (!item.label_inside && (item.label == "TX" || item.label == "RX")) seen_.emplace_back(std::string(item.label), Rect{item.min, item.max});
    if (next_) next_->on_item(item);
  }
  ImGuiContext* ctx_;
  ui::ItemObserver* next_ = nullptr;
  std::vector<std::pair<std::string, Rect>> seen_;
};

bool overlap(const Rect& a, const Rect& b) {
  return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}

// SPLIT pressed with VFO B where VFO A is: both passbands lie in one place, and their "RX" and
// "TX" labels must not be drawn over each other; once VFO B is moved off ("+5") the two stand
// side by side on one line again.
TEST(ReadoutsEndToEnd, TheSplitLabelsStayReadableAtZeroSplit) {
  ConfigFolder config;
  log::CaptureSink log("info,tamrix_emu=warn");
  Console c(log);
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  OverlayLabels labels(c.host().imgui_context());
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_frequency != 0; })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("spec_swipe_tune") != nullptr; }));  // the axis is known
  ASSERT_TRUE(c.click("SPLIT"));
  ASSERT_TRUE(c.frames_until([&] { return app.settings.view.split; }));
  ASSERT_EQ(app.settings.view.vfo_b_frequency, app.settings.view.frequency);
  // Each label once, as one frame draws it.
  const auto drawn = [&](const char* label) {
    labels.take("");
    c.frame();
    std::vector<Rect> r = labels.take(label);
    EXPECT_EQ(r.size(), 1u) << label;
    return r.empty() ? Rect{} : r[0];
  };
  const Rect rx = drawn("RX"), tx = drawn("TX");
  EXPECT_FALSE(overlap(rx, tx)) << "RX at " << rx.min.x << "," << rx.min.y << ", TX at " << tx.min.x << "," << tx.min.y;
  EXPECT_TRUE(write_png(artifacts() / "readout-zero-split.png", c.frame_and_read({{0, 0}, {1200, 800}})));

  ASSERT_TRUE(c.click("+5"));
  ASSERT_TRUE(c.frames_until([&] { return app.settings.view.vfo_b_frequency == app.settings.view.frequency + 5000; }));
  c.frame();
  const Rect rx5 = drawn("RX"), tx5 = drawn("TX");
  EXPECT_EQ(tx5.min.y, rx5.min.y) << "apart, the labels share one line";
  EXPECT_GT(tx5.min.x, rx5.max.x);
}

}  // namespace
}  // namespace tamrix::gui
