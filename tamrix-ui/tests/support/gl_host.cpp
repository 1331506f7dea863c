/*
 * Opens a hidden window through the real window host, draws into it and hands the framebuffer back
 * as an image that can be compared by pixel or saved as a PNG. Keys and characters enter through
 * the window's own GLFW callbacks, and the caller owns the host throughout.
 */
#include "gl_host.hpp"

#include <png.h>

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
    // ADD_FAILURE does not end the test, so the caller gets a null pointer and must check it
    // before use.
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
  // Read before present(), as a buffer swap leaves the back buffer's contents undefined.
  img.rgba = host.read_pixels(0, 0, img.width, img.height);
  host.present();
  return img;
}

void inject_key(WindowHost& host, int glfw_key, int scancode, int action, int mods) {
  GLFWwindow* w = host.native_window();
  // GLFW has no getter for a callback: setting one returns the old one, which goes straight back
  // in.
  GLFWkeyfun installed = glfwSetKeyCallback(w, nullptr);
  glfwSetKeyCallback(w, installed);
  if (installed) installed(w, glfw_key, scancode, action, mods);
}

void inject_char(WindowHost& host, unsigned codepoint) {
  GLFWwindow* w = host.native_window();
  GLFWcharfun installed = glfwSetCharCallback(w, nullptr);
  glfwSetCharCallback(w, installed);
  if (installed) installed(w, codepoint);
}

int channel_distance(const Rgba& a, const Rgba& b) {
  int d = 0;
  // {10, 0, 0, 255} against {13, 0, 5, 255} gives 5, the largest difference and not the sum.
  for (int i = 0; i < 4; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

bool write_png(const std::filesystem::path& path, const Image& img) {
  std::filesystem::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width);
  image.height = static_cast<png_uint_32>(img.height);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, img.rgba.data(), 0, nullptr) != 0;
}

}  // namespace tamrix::ui::testing
