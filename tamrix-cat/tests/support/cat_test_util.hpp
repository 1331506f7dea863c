#pragma once
// Running CAT operations from tests: a runtime, a blocking await and a wait, each with a limit.
#include <chrono>
#include <thread>
#include <utility>

#include <ostream>

#include "tamrix/base/check.hpp"
#include "tamrix/cat/error.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::cat {
// Failure messages show the display text.
inline void PrintTo(const CatError& e, std::ostream* os) { *os << e.message(); }
}  // namespace tamrix::cat

namespace tamrix::cat::testing {

inline runtime::Runtime make_runtime() {
  auto r = runtime::Runtime::create();
  TAMRIX_CHECK(r.ok(), "test runtime");
  return std::move(r).value();
}

// Spawns `task` and waits for its value; a task that does not finish in time fails the check.
template <class T>
T await_on(const runtime::RuntimeHandle& rt, runtime::Task<T> task,
           std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto h = rt.spawn(std::move(task));
  auto r = h.join_for(limit);
  TAMRIX_CHECK(r.ok(), "task did not finish in time");
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// Polls until `done` holds or `limit` passes (for what a peer thread or the radio sets).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tamrix::cat::testing
