#pragma once
// The runtime's private state: the io_context, its workers, the blocking pool and the set of
// live tasks. Included only by this component's .cpp files.
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime::detail {

class RuntimeShared : public std::enable_shared_from_this<RuntimeShared> {
 public:
  RuntimeShared();
  ~RuntimeShared();

  bool start_workers();  // false when a thread could not be started (then already shut down)
  void shutdown() noexcept;

  // Queues `fn` on the workers; dropped once the runtime has shut down.
  template <class F>
  void post(F&& fn) {
    std::shared_lock lock(stop_m_);
    if (!stopped_) asio::post(*io_, std::forward<F>(fn));
  }
  asio::io_context& io() noexcept { return *io_; }

  bool register_task(const std::shared_ptr<TaskCore>& core);
  void unregister_task(TaskCore* core) noexcept;

  void post_blocking(std::function<void(bool)> job);

  static RuntimeShared* current() noexcept;

 private:
  void worker_main(std::latch& named);
  void pool_main();
  void join_exited_pool_threads();

  // The context lives as long as this record: timers and sockets made on it may outlive
  // shutdown. After shutdown nothing is queued on it any more.
  std::unique_ptr<asio::io_context> io_;
  std::shared_mutex stop_m_;
  bool stopped_ = false;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;

  std::mutex tasks_m_;
  std::condition_variable tasks_cv_;
  bool stopping_ = false;
  std::unordered_map<TaskCore*, std::shared_ptr<TaskCore>> tasks_;

  std::mutex pool_m_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void(bool)>> pool_jobs_;
  std::unordered_map<std::thread::id, std::thread> pool_threads_;
  std::vector<std::thread::id> pool_exited_;
  std::size_t pool_idle_ = 0;
  bool pool_stopping_ = false;
};

void set_thread_name(const char* name) noexcept;

}  // namespace tamrix::runtime::detail
