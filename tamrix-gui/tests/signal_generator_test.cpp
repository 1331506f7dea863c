// The built-in emulator's signal-generator window in a headless frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include <imgui.h>

#include "banner_fixture.hpp"
#include "headless_ui.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/gui/signal_generator.hpp"

namespace tamrix::gui {
namespace {

namespace testing = ui::testing;
using testing::BannerTest;

// ---- signal generator ----

TEST_F(BannerTest, NoiseSliderNeverWaitsForTheLock) {
  emu::SharedSignalSettings shared;
  shared.value.noise_level = 1e-4;
  double noise = 1e-4;
  bool close = false;
  body = [&] { signal_generator_window(&ui.fonts(), noise, &shared, close); };
  ui.layout(draw);
  EXPECT_TRUE(shown("Signal Generator Settings"));
  EXPECT_TRUE(shown("Fraction of full-scale."));
  // The console takes no command-line options, so no text may send the operator to one.
  for (const testing::ObservedItem& item : ui.items()) {
    EXPECT_EQ(item.label.find("--"), std::string::npos) << item.label;
    EXPECT_EQ(item.label.find("CLI"), std::string::npos) << item.label;
  }

  const testing::ObservedItem* slider = ui.find("Noise");
  ASSERT_NE(slider, nullptr);
  auto drag_to = [&](float fraction) {
    const ImVec2 c = slider->center();
    ui.mouse_move({slider->min.x + 4, c.y});
    ui.mouse_button(0, true);
    ui.frame(draw);
    ui.mouse_move({slider->min.x + (slider->max.x - slider->min.x) * fraction, c.y});
    ui.frame(draw);
    ui.mouse_button(0, false);
    ui.frame(draw);
  };
  {
    // The emulator's side holds its lock (from another thread, as it does) while the slider moves.
    std::atomic<bool> holding{false}, release{false};
    std::thread emulator([&] {
      std::shared_lock held(shared.lock);
      holding = true;
      while (!release) std::this_thread::yield();
    });
    while (!holding) std::this_thread::yield();
    drag_to(0.9f);  // returns: no frame waited for the lock
    EXPECT_GT(noise, 1e-2);
    EXPECT_DOUBLE_EQ(shared.value.noise_level, 1e-4);
    EXPECT_FALSE(try_write_noise(shared, 0.25));
    release = true;
    emulator.join();
  }
  drag_to(0.8f);  // the next change goes through
  EXPECT_DOUBLE_EQ(shared.value.noise_level, noise);
  EXPECT_TRUE(try_write_noise(shared, 0.25));
  EXPECT_DOUBLE_EQ(shared.value.noise_level, 0.25);

  ASSERT_TRUE(ui.click("Close", draw));
  EXPECT_TRUE(close);
}


// The slider is dragged, as a person does, from its left end to points along it: each position
// holds the value of its place on the logarithmic scale, within the range, and the text shows
// the value held. At the window's default and smallest sizes.
TEST(NoiseSlider, DragsSmoothlyOverItsWholeRangeAndShowsTheValueItHolds) {
  for (const ImVec2 size : {ImVec2{1200, 800}, ImVec2{800, 600}}) {
    SCOPED_TRACE(std::to_string(int(size.x)) + " x " + std::to_string(int(size.y)));
    testing::HeadlessUi ui(size);
    emu::SharedSignalSettings shared;
    double noise = 1e-4;
    bool close = false;
    const auto draw = [&] {
      ImGui::SetNextWindowPos({20, 20}, ImGuiCond_FirstUseEver);
      ImGui::SetNextWindowSize({360, 0}, ImGuiCond_FirstUseEver);
      ImGui::Begin("Emulator Settings");
      signal_generator_window(&ui.fonts(), noise, &shared, close);
      ImGui::End();
    };
    ui.layout(draw);
    const testing::ObservedItem* found = ui.find("Noise");
    ASSERT_NE(found, nullptr);
    const testing::ObservedItem slider = *found;
    const float y = slider.center().y;
    const float grab = ImGui::GetStyle().GrabMinSize;
    const float left = slider.min.x + ImGui::GetStyle().FramePadding.x + grab / 2;
    // The item holds the label too: the track ends before it.
    const float label = ImGui::CalcTextSize("Noise").x + ImGui::GetStyle().ItemInnerSpacing.x;
    const float width = (slider.max.x - label - slider.min.x) - 2 * ImGui::GetStyle().FramePadding.x - grab;

    ui.mouse_move({left, y});
    ui.mouse_button(0, true);
    ui.frame(draw);
    double last = 0.0;
    for (const float fraction : {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f, 1.0f}) {
      SCOPED_TRACE(fraction);
      ui.mouse_move({left + width * fraction, y});
      ui.frame(draw);
      ui.frame(draw);  // the text follows in the frame after the change
      EXPECT_GE(noise, 1e-7);
      EXPECT_LE(noise, 1.0);
      EXPECT_NEAR(std::log10(noise), -7.0 + 7.0 * fraction, 0.15);
      if (fraction > 0.0f) {
        EXPECT_GT(noise, last);
      }
      last = noise;
      char text[32];
      std::snprintf(text, sizeof text, "%.3e", noise);
      EXPECT_NE(ui.find(text), nullptr) << "shown: " << text;
      EXPECT_DOUBLE_EQ(shared.value.noise_level, noise);
    }
    ui.mouse_button(0, false);
    ui.frame(draw);
  }
}

}  // namespace
}  // namespace tamrix::gui
