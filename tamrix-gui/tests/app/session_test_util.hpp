#pragma once
// What the session tests share: a runtime, waiting for a condition without relying on speed.
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "tamrix/base/check.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::gui::testing {

using namespace std::chrono_literals;

inline runtime::Runtime make_runtime() {
  auto r = runtime::Runtime::create();
  TAMRIX_CHECK(r.ok(), "test runtime");
  return std::move(r).value();
}

// Polls until `done` holds; the limit only stops a broken test.
inline bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
bool finished(runtime::TaskHandle<T>& h, std::chrono::steady_clock::duration limit = 60s) {
  return h.join_for(limit).ok();
}

}  // namespace tamrix::gui::testing
