#pragma once
// The GL test host: a hidden window on the test display (Xvfb with Mesa's software rasteriser
// under `xvfb-run`), frames drawn through the real window host and read back with glReadPixels.
//
//   auto host = open_test_window(400, 300);          // fails the test when no display works
//   Image img = draw_and_read(*host, [&](FrameContext&) {
//     add_gl_paint(ImGui::GetBackgroundDrawList(), {0, 0}, {400, 300}, [&] { ... GL ... });
//   });
//   Rgba p = img.at(10, 20);                          // x, y from the top-left
#include <array>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <vector>

#include "tamrix/ui/window_host.hpp"

namespace tamrix::ui::testing {

using Rgba = std::array<int, 4>;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
  Rgba at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// A hidden window of that size in points (no vsync, no imgui.ini). Aborts the calling test
// with a failure, never a skip, when it cannot be made.
std::unique_ptr<WindowHost> open_test_window(int width, int height);

// Draws one frame and reads the whole framebuffer back, then presents it.
Image draw_and_read(WindowHost& host, const WindowHost::FrameFn& frame);

// Writes the image as a PNG (for a reviewer to look at), making its folder; false on failure.
bool write_png(const std::filesystem::path& path, const Image& img);

// Input as the window system would deliver it (GLFW cannot inject events): through the
// callbacks installed on the window, so the toolkit and the host both see it. The next
// draw() reports it. action is GLFW_PRESS, GLFW_REPEAT or GLFW_RELEASE.
void inject_key(WindowHost& host, int glfw_key, int scancode, int action, int mods = 0);
void inject_char(WindowHost& host, unsigned codepoint);

// Largest per-channel difference of two pixels.
int channel_distance(const Rgba& a, const Rgba& b);

}  // namespace tamrix::ui::testing
