#pragma once
// Headless frames of the application record: a toolkit context with fonts and no window, the
// record built on it, in-test queues standing for a session (events, spectrum streams and the
// radio's command queue) and an injected clock.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "app_support.hpp"
#include "headless_ui.hpp"
#include "tamrix/gui/app.hpp"

namespace tamrix::gui::testing {

class FrameRig {
 public:
  // `before` may write a settings file or change the services before the record is built.
  explicit FrameRig(const std::function<void(AppHarness&, AppServices&)>& before = {})
      : FrameRig(ImVec2(1200, 800), before) {
    whole = false;
  }
  // A window of this size (1200 × 800 is the default, 800 × 600 the smallest), drawn whole: with
  // fonts, so the control strip and the side panel are there too.
  explicit FrameRig(ImVec2 size, const std::function<void(AppHarness&, AppServices&)>& before = {})
      : ui(size), window_size(size), whole(true) {
    AppServices services = h.services();
    if (before) before(h, services);
    app = create_app(AppCreation{ui.context(), ui::RepaintHandle{}, h.gpu, "test adapter"}, std::move(services));
    app->frame_state.now = [this] { return clock; };
  }

  // A session whose queues the test holds; `connected` marks the status record.
  void open_session(bool connected = true, std::size_t command_capacity = 256) {
    auto [senders, receivers] = make_session_queues();
    session = std::move(senders);
    app->session.receivers = std::move(receivers);
    auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(command_capacity);
    app->session.radio_tx = RadioTx{std::move(tx), nullptr};
    radio_commands = std::move(rx);
    app->session.connection = NetworkConnection{};
    set_connected(connected);
  }
  void set_connected(bool on) {
    app->session.status->update([&](RadioStatus& s) { s.connected = on; });
  }
  void send(radio::RadioEvent e) { ASSERT_TRUE(session.events.try_send(std::move(e))); }

  void frame() { ui.frame(drawer()); }
  // One frame's drawing, for the toolkit helpers that drive frames themselves (clicks).
  std::function<void()> drawer() {
    return [this] {
      ui::FrameContext fc{key_events, keys_down, false, window_size, ui::RepaintHandle{}, whole ? &ui.fonts() : nullptr};
      app->update(fc);
      key_events.clear();
    };
  }
  // A key pressed and let go, as the window host reports it: in the next frame.
  void tap_key(int glfw_key) {
    key_events.push_back({glfw_key, 0, ui::KeyAction::Press, 0});
    keys_down.insert(glfw_key);
    frame();
    key_events.push_back({glfw_key, 0, ui::KeyAction::Release, 0});
    keys_down.erase(glfw_key);
    frame();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // Scrolls the panel under the item with the wheel until the item is wholly in the window, as
  // a person would; false when it never comes into view.
  bool scroll_into_view(std::string_view label) {
    for (int i = 0; i < 40; ++i) {
      const ui::testing::ObservedItem* item = ui.find(label);
      if (item == nullptr) return false;
      if (item->max.y <= window_size.y) return true;
      ui.mouse_move({item->center().x, window_size.y - 40.0f});
      ui.wheel(-1.0f);
      frames(2);
    }
    return false;
  }

  // What reached the radio's queue since the last call.
  std::vector<types::RadioCommand> sent() {
    std::vector<types::RadioCommand> out;
    while (auto c = radio_commands.try_recv()) out.push_back(std::move(c).value());
    return out;
  }

  AppHarness h;
  ui::testing::HeadlessUi ui;
  ImVec2 window_size;
  bool whole = false;
  std::set<int> keys_down;
  std::vector<ui::KeyEvent> key_events;  // since the last frame
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SessionSenders session;
  runtime::Receiver<types::RadioCommand> radio_commands;
  std::unique_ptr<App> app;
};

}  // namespace tamrix::gui::testing
