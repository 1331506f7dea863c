#pragma once
// Paddle inputs for tests: one set by hand (wakes its waiter), one driven by a script on a
// virtual clock that advances 1 ms per wait.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tamrix/keyer/paddle.hpp"

namespace tamrix::keyer::testing {

class ManualInput final : public PaddleInput {
 public:
  explicit ManualInput(std::string name = "manual") : name_(std::move(name)) {}
  void set(bool dit, bool dah, Instant at = PaddleClock::now()) {
    {
      std::lock_guard lock(m_);
      state_ = {at, dit, dah};
      ++changes_;
    }
    cv_.notify_all();
  }
  PaddleState wait_for_change(std::optional<Duration> timeout) override {
    std::unique_lock lock(m_);
    const auto seen = changes_;
    cv_.wait_for(lock, timeout.value_or(std::chrono::hours(1)), [&] { return changes_ != seen; });
    return state_;
  }
  PaddleState state() override {
    ++state_reads_;
    std::lock_guard lock(m_);
    return state_;
  }
  std::string name() const override { return name_; }
  // True once someone (a merging thread) has read the state, within a few seconds.
  bool read_by_waiter() const {
    for (int i = 0; i < 5000 && state_reads_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return state_reads_.load() > 0;
  }

 private:
  std::atomic<int> state_reads_{0};
  std::string name_;
  std::mutex m_;
  std::condition_variable cv_;
  PaddleState state_;
  std::uint64_t changes_ = 0;
};

// Virtual time in ms since `origin`, shared by the input and the keyer thread's clock.
struct VirtualTime {
  Instant origin = PaddleClock::now();
  std::atomic<std::int64_t> ms{0};
  std::atomic<std::uint64_t> calls{0};
  Instant now() const { return origin + std::chrono::milliseconds(ms.load()); }
};

// Each wait advances the virtual time by 1 ms and returns script(call number); after `length`
// calls it also sleeps 1 ms of real time so an idle keyer does not spin.
class ScriptedInput final : public PaddleInput {
 public:
  using Script = std::function<std::pair<bool, bool>(std::uint64_t call)>;
  ScriptedInput(std::shared_ptr<VirtualTime> time, Script script, std::uint64_t length)
      : time_(std::move(time)), script_(std::move(script)), length_(length) {}
  PaddleState wait_for_change(std::optional<Duration>) override {
    const auto call = ++time_->calls;
    time_->ms.fetch_add(1);
    if (call > length_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto [dit, dah] = script_(call);
    if (dit != state_.dit || dah != state_.dah) state_ = {time_->now(), dit, dah};
    return state_;
  }
  PaddleState state() override { return state_; }
  std::string name() const override { return "scripted"; }

 private:
  std::shared_ptr<VirtualTime> time_;
  Script script_;
  std::uint64_t length_;
  PaddleState state_;
};

struct Edge {
  std::uint32_t delay_ms;
  bool key_down;
};

// Stands in for the sidetone record: keeps every key edge.
class EdgeRecorder {
 public:
  void push_key(std::uint32_t delay_ms, bool key_down) {
    std::lock_guard lock(m_);
    edges_.push_back({delay_ms, key_down});
  }
  std::vector<Edge> take() {
    std::lock_guard lock(m_);
    return std::exchange(edges_, {});
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return edges_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<Edge> edges_;
};

}  // namespace tamrix::keyer::testing
