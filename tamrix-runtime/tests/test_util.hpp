#pragma once
// Helpers shared by the runtime tests.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tamrix/runtime/runtime.hpp"

namespace tamrix::runtime::testing {

using namespace std::chrono_literals;

inline Runtime make_runtime() {
  auto r = Runtime::create();
  TAMRIX_CHECK(r.ok(), "test runtime");
  return std::move(r).value();
}

// Threads of this process whose name is `name`.
inline int count_threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

inline std::string this_thread_name() {
  std::ifstream f("/proc/thread-self/comm");
  std::string comm;
  std::getline(f, comm);
  return comm;
}

// Polls `pred` until it holds or `limit` passes (for conditions set by other threads).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sets a flag when destroyed: shows that a frame was torn down.
struct DropFlag {
  std::atomic<bool>* flag;
  explicit DropFlag(std::atomic<bool>* f) : flag(f) {}
  DropFlag(const DropFlag&) = delete;
  ~DropFlag() { flag->store(true); }
};

}  // namespace tamrix::runtime::testing
