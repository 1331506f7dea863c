#pragma once
// One pass of the keyer thread, apart from the thread: how many ticks a pass runs, where a paddle
// change goes among them, the starvation report and the sidetone edge spacing.
#include <cstdint>
#include <functional>
#include <memory>

#include "tamrix/keyer/core.hpp"
#include "tamrix/keyer/handle.hpp"
#include "tamrix/keyer/paddle.hpp"

namespace tamrix::keyer::detail {

class KeyerLoop {
 public:
  static constexpr std::uint32_t kMaxTicksPerPass = 4;
  static constexpr auto kBusyWait = std::chrono::milliseconds(1);
  static constexpr auto kIdleWait = std::chrono::milliseconds(100);

  using EventSink = std::function<void(KeyerReport)>;
  KeyerLoop(KeyerConfig config, SidetoneSink sidetone, EventSink sink, Instant start);

  bool busy() const noexcept;
  Duration wait_timeout() const noexcept { return busy() ? Duration(kBusyWait) : Duration(kIdleWait); }
  // Applies a command; returns false for Stop.
  bool apply(KeyerCommand& command);
  // `waited_busy`: the wait before this pass used the 1 ms timeout.
  void pass(Instant now, const PaddleState& input, bool waited_busy);
  // The thread is ending: a sidetone still keyed goes up.
  void finish();

  KeyerCore& core() noexcept { return core_; }
  Instant last_tick() const noexcept { return last_tick_; }
  std::uint32_t starved() const noexcept { return starved_; }

 private:
  KeyerCore core_;
  SidetoneSink sidetone_;
  EventSink sink_;
  Instant last_tick_;
  Instant window_start_;
  std::uint32_t starved_ = 0;
  std::int64_t worst_ms_ = 0;
  bool prev_dit_ = false, prev_dah_ = false;
  std::uint32_t edge_gap_ = 0;
};

}  // namespace tamrix::keyer::detail
