#pragma once
// Waiting in a test for what another thread does (defined in app_support.cpp).
#include <chrono>
#include <functional>

namespace tamrix::gui::testing {

// Polls `cond` every few milliseconds until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));

}  // namespace tamrix::gui::testing
