#pragma once
// A broadcast stop signal: one StopSource, any number of StopTokens (tasks and plain threads).
// Once requested, the stop stays requested.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {

namespace detail {
class StopState final : public WaitSource {
 public:
  void request() noexcept;
  bool requested() const noexcept;
  bool wait_for(std::chrono::steady_clock::duration timeout);
  bool arm(const Waker& w) override;
  void disarm(const Waker& w) noexcept override;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool requested_ = false;
  std::vector<Waker> waiters_;
};
}  // namespace detail

class StopToken {
 public:
  StopToken() = default;
  bool valid() const noexcept { return s_ != nullptr; }
  bool stop_requested() const noexcept { return s_ && s_->requested(); }
  // Awaitable: returns once a stop is requested. The token must stay in place meanwhile.
  Task<void> wait() const;
  // For plain threads: true when the stop came within `timeout`.
  bool wait_for(std::chrono::steady_clock::duration timeout) const { return s_ && s_->wait_for(timeout); }
  detail::WaitSource& ready_source() const noexcept { return *s_; }

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<detail::StopState> s) noexcept : s_(std::move(s)) {}
  std::shared_ptr<detail::StopState> s_;
};

class StopSource {
 public:
  StopSource() : s_(std::make_shared<detail::StopState>()) {}
  void request_stop() const noexcept { s_->request(); }
  bool stop_requested() const noexcept { return s_->requested(); }
  StopToken token() const { return StopToken(s_); }

 private:
  std::shared_ptr<detail::StopState> s_;
};

}  // namespace tamrix::runtime
