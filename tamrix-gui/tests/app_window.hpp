// The whole window's update on a headless toolkit context, clicked as an operator clicks, with
// no HPSDR radio on the network: what the window tests of the local radios share.
#pragma once

#include <imgui.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "app_support.hpp"
#include "headless_ui.hpp"
#include "tamrix/gui/connection_panel.hpp"

namespace tamrix::gui::testing {

inline LocalDiscoveryServices empty_network() {
  using Found = LocalDiscoveryServices::Found;
  LocalDiscoveryServices s;
  s.interfaces = [] { return std::optional<std::vector<protocol::InterfaceEntry>>(std::vector<protocol::InterfaceEntry>{}); };
  s.at_address = [](protocol::SocketAddr, runtime::Duration) -> runtime::Task<Found> { co_return Found{}; };
  s.on_interfaces = [](std::optional<std::vector<protocol::InterfaceEntry>>, runtime::Duration) -> runtime::Task<Found> {
    co_return Found{};
  };
  s.listen = std::chrono::milliseconds(10);
  return s;
}

// The fixture creates `app`, and calls end() in its destructor, before what the app uses goes.
struct AppWindow {
  void frame() {
    ui.frame([&] {
      ui::FrameContext fc{{}, keys_down, false, kSize, ui::RepaintHandle{}, &ui.fonts()};
      app->update(fc);
    });
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  bool click(std::string_view label) {
    frames(20);  // never a double click
    const auto* item = ui.find(label);
    if (item == nullptr) return false;
    ui.mouse_move(item->center());
    ui.mouse_button(0, true);
    frame();
    ui.mouse_button(0, false);
    frames(2);
    return true;
  }
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
  void end() {
    if (app) app->disconnect();
    app.reset();
  }

  const ImVec2 kSize{1200, 2000};
  AppHarness h;
  ui::testing::HeadlessUi ui{kSize};
  std::set<int> keys_down;
  std::unique_ptr<App> app;
};

}  // namespace tamrix::gui::testing
