#include "tamrix/gui/console.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/gui/command_routing.hpp"
#include "tamrix/gui/gpu_adapter.hpp"
#include "tamrix/gui/icon.hpp"
#include "tamrix/gui/radio_status.hpp"
#include "tamrix/gui/settings_file.hpp"
#include "tamrix/keyer/midi.hpp"
#include "tamrix/spectrum/fft_plans.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::gui {

namespace {

std::string gl_string(GLenum name) {
  const auto* s = reinterpret_cast<const char*>(glGetString(name));
  return s ? s : "";
}

int fail(std::string_view error) {
  fmt::print(stderr, "Error: {}\n", error);
  std::fflush(stderr);
  return 1;
}

// SIGINT, SIGTERM and SIGHUP (the terminal it was started from closed) close the window as its
// close button does, so that the radio is unkeyed and stopped and the settings saved on the same
// path. The transmitter goes off at once, through the radio's safety lane: the window's thread
// may be inside a frame that takes tens of milliseconds to present on a software rasteriser.
// Blocked in every thread (made before any other thread starts, so all of them inherit the mask)
// and taken by one thread with sigwait: nothing runs in a signal handler.
class CloseOnSignals {
 public:
  CloseOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    blocked_ = pthread_sigmask(SIG_BLOCK, &set_, nullptr) == 0;
  }
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;
  ~CloseOnSignals() { stop(); }

  // Before the window goes. Signals that come later stay blocked: the process is ending anyway.
  void stop() {
    if (!thread_.joinable()) return;
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  void watch(ui::WindowHost& window, std::shared_ptr<const RigctlRadioSlot> radio) {
    if (!blocked_) return;
    thread_ = std::thread([this, &window, radio = std::move(radio)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0 || done_.load()) return;
        if (const std::optional<RadioTx> tx = radio->current()) release_keying(*tx);
        TAMRIX_INFO("tamrix_gui", "{} received: closing the window",
                    sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM");
        window.request_close();
        glfwPostEmptyEvent();
      }
    });
  }

 private:
  sigset_t set_{};
  bool blocked_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int run_console(const ConsoleHooks& hooks) {
  CloseOnSignals signals;
  log::init_from_env();

  const std::vector<std::string> midi = keyer::list_midi_inputs();
  TAMRIX_INFO("tamrix_keyer::input::midi", "[Keyer] MIDI subsystem initialised — {} input device(s) present", midi.size());

  const std::optional<WindowIcon> icon = load_window_icon();
  // The panadapter's and the monitor's transform sizes, measured while the window opens.
  spectrum::measure_fft_plans_in_background({4096, 2048}, cache_folder() + "/fftw-wisdom");

  ui::WindowOptions options;  // title, 1200 x 800, at least 800 x 600
  options.imgui_ini = settings_folder() + "/imgui.ini";
  // The context is opened as gpu_device_descriptor asks: OpenGL 3.3 core, forward-compatible.
  auto host = ui::WindowHost::open(options);
  if (!host) return fail(host.error());
  ui::WindowHost& window = *host.value();
  if (icon) {
    GLFWimage image{icon->width, icon->height, const_cast<unsigned char*>(icon->rgba.data())};
    glfwSetWindowIcon(window.native_window(), 1, &image);
  }

  // OpenGL has one adapter: the one the context runs on.
  auto adapter = std::make_shared<GpuAdapter>();
  adapter->info = describe_gl_adapter(gl_string(GL_VENDOR), gl_string(GL_RENDERER), gl_string(GL_VERSION));
  const GpuSurface surface{reinterpret_cast<std::uintptr_t>(window.native_window())};
  adapter->presentable.push_back(surface.id);
  auto chosen = select_gpu_adapter({adapter}, &surface);
  if (!chosen) return fail(chosen.error());
  const GpuDeviceRequest request = gpu_device_descriptor(*chosen.value());
  TAMRIX_DEBUG("tamrix_gui", "{}: OpenGL {}.{} core", request.label, request.gl_major, request.gl_minor);

  auto gpu = ui::spectrum::GlSpectrumGpu::create();
  if (!gpu) return fail(gpu.error());

  window.set_clear_color(ImVec4(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f));
  AppCreation creation{window.imgui_context(), window.repaint_handle(), std::move(gpu).value(),
                       describe(chosen.value()->info)};
  std::unique_ptr<App> app = create_app(std::move(creation));
  signals.watch(window, app->rigctl.radio);
  if (hooks.after_update) {
    window.run([&](ui::FrameContext& frame) {
      const auto start = std::chrono::steady_clock::now();
      app->update(frame);
      hooks.after_update(*app, window, std::chrono::steady_clock::now() - start);
    });
  } else {
    window.run([&](ui::FrameContext& frame) { app->update(frame); });
  }
  app.reset();  // saves the settings and stops the radio, before the window goes
  signals.stop();
  return 0;
}

}  // namespace tamrix::gui
