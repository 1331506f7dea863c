#pragma once
// Several paddle inputs as one: a "keyer-input" thread per source, and the state of whichever
// source changed last.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/keyer/paddle.hpp"

namespace tamrix::keyer {

namespace detail {
class SharedPaddle;
}

class MergedPaddleInput final : public PaddleInput {
 public:
  // Error "failed to spawn keyer-input thread" when a thread cannot be started (the threads
  // already started are stopped again).
  static Result<std::unique_ptr<MergedPaddleInput>, std::string> create(std::vector<std::unique_ptr<PaddleInput>> sources);
  ~MergedPaddleInput() override;

  PaddleState wait_for_change(std::optional<Duration> timeout) override;
  PaddleState state() override;
  std::string name() const override;

 private:
  MergedPaddleInput() = default;
  std::vector<std::unique_ptr<PaddleInput>> sources_;
  std::shared_ptr<detail::SharedPaddle> shared_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::uint64_t returned_counter_ = 0;
};

}  // namespace tamrix::keyer
