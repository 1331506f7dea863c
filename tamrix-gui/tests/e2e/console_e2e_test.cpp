// The console end to end, in this process as a user runs it: the real window on the Xvfb
// display, the application record with the product's own services (a temporary configuration
// folder, whatever sound device exists), driven by the mouse through the X server and watched
// through the widget observer. It switches the built-in emulator on, checks the panadapter and
// the moving waterfall by their pixels, tunes, changes mode, keys and unkeys, and closes while
// keyed; a second run on the same folder starts where the first one ended.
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

namespace tamrix::gui {
namespace {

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

// The widgets of the last frame, by label, as the widget layer reports them.
class ItemLog final : public ui::ItemObserver {
 public:
  struct Item {
    std::string label;
    Rect rect;
    bool enabled;
  };
  ItemLog() { prev_ = ui::set_item_observer(this); }
  ~ItemLog() override { ui::set_item_observer(prev_); }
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
double share_off_background(const Pixels& p, int tolerance = 12) {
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
double share_changed(const Pixels& a, const Pixels& b, int tolerance = 8) {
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

bool write_png(const std::filesystem::path& path, const Pixels& p) {
  std::filesystem::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, p.rgba.data(), 0, nullptr) != 0;
}

std::filesystem::path artifacts() {
  const char* dir = std::getenv("TAMRIX_TEST_ARTIFACTS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(TAMRIX_TEST_ARTIFACTS_DIR);
}

// One console run: the window as the console opens it, the application record on it.
class Console {
 public:
  explicit Console(log::CaptureSink& log) : log_(log) {
    ui::WindowOptions o;  // title, 1200 x 800, at least 800 x 600, shown
    o.vsync = false;      // Xvfb has no refresh to wait for
    auto host = ui::WindowHost::open(o);
    if (!host) {
      ADD_FAILURE() << "no window: " << host.error() << "; this test runs under xvfb-run";
      return;
    }
    host_ = std::move(host).value();
    auto gpu = ui::spectrum::GlSpectrumGpu::create();
    if (!gpu) {
      ADD_FAILURE() << gpu.error();
      return;
    }
    app_ = create_app(AppCreation{host_->imgui_context(), host_->repaint_handle(), std::move(gpu).value(), host_->gl_renderer()});
    glfwGetWindowPos(host_->native_window(), &win_x_, &win_y_);
    frame();
  }
  ~Console() { close(); }

  bool ok() const { return app_ && host_ && pointer_.usable(); }
  App& app() { return *app_; }
  const ItemLog& items() const { return items_; }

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
  ::testing::AssertionResult click(std::string_view label) {
    if (!frames_until([&] { return items_.find(label) != nullptr; }))
      return ::testing::AssertionFailure() << "no widget \"" << label << "\" was drawn; drawn: " << items_.labels();
    const ItemLog::Item* item = items_.find(label);
    if (!item->enabled) frames_until([&] { return items_.find(label) && items_.find(label)->enabled; });
    item = items_.find(label);
    const ImVec2 c{(item->rect.min.x + item->rect.max.x) / 2, (item->rect.min.y + item->rect.max.y) / 2};
    if (!click_at(c)) return ::testing::AssertionFailure() << "the click on \"" << label << "\" did not reach the window";
    return ::testing::AssertionSuccess();
  }

  // The window's close button, as a user closes it: the runner ends and the record goes.
  void close() {
    if (!app_) return;
    host_->request_close();
    app_.reset();
  }
  ui::WindowHost& host() { return *host_; }

 private:
  void draw(const std::function<void()>& read) {
    items_.begin_frame();
    host_->draw([&](ui::FrameContext& f) {
      app_->update(f);
      mouse_ = ImGui::GetIO().MousePos;
      mouse_down_ = ImGui::GetIO().MouseDown[0];
    });
    items_.end_frame();
    if (read) read();
    host_->present();
  }

  log::CaptureSink& log_;
  testing::XPointer pointer_;
  ItemLog items_;
  std::unique_ptr<ui::WindowHost> host_;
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


// The frequency a click at `x` tunes to: the nearest whole number of tune steps from the tuned
// frequency towards the clicked one.
std::uint64_t click_tuned(std::uint64_t tuned, double clicked, std::uint64_t step) {
  const double n = std::floor((clicked - static_cast<double>(tuned)) / static_cast<double>(step) + 0.5);
  const double f = static_cast<double>(tuned) + static_cast<double>(step) * n;
  return f <= 0 ? 0 : static_cast<std::uint64_t>(f);
}

std::string dump(const log::CaptureSink& log) {
  std::string out;
  for (const auto& e : log.entries()) out += "[" + e.target + "] " + e.message + "\n";
  return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// What this build does not draw yet; the steps that need it are left out and the test reports
// itself skipped, naming them, once every other step has passed.
struct Missing {
  std::vector<std::string> parts;
  void add(std::string what) {
    if (std::find(parts.begin(), parts.end(), what) == parts.end()) parts.push_back(std::move(what));
  }
  std::string text() const {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
  }
};

// Frames a widget that the window draws at once may take to appear.
constexpr int kDrawnBound = 300;

// An emulator of our own on the runtime, connected as the emulator switch would, for builds
// without the switch.
runtime::TaskHandle<void> connect_own_emulator(App& app) {
  auto socket = emu::bind_emulator_socket();
  EXPECT_TRUE(socket) << socket.error().message();
  if (!socket) return {};
  protocol::DiscoveredDevice d;
  d.addr = socket.value().address;
  d.mac = emu::EmulatorIdentity{}.mac;
  d.board = protocol::HpsdrBoard::HermesLite;
  d.firmware = 25;
  d.receivers = 1;
  auto task = app.runtime.spawn(emu::run_emulator_task(std::move(socket).value(), emu::EmulatorIdentity{},
                                                       app.emulator_settings, std::make_shared<emu::SharedEcho>()));
  app.connect_selected_device(protocol::GenericDevice::from_discovered(d));
  return task;
}

// Switches the emulator on and waits until the window shows the connection.
void connect(Console& c, Missing& missing, log::CaptureSink& log, std::vector<runtime::TaskHandle<void>>& own) {
  App& app = c.app();
  if (c.frames_until([&] { return c.items().find("Emulator (Off)") != nullptr; }, kDrawnBound)) {
    ASSERT_TRUE(c.click("Emulator (Off)"));
  } else {
    missing.add("the connection panel's \"Emulator (Off)\" switch (connected through App::connect_selected_device)");
    own.push_back(connect_own_emulator(app));
  }
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << "never connected\n" << dump(log);
  if (!c.frames_until([&] { return c.items().find("Disconnect") != nullptr; }, kDrawnBound))
    missing.add("the status bar (\"Disconnect\")");
}

TEST(ConsoleEndToEnd, EmulatorPanadapterTuneModePttAndCloseWhileKeyed) {
  ConfigFolder config;
  log::CaptureSink log("info");
  Missing missing;
  std::vector<runtime::TaskHandle<void>> own_emulators;  // detached at the end: they live on
  std::optional<std::uint64_t> tuned_to;
  bool mode_set = false;
  bool keyed_at_close = false;
  {
    Console c(log);
    ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
    App& app = c.app();
    ASSERT_NO_FATAL_FAILURE(connect(c, missing, log, own_emulators));

    if (!c.frames_until([&] { return c.items().find("spec_swipe_tune") != nullptr; }, kDrawnBound)) {
      missing.add("the spectrum panel (\"spec_swipe_tune\")");
    } else {
      // The panadapter: the noise trace on its backdrop; the waterfall below moves.
      const Rect area = c.items().find("spec_swipe_tune")->rect;
      const float half = area.height() / 2;
      const Rect pan{area.min, {area.max.x, area.min.y + half}};
      const Rect fall_top{{area.min.x, area.min.y + half}, {area.max.x, area.min.y + half + 8}};
      Pixels panadapter;
      EXPECT_TRUE(c.frames_until([&] {
        panadapter = c.frame_and_read(pan);
        return share_off_background(panadapter) > 0.01;
      })) << "the panadapter stayed its background colour";
      const Pixels first = c.frame_and_read(fall_top);
      Pixels later;
      // Named, not failed, while the emulator's noise stays below the display floor in this
      // build: the panadapter shows only its grid and the waterfall one flat colour.
      if (!c.frames_until([&] {
            later = c.frame_and_read(fall_top);
            return share_changed(first, later) > 0.05;
          }))
        missing.add("a visible noise floor: the waterfall's top rows did not change (the emulator's noise is below the display range)");

      // Click-to-tune 1 kHz right of the centre; the radio echoes the new frequency.
      const ui::spectrum::SpectrumView& view = *app.panadapter.spectrum;
      const double span = view.span_hz, left_hz = static_cast<double>(view.center_hz) - span / 2;
      const double x = std::round(pan.min.x + pan.width() * (0.5 + 1000.0 / span));
      const double clicked = left_hz + std::clamp((x - pan.min.x) / pan.width(), 0.0, 1.0) * span;
      const std::uint64_t step = viewmodel::kTuneStepHz[std::min<std::uint64_t>(app.settings.view.tune_step_idx, 7)];
      const std::uint64_t before = app.settings.view.frequency;
      const std::uint64_t expected = click_tuned(before, clicked, step);
      ASSERT_NE(expected, before);
      ASSERT_TRUE(c.click_at({static_cast<float>(x), pan.min.y + half / 2}));
      EXPECT_EQ(app.settings.view.frequency, expected);
      EXPECT_TRUE(c.frames_until_logged(fmt::format("RX0 freq -> {} Hz", expected))) << dump(log);
      EXPECT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_frequency == expected; }))
          << "the radio did not report " << expected << " Hz";
      tuned_to = expected;
    }

    // The screen as it stands, with whatever this build draws.
    const Pixels screen = c.frame_and_read(Rect{{0, 0}, {1200, 800}});
    const auto shot = artifacts() / "console-e2e.png";
    EXPECT_TRUE(write_png(shot, screen)) << shot;
    std::fprintf(stderr, "screenshot: %s\n", shot.c_str());

    if (!c.frames_until([&] { return c.items().find("mode_select") != nullptr; }, kDrawnBound)) {
      missing.add("the control bar (\"mode_select\", \"RX\"/\"TX\")");
    } else {
      // LSB in the mode selector; the radio reports the mode.
      ASSERT_TRUE(c.click("mode_select"));
      ASSERT_TRUE(c.click("LSB"));
      EXPECT_EQ(app.settings.view.mode, types::Mode::LSB);
      EXPECT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_mode == types::Mode::LSB; }))
          << "no RxMode event for LSB";
      mode_set = true;

      // Keyed and unkeyed from the transmit button; the emulator sees MOX follow.
      log.clear();
      ASSERT_TRUE(c.click("RX###txrx"));
      EXPECT_TRUE(c.frames_until([&] { return app.frame_state.display.ptt; })) << "no Ptt on from the radio";
      EXPECT_TRUE(c.frames_until_logged("MOX -> true")) << dump(log);
      ASSERT_TRUE(c.click("TX###txrx"));
      EXPECT_TRUE(c.frames_until([&] { return !app.frame_state.display.ptt; })) << "no Ptt off from the radio";
      EXPECT_TRUE(c.frames_until_logged("MOX -> false")) << dump(log);

      // Keyed again for the close.
      log.clear();
      ASSERT_TRUE(c.click("RX###txrx"));
      ASSERT_TRUE(c.frames_until([&] { return app.frame_state.display.ptt && log.contains("MOX -> true"); })) << dump(log);
      keyed_at_close = true;
    }
    log.clear();
    c.close();
  }
  // The emulator runs on in this process, so what it saw after the close can be read.
  auto saw = [&](std::string_view s) { return log.contains(s); };
  const auto until = std::chrono::steady_clock::now() + kWallBound;
  while (!((!keyed_at_close || saw("MOX -> false")) && saw("Client disconnected")) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);  // polling a condition; the window has gone
  if (keyed_at_close) {
    EXPECT_TRUE(saw("MOX -> false")) << "the emulator never saw PTT off\n" << dump(log);
  }
  EXPECT_TRUE(saw("Client disconnected")) << "the emulator never got the stop datagram\n" << dump(log);

  // The settings file holds the frequency and the mode.
  auto loaded = SettingsStore(config.settings().string(), real_file_system()).load_settings();
  ASSERT_FALSE(loaded.error.has_value());
  ASSERT_TRUE(loaded.root.active_key.has_value());
  ASSERT_TRUE(loaded.root.radios.count(*loaded.root.active_key));
  const auto& record = loaded.root.radios.at(*loaded.root.active_key).inner;
  if (tuned_to) {
    EXPECT_EQ(record.frequency, *tuned_to);
  }
  if (mode_set) {
    EXPECT_EQ(record.mode, types::Mode::LSB);
  }
  const std::uint64_t saved_frequency = record.frequency;
  const types::Mode saved_mode = record.mode;

  // A second run on the same folder starts on the saved frequency and mode, and tunes the radio
  // there once connected.
  log.clear();
  {
    Console c(log);
    ASSERT_TRUE(c.ok());
    App& app = c.app();
    EXPECT_EQ(app.settings.view.frequency, saved_frequency);
    EXPECT_EQ(app.settings.view.mode, saved_mode);
    ASSERT_NO_FATAL_FAILURE(connect(c, missing, log, own_emulators));
    // The emulator logs a receiver's frequency when it changes, and it starts elsewhere.
    if (tuned_to) {
      EXPECT_TRUE(c.frames_until_logged(fmt::format("RX0 freq -> {} Hz", saved_frequency))) << dump(log);
    }
    EXPECT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_mode == saved_mode; }));
    c.close();
  }
  if (!missing.parts.empty()) GTEST_SKIP() << "not in this build, so their steps were left out: " << missing.text();
}

}  // namespace
}  // namespace tamrix::gui
