#pragma once
// The console in this process on the real Xvfb window, driven by the X server's pointer and
// watched through the widget observer: what the end-to-end tests share.
//
// Every wait is for a condition, counted in frames, with a generous bound: the machine may be
// heavily loaded, and nothing here depends on how fast it is.
#include <gtest/gtest.h>
#include <imgui.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/gui/settings_file.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/viewmodel/settings.hpp"
#include "x_pointer.hpp"


namespace tamrix::gui::e2e {

using namespace std::chrono_literals;

// Frames a condition may take before the test gives up, and a wall-clock stop behind it so a
// hung console cannot keep the test alive for ever.
constexpr int kFrameBound = 20000;
constexpr auto kWallBound = 240s;

struct Rect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

// The widgets of the last frame drawn in one context, by label, as the widget layer reports them.
class ItemLog final : public ui::ItemObserver {
 public:
  struct Item {
    std::string label;
    Rect rect;
    bool enabled;
  };
  explicit ItemLog(ImGuiContext* ctx) : ctx_(ctx) { prev_ = ui::set_item_observer(ctx_, this); }
  ~ItemLog() override { ui::set_item_observer(ctx_, prev_); }
  ItemLog(const ItemLog&) = delete;
  ItemLog& operator=(const ItemLog&) = delete;
  void begin_frame() { building_.clear(); }
  void end_frame() { items_.swap(building_); }
  // Matches the whole label, the text before "##" or the id after the last "#".
  const Item* find(std::string_view label) const {
    for (const Item& i : items_) {
      const std::string_view l = i.label;
      const auto hashes = l.find("##");
      const auto last = l.find_last_of('#');
      if (l == label || (hashes != std::string_view::npos && l.substr(0, hashes) == label) ||
          (last != std::string_view::npos && l.substr(last + 1) == label))
        return &i;
    }
    return nullptr;
  }
  std::string labels() const {
    std::string out;
    for (const Item& i : items_) out += "\"" + i.label + "\" ";
    return out;
  }

 private:
  void on_item(const ui::DrawnItem& item) override {
    building_.push_back(Item{std::string(item.label), Rect{item.min, item.max}, item.enabled});
  }
  ImGuiContext* ctx_;
  std::vector<Item> items_, building_;
  ui::ItemObserver* prev_ = nullptr;
};

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// Share of pixels further than `tolerance` (in any channel) from the most common colour.
inline double share_off_background(const Pixels& p, int tolerance = 12) {
  std::map<std::array<int, 3>, int> counts;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) ++counts[p.at(x, y)];
  if (counts.empty()) return 0.0;
  const auto bg = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  int off = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const auto c = p.at(x, y);
      for (int k = 0; k < 3; ++k)
        if (std::abs(c[k] - bg[k]) > tolerance) {
          ++off;
          break;
        }
    }
  return static_cast<double>(off) / (p.width * p.height);
}

// Share of pixels that differ by more than `tolerance` between two reads of one rectangle.
inline double share_changed(const Pixels& a, const Pixels& b, int tolerance = 8) {
  if (a.width != b.width || a.height != b.height || a.rgba.empty()) return 1.0;
  int changed = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const auto p = a.at(x, y), q = b.at(x, y);
      for (int k = 0; k < 3; ++k)
        if (std::abs(p[k] - q[k]) > tolerance) {
          ++changed;
          break;
        }
    }
  return static_cast<double>(changed) / (a.width * a.height);
}

inline bool write_png(const std::filesystem::path& path, const Pixels& p) {
  std::filesystem::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, p.rgba.data(), 0, nullptr) != 0;
}

inline std::filesystem::path artifacts() {
  const char* dir = std::getenv("TAMRIX_TEST_ARTIFACTS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(TAMRIX_TEST_ARTIFACTS_DIR);
}

// One console run: the window as the console opens it, the application record on it.
class Console {
 public:
  explicit Console(log::CaptureSink& log, AppServices services = {}) : log_(log) {
    ui::WindowOptions o;  // title, 1200 x 800, at least 800 x 600, shown
    o.vsync = false;      // Xvfb has no refresh to wait for
    auto host = ui::WindowHost::open(o);
    if (!host) {
      ADD_FAILURE() << "no window: " << host.error() << "; this test runs under xvfb-run";
      return;
    }
    host_ = std::move(host).value();
    items_.emplace(host_->imgui_context());
    auto gpu = ui::spectrum::GlSpectrumGpu::create();
    if (!gpu) {
      ADD_FAILURE() << gpu.error();
      return;
    }
    app_ = create_app(AppCreation{host_->imgui_context(), host_->repaint_handle(), std::move(gpu).value(), host_->gl_renderer()},
                      std::move(services));
    glfwGetWindowPos(host_->native_window(), &win_x_, &win_y_);
    frame();
  }
  ~Console() { close(); }

  bool ok() const { return app_ && host_ && pointer_.usable(); }
  App& app() { return *app_; }
  const ItemLog& items() const { return *items_; }

  void frame() { draw(nullptr); }

  // Draws a frame and reads `r` (points = pixels here) before the frame is shown.
  Pixels frame_and_read(const Rect& r) {
    Pixels p;
    draw([&] {
      p.width = static_cast<int>(r.width());
      p.height = static_cast<int>(r.height());
      p.rgba = host_->read_pixels(static_cast<int>(r.min.x), static_cast<int>(r.min.y), p.width, p.height);
    });
    return p;
  }

  // Frames until `cond` holds; false when the bound passes first.
  bool frames_until(const std::function<bool()>& cond, int frames = kFrameBound) {
    const auto until = std::chrono::steady_clock::now() + kWallBound;
    for (int i = 0; i < frames && std::chrono::steady_clock::now() < until; ++i) {
      if (cond()) return true;
      frame();
    }
    return cond();
  }

  bool frames_until_logged(std::string_view needle) {
    return frames_until([&] { return log_.contains(needle); });
  }

  // Moves the mouse to a point of the window and waits until the toolkit sees it there.
  bool point_at(ImVec2 p) {
    const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
    pointer_.move_to(win_x_ + x, win_y_ + y);
    return frames_until([&] { return std::lround(mouse_.x) == x && std::lround(mouse_.y) == y; });
  }

  // A left click at a point of the window: press, seen by the toolkit; release, seen.
  bool click_at(ImVec2 p) {
    if (!point_at(p)) return false;
    pointer_.button(1, true);
    if (!frames_until([&] { return mouse_down_; })) return false;
    pointer_.button(1, false);
    if (!frames_until([&] { return !mouse_down_; })) return false;
    frame();
    return true;
  }

  // Clicks the centre of the widget drawn with this label; waits for it to be drawn first.
  // The layout can move while the pointer travels (a status banner arriving above the
  // widget pushes it down), so the widget must still be under the pointer in the frames that
  // see the press and the release; otherwise the click is aimed again.
  ::testing::AssertionResult click(std::string_view label) {
    auto under = [&](ImVec2 p) {
      const ItemLog::Item* item = items_->find(label);
      return item && item->rect.min.x <= p.x && p.x < item->rect.max.x && item->rect.min.y <= p.y && p.y < item->rect.max.y;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!frames_until([&] { return items_->find(label) != nullptr; }))
        return ::testing::AssertionFailure() << "no widget \"" << label << "\" was drawn; drawn: " << items_->labels();
      if (!items_->find(label)->enabled) frames_until([&] { return items_->find(label) && items_->find(label)->enabled; });
      const ItemLog::Item* item = items_->find(label);
      if (!item) continue;
      const ImVec2 c{(item->rect.min.x + item->rect.max.x) / 2, (item->rect.min.y + item->rect.max.y) / 2};
      if (!point_at(c)) return ::testing::AssertionFailure() << "the pointer did not reach \"" << label << "\"";
      if (!under(c)) continue;
      pointer_.button(1, true);
      if (!frames_until([&] { return mouse_down_; })) return ::testing::AssertionFailure() << "the press on \"" << label << "\" did not reach the window";
      if (!under(c)) {
        // Pressed on whatever moved under the pointer: released away from it, so that a
        // button there does not fire, and aimed again.
        const ItemLog::Item* now = items_->find(label);
        if (now) point_at({(now->rect.min.x + now->rect.max.x) / 2, (now->rect.min.y + now->rect.max.y) / 2});
        pointer_.button(1, false);
        frames_until([&] { return !mouse_down_; });
        frame();
        continue;
      }
      pointer_.button(1, false);
      if (!frames_until([&] { return !mouse_down_; })) return ::testing::AssertionFailure() << "the release on \"" << label << "\" did not reach the window";
      const bool landed = under(c);  // a button fires only when released over itself
      frame();
      if (landed) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << label << "\" kept moving away from the pointer";
  }

  // The window's close button, as a user closes it: the runner ends and the record goes.
  void close() {
    if (!app_) return;
    host_->request_close();
    app_.reset();
  }
  ui::WindowHost& host() { return *host_; }
  testing::XPointer& pointer() { return pointer_; }

 private:
  void draw(const std::function<void()>& read) {
    items_->begin_frame();
    host_->draw([&](ui::FrameContext& f) {
      app_->update(f);
      mouse_ = ImGui::GetIO().MousePos;
      mouse_down_ = ImGui::GetIO().MouseDown[0];
    });
    items_->end_frame();
    if (read) read();
    host_->present();
  }

  log::CaptureSink& log_;
  testing::XPointer pointer_;
  std::unique_ptr<ui::WindowHost> host_;
  std::optional<ItemLog> items_;  // on the window's context: goes before it
  std::unique_ptr<App> app_;
  int win_x_ = 0, win_y_ = 0;
  ImVec2 mouse_{-1, -1};
  bool mouse_down_ = false;
};

struct ConfigFolder {
  std::filesystem::path dir;
  std::optional<std::string> previous;
  ConfigFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-e2e-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    if (const char* p = std::getenv("XDG_CONFIG_HOME")) previous = p;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigFolder() {
    if (previous) ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path settings() const { return dir / "tamrix-gui" / "settings.json"; }
};


// Scrolls the side panel with the wheel, the pointer resting at `at`, until the widget lies
// wholly between `top` and `bottom` (the visible part of the panel).
inline void scroll_side_panel_to(Console& c, std::string_view label, float top, float bottom, ImVec2 at) {
  ASSERT_TRUE(c.point_at(at));
  for (int i = 0; i < 40; ++i) {
    const auto* it = c.items().find(label);
    if (it && it->rect.max.y < bottom && it->rect.min.y > top) return;
    const int wheel = it && it->rect.min.y <= top ? 4 : 5;  // up : down
    c.pointer().button(wheel, true);
    c.frame();
    c.pointer().button(wheel, false);
    for (int k = 0; k < 3; ++k) c.frame();
  }
  FAIL() << "could not scroll to " << label;
}

// The frequency a click at `x` tunes to: the nearest whole number of tune steps from the tuned
// frequency towards the clicked one.
inline std::uint64_t click_tuned(std::uint64_t tuned, double clicked, std::uint64_t step) {
  const double n = std::floor((clicked - static_cast<double>(tuned)) / static_cast<double>(step) + 0.5);
  const double f = static_cast<double>(tuned) + static_cast<double>(step) * n;
  return f <= 0 ? 0 : static_cast<std::uint64_t>(f);
}

inline std::string dump(const log::CaptureSink& log) {
  std::string out;
  for (const auto& e : log.entries()) out += "[" + e.target + "] " + e.message + "\n";
  return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// The emulator switch clicked, as an operator does, and the panadapter up on the connected radio.
inline void switch_emulator_on(Console& c, const log::CaptureSink& log) {
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return c.app().session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("spec_swipe_tune") != nullptr; }));
}

// A mode picked from the control bar's list.
inline void choose_mode(Console& c, const char* name) {
  ASSERT_TRUE(c.click("mode_select"));
  ASSERT_TRUE(c.click(name));
}

// An emulator of our own on the runtime, connected as the emulator switch would (for builds
// without the switch, and for tests that give it an echo of their own). An empty handle when
// no port could be bound.
inline runtime::TaskHandle<void> connect_own_emulator(
    App& app, std::shared_ptr<emu::SharedEcho> echo = std::make_shared<emu::SharedEcho>()) {
  auto socket = emu::bind_emulator_socket();
  EXPECT_TRUE(socket) << socket.error().message();
  if (!socket) return {};
  protocol::DiscoveredDevice d;
  d.addr = socket.value().address;
  d.mac = emu::EmulatorIdentity{}.mac;
  d.board = protocol::HpsdrBoard::HermesLite;
  d.firmware = 25;
  d.receivers = 1;
  auto task = app.runtime.spawn(
      emu::run_emulator_task(std::move(socket).value(), emu::EmulatorIdentity{}, app.emulator_settings, std::move(echo)));
  app.connect_selected_device(protocol::GenericDevice::from_discovered(d));
  return task;
}

}  // namespace tamrix::gui::e2e
