#include "tamrix/ui/window_host.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "gl.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/private_files.hpp"
#include "tamrix/ui/gl_paint.hpp"

namespace tamrix::ui {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "tamrix_ui::window";

// The layout is written beside its file and renamed over it: the toolkit's own save truncates the
// file first, so a full disk or a failed write would leave the operator no layout at all.
bool replace_file(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string tmp = path + ".tmp";
  int err = 0;
  if (auto written = files::write_private_file(tmp, bytes); !written)
    err = written.error();
  else if (::rename(tmp.c_str(), path.c_str()) != 0)
    err = errno;
  if (err == 0) return true;
  error = std::strerror(err);
  ::unlink(tmp.c_str());
  return false;
}

void on_glfw_error(int code, const char* text) { TAMRIX_WARN(kTarget, "GLFW error {:#x}: {}", code, text ? text : ""); }

// GLFW is process-wide; the last host to go terminates it.
std::mutex g_glfw_mutex;
int g_glfw_users = 0;

bool acquire_glfw(std::string& error) {
  std::lock_guard lock(g_glfw_mutex);
  if (g_glfw_users == 0) {
    glfwSetErrorCallback(&on_glfw_error);
    if (!glfwInit()) {
      error = "no display for the window (GLFW could not start; is DISPLAY set?)";
      return false;
    }
  }
  ++g_glfw_users;
  return true;
}

void release_glfw() {
  std::lock_guard lock(g_glfw_mutex);
  if (--g_glfw_users == 0) glfwTerminate();
}

// The toolkit's GL back end uploads the atlas as RGBA: a copy four times the size on the CPU,
// kept for the program's life, and as much again inside a software rasteriser. One red channel
// swizzled to white-with-alpha samples the same. The back end's device objects are made against
// a tiny stand-in atlas so that it never converts the real one.
GLuint upload_font_atlas(ImFontAtlas& atlas) {
  ImGuiIO& io = ImGui::GetIO();
  {
    ImFontAtlas stand_in;
    io.Fonts = &stand_in;
    const bool made = ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = &atlas;
    if (!made) return 0;
  }
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
  GLint last_texture = 0, last_alignment = 4;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &last_alignment);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, last_alignment);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)));
  // The atlas is never rebuilt (glyphs are positioned already): its pixels are not needed again.
  atlas.ClearTexData();
  return texture;
}

}  // namespace

struct RepaintHandle::State {
  std::mutex mutex;
  bool alive = true;
  bool immediate = false;
  std::optional<Clock::time_point> deadline;
};

void RepaintHandle::request_repaint() const {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  if (!s_->alive) return;
  s_->immediate = true;
  glfwPostEmptyEvent();
}

void RepaintHandle::request_repaint_after(Clock::duration delay) const {
  if (!s_) return;
  const auto now = Clock::now();
  const auto at = delay > Clock::duration::zero() && delay < std::chrono::hours(24 * 365) ? now + delay
                  : delay <= Clock::duration::zero()                                     ? now
                                                                                          : Clock::time_point::max();
  std::lock_guard lock(s_->mutex);
  if (!s_->alive) return;
  if (s_->deadline && *s_->deadline <= at) return;  // an earlier frame is already due
  s_->deadline = at;
  glfwPostEmptyEvent();  // the loop recomputes how long it may wait
}

namespace {
constexpr int kMaxLayoutFrames = 8;
}  // namespace

bool toolkit_needs_layout_frame() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (ctx == nullptr) return false;
  ImGuiContext& g = *ctx;
  for (ImGuiWindow* w : g.Windows) {
    if (!w->Active) continue;
    if (w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0 || w->AutoFitFramesX > 0 ||
        w->AutoFitFramesY > 0)
      return true;
  }
  for (int i = 0; i < g.Tables.GetMapSize(); ++i) {
    ImGuiTable* t = g.Tables.TryGetMapData(i);
    if (t == nullptr || t->LastFrameActive != g.FrameCount) continue;
    if (t->IsInitializing || t->IsSettingsRequestLoad) return true;
    for (int c = 0; c < t->ColumnsCount; ++c)
      if (t->Columns[c].AutoFitQueue > 1) return true;
  }
  return false;
}

struct WindowHost::Impl {
  WindowOptions options;
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  // The toolkit's context shares it and goes first; the builder thread is joined before this
  // record is destroyed, on every path out of `open`.
  std::unique_ptr<ImFontAtlas> atlas;
  std::unique_ptr<FontSet> fonts;
  std::string ini_path;
  bool ini_write_failed = false;  // said once until a write works again
  std::shared_ptr<RepaintHandle::State> repaint = std::make_shared<RepaintHandle::State>();
  std::vector<KeyEvent> keys;  // since the last frame
  std::set<int> keys_down;
  bool input_seen = false;
  int settle_frames = 0;  // the toolkit needs a frame after input to show its effect
  int layout_frames = 0;  // drawn in a row because the toolkit was still laying out
  bool backends_ready = false;
  GLuint font_texture = 0;
  bool glfw_acquired = false;
  std::uint64_t frames = 0;
  ImVec4 clear{0.0f, 0.0f, 0.0f, 1.0f};

  static Impl* of(GLFWwindow* w) { return static_cast<Impl*>(glfwGetWindowUserPointer(w)); }

  static void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
    Impl* self = of(w);
    if (!self) return;
    const KeyAction a = action == GLFW_PRESS ? KeyAction::Press : action == GLFW_REPEAT ? KeyAction::Repeat : KeyAction::Release;
    self->keys.push_back({key, scancode, a, mods});
    if (a == KeyAction::Release) {
      self->keys_down.erase(key);
    } else {
      self->keys_down.insert(key);
    }
    self->input_seen = true;
  }
  static void on_any(GLFWwindow* w) {
    if (Impl* self = of(w)) self->input_seen = true;
  }
  static void on_cursor(GLFWwindow* w, double, double) { on_any(w); }
  static void on_button(GLFWwindow* w, int, int, int) { on_any(w); }
  static void on_scroll(GLFWwindow* w, double, double) { on_any(w); }
  static void on_char(GLFWwindow* w, unsigned) { on_any(w); }
  static void on_enter(GLFWwindow* w, int) { on_any(w); }
  static void on_focus(GLFWwindow* w, int focused) {
    Impl* self = of(w);
    if (!self) return;
    if (!focused) self->keys_down.clear();  // releases go to the window that has the focus
    self->input_seen = true;
  }
  static void on_refresh(GLFWwindow* w) { on_any(w); }
  static void on_size(GLFWwindow* w, int, int) { on_any(w); }

  bool hidden() const {
    return glfwGetWindowAttrib(window, GLFW_ICONIFIED) || !glfwGetWindowAttrib(window, GLFW_VISIBLE);
  }

  // Waits until a frame is due: input, a repaint request, a passed deadline, or the minimum rate
  // while hidden.
  void wait_for_frame() {
    if (settle_frames > 0) {
      glfwPollEvents();
      return;
    }
    for (;;) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> until;
      {
        std::lock_guard lock(repaint->mutex);
        if (repaint->immediate || (repaint->deadline && *repaint->deadline <= now)) return;
        until = repaint->deadline;
      }
      const bool is_hidden = hidden();
      if (is_hidden) {
        const auto cap = now + options.hidden_frame_interval;
        if (!until || *until > cap) until = cap;
      }
      if (until) {
        // Far deadlines are waited for in hour steps: GLFW turns the timeout into an integer.
        const double secs = std::chrono::duration<double>(*until - now).count();
        glfwWaitEventsTimeout(std::clamp(secs, 0.0, 3600.0));
      } else {
        glfwWaitEvents();
      }
      if (input_seen || glfwWindowShouldClose(window)) return;
      if (is_hidden && until && Clock::now() >= *until) return;
    }
  }

  void save_layout() {
    if (ini_path.empty()) return;
    std::size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    std::string error;
    if (replace_file(ini_path, std::string_view(text, size), error)) {
      ini_write_failed = false;
    } else if (!ini_write_failed) {
      ini_write_failed = true;
      TAMRIX_WARN(kTarget, "Could not save the window layout to {}: {}; the previous layout is kept", ini_path, error);
    }
  }

  void draw(const FrameFn& fn) {
    ImGui::SetCurrentContext(imgui);
    glfwPollEvents();
    {
      std::lock_guard lock(repaint->mutex);
      repaint->immediate = false;
      if (repaint->deadline && *repaint->deadline <= Clock::now()) repaint->deadline.reset();
    }
    if (input_seen) settle_frames = 2;
    input_seen = false;
    if (settle_frames > 0) --settle_frames;

    const bool text_field = ImGui::GetIO().WantTextInput;
    begin_gl_paint_frame();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    std::vector<KeyEvent> events;
    events.swap(keys);
    FrameContext ctx{events, keys_down, text_field, ImVec2(static_cast<float>(w), static_cast<float>(h)),
                     RepaintHandle(repaint), fonts.get()};
    fn(ctx);
    ImGui::Render();
    if (ImGui::GetIO().WantSaveIniSettings) {
      save_layout();
      ImGui::GetIO().WantSaveIniSettings = false;
    }
    // A grid drawn for the first time shows its columns cut to a letter until its next frame:
    // draw that frame now rather than when the pointer next moves. Bounded, should something
    // keep asking.
    if (!toolkit_needs_layout_frame()) {
      layout_frames = 0;
    } else if (layout_frames < kMaxLayoutFrames) {
      ++layout_frames;
      settle_frames = std::max(settle_frames, 1);
    }
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    if (fw > 0 && fh > 0) {
      glViewport(0, 0, fw, fh);
      glDisable(GL_SCISSOR_TEST);
      glClearColor(clear.x, clear.y, clear.z, clear.w);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    end_gl_paint_frame();
    ++frames;
  }

  void shutdown() {
    {
      std::lock_guard lock(repaint->mutex);
      repaint->alive = false;
    }
    if (imgui) {
      ImGui::SetCurrentContext(imgui);
      if (backends_ready) {
        glfwMakeContextCurrent(window);
        if (font_texture) glDeleteTextures(1, &font_texture);
        font_texture = 0;
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
      }
      if (frames > 0) save_layout();
      ImGui::DestroyContext(imgui);
      imgui = nullptr;
    }
    if (window) glfwDestroyWindow(window);
    window = nullptr;
    if (glfw_acquired) release_glfw();
    glfw_acquired = false;
  }
};

Result<std::unique_ptr<WindowHost>, std::string> WindowHost::open(const WindowOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // The glyphs are rasterised while the display and the GL driver start: neither needs the other.
  impl->atlas = std::make_unique<ImFontAtlas>();
  std::thread font_builder([atlas = impl->atlas.get(), &files = impl->options.fonts, &fonts = impl->fonts] {
    fonts = FontSet::build(*atlas, files);
  });
  struct JoinOnReturn {
    std::thread& t;
    ~JoinOnReturn() {
      if (t.joinable()) t.join();
    }
  } join_fonts{font_builder};
  std::string error;
  if (!acquire_glfw(error)) return Err(error);
  impl->glfw_acquired = true;

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
  impl->window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!impl->window) {
    impl->shutdown();
    return Err(std::string("no OpenGL 3.3 window could be made on this display"));
  }
  glfwSetWindowSizeLimits(impl->window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(impl->window);
  glfwSwapInterval(options.vsync ? 1 : 0);
  glfwSetWindowUserPointer(impl->window, impl.get());

  // Ours first: the toolkit's back end chains to the callbacks it finds installed.
  glfwSetKeyCallback(impl->window, &Impl::on_key);
  glfwSetCharCallback(impl->window, &Impl::on_char);
  glfwSetMouseButtonCallback(impl->window, &Impl::on_button);
  glfwSetScrollCallback(impl->window, &Impl::on_scroll);
  glfwSetCursorEnterCallback(impl->window, &Impl::on_enter);
  glfwSetWindowFocusCallback(impl->window, &Impl::on_focus);
  glfwSetCursorPosCallback(impl->window, &Impl::on_cursor);
  glfwSetWindowRefreshCallback(impl->window, &Impl::on_refresh);
  glfwSetFramebufferSizeCallback(impl->window, &Impl::on_size);

  IMGUI_CHECKVERSION();
  font_builder.join();
  impl->imgui = ImGui::CreateContext(impl->atlas.get());
  ImGui::SetCurrentContext(impl->imgui);
  ImGuiIO& io = ImGui::GetIO();
  if (options.imgui_ini) {
    // The window often makes the configuration folder before the settings do: private either
    // way. The toolkit writes the file with fopen, which keeps the bits of a file that exists.
    const std::string folder = options.imgui_ini->parent_path().string();
    if (auto made = files::create_private_directories(folder); !made)
      TAMRIX_WARN(kTarget, "Could not create folder {}: {}", folder, std::strerror(made.error()));
    files::tighten_own_folder(folder, kTarget);
    impl->ini_path = options.imgui_ini->string();
    if (auto made = files::make_private_file(impl->ini_path); !made)
      TAMRIX_WARN(kTarget, "Could not make {} private: {}", impl->ini_path, std::strerror(made.error()));
    // Loaded and saved here, never by the toolkit itself (see replace_file).
    io.IniFilename = nullptr;
    ImGui::LoadIniSettingsFromDisk(impl->ini_path.c_str());
  } else {
    io.IniFilename = nullptr;
  }
  ImGui::StyleColorsDark();
  io.FontDefault = impl->fonts->default_font();
  if (!ImGui_ImplGlfw_InitForOpenGL(impl->window, true) || !ImGui_ImplOpenGL3_Init("#version 330 core")) {
    impl->shutdown();
    return Err(std::string("the toolkit's GL back end could not start"));
  }
  impl->backends_ready = true;
  impl->font_texture = upload_font_atlas(*io.Fonts);
  if (!impl->font_texture) {
    impl->shutdown();
    return Err(std::string("the toolkit's GL back end could not start"));
  }
  TAMRIX_DEBUG(kTarget, "window open on {}", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  return std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
}

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowHost::~WindowHost() {
  if (impl_) impl_->shutdown();
}

RepaintHandle WindowHost::repaint_handle() const { return RepaintHandle(impl_->repaint); }

void WindowHost::run(const FrameFn& frame) {
  while (!close_requested()) {
    impl_->wait_for_frame();
    if (close_requested()) break;
    draw(frame);
    present();
  }
}

void WindowHost::draw(const FrameFn& frame) {
  glfwMakeContextCurrent(impl_->window);
  impl_->draw(frame);
}

void WindowHost::present() { glfwSwapBuffers(impl_->window); }

std::vector<std::uint8_t> WindowHost::read_pixels(int x, int y, int w, int h) const {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0)) * 4);
  if (px.empty()) return px;
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(impl_->window, &fw, &fh);
  glfwMakeContextCurrent(impl_->window);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<std::uint8_t> flipped(px.size());
  glReadPixels(x, fh - y - h, w, h, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  for (int r = 0; r < h; ++r)
    std::copy_n(flipped.data() + static_cast<std::size_t>(h - 1 - r) * row, row, px.data() + static_cast<std::size_t>(r) * row);
  return px;
}

bool WindowHost::close_requested() const { return glfwWindowShouldClose(impl_->window); }
void WindowHost::request_close() { glfwSetWindowShouldClose(impl_->window, GLFW_TRUE); }
bool WindowHost::minimised_or_hidden() const { return impl_->hidden(); }
std::uint64_t WindowHost::frames_drawn() const noexcept { return impl_->frames; }
void WindowHost::set_clear_color(ImVec4 c) noexcept { impl_->clear = c; }
GLFWwindow* WindowHost::native_window() const noexcept { return impl_->window; }
ImGuiContext* WindowHost::imgui_context() const noexcept { return impl_->imgui; }
const FontSet& WindowHost::fonts() const noexcept { return *impl_->fonts; }

std::string WindowHost::gl_renderer() const {
  glfwMakeContextCurrent(impl_->window);
  const auto* s = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return s ? s : "";
}

}  // namespace tamrix::ui
