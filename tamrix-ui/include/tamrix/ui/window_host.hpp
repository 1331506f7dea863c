#pragma once
// The window host: one GLFW window with an OpenGL 3.3 core context, the toolkit (Dear ImGui)
// on its GLFW and OpenGL 3 back ends, and an event-driven frame loop.
//
// Frames are drawn when input arrives, when someone asks for a repaint (at once or after a
// delay, from any thread, through a RepaintHandle), and at a low minimum rate while the window
// is minimised or hidden, so the queues a frame drains never grow without bound.
//
//   auto host = WindowHost::open({}).value();
//   host->run([&](FrameContext& f) { ImGui::Begin("x"); ui::button("OK"); ImGui::End(); });
//
// Tests draw single frames and read them back: `draw(fn)`, then `read_pixels`, then `present()`.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "tamrix/base/result.hpp"
#include "tamrix/ui/fonts.hpp"

struct GLFWwindow;

namespace tamrix::ui {

enum class KeyAction { Press, Repeat, Release };

// A key as GLFW reports it (GLFW_KEY_* codes, GLFW_MOD_* bits), in the order it arrived.
struct KeyEvent {
  int key;
  int scancode;
  KeyAction action;
  int mods;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// What sessions and forwarders hold as "the GUI context": asks the window for a frame. Cheap to
// copy, safe from any thread, and harmless after the window has gone. A default-made handle
// does nothing.
class RepaintHandle {
 public:
  RepaintHandle() = default;
  void request_repaint() const;
  // A frame no later than `delay` from now (an earlier pending request still stands).
  void request_repaint_after(std::chrono::steady_clock::duration delay) const;

  struct State;

 private:
  friend class WindowHost;
  explicit RepaintHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct WindowOptions {
  std::string title = "Tamrix SDR Radio";
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool visible = true;
  // Where the toolkit keeps window positions ("imgui.ini" in the program's configuration
  // folder); empty keeps nothing on disk.
  std::optional<std::filesystem::path> imgui_ini;
  // The frame interval while minimised or hidden.
  std::chrono::milliseconds hidden_frame_interval{250};
  // Swap with the display's refresh (off for tests that read pixels).
  bool vsync = true;
  FontFiles fonts;
};

struct FrameContext {
  std::span<const KeyEvent> key_events;  // since the previous frame, in order
  const std::set<int>& keys_down;        // GLFW key codes held now
  bool text_field_has_keyboard;          // a text field had the keyboard in the previous frame
  ImVec2 size;                           // window size in points
  RepaintHandle repaint;
  const FontSet* fonts = nullptr;        // the window's fonts; none in a window-less test
};

// Whether the toolkit laid something out from sizes it has only just measured in the frame that
// ended (a window or table shown for the first time, columns fitting their contents) and shows
// it right only in the next one. The host draws that frame without waiting for input.
bool toolkit_needs_layout_frame();

class WindowHost {
 public:
  using FrameFn = std::function<void(FrameContext&)>;

  // Fails with a readable text when no display, window or GL 3.3 context can be had.
  static Result<std::unique_ptr<WindowHost>, std::string> open(const WindowOptions& options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  RepaintHandle repaint_handle() const;

  // Frames until the window is closed (or request_close).
  void run(const FrameFn& frame);

  // One frame into the back buffer: pending events are taken, the toolkit frame is built and
  // rendered, GL paint callbacks run. The buffer is shown by present().
  void draw(const FrameFn& frame);
  void present();
  // RGBA of the back buffer, rows from the top; coordinates in framebuffer pixels from the top.
  std::vector<std::uint8_t> read_pixels(int x, int y, int w, int h) const;

  bool close_requested() const;
  void request_close();
  bool minimised_or_hidden() const;
  // Frames drawn so far (for tests of the loop).
  std::uint64_t frames_drawn() const noexcept;
  // The clear colour behind the toolkit's windows (RGBA 0…1).
  void set_clear_color(ImVec4 c) noexcept;

  GLFWwindow* native_window() const noexcept;
  ImGuiContext* imgui_context() const noexcept;
  const FontSet& fonts() const noexcept;
  // The GL_RENDERER text of the context ("llvmpipe …" on the software rasteriser).
  std::string gl_renderer() const;

  struct Impl;

 private:
  explicit WindowHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrix::ui
