#pragma once
// A runtime for the tests of sound-device owners, and a way to run one task on it to its end.
#include <chrono>
#include <utility>

#include "tamrix/base/check.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::audio::testing {

inline runtime::Runtime make_runtime() {
  auto r = runtime::Runtime::create();
  TAMRIX_CHECK(r.ok(), "test runtime");
  return std::move(r).value();
}

// Generous: device threads start slowly on a loaded machine.
template <class T>
T run(runtime::Runtime& rt, runtime::Task<T> task) {
  auto h = rt.handle().spawn(std::move(task));
  auto r = h.join_for(std::chrono::seconds(120));
  TAMRIX_CHECK(r.ok(), "test task");
  return std::move(r).value();
}

}  // namespace tamrix::audio::testing
