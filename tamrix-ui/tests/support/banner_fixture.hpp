#pragma once
// A banner-sized window at the top left whose contents are the test's `body`.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string_view>

#include "headless_ui.hpp"

namespace tamrix::ui::testing {

struct BannerTest : ::testing::Test {
  HeadlessUi ui;
  std::function<void()> body;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1200, 200});
    ImGui::Begin("banner", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
  };
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
};

}  // namespace tamrix::ui::testing
