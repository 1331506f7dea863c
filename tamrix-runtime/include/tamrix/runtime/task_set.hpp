#pragma once
// A set of running tasks whose results are taken in the order they finish. Dropping the set
// aborts every task still in it.
//
//   TaskSet<std::vector<Radio>> searches(rt);
//   searches.spawn(discover(2s));
//   while (auto done = co_await searches.join_next()) { ... *done is a Result<T, JoinError> }
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::runtime {

template <class T>
class TaskSet {
 public:
  explicit TaskSet(RuntimeHandle rt) : rt_(std::move(rt)) {
    auto [tx, rx] = Channel<std::uint64_t>::unbounded();
    finished_tx_ = std::move(tx);
    finished_rx_ = std::move(rx);
  }
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }  // the tasks end on their own; nobody joins them

  void spawn(Task<T> task) {
    const std::uint64_t id = next_id_++;
    tasks_.emplace(id, rt_.spawn(run(std::move(task), Finished{finished_tx_, id})));
  }
  std::size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }

  // The outcome of the next task to finish, or nullopt when the set is empty. Awaitable; the
  // set must stay in place meanwhile.
  Task<std::optional<Result<T, JoinError>>> join_next() {
    while (!tasks_.empty()) {
      auto id = co_await finished_rx_.recv();
      TAMRIX_CHECK(id.has_value(), "task set notice queue closed");
      auto it = tasks_.find(*id);
      if (it == tasks_.end()) continue;  // a task of an earlier, dropped membership
      TaskHandle<T> h = std::move(it->second);
      tasks_.erase(it);
      co_return std::optional<Result<T, JoinError>>(co_await std::move(h).join_async());
    }
    co_return std::nullopt;
  }

  // Every task in the set ends at its next suspension point; join_next then reports them
  // (as Aborted unless they had finished already).
  void abort_all() noexcept {
    for (auto& [id, h] : tasks_) h.abort();
  }

 private:
  // Sends the task's id when its frame goes: at the end, on an exception or on abort.
  struct Finished {
    Sender<std::uint64_t> tx;
    std::uint64_t id;
    Finished(Sender<std::uint64_t> t, std::uint64_t i) : tx(std::move(t)), id(i) {}
    Finished(Finished&& o) noexcept : tx(std::move(o.tx)), id(o.id) {}
    ~Finished() {
      if (tx.valid()) (void)tx.try_send(id);
    }
  };
  static Task<T> run(Task<T> task, Finished done) {
    (void)done;
    co_return co_await std::move(task);
  }

  RuntimeHandle rt_;
  Sender<std::uint64_t> finished_tx_;
  Receiver<std::uint64_t> finished_rx_;
  std::map<std::uint64_t, TaskHandle<T>> tasks_;
  std::uint64_t next_id_ = 0;
};

template <>
inline Task<void> TaskSet<void>::run(Task<void> task, Finished done) {
  (void)done;
  co_await std::move(task);
}

}  // namespace tamrix::runtime
