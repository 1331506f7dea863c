// The suspension state machine of a spawned task.
//
// state_ = (gen << 4) | kAbort? | phase. `gen` numbers the task's waits; a waker of an older
// wait finds another gen and does nothing. Transitions:
//   Scheduled -> Running                      (run_scheduled, on a worker)
//   Running -> Arming                         (begin_wait, task thread)
//   Arming -> ArmingWoken                     (wake while the waiters are being registered)
//   Arming -> Waiting | WaitingPinned         (commit_wait)
//   Arming | ArmingWoken -> Running           (commit_wait: ready at once)
//   Waiting | WaitingPinned -> Scheduled      (wake)
//   Waiting -> Destroying                     (abort: tear down at once)
//   any with kAbort -> Destroying             (commit_wait or run_scheduled)
// The abort bit lives in the same word so that no transition can miss it. A WaitingPinned task
// has an operation in flight; abort cancels it and the task goes when the operation completes.
#include <chrono>

#include "runtime_shared.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::runtime::detail {
namespace {
constexpr std::uint64_t kPhaseMask = 7;
constexpr std::uint64_t kAbort = 8;
constexpr int kGenShift = 4;
enum Phase : std::uint64_t {
  Scheduled = 1,
  Running = 2,
  Arming = 3,
  ArmingWoken = 4,
  Waiting = 5,
  WaitingPinned = 6,
  Destroying = 7,
};
constexpr std::uint64_t phase_of(std::uint64_t s) { return s & kPhaseMask; }
constexpr std::uint64_t with_phase(std::uint64_t s, std::uint64_t p) { return (s & ~kPhaseMask) | p; }
constexpr std::uint64_t gen_of(std::uint64_t s) { return s >> kGenShift; }
constexpr std::uint64_t make_state(std::uint64_t gen, std::uint64_t phase) { return (gen << kGenShift) | phase; }

enum Outcome : int { Success = 1, FailedOutcome = 2, AbortedOutcome = 3 };

// Awaits that complete at once before a task yields to others.
constexpr int kBudget = 128;
thread_local TaskCore* tl_task = nullptr;
thread_local int tl_budget = 0;
}  // namespace

bool checkpoint_due() noexcept {
  TaskCore* t = tl_task;
  if (!t) return false;
  if (t->abort_requested()) return true;
  return --tl_budget <= 0;
}

bool TaskCore::yield_suspend(std::coroutine_handle<> leaf) noexcept {
  auto keep = shared_from_this();
  const std::uint64_t gen = begin_wait(leaf);
  if (!commit_wait(gen, false)) return false;
  keep->wake(gen);
  return true;
}

void Waker::wake() const noexcept {
  if (core) core->wake(gen);
}

TaskCore::TaskCore(std::shared_ptr<RuntimeShared> rt) noexcept : rt_(std::move(rt)) {
  state_.store(make_state(0, Scheduled), std::memory_order_relaxed);
}

TaskCore::~TaskCore() = default;

std::uint64_t TaskCore::begin_wait(std::coroutine_handle<> leaf) noexcept {
  const std::uint64_t gen = ++next_gen_;
  leaf_ = leaf;
  // Keep an abort bit that arrived while running: commit_wait acts on it.
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t ns = make_state(gen, Arming) | (s & kAbort);
    if (state_.compare_exchange_weak(s, ns, std::memory_order_acq_rel)) break;
  }
  return gen;
}

bool TaskCore::commit_wait(std::uint64_t gen, bool ready, PinnedCancel* pin) noexcept {
  if (pin) {
    std::lock_guard lock(pin_m_);
    pin_ = pin;
  }
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t ph = phase_of(s);
    const bool aborted = (s & kAbort) != 0;
    if (ph == Arming && !ready && !aborted) {
      // From here on a waker may resume or tear down the frame on another thread.
      if (state_.compare_exchange_weak(s, make_state(gen, pin ? WaitingPinned : Waiting), std::memory_order_acq_rel))
        return true;
      continue;
    }
    if (ph == Arming && !ready && aborted && pin) {
      // The operation is in flight: ask it to stop and go when it completes.
      auto keep = shared_from_this();
      pin->cancel();
      if (state_.compare_exchange_weak(s, with_phase(s, WaitingPinned), std::memory_order_acq_rel)) return true;
      continue;
    }
    if (aborted) {
      if (state_.compare_exchange_weak(s, with_phase(s, Destroying), std::memory_order_acq_rel)) {
        if (pin) end_pinned();  // the operation is over (it woke us)
        post_run();
        return true;
      }
      continue;
    }
    // Ready while arming, or woken while arming: carry on without suspending.
    if (state_.compare_exchange_weak(s, make_state(gen, Running), std::memory_order_acq_rel)) {
      if (pin) end_pinned();
      return false;
    }
  }
}

void TaskCore::end_pinned() noexcept {
  std::lock_guard lock(pin_m_);
  pin_ = nullptr;
}

void TaskCore::wake(std::uint64_t gen) noexcept {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (gen_of(s) != gen) return;
    const std::uint64_t ph = phase_of(s);
    if (ph == Arming) {
      if (state_.compare_exchange_weak(s, with_phase(s, ArmingWoken), std::memory_order_acq_rel)) return;
    } else if (ph == Waiting || ph == WaitingPinned) {
      if (state_.compare_exchange_weak(s, with_phase(s, Scheduled), std::memory_order_acq_rel)) {
        post_run();
        return;
      }
    } else {
      return;
    }
  }
}

void TaskCore::abort() noexcept {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kAbort) return;
    const std::uint64_t ph = phase_of(s);
    std::uint64_t ns = s | kAbort;
    if (ph == Waiting) ns = with_phase(ns, Destroying);
    if (state_.compare_exchange_weak(s, ns, std::memory_order_acq_rel)) {
      if (ph == Waiting) {
        post_run();
      } else if (ph == WaitingPinned) {
        std::lock_guard lock(pin_m_);
        if (pin_) pin_->cancel();
      }
      return;
    }
  }
}

bool TaskCore::abort_requested() const noexcept { return (state_.load(std::memory_order_acquire) & kAbort) != 0; }

void TaskCore::post_run() noexcept {
  rt_->post([self = shared_from_this()] { self->run_scheduled(); });
}

void TaskCore::run_scheduled() noexcept {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kAbort) {
      // Scheduled with the abort bit: nobody else changes the state any more.
      state_.store(with_phase(s, Destroying), std::memory_order_release);
      auto root = std::exchange(root_, {});
      if (root) root.destroy();
      finish_aborted();
      return;
    }
    // An abort may set its bit at any moment: never overwrite it.
    if (state_.compare_exchange_weak(s, make_state(gen_of(s), Running), std::memory_order_acq_rel)) break;
  }
  auto h = std::exchange(leaf_, {});
  TaskCore* outer = std::exchange(tl_task, this);
  tl_budget = kBudget;
  h.resume();
  tl_task = outer;
}

void TaskCore::start(std::coroutine_handle<> root) {
  root_ = root;
  leaf_ = root;
  if (!rt_->register_task(shared_from_this())) {
    root_ = {};
    leaf_ = {};
    root.destroy();
    finish_aborted();
    return;
  }
  post_run();
}

void TaskCore::destroy_for_shutdown() noexcept {
  auto root = std::exchange(root_, {});
  state_.fetch_or(kAbort | Destroying, std::memory_order_acq_rel);
  if (root) root.destroy();
  finish_aborted();
}

bool TaskCore::is_blocking_start() noexcept {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kAbort) return false;
    if (state_.compare_exchange_weak(s, with_phase(s, Running), std::memory_order_acq_rel)) return true;
  }
}

void TaskCore::note_failure(const char* what) noexcept {
  failed_ = true;
  TAMRIX_ERROR("tamrix_runtime", "a task ended with an exception: {}", what);
}

void TaskCore::finish_root() noexcept {
  root_ = {};
  finish(failed_ ? FailedOutcome : Success);
}

void TaskCore::finish_aborted() noexcept { finish(AbortedOutcome); }

void TaskCore::finish(int outcome) noexcept {
  auto keep = shared_from_this();
  std::vector<Waker> joiners;
  {
    std::lock_guard lock(done_m_);
    if (done_) return;
    done_ = true;
    outcome_ = outcome;
    joiners.swap(joiners_);
  }
  done_cv_.notify_all();
  for (auto& w : joiners) w.wake();
  rt_->unregister_task(this);
}

bool TaskCore::done() const {
  std::lock_guard lock(done_m_);
  return done_;
}

bool TaskCore::wait_done(std::optional<std::chrono::steady_clock::duration> timeout) {
  std::unique_lock lock(done_m_);
  if (!timeout) {
    done_cv_.wait(lock, [&] { return done_; });
    return true;
  }
  return done_cv_.wait_until(lock, saturating_after(std::chrono::steady_clock::now(), *timeout), [&] { return done_; });
}

bool TaskCore::succeeded() const {
  std::lock_guard lock(done_m_);
  return done_ && outcome_ == Success;
}

JoinError TaskCore::outcome_error() const {
  std::lock_guard lock(done_m_);
  return outcome_ == FailedOutcome ? JoinError::Failed : JoinError::Aborted;
}

bool TaskCore::arm(const Waker& w) {
  std::lock_guard lock(done_m_);
  if (done_) return true;
  joiners_.push_back(w);
  return false;
}

void TaskCore::disarm(const Waker& w) noexcept {
  std::lock_guard lock(done_m_);
  std::erase_if(joiners_, [&](const Waker& j) { return j.same_wait(w); });
}

}  // namespace tamrix::runtime::detail
