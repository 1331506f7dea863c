#pragma once
// A set of running tasks whose results are taken in the order they finish. Dropping the set
// aborts every task still in it.
//
//   TaskSet<std::vector<Radio>> searches(rt);
//   searches.spawn(discover(2s));
//   while (auto done = co_await searches.join_next()) { ... *done is a Result<T, JoinError> }
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tamrix/runtime/runtime.hpp"

namespace tamrix::runtime {

template <class T>
class TaskSet {
 public:
  explicit TaskSet(RuntimeHandle rt) : rt_(std::move(rt)) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      cores_.clear();
      rt_ = std::move(o.rt_);
      cores_ = std::move(o.cores_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }  // the tasks end on their own; nobody joins them

  void spawn(Task<T> task) { cores_.push_back(core_of(rt_.spawn(std::move(task)))); }
  std::size_t size() const noexcept { return cores_.size(); }
  bool empty() const noexcept { return cores_.empty(); }

  // The outcome of the next task to finish, or nullopt when the set is empty. Awaitable; the
  // set must stay in place meanwhile.
  Task<std::optional<Result<T, JoinError>>> join_next() {
    co_await detail::Checkpoint{};
    for (;;) {
      if (cores_.empty()) co_return std::nullopt;
      for (std::size_t i = 0; i < cores_.size(); ++i) {
        if (cores_[i]->done()) {
          auto core = std::move(cores_[i]);
          cores_.erase(cores_.begin() + static_cast<std::ptrdiff_t>(i));
          co_return std::optional<Result<T, JoinError>>(detail::take_outcome(*core));
        }
      }
      std::vector<detail::WaitSource*> sources;
      sources.reserve(cores_.size());
      for (auto& c : cores_) sources.push_back(c.get());
      co_await detail::WaitAny(sources.data(), sources.size());
    }
  }

  // Every task in the set ends at its next suspension point; join_next then reports them
  // (as Aborted unless they had finished already).
  void abort_all() noexcept {
    for (auto& c : cores_) c->abort();
  }

 private:
  static std::shared_ptr<detail::TaskCoreT<T>> core_of(TaskHandle<T> h) { return h.release_core(); }

  RuntimeHandle rt_;
  std::vector<std::shared_ptr<detail::TaskCoreT<T>>> cores_;
};

}  // namespace tamrix::runtime
