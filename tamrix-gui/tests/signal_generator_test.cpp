// The built-in emulator's signal-generator window in a headless frame.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <shared_mutex>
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
  EXPECT_TRUE(shown("Fraction of full-scale (matches `--noise` CLI arg)."));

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

}  // namespace
}  // namespace tamrix::gui
