// The connection panel drawn from a whole window's records, for the cases that need the real
// window (its connect, its emulator, its hub attempt).
#pragma once

#include <imgui.h>

#include <functional>
#include <memory>
#include <string_view>

#include "app_support.hpp"
#include "headless_ui.hpp"
#include "tamrix/gui/connection_panel.hpp"

namespace tamrix::gui::testing {

struct PanelOnApp {
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    top_connection_panel(app->connection_panel_records(), false);
    ImGui::End();
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }
  bool click(std::string_view label) { return ui.click(label, drawer()); }
  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) ui.frame(drawer());
  }
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }

  ui::testing::HeadlessUi ui;
  AppHarness h;
  std::unique_ptr<App> app;
};

}  // namespace tamrix::gui::testing
