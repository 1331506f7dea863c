#pragma once
// Paddle inputs: anything that reports the dit and dah contacts to a keyer, so that the keyer
// thread can sleep until a contact changes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tamrix::keyer {

using PaddleClock = std::chrono::steady_clock;
using Instant = PaddleClock::time_point;
using Duration = PaddleClock::duration;
// The monotonic clock of inputs and the keyer thread; tests give their own.
using NowFn = std::function<Instant()>;
inline Instant steady_now() { return PaddleClock::now(); }

struct PaddleState {
  Instant changed_at{};  // the last change this input saw
  bool dit = false;
  bool dah = false;
  bool same_contacts(const PaddleState& o) const noexcept { return dit == o.dit && dah == o.dah; }
};

class PaddleInput {
 public:
  virtual ~PaddleInput() = default;
  // Waits until a contact changes or the timeout passes (none: no limit), then returns the
  // current state.
  virtual PaddleState wait_for_change(std::optional<Duration> timeout) = 0;
  virtual PaddleState state() = 0;
  virtual std::string name() const = 0;
};

}  // namespace tamrix::keyer
