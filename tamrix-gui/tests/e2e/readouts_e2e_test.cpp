// What the window's value readouts say, read from their pixels in the real Xvfb window: the
// console on the built-in emulator, driven by the X server's pointer.
#include <gtest/gtest.h>

#include <imgui.h>

#include "console_harness.hpp"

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
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("spec_swipe_tune") != nullptr; }));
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

}  // namespace
}  // namespace tamrix::gui
