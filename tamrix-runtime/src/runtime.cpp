#include "tamrix/runtime/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <latch>
#include <system_error>

#include "runtime_shared.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::runtime {
namespace detail {
namespace {
thread_local RuntimeShared* tl_current = nullptr;
// Idle blocking-pool threads end after this long without work.
constexpr auto kPoolKeepAlive = std::chrono::seconds(10);
// How long shutdown waits for aborted tasks to end on the workers.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
}  // namespace

void set_thread_name(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

RuntimeShared::RuntimeShared()
    : io_(std::make_unique<asio::io_context>(static_cast<int>(Runtime::kWorkerThreads))),
      guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor())) {}

RuntimeShared::~RuntimeShared() { shutdown(); }

RuntimeShared* RuntimeShared::current() noexcept { return tl_current; }

bool RuntimeShared::start_workers() {
  // Returns once every worker runs under its name.
  std::latch named(static_cast<std::ptrdiff_t>(Runtime::kWorkerThreads));
  std::size_t started = 0;
  try {
    for (; started < Runtime::kWorkerThreads; ++started) workers_.emplace_back([this, &named] { worker_main(named); });
  } catch (const std::system_error& e) {
    TAMRIX_ERROR("tamrix_runtime", "could not start a runtime worker thread: {}", e.what());
    named.count_down(static_cast<std::ptrdiff_t>(Runtime::kWorkerThreads - started));
    named.wait();
    shutdown();
    return false;
  }
  named.wait();
  return true;
}

void RuntimeShared::worker_main(std::latch& named) {
  set_thread_name(Runtime::kThreadName);
  tl_current = this;
  named.count_down();
  io_->run();
  tl_current = nullptr;
}

void RuntimeShared::shutdown() noexcept {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lock(tasks_m_);
    if (stopping_) return;
    TAMRIX_CHECK(tl_current != this, "a runtime cannot be shut down from its own threads");
    stopping_ = true;
    for (auto& [p, c] : tasks_) live.push_back(c);
  }
  // Abort everything and let the workers tear the tasks down the ordinary way, so that
  // operations in flight complete before their frames go.
  for (auto& c : live) c->abort();
  live.clear();
  {
    std::unique_lock lock(tasks_m_);
    tasks_cv_.wait_for(lock, kShutdownGrace, [&] { return tasks_.empty(); });
  }
  guard_.reset();
  io_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();

  // Blocking pool: running jobs finish, queued ones are told they will not run.
  std::deque<std::function<void(bool)>> dropped;
  std::unordered_map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(pool_m_);
    pool_stopping_ = true;
    dropped.swap(pool_jobs_);
  }
  pool_cv_.notify_all();
  for (auto& job : dropped) job(false);
  {
    std::lock_guard lock(pool_m_);
    threads.swap(pool_threads_);
    pool_exited_.clear();
  }
  for (auto& [id, t] : threads) {
    if (t.joinable()) t.join();
  }

  // Tasks that did not end within the grace time (stuck in blocking code, or in an operation
  // that cannot be cancelled) are torn down here, with no thread running them any more.
  for (;;) {
    live.clear();
    {
      std::lock_guard lock(tasks_m_);
      for (auto& [p, c] : tasks_) live.push_back(c);
    }
    if (live.empty()) break;
    for (auto& c : live) c->destroy_for_shutdown();
  }

  // Later posts go nowhere. What is still queued belongs to finished tasks and does nothing:
  // run it so that the references it holds go.
  {
    std::unique_lock lock(stop_m_);
    stopped_ = true;
  }
  io_->restart();
  io_->poll();
}

bool RuntimeShared::register_task(const std::shared_ptr<TaskCore>& core) {
  std::lock_guard lock(tasks_m_);
  if (stopping_) return false;
  tasks_.emplace(core.get(), core);
  return true;
}

void RuntimeShared::unregister_task(TaskCore* core) noexcept {
  std::shared_ptr<TaskCore> last;  // released outside the lock
  std::lock_guard lock(tasks_m_);
  auto it = tasks_.find(core);
  if (it != tasks_.end()) {
    last = std::move(it->second);
    tasks_.erase(it);
    if (stopping_ && tasks_.empty()) tasks_cv_.notify_all();
  }
}

void RuntimeShared::post_blocking(std::function<void(bool)> job) {
  {
    std::unique_lock lock(pool_m_);
    if (!pool_stopping_) {
      pool_jobs_.push_back(std::move(job));
      if (pool_idle_ >= pool_jobs_.size() || pool_threads_.size() >= Runtime::kMaxBlockingThreads) {
        lock.unlock();
        pool_cv_.notify_one();
        return;
      }
      join_exited_pool_threads();
      try {
        std::thread t([this] { pool_main(); });
        pool_threads_.emplace(t.get_id(), std::move(t));
      } catch (const std::system_error& e) {
        // The job waits for a thread that is already there, if any.
        TAMRIX_WARN("tamrix_runtime", "could not start a blocking-pool thread: {}", e.what());
      }
      return;
    }
  }
  job(false);
}

void RuntimeShared::join_exited_pool_threads() {
  for (auto id : pool_exited_) {
    auto it = pool_threads_.find(id);
    if (it != pool_threads_.end()) {
      it->second.join();
      pool_threads_.erase(it);
    }
  }
  pool_exited_.clear();
}

void RuntimeShared::pool_main() {
  set_thread_name(Runtime::kThreadName);
  tl_current = this;
  std::unique_lock lock(pool_m_);
  for (;;) {
    if (pool_jobs_.empty()) {
      if (pool_stopping_) break;
      ++pool_idle_;
      const bool woke = pool_cv_.wait_for(lock, kPoolKeepAlive, [&] { return pool_stopping_ || !pool_jobs_.empty(); });
      --pool_idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(pool_jobs_.front());
    pool_jobs_.pop_front();
    lock.unlock();
    job(true);
    job = nullptr;
    lock.lock();
  }
  if (!pool_stopping_) pool_exited_.push_back(std::this_thread::get_id());
  tl_current = nullptr;
}

void post_blocking(RuntimeShared& rt, std::function<void(bool run)> job) { rt.post_blocking(std::move(job)); }

}  // namespace detail

const char* to_string(JoinError e) noexcept {
  switch (e) {
    case JoinError::Aborted: return "task aborted";
    case JoinError::Failed: return "task failed";
    case JoinError::TimedOut: return "join timed out";
  }
  return "?";
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
  auto* rt = detail::RuntimeShared::current();
  if (!rt) return std::nullopt;
  return RuntimeHandle(rt->shared_from_this());
}

Result<Runtime, RuntimeError> Runtime::create() {
  auto rt = std::make_shared<detail::RuntimeShared>();
  if (!rt->start_workers()) return Err{RuntimeError::ThreadStartFailed};
  return Runtime(std::move(rt));
}

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    shutdown();
    rt_ = std::exchange(o.rt_, nullptr);
  }
  return *this;
}

void Runtime::shutdown() noexcept {
  if (rt_) rt_->shutdown();
}

}  // namespace tamrix::runtime
