#pragma once
// Task<T>: a lazily started coroutine that runs on the runtime's worker threads.
//
// A Task does nothing until it is spawned (RuntimeHandle::spawn) or awaited from another Task;
// an awaited Task runs on the awaiting task's context, so abort reaches the whole chain.
// Exceptions thrown inside a Task travel to the awaiting Task; one that escapes a spawned task
// is logged and its join reports JoinError::Failed.
//
// Every suspension goes through the runtime's own awaitables (channels, select, sleeps,
// intervals, joins, the asio bridge). Awaiting foreign awaitables inside a Task is not supported.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tamrix/base/check.hpp"

namespace tamrix::runtime {

// Why a join produced no value.
enum class JoinError : std::uint8_t {
  Aborted,   // the task was aborted (or the runtime shut down) before it finished
  Failed,    // an exception escaped the task
  TimedOut,  // join_for only: the task is still running; the handle stays usable
};
const char* to_string(JoinError e) noexcept;

template <class T>
class Task;

namespace detail {

class RuntimeShared;
class TaskCore;

// `from + d`, held at the clock's ends instead of wrapping: a sleep or a timed wait of
// Duration::max() has no end, it is not over at once.
inline std::chrono::steady_clock::time_point saturating_after(std::chrono::steady_clock::time_point from,
                                                               std::chrono::steady_clock::duration d) noexcept {
  using TP = std::chrono::steady_clock::time_point;
  if (d > d.zero() && from > TP::max() - d) return TP::max();
  if (d < d.zero() && from < TP::min() - d) return TP::min();
  return from + d;
}

// Identifies one wait of one task. Copyable, safe to keep after the waiting frame is gone:
// waking a wait that has ended does nothing.
struct Waker {
  std::shared_ptr<TaskCore> core;
  std::uint64_t gen = 0;

  void wake() const noexcept;
  bool same_wait(const Waker& other) const noexcept { return core == other.core && gen == other.gen; }
  explicit operator bool() const noexcept { return core != nullptr; }
};

// Something a task can wait for. arm() either reports "ready now" (true, nothing kept) or keeps
// the waker and calls wake() once the source may have become ready. disarm() forgets the waker.
// Waking never hands anything over: the woken task polls the source again, so a wait that is
// cancelled or aborted loses nothing.
class WaitSource {
 public:
  virtual bool arm(const Waker& w) = 0;
  virtual void disarm(const Waker& w) noexcept = 0;

 protected:
  ~WaitSource() = default;
};

// A wait that must not be torn down while an operation is in flight (an asio operation writing
// into a buffer in the frame). abort() asks it to cancel; the operation then completes and the
// task is torn down at that point.
class PinnedCancel {
 public:
  virtual void cancel() noexcept = 0;

 protected:
  ~PinnedCancel() = default;
};

// Shared state of one spawned task: its suspension state machine, its root frame, and its
// completion. Owned by shared pointers (handles, wakers, queued jobs).
class TaskCore : public std::enable_shared_from_this<TaskCore>, public WaitSource {
 public:
  explicit TaskCore(std::shared_ptr<RuntimeShared> rt) noexcept;
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  RuntimeShared& runtime() const noexcept { return *rt_; }
  const std::shared_ptr<RuntimeShared>& runtime_ptr() const noexcept { return rt_; }

  // --- called on the task's own thread while it runs ---
  // Starts a wait; `leaf` is the innermost coroutine that resumes when the wait ends.
  std::uint64_t begin_wait(std::coroutine_handle<> leaf) noexcept;
  // Ends the arming of a wait. `ready`: a source was ready while arming. `pin`: the wait has an
  // operation in flight that must complete before the frame may go. Returns true when the
  // coroutine stays suspended (it is resumed or torn down later; the caller must not touch the
  // frame any more), false to continue at once.
  bool commit_wait(std::uint64_t gen, bool ready, PinnedCancel* pin = nullptr) noexcept;
  // A pinned wait is over (resumed or torn down): forget its cancel hook.
  void end_pinned() noexcept;
  // Suspends and schedules the task again at once (or tears it down when aborted).
  bool yield_suspend(std::coroutine_handle<> leaf) noexcept;

  // --- any thread ---
  void wake(std::uint64_t gen) noexcept;
  void abort() noexcept;
  bool abort_requested() const noexcept;

  // Completion.
  bool done() const;
  // Blocks a plain thread until done (nullopt: no timeout). True when done.
  bool wait_done(std::optional<std::chrono::steady_clock::duration> timeout);
  JoinError outcome_error() const;  // valid when done and not successful
  bool succeeded() const;

  // WaitSource: ready once the task has finished.
  bool arm(const Waker& w) override;
  void disarm(const Waker& w) noexcept override;

  // --- used by spawn ---
  void start(std::coroutine_handle<> root);      // registers with the runtime, schedules the root
  void note_failure(const char* what) noexcept;  // an exception escaped; logged here
  void finish_root() noexcept;                   // ran to its end (the frame is gone)
  void finish_aborted() noexcept;
  bool is_blocking_start() noexcept;  // blocking job: false when aborted before it started
  void destroy_for_shutdown() noexcept;

 private:
  void run_scheduled() noexcept;  // the posted start/resume/tear-down job
  void post_run() noexcept;
  void finish(int outcome) noexcept;

  std::shared_ptr<RuntimeShared> rt_;
  // (gen << 4) | abort bit (8) | phase (0..7); see task.cpp.
  std::atomic<std::uint64_t> state_{0};
  std::uint64_t next_gen_ = 0;       // task thread only
  std::coroutine_handle<> leaf_{};   // task thread, published through state_
  std::coroutine_handle<> root_{};

  std::mutex pin_m_;
  PinnedCancel* pin_ = nullptr;

  mutable std::mutex done_m_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool failed_ = false;  // set before finish_root
  int outcome_ = 0;
  std::vector<Waker> joiners_;
};

template <class T>
class TaskCoreT final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;
};
template <>
class TaskCoreT<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

// Waits until any of `count` sources is ready (or has been woken). Spurious wakes are possible:
// callers poll their sources again after every wait.
class WaitAny {
 public:
  WaitAny(WaitSource* const* sources, std::size_t count) noexcept : sources_(sources), count_(count) {}
  WaitAny(const WaitAny&) = delete;
  WaitAny& operator=(const WaitAny&) = delete;
  ~WaitAny() { disarm_all(); }

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    TaskCore* core = h.promise().core;
    TAMRIX_CHECK(core != nullptr, "runtime wait outside a spawned task");
    const std::uint64_t gen = core->begin_wait(h);
    waker_ = Waker{core->shared_from_this(), gen};
    bool ready = false;
    while (armed_ < count_) {
      if (sources_[armed_]->arm(waker_)) {
        ready = true;
        break;
      }
      ++armed_;
    }
    return core->commit_wait(gen, ready);
  }
  void await_resume() noexcept { disarm_all(); }

 private:
  void disarm_all() noexcept {
    for (std::size_t i = 0; i < armed_; ++i) sources_[i]->disarm(waker_);
    armed_ = 0;
  }

  WaitSource* const* sources_;
  std::size_t count_;
  std::size_t armed_ = 0;
  Waker waker_;
};

// True when the running task must stop at this await: it was aborted, or it has run many
// awaits that completed at once and should let other tasks run. Cheap; only meaningful on a
// worker while a task runs.
bool checkpoint_due() noexcept;

// Every runtime await begins with a checkpoint: an abort takes effect there even when the
// operation itself would complete at once, and a task that always finds its input ready still
// yields now and then.
struct Checkpoint {
  bool await_ready() const noexcept { return !checkpoint_due(); }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    return h.promise().core->yield_suspend(h);
  }
  void await_resume() const noexcept {}
};

// Single-source convenience.
class WaitOne : public WaitAny {
 public:
  explicit WaitOne(WaitSource& s) noexcept : WaitAny(&ptr_, 1), ptr_(&s) {}

 private:
  WaitSource* ptr_;
};

struct PromiseBase {
  TaskCore* core = nullptr;
  std::coroutine_handle<> continuation{};
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};
template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

template <class P>
concept RuntimePromise = requires(P& p) {
  { p.core } -> std::convertible_to<TaskCore*>;
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  Handle release() noexcept { return std::exchange(h_, {}); }

  struct Awaiter {
    Handle child;
    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().core = parent.promise().core;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() {
      auto& p = child.promise();
      if (p.error) std::rethrow_exception(p.error);
      if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }
  };

  // Awaiting runs the task to completion on the awaiting task's context.
  Awaiter operator co_await() && noexcept {
    TAMRIX_CHECK(h_, "awaiting an empty Task");
    return Awaiter{h_};
  }

 private:
  void reset() noexcept {
    if (h_) h_.destroy();
    h_ = {};
  }
  Handle h_{};
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// The frame a spawned task runs in: it awaits the user's Task and records the outcome.
struct RootTask {
  struct promise_type {
    TaskCore* core = nullptr;
    RootTask get_return_object() noexcept {
      return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        // The outcome is already recorded; finish after the frame (and with it the user's
        // task and every destructor in it) is gone.
        std::shared_ptr<TaskCore> keep = h.promise().core->shared_from_this();
        h.destroy();
        keep->finish_root();
      }
      void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
  std::coroutine_handle<promise_type> h;
};

template <class T>
RootTask run_root(TaskCoreT<T>* core, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      core->value.emplace(co_await std::move(task));
    }
  } catch (const std::exception& e) {
    core->note_failure(e.what());
  } catch (...) {
    core->note_failure("unknown exception");
  }
}

}  // namespace detail
}  // namespace tamrix::runtime
