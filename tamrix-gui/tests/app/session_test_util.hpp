#pragma once
// What the session tests share: a runtime, waiting for a condition without relying on speed.
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "tamrix/base/check.hpp"
#include "tamrix/runtime/channel.hpp"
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

// What a receiver holds now: an item, nothing yet, or nothing ever again.
enum class Holds { Item, Empty, Closed };
template <class R>
Holds holds(R& rx) {
  auto r = rx.try_recv();
  if (r) return Holds::Item;
  return r.error() == runtime::TryRecvError::Closed ? Holds::Closed : Holds::Empty;
}

template <class T>
bool finished(runtime::TaskHandle<T>& h, std::chrono::steady_clock::duration limit = 60s) {
  return h.join_for(limit).ok();
}

}  // namespace tamrix::gui::testing
