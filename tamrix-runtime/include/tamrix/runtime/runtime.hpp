#pragma once
// The asynchronous runtime: two worker threads named "radio-worker" that run every Task, plus
// a pool of up to 512 more "radio-worker" threads for blocking work. RuntimeHandle is the only
// way to it; handles are cheap to copy and usable from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tamrix/base/result.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {

template <class T>
class TaskHandle;

namespace detail {
// Queues `job` on the blocking pool; `job(false)` is called instead when the runtime shuts
// down before a thread takes it.
void post_blocking(RuntimeShared& rt, std::function<void(bool run)> job);

template <class T>
Task<Result<T, JoinError>> join_task(std::shared_ptr<TaskCoreT<T>> core);

template <class T>
Result<T, JoinError> take_outcome(TaskCoreT<T>& core) {
  if (!core.succeeded()) return Err{core.outcome_error()};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    TAMRIX_CHECK(core.value.has_value(), "task result taken twice");
    T v = std::move(*core.value);
    core.value.reset();
    return v;
  }
}
}  // namespace detail

// Owns a spawned task's result. Dropping the handle detaches the task (it keeps running).
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskCoreT<T>> core) noexcept : core_(std::move(core)) {}

  bool valid() const noexcept { return core_ != nullptr; }
  // The task ends at its next suspension point: its frame is destroyed, destructors run, and
  // every join reports JoinError::Aborted. A task that already finished keeps its outcome.
  void abort() const noexcept {
    if (core_) core_->abort();
  }
  bool is_finished() const { return core_ && core_->done(); }

  // Blocks a plain thread (never a runtime worker) until the task has finished.
  Result<T, JoinError> join() {
    TAMRIX_CHECK(core_, "join on an empty TaskHandle");
    core_->wait_done(std::nullopt);
    return take();
  }
  // As join, but gives up after `timeout` with JoinError::TimedOut; the handle stays usable.
  Result<T, JoinError> join_for(std::chrono::steady_clock::duration timeout) {
    TAMRIX_CHECK(core_, "join on an empty TaskHandle");
    if (!core_->wait_done(timeout)) return Err{JoinError::TimedOut};
    return take();
  }
  // Awaitable join for tasks: `auto r = co_await std::move(handle).join_async();`.
  Task<Result<T, JoinError>> join_async() && {
    TAMRIX_CHECK(core_, "join on an empty TaskHandle");
    return detail::join_task<T>(std::exchange(core_, nullptr));
  }

 private:
  Result<T, JoinError> take() {
    auto core = std::exchange(core_, nullptr);
    return detail::take_outcome(*core);
  }
  std::shared_ptr<detail::TaskCoreT<T>> core_;
};

class RuntimeHandle {
 public:
  RuntimeHandle() = default;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeShared> rt) noexcept : rt_(std::move(rt)) {}

  bool valid() const noexcept { return rt_ != nullptr; }
  // The runtime whose thread this is (a worker or a blocking-pool thread), else nullopt.
  static std::optional<RuntimeHandle> current();

  // Starts `task` on the workers. Safe from any thread, including from inside tasks.
  template <class T>
  TaskHandle<T> spawn(Task<T> task) const {
    TAMRIX_CHECK(rt_ && task.valid(), "spawn needs a runtime and a task");
    auto core = std::make_shared<detail::TaskCoreT<T>>(rt_);
    detail::RootTask root = detail::run_root<T>(core.get(), std::move(task));
    root.h.promise().core = core.get();
    core->start(root.h);
    return TaskHandle<T>(std::move(core));
  }

  // Runs `fn()` on the blocking pool. The handle joins like a task's; abort only prevents a
  // job that has not started yet.
  template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
  TaskHandle<R> spawn_blocking(F&& fn) const {
    TAMRIX_CHECK(rt_, "spawn_blocking needs a runtime");
    auto core = std::make_shared<detail::TaskCoreT<R>>(rt_);
    detail::post_blocking(*rt_, [core, f = std::forward<F>(fn)](bool run) mutable {
      if (!run || !core->is_blocking_start()) {
        core->finish_aborted();
        return;
      }
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          core->value.emplace(f());
        }
      } catch (const std::exception& e) {
        core->note_failure(e.what());
      } catch (...) {
        core->note_failure("unknown exception");
      }
      core->finish_root();
    });
    return TaskHandle<R>(std::move(core));
  }

  const std::shared_ptr<detail::RuntimeShared>& shared() const noexcept { return rt_; }

 private:
  std::shared_ptr<detail::RuntimeShared> rt_;
};

enum class RuntimeError : std::uint8_t { ThreadStartFailed };

class Runtime {
 public:
  static constexpr std::size_t kWorkerThreads = 2;
  static constexpr std::size_t kMaxBlockingThreads = 512;
  static constexpr const char* kThreadName = "radio-worker";

  static Result<Runtime, RuntimeError> create();

  Runtime(Runtime&& o) noexcept : rt_(std::exchange(o.rt_, nullptr)) {}
  Runtime& operator=(Runtime&& o) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  RuntimeHandle handle() const { return RuntimeHandle(rt_); }
  // Stops the threads and tears down every unfinished task as if aborted. Handles stay safe to
  // use afterwards: new spawns end at once as aborted.
  void shutdown() noexcept;

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeShared> rt) noexcept : rt_(std::move(rt)) {}
  std::shared_ptr<detail::RuntimeShared> rt_;
};

namespace detail {
template <class T>
Task<Result<T, JoinError>> join_task(std::shared_ptr<TaskCoreT<T>> core) {
  co_await Checkpoint{};
  while (!core->done()) co_await WaitOne(*core);
  co_return take_outcome(*core);
}
}  // namespace detail

}  // namespace tamrix::runtime
