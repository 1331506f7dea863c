#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gl_host.hpp"
#include "host/gl.hpp"
#include "tamrix/ui/gl_paint.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::ui {
namespace {

using namespace std::chrono_literals;
using testing::draw_and_read;
using testing::open_test_window;
using testing::Rgba;

TEST(WindowHostGl, RunsOnTheSoftwareRasteriser) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  EXPECT_NE(host->gl_renderer().find("llvmpipe"), std::string::npos) << host->gl_renderer();
}

TEST(WindowHostGl, PaintCallbackFillsItsRectangleAndTheToolkitDrawsOnAfterIt) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  host->set_clear_color({0, 0, 1, 1});
  const auto img = draw_and_read(*host, [](FrameContext&) {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    add_gl_paint(dl, {40, 30}, {140, 90}, [] {
      glClearColor(1, 0, 0, 1);  // limited to the rectangle by the scissor
      glClear(GL_COLOR_BUFFER_BIT);
    });
    dl->AddRectFilled({200, 150}, {260, 200}, IM_COL32(0, 255, 0, 255));
  });
  ASSERT_EQ(img.width, 320);
  EXPECT_EQ(img.at(41, 31), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(img.at(139, 89), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(img.at(39, 31), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(img.at(141, 60), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(img.at(60, 91), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(img.at(230, 175), (Rgba{0, 255, 0, 255}));
}

TEST(WindowHostGl, KeysArriveInOrderWithTheKeysHeld) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  GLFWwindow* w = host->native_window();
  // GLFW cannot inject input: call the installed callback chain as the event loop would.
  GLFWkeyfun installed = glfwSetKeyCallback(w, nullptr);
  glfwSetKeyCallback(w, installed);
  ASSERT_NE(installed, nullptr);
  installed(w, GLFW_KEY_A, 38, GLFW_PRESS, 0);
  installed(w, GLFW_KEY_A, 38, GLFW_REPEAT, 0);
  installed(w, GLFW_KEY_LEFT_SHIFT, 50, GLFW_PRESS, GLFW_MOD_SHIFT);
  installed(w, GLFW_KEY_A, 38, GLFW_RELEASE, GLFW_MOD_SHIFT);
  std::vector<KeyEvent> seen;
  std::set<int> down;
  host->draw([&](FrameContext& f) {
    seen.assign(f.key_events.begin(), f.key_events.end());
    down = f.keys_down;
    EXPECT_FALSE(f.text_field_has_keyboard);
  });
  host->present();
  const std::vector<KeyEvent> want = {{GLFW_KEY_A, 38, KeyAction::Press, 0},
                                      {GLFW_KEY_A, 38, KeyAction::Repeat, 0},
                                      {GLFW_KEY_LEFT_SHIFT, 50, KeyAction::Press, GLFW_MOD_SHIFT},
                                      {GLFW_KEY_A, 38, KeyAction::Release, GLFW_MOD_SHIFT}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(down, (std::set<int>{GLFW_KEY_LEFT_SHIFT}));
  host->draw([&](FrameContext& f) { EXPECT_TRUE(f.key_events.empty()); });
  host->present();
}

TEST(WindowHostGl, RepaintFromAnotherThreadWakesTheLoopNotBeforeItsDelay) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  host->draw([](FrameContext&) {});  // settle the first frames' input
  host->present();
  host->draw([](FrameContext&) {});
  host->present();
  const RepaintHandle handle = host->repaint_handle();
  const auto start = std::chrono::steady_clock::now();
  std::thread t([handle] { handle.request_repaint_after(80ms); });
  std::chrono::steady_clock::time_point drawn_at;
  host->run([&](FrameContext&) {
    drawn_at = std::chrono::steady_clock::now();
    host->request_close();
  });
  t.join();
  EXPECT_GE(drawn_at - start, 75ms);
}

TEST(WindowHostGl, HiddenWindowKeepsDrawingAtItsMinimumRate) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->minimised_or_hidden());
  const auto start = std::chrono::steady_clock::now();
  int frames = 0;
  host->run([&](FrameContext&) {
    if (++frames == 4) host->request_close();
  });
  // The first frames follow the window's creation; the rest come from the 250 ms minimum rate.
  EXPECT_EQ(frames, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WindowHostGl, RepaintHandleOutlivesTheWindow) {
  RepaintHandle handle;
  handle.request_repaint();  // a default handle does nothing
  {
    auto host = open_test_window(320, 240);
    ASSERT_TRUE(host);
    handle = host->repaint_handle();
  }
  handle.request_repaint();
  handle.request_repaint_after(10ms);
}

}  // namespace
}  // namespace tamrix::ui
