#include "gl_host.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace tamrix::ui::testing {

std::unique_ptr<WindowHost> open_test_window(int width, int height) {
  WindowOptions o;
  o.title = "tamrix-ui test";
  o.width = width;
  o.height = height;
  o.min_width = 1;
  o.min_height = 1;
  o.visible = false;
  o.vsync = false;
  auto r = WindowHost::open(o);
  if (!r) {
    ADD_FAILURE() << "no test window: " << r.error() << " (DISPLAY=" << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
                  << "); display tests run under xvfb-run";
    return nullptr;
  }
  return std::move(r).value();
}

Image draw_and_read(WindowHost& host, const WindowHost::FrameFn& frame) {
  host.draw(frame);
  Image img;
  glfwGetFramebufferSize(host.native_window(), &img.width, &img.height);
  img.rgba = host.read_pixels(0, 0, img.width, img.height);
  host.present();
  return img;
}

int channel_distance(const Rgba& a, const Rgba& b) {
  int d = 0;
  for (int i = 0; i < 4; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

}  // namespace tamrix::ui::testing
